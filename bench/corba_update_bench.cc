// The server update over CORBA against the same update over HTTP, both against the reference
// server (the program appserver, a process of its own serving both fronts) on loopback: a release
// of 1,000 files and 100 MB into an empty client folder, and the round trip of one small task.
// Then, in a process of its own, the peak memory of updating one 1 GiB file over CORBA. The CORBA
// session goes through the built servintf.dll. Sizes come from the environment for quick runs:
// CORBA_UPDATE_BENCH_FILES, _MB, _HUGE_MB.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bench/bench_processes.h"
#include "bench/bench_session.h"
#include "bench/bench_settings.h"
#include "bench/client_tree.h"
#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/file_system.h"
#include "client/updater/6_update/server_update.h"
#include "server/sessions/user_store.h"
#include "tests/support/loopback_port.h"

namespace sarnol::bench {
namespace {

const std::uint64_t kFiles = Setting("CORBA_UPDATE_BENCH_FILES", 1000);
const std::uint64_t kMiB = Setting("CORBA_UPDATE_BENCH_MB", 100);
const std::uint64_t kHugeMiB = Setting("CORBA_UPDATE_BENCH_HUGE_MB", 1024);

// The release publishes two trees, each its own resource: MAIN (the full update) and HUGE (one
// large file).
constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='MAIN' REQUIRED='1'><ITEM><ITEM PATH='main\\*'/>"
    "<ITEM PATH='main\\*\\*'/></ITEM></RESOURCE>"
    "<RESOURCE NAME='HUGE' REQUIRED='0'><ITEM><ITEM PATH='huge\\*'/></ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

TreeShape ShapeOf(std::uint64_t files, std::uint64_t bytes) {
  const int per_folder = static_cast<int>(std::min<std::uint64_t>(files, 100));
  const int folders = static_cast<int>((files + per_folder - 1) / per_folder);
  const std::size_t average = std::max<std::size_t>(2, bytes / files);
  return TreeShape{folders, per_folder, average / 2, average + average / 2};
}

// The settings of the program appserver serving the release over HTTP and CORBA.
stdfs::path WriteServerSettings(const stdfs::path& root, const stdfs::path& release,
                                int corba_port) {
  const stdfs::path settings = root / "appserver.ini";
  std::ofstream(settings) << "[RELEASE]\nFolder=" << release.string()
                          << "\nResourceDescription=" << kDescription
                          << "\nUpdateKind=2\n[SERVER]\nHost=127.0.0.1\nPort=0\nCorbaPort="
                          << corba_port << "\nMaxConnectionsPerAddress=0\n[USERS]\nnobody="
                          << UserStore::MakeStoredDigest("", 1000) << "\n";
  return settings;
}

struct Work {
  stdfs::path client;
  stdfs::path http_file;   // the connection file of the HTTP session
  stdfs::path corba_file;  // the connection file of the CORBA session
};
Work* g_work = nullptr;

void Update(const std::string& resource, const stdfs::path& client) {
  ServerUpdate({resource}, ElementFromText(kDescription, true), fs::WindowsPath(client.string()));
}

void Update() {
  Update("MAIN", g_work->client);
}

// The update of a measuring client (this program run again).
void MeasuredUpdate(const std::string& connection_file, const std::string& client,
                    const std::string& resource, const std::string& log_folder) {
  BootLogFolder = fs::WindowsPath(log_folder) + "\\";
  RegisterComLibrary(CU_SERVINTF);
  OpenSession(connection_file);
  Update(resource, client);
  NServer()->Close(true);
}

void FullUpdate(benchmark::State& state, const stdfs::path& connection_file) {
  for (auto _ : state) {
    OpenSession(connection_file);
    stdfs::remove_all(g_work->client);
    stdfs::create_directory(g_work->client);
    Shell("sync");
    if (!TimeIteration(state, [] { Update(); })) break;
  }
}

void BM_HttpFullUpdate(benchmark::State& state) {
  FullUpdate(state, g_work->http_file);
}
void BM_CorbaFullUpdate(benchmark::State& state) {
  FullUpdate(state, g_work->corba_file);
}

// One small task, sent and answered, a thousand times.
void RoundTrips(benchmark::State& state, const stdfs::path& connection_file) {
  OpenSession(connection_file);
  for (auto _ : state) {
    if (!TimeIteration(state, [] {
          for (int i = 0; i < 1000; ++i) ExecuteTask("<HEART_BEAT action=\"touch\"/>");
        })) {
      break;
    }
  }
}

void BM_HttpRoundTrip(benchmark::State& state) {
  RoundTrips(state, g_work->http_file);
}
void BM_CorbaRoundTrip(benchmark::State& state) {
  RoundTrips(state, g_work->corba_file);
}

CU_BENCH(BM_HttpFullUpdate, 1);
CU_BENCH(BM_CorbaFullUpdate, 1);
CU_BENCH(BM_HttpRoundTrip, 1);
CU_BENCH(BM_CorbaRoundTrip, 1);

}  // namespace
}  // namespace sarnol::bench

