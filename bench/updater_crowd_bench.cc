// A crowd of updaters from one address (an office behind NAT, a terminal server): the built
// ClientUpdater, each as a machine of its own, all started at once in update mode against one
// appserver (no cap on the connections of an address) publishing the demo release; first one
// alone, then the crowd. Goal: every updater of the crowd updates its client folder and starts the
// client again. The crowd's size comes from the environment: UPDATER_CROWD_BENCH_UPDATERS
// (default 200).
#ifdef CU_CROWD_BENCH_UNAVAILABLE
#include <cstdio>

int main() {
  std::printf("updater crowd: not built (it needs the tests' fake client: configure with tests)\n");
  return 0;
}
#else
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_processes.h"
#include "bench/bench_settings.h"
#include "server/demo/demo_release.h"
#include "tests/support/updater_stations.h"

namespace sarnol::bench {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int kUpdaters = static_cast<int>(Setting("UPDATER_CROWD_BENCH_UPDATERS", 200));

// The demo release, with the fake client as its MainController.exe and no cap per address.
stdfs::path WriteServerSettings(const stdfs::path& work) {
  const DemoRelease demo = MakeDemoRelease((work / "server").string());
  stdfs::copy_file(testing::UpdaterStations::FakeClientProgram(),
                   stdfs::path(demo.folder) / "MainController.exe",
                   stdfs::copy_options::overwrite_existing);
  std::ifstream in(demo.settings_file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::size_t section = text.find("[SERVER]\n");
  if (section != std::string::npos) text.insert(section + 9, "MaxConnectionsPerAddress=0\n");
  std::ofstream(demo.settings_file, std::ios::binary | std::ios::trunc) << text;
  return demo.settings_file;
}

struct CrowdRun {
  double seconds = 0;
  int updated = 0;
};

CrowdRun RunCrowd(const stdfs::path& root, int count, const std::string& url) {
  testing::UpdaterStations stations(root, count, url);
  const auto start = Clock::now();
  stations.StartAll();
  const auto results = stations.WaitAll(std::chrono::minutes(10));
  CrowdRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& result : results) {
    if (result.status == 0 && result.client_started) {
      ++run.updated;
    } else if (!result.err.empty()) {
      std::fprintf(stderr, "%s", result.err.c_str());
    }
  }
  return run;
}

int Main() {
  const stdfs::path work =
      stdfs::temp_directory_path() / ("updater_crowd_bench." + std::to_string(::getpid()));
  stdfs::create_directories(work);
  int status = 0;
  {
    const AppServerProcess server(CU_APPSERVER, WriteServerSettings(work),
                                  {"--log", (work / "requests.log").string()});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    const CrowdRun alone = RunCrowd(work / "alone", 1, url);
    const CrowdRun crowd = RunCrowd(work / "crowd", kUpdaters, url);
    const bool met = alone.updated == 1 && crowd.updated == kUpdaters;
    std::printf(
        "%d updaters at once from one address: %d updated in %.1f s; one alone: %.2f s; "
        "ratio %.1f (goal: every one updated) %s\n",
        kUpdaters, crowd.updated, crowd.seconds, alone.seconds,
        alone.seconds > 0 ? crowd.seconds / alone.seconds : 0.0, met ? "met" : "NOT met");
    status = met ? 0 : 1;
  }
  stdfs::remove_all(work);
  return status;
}

}  // namespace
}  // namespace sarnol::bench

int main() {
  return sarnol::bench::Main();
}
#endif
