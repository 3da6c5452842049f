// The server update over CORBA against the same update over HTTP, both against the reference
// server (the program appserver, a process of its own serving both fronts) on loopback: a release
// of 1,000 files and 100 MB into an empty client folder, and the round trip of one small task.
// The CORBA session goes through the built servintf.dll. Sizes come from the environment for quick
// runs: CORBA_UPDATE_BENCH_FILES, CORBA_UPDATE_BENCH_MB.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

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
#include "client/updater/server_update.h"
#include "server/user_store.h"
#include "tests/support/loopback_port.h"

namespace sarnol::bench {
namespace {

const std::uint64_t kFiles = Setting("CORBA_UPDATE_BENCH_FILES", 1000);
const std::uint64_t kMiB = Setting("CORBA_UPDATE_BENCH_MB", 100);

constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='MAIN' REQUIRED='1'><ITEM><ITEM PATH='main\\*'/>"
    "<ITEM PATH='main\\*\\*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

TreeShape ShapeOf(std::uint64_t files, std::uint64_t bytes) {
  const int per_folder = static_cast<int>(std::min<std::uint64_t>(files, 100));
  const int folders = static_cast<int>((files + per_folder - 1) / per_folder);
  const std::size_t average = std::max<std::size_t>(2, bytes / files);
  return TreeShape{folders, per_folder, average / 2, average + average / 2};
}

// The program appserver serving the release over HTTP and CORBA, until the end of the run.
class ServerProcess {
 public:
  ServerProcess(const stdfs::path& root, const stdfs::path& release) {
    corba_port_ = testing::UnusedLoopbackPort();
    const stdfs::path settings = root / "appserver.ini";
    std::ofstream(settings) << "[RELEASE]\nFolder=" << release.string()
                            << "\nResourceDescription=" << kDescription
                            << "\nUpdateKind=2\n[SERVER]\nHost=127.0.0.1\nPort=0\nCorbaPort="
                            << corba_port_ << "\nMaxConnectionsPerAddress=0\n[USERS]\nnobody="
                            << TUserStore::MakeStoredDigest("", 1000) << "\n";
    const stdfs::path port_file = root / "port";
    std::vector<std::string> args = {CU_APPSERVER,
                                     "--settings",
                                     settings.string(),
                                     "--port-file",
                                     port_file.string(),
                                     "--log",
                                     (root / "requests.log").string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) {
      std::fprintf(stderr, "appserver did not start\n");
      std::exit(1);
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  int corba_port() const { return corba_port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int corba_port_ = 0;
};

struct Work {
  stdfs::path client;
  stdfs::path http_file;   // the connection file of the HTTP session
  stdfs::path corba_file;  // the connection file of the CORBA session
};
Work* g_work = nullptr;

// Opens the process-wide anonymous session from the connection file, unless it is open already.
void OpenSession(const stdfs::path& connection_file) {
  if (NServer()->Active() && IniFileName == connection_file.string()) return;
  NServer()->Close(false);
  IniFileName = connection_file.string();
  ResetClientIniParams();
  NServer()->Init(nullptr);
  NServer()->OpenNoBody();
}

void Update() {
  ServerUpdate({"MAIN"}, ElementFromText(kDescription, true),
               fs::WindowsPath(g_work->client.string()));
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
  std::FILE* quiet = std::fopen("/dev/null", "w");
  ConsoleUserInterface ui(stdin, quiet, false);
  SetUserInterface(&ui);

  BenchFolder folder("corba_update_bench");
  Work work;
  g_work = &work;
  const stdfs::path root = folder.path();
  work.client = root / "client";
  stdfs::create_directories(root / "log");
  BootLogFolder = fs::WindowsPath((root / "log").string()) + "\\";
  const std::uint64_t bytes = MakeTree(root / "release" / "main", ShapeOf(kFiles, kMiB << 20));
  std::printf("release: %.1f MiB to update\n", bytes / double(1 << 20));

  ServerProcess server(root, root / "release");
  work.http_file = root / "Http.ini";
  std::ofstream(work.http_file, std::ios::binary)
      << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:" << server.port()
      << "/\r\n";
  work.corba_file = root / "Corba.ini";
  std::ofstream(work.corba_file, std::ios::binary)
      << "[CORBA]\r\nServer=127.0.0.1:" << server.corba_port() << "\r\n";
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
  return 0;
}