int main(int argc, char** argv) {
  using namespace sarnol;
  using namespace sarnol::bench;
  QuietConsole console;
  if (IsMeasuringClient(argc, argv)) return MeasuringClientMain(argc, argv, MeasuredUpdate);

  BenchFolder folder("corba_update_bench");
  Work work;
  g_work = &work;
  const stdfs::path root = folder.path();
  work.client = root / "client";
  stdfs::create_directories(root / "log");
  BootLogFolder = fs::WindowsPath((root / "log").string()) + "\\";
  const std::uint64_t bytes = MakeTree(root / "release" / "main", ShapeOf(kFiles, kMiB << 20));
  std::printf("release: %.1f MiB to update\n", bytes / double(1 << 20));
  WriteHugeFile(root / "release" / "huge" / "huge.bin", kHugeMiB);

  const int corba_port = testing::UnusedLoopbackPort();
  AppServerProcess server(CU_APPSERVER, WriteServerSettings(root, root / "release", corba_port),
                          {"--log", (root / "requests.log").string()});
  work.http_file = root / "Http.ini";
  std::ofstream(work.http_file, std::ios::binary)
      << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:" << server.port()
      << "/\r\n";
  work.corba_file = root / "Corba.ini";
  std::ofstream(work.corba_file, std::ios::binary)
      << "[CORBA]\r\nServer=127.0.0.1:" << corba_port << "\r\n";
  RegisterComLibrary(CU_SERVINTF);
  try {
    // Once over each before measuring: the server's checksums of the release are then cached.
    for (const stdfs::path& file : {work.http_file, work.corba_file}) {
      OpenSession(file);
      stdfs::remove_all(work.client);
      stdfs::create_directory(work.client);
      Update();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the update before measuring failed: %s\n", e.what());
    return 1;
  }

  MinTimeReporter reporter;
  RunInterleaved(argc, argv, reporter);
  PrintTimeRatio(reporter, "full server update into an empty folder, CORBA / HTTP",
                 "BM_HttpFullUpdate", "BM_CorbaFullUpdate", 1.0);
  const double http = reporter.Seconds("BM_HttpRoundTrip");
  const double corba = reporter.Seconds("BM_CorbaRoundTrip");
  if (http > 0 && corba > 0) {
    std::printf("round trip of one small task: HTTP %.1f us, CORBA %.1f us (ratio %.2f)\n",
                http * 1000, corba * 1000, corba / http);
  } else {
    std::printf("round trip of one small task: not measured\n");
  }
  NServer()->Close(false);

  ReportUpdatePeak(root, work.corba_file, "HUGE",
                   ("the CORBA update of one file of " + std::to_string(kHugeMiB) + " MiB").c_str(),
                   64);
  return 0;
}
