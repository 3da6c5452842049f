// The reference server under load, as a program of its own on loopback: the server update of a
// release of about 100 files by the client's own code, first alone and then while 200 slow
// connections (from 25 loopback addresses, each sending a request's head one line every two
// seconds) and 8 senders of deep tasks (a packed request of 9 million nested elements, sent again
// and again) press the server. Goals: the update under load within twice its time alone, and the
// server's peak resident size (VmHWM) under 512 MiB. Sizes come from the environment for quick
// runs: APPSERVER_LOAD_BENCH_FILES, _SLOW, _BOMBS, _ROUNDS.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/bench_processes.h"
#include "bench/bench_session.h"
#include "bench/bench_settings.h"
#include "bench/client_tree.h"
#include "bench/load_verdict.h"
#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/os/file_system.h"
#include "client/updater/6_update/server_update.h"
#include "server/sessions/user_store.h"
#include "tests/server/server_pressure.h"

namespace sarnol::bench {
namespace {

using namespace std::chrono_literals;

const std::uint64_t kFiles = Setting("APPSERVER_LOAD_BENCH_FILES", 100);
const std::uint64_t kSlow = Setting("APPSERVER_LOAD_BENCH_SLOW", 200);
const std::uint64_t kBombs = Setting("APPSERVER_LOAD_BENCH_BOMBS", 8);
const std::uint64_t kRounds = Setting("APPSERVER_LOAD_BENCH_ROUNDS", 3);

constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='ALL' REQUIRED='1'><ITEM><ITEM PATH='*'/>"
    "<ITEM PATH='*\\*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

// The settings of the program appserver publishing the release folder.
stdfs::path WriteServerSettings(const stdfs::path& work, const stdfs::path& release) {
  std::ofstream(work / "resources.xml") << kDescription;
  std::ofstream(work / "appserver.ini")
      << "[RELEASE]\nFolder=" << release.string()
      << "\nResourceDescriptionFile=resources.xml\nUpdateKind=2\n[SERVER]\nPort=0\nLogFile="
      << (work / "requests.log").string()
      << "\n[USERS]\nnobody=" << UserStore::MakeStoredDigest("", 1000) << "\n";
  return work / "appserver.ini";
}

// Seconds of one update of the whole release into an empty client folder.
double TimedUpdate(const stdfs::path& client) {
  stdfs::remove_all(client);
  stdfs::create_directories(client);
  const auto start = std::chrono::steady_clock::now();
  ServerUpdate({"ALL"}, ElementFromText(kDescription, true), fs::WindowsPath(client.string()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Deep tasks sent again and again from addresses of their own until destroyed.
class DeepTaskSenders {
 public:
  DeepTaskSenders(int port, std::uint64_t count) : body_(testing::DeepTaskBody(9000000)) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string source = "127.0.1." + std::to_string(i + 1);
      threads_.emplace_back([this, port, source] {
        while (!stop_) {
          const std::string reply =
              testing::RawPost(source, port, testing::kDataHeaders, body_, 60s);
          ++(reply.find("error: ") != std::string::npos ? refused_ : other_);
        }
      });
    }
  }
  ~DeepTaskSenders() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  DeepTaskSenders(const DeepTaskSenders&) = delete;
  DeepTaskSenders& operator=(const DeepTaskSenders&) = delete;

  std::size_t packed_size() const { return body_.size(); }
  int refused() const { return refused_; }
  int other() const { return other_; }

 private:
  const std::string body_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> other_{0};
  std::vector<std::thread> threads_;
};

int Main() {
  BenchFolder folder("appserver_load_bench");
  const stdfs::path release = folder / "release";
  const std::uint64_t bytes = MakeLoadRelease(release, kFiles);
  stdfs::create_directories(folder / "log");
  BootLogFolder = fs::WindowsPath((folder / "log").string()) + "\\";

  AppServerProcess server(CU_APPSERVER, WriteServerSettings(folder.path(), release));
  const stdfs::path connection_file = folder / "Qel2Clnt.ini";
  std::ofstream(connection_file, std::ios::binary)
      << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:" << server.port()
      << "/\r\n";
  OpenSession(connection_file);

  const stdfs::path client = folder / "client";
  double alone = 1e9;
  double loaded = 0;
  try {
    TimedUpdate(client);  // the server's checksums cached, as on a server that has run a while
    for (std::uint64_t i = 0; i < kRounds; ++i) alone = std::min(alone, TimedUpdate(client));
    const double peak_alone = server.PeakMiB();

    const int per_address = 8;
    testing::SlowClients slow(
        server.port(),
        testing::LoopbackSources(2, static_cast<int>((kSlow + per_address - 1) / per_address)),
        per_address, 2s);
    DeepTaskSenders bombs(server.port(), kBombs);
    std::this_thread::sleep_for(2s);  // every slow client and deep task under way
    for (std::uint64_t i = 0; i < kRounds; ++i) loaded = std::max(loaded, TimedUpdate(client));
    const double peak = server.PeakMiB();

    std::printf("release: %zu files, %.1f MiB\n", static_cast<std::size_t>(kFiles),
                bytes / double(1 << 20));
    std::printf(
        "load: %d slow connections made (%d failed, %d closed by the server meanwhile); %llu "
        "senders of deep tasks (%zu bytes packed): %d refused, %d other replies\n",
        slow.Made(), slow.Failed(), slow.Closed(), static_cast<unsigned long long>(kBombs),
        bombs.packed_size(), bombs.refused(), bombs.other());
    PrintLoadVerdict("server", static_cast<std::size_t>(kRounds), loaded, alone, peak, peak_alone);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the update failed: %s\n", e.what());
    return 1;
  }
  NServer()->Close(false);
  return 0;
}

}  // namespace
}  // namespace sarnol::bench

int main() {
  sarnol::bench::QuietConsole console;
  return sarnol::bench::Main();
}
