// The server update over a slow link, as a branch office reaches the server over a VPN: the built
// ClientUpdater updates an empty client folder (kind 2, the files from the server) from appserver
// over HTTP and over CORBA, with [SERVER] ParallelRequests 1, 4, 8 and 16, through the slow-link
// proxy (every byte held for the delay each way, one rate cap a direction for the whole link). On
// the same link in the same run: rsync of the same files from an rsync daemon, the baseline, and
// one download of the same bytes (curl of one tar), the floor. At 10 ms and 40 ms each way, 100
// Mbit/s, 300 files of 100 KiB. Prints each time, its ratios to rsync and to the floor, and the
// goals of the default ParallelRequests (16) as ratio lines that say "met" or "NOT met"; a goal not
// met does not fail the run, an update or a baseline that fails does. Sizes come from the
// environment for quick runs: SLOW_LINK_BENCH_FILES, _KIB, _RATE_MBIT, _ROUNDS (each
// configuration's time is the best of the rounds).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_processes.h"
#include "bench/bench_settings.h"
#include "bench/client_tree.h"
#include "bench/slow_link_process.h"
#include "client/kernel/session/n_server.h"
#include "server/sessions/user_store.h"
#include "tests/support/loopback_port.h"

namespace sarnol::bench {
namespace {

using Clock = std::chrono::steady_clock;

const int kFiles = static_cast<int>(Setting("SLOW_LINK_BENCH_FILES", 300));
const std::size_t kFileBytes = Setting("SLOW_LINK_BENCH_KIB", 100) * 1024;
const int kRateMbit = static_cast<int>(Setting("SLOW_LINK_BENCH_RATE_MBIT", 100));
const int kRounds = static_cast<int>(Setting("SLOW_LINK_BENCH_ROUNDS", 1));
constexpr int kDelaysMs[] = {10, 40};
constexpr int kParallelRequests[] = {1, 4, 8, 16};
// The goal for the default number of requests in flight: at most this many times rsync's time.
double GoalOfRsync(int delay_ms) {
  return delay_ms <= 10 ? 1.3 : 1.5;
}

constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='MAIN' REQUIRED='1'><ITEM><ITEM PATH='*'/>"
    "<ITEM PATH='*\\*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

// The release: the files in folders of 100, and a client of a few bytes as MainController.exe,
// which the updater starts at its end and which ends at once. Its size in bytes.
std::uint64_t MakeRelease(const stdfs::path& release) {
  std::uint64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    const stdfs::path file = release / RelativeName(i / 100, i % 100);
    stdfs::create_directories(file.parent_path());
    WriteContent(file, kFileBytes, static_cast<std::uint64_t>(i) + 1);
    total += kFileBytes;
  }
  std::ofstream(release / "MainController.exe") << "#!/bin/sh\nexit 0\n";
  return total + stdfs::file_size(release / "MainController.exe");
}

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

// Waits (ten seconds at most) until something accepts on the loopback port.
bool WaitUntilAccepting(int port) {
  for (int i = 0; i < 1000; ++i) {
    if (testing::LoopbackPortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An rsync daemon serving the release as the module "release" on a loopback port, until the end.
class RsyncDaemon {
 public:
  RsyncDaemon(const stdfs::path& root, const stdfs::path& release)
      : port_(testing::UnusedLoopbackPort()) {
    const stdfs::path config = root / "rsyncd.conf";
    std::ofstream(config) << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid()
                          << "\nlog file = " << (root / "rsyncd.log").string()
                          << "\n[release]\npath = " << release.string() << "\nread only = yes\n";
    pid_ = Spawn({"rsync", "--daemon", "--no-detach", "--config=" + config.string(),
                  "--address=127.0.0.1", "--port=" + std::to_string(port_)});
    if (pid_ <= 0 || !WaitUntilAccepting(port_)) port_ = 0;
  }
  ~RsyncDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RsyncDaemon(const RsyncDaemon&) = delete;
  RsyncDaemon& operator=(const RsyncDaemon&) = delete;
  int port() const { return port_; }  // 0 when it did not start

 private:
  int port_;
  pid_t pid_ = -1;
};

// A small HTTP server of one file on a loopback port: every request, whatever it asks, gets the
// file whole, and the connection is closed after it.
class OneFileServer {
 public:
  explicit OneFileServer(const stdfs::path& file)
      : file_(file), listener_(testing::BindLoopbackListener(port_)) {
    ::listen(listener_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneFileServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  OneFileServer(const OneFileServer&) = delete;
  OneFileServer& operator=(const OneFileServer&) = delete;
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // The request's head, up to 64 KiB.
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (head.find("\r\n\r\n") != std::string::npos && file >= 0 && ::fstat(file, &st) == 0) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\n"
            "Content-Length: " +
            std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
        off_t at = 0;
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(reply.size())) {
          while (at<st.st_size&& ::sendfile(fd, file, &at, st.st_size - at)> 0) {
          }
        }
      }
      if (file >= 0) ::close(file);
      ::close(fd);
    }
  }

  stdfs::path file_;
  int port_ = 0;
  int listener_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A program run to its end with its standard output and error in a file: whether it ended with
// status 0, and its time.
struct Timed {
  bool ok = false;
  double seconds = 0;
};

Timed RunTimed(const std::vector<std::string>& args, const stdfs::path& output,
               const std::vector<std::string>& environment = {}, const stdfs::path& folder = {}) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> envp;
  if (!environment.empty()) {
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                     environment.empty() ? environ : envp.data()) != 0) {
    pid = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  Timed timed;
  timed.ok = Succeeded(pid);
  timed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return timed;
}

std::string ReadText(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the folder holds every file of the release with the release's bytes.
bool HoldsRelease(const stdfs::path& folder, const stdfs::path& release) {
  for (const auto& entry : stdfs::recursive_directory_iterator(release)) {
    if (!entry.is_regular_file()) continue;
    const stdfs::path copy = folder / stdfs::relative(entry.path(), release);
    if (!stdfs::is_regular_file(copy) || ReadText(copy) != ReadText(entry.path())) return false;
  }
  return true;
}

enum class Transport { kHttp, kCorba };

struct Setup {
  stdfs::path root;
  stdfs::path release;
  stdfs::path tar;
};

// The ports of one link's forwards, in this order.
enum Forward { kToHttp, kToCorba, kToRsync, kToTar, kForwards };

// One update by the built ClientUpdater, copied into an empty client folder with its connection
// file (and, for CORBA, the built servintf.dll), in a home of its own, in update mode.
std::optional<double> UpdaterRun(const Setup& setup, const SlowLinkProcess& link,
                                 Transport transport, int parallel) {
  const stdfs::path station = setup.root / "station";
  stdfs::remove_all(station);
  for (const char* sub : {"home/data", "home/config", "home/runtime", "home/tmp", "client"}) {
    stdfs::create_directories(station / sub);
  }
  const stdfs::path client = station / "client";
  stdfs::copy_file(std::string(CU_BINARY_DIR) + "/ClientUpdater", client / "ClientUpdater");
  std::ofstream ini(client / "Qel2Clnt.ini", std::ios::binary);
  ini << "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nParallelRequests=" << parallel << "\r\n";
  if (transport == Transport::kHttp) {
    ini << "ServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:" << link.port(kToHttp) << "/\r\n";
  } else {
    ini << "Interactive=FALSE\r\n[CORBA]\r\nServer=127.0.0.1:" << link.port(kToCorba) << "\r\n";
    stdfs::copy_file(std::string(CU_BINARY_DIR) + "/servintf.dll", client / "servintf.dll");
  }
  ini.close();
  const std::string home = (station / "home").string();
  std::vector<std::string> environment;
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string variable = *v;
    bool own = false;
    for (const char* prefix : {"HOME=", "XDG_", "TMPDIR=", "CLIENTUPDATER_", "FAKE_CLIENT_"}) {
      own = own || variable.starts_with(prefix);
    }
    if (!own) environment.push_back(variable);
  }
  for (const std::string& v :
       {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_RUNTIME_DIR=" + home + "/runtime", "TMPDIR=" + home + "/tmp",
        std::string("CLIENTUPDATER_UI=console"),
        "FAKE_CLIENT_RECORD=" + (station / "record").string()}) {
    environment.push_back(v);
  }
  ::sync();
  const Timed run = RunTimed({(client / "ClientUpdater").string(), "/UPDATEMODE"},
                             station / "output", environment, client);
  if (!run.ok || !HoldsRelease(client, setup.release)) {
    std::printf("    the update failed%s:\n%s\n",
                run.ok ? " (the client folder is not the release)" : "",
                ReadText(station / "output").c_str());
    return std::nullopt;
  }
  return run.seconds;
}

std::optional<double> RsyncRun(const Setup& setup, const SlowLinkProcess& link) {
  const stdfs::path copy = setup.root / "rsync-copy";
  stdfs::remove_all(copy);
  ::sync();
  const Timed run = RunTimed(
      {"rsync", "-a", "rsync://127.0.0.1:" + std::to_string(link.port(kToRsync)) + "/release/",
       copy.string() + "/"},
      setup.root / "rsync.out");
  if (!run.ok || !HoldsRelease(copy, setup.release)) {
    std::printf("    rsync failed:\n%s\n", ReadText(setup.root / "rsync.out").c_str());
    return std::nullopt;
  }
  return run.seconds;
}

std::optional<double> FloorRun(const Setup& setup, const SlowLinkProcess& link) {
  const stdfs::path copy = setup.root / "download.tar";
  stdfs::remove(copy);
  ::sync();
  const Timed run =
      RunTimed({"curl", "-sS", "--fail", "-o", copy.string(),
                "http://127.0.0.1:" + std::to_string(link.port(kToTar)) + "/release.tar"},
               setup.root / "curl.out");
  if (!run.ok || ReadText(copy) != ReadText(setup.tar)) {
    std::printf("    curl failed:\n%s\n", ReadText(setup.root / "curl.out").c_str());
    return std::nullopt;
  }
  return run.seconds;
}

// The best time of each configuration of one link over the rounds; a configuration that failed
// once has none.
struct LinkTimes {
  std::map<std::string, double> best;
  std::vector<std::string> failed;

  void Add(const std::string& name, std::optional<double> seconds) {
    if (!seconds) {
      failed.push_back(name);
      best.erase(name);
    } else if (std::find(failed.begin(), failed.end(), name) == failed.end()) {
      const auto [it, added] = best.try_emplace(name, *seconds);
      if (!added) it->second = std::min(it->second, *seconds);
    }
  }
  std::optional<double> Of(const std::string& name) const {
    const auto it = best.find(name);
    return it == best.end() ? std::nullopt : std::optional<double>(it->second);
  }
};

std::string UpdaterName(Transport transport, int parallel) {
  return std::string("ClientUpdater ") + (transport == Transport::kHttp ? "HTTP" : "CORBA") +
         ", ParallelRequests=" + std::to_string(parallel);
}

void Report(int delay_ms, const LinkTimes& times) {
  std::printf("slow link of %d ms each way, %d Mbit/s each way:\n", delay_ms, kRateMbit);
  const std::optional<double> rsync = times.Of("rsync");
  const std::optional<double> floor = times.Of("floor");
  const auto line = [&](const std::string& label, const std::string& name) {
    const std::optional<double> t = times.Of(name);
    if (!t) {
      std::printf("  %-40s FAILED\n", label.c_str());
      return;
    }
    std::printf("  %-40s %7.2f s", label.c_str(), *t);
    if (rsync) std::printf("   %5.2f of rsync", *t / *rsync);
    if (floor) std::printf("   %5.2f of the floor", *t / *floor);
    std::printf("\n");
  };
  line("rsync from an rsync daemon", "rsync");
  line("one download of one tar (the floor)", "floor");
  for (const Transport transport : {Transport::kHttp, Transport::kCorba}) {
    for (const int parallel : kParallelRequests) {
      line(UpdaterName(transport, parallel), UpdaterName(transport, parallel));
    }
  }
  for (const Transport transport : {Transport::kHttp, Transport::kCorba}) {
    const std::string name = UpdaterName(transport, sarnol::kDefaultParallelRequests);
    const std::optional<double> t = times.Of(name);
    const double goal = GoalOfRsync(delay_ms);
    const std::string label = name + " / rsync, " + std::to_string(delay_ms) + " ms each way";
    if (!t || !rsync) {
      std::printf("ratio %s: not measured\n", label.c_str());
    } else {
      std::printf("ratio %s: %.2f (%.2f s against %.2f s; goal at most %.2f) %s\n", label.c_str(),
                  *t / *rsync, *t, *rsync, goal, *t / *rsync <= goal ? "met" : "NOT met");
    }
  }
}

int Main() {
  BenchFolder folder("slow_link_bench");
  Setup setup;
  setup.root = folder.path();
  setup.release = setup.root / "release";
  const std::uint64_t bytes = MakeRelease(setup.release);
  setup.tar = setup.root / "release.tar";
  if (!Shell("tar -cf " + Quoted(setup.tar) + " -C " + Quoted(setup.release) + " .")) {
    std::fprintf(stderr, "the tar of the release could not be made\n");
    return 1;
  }
  std::printf("release: %d files of %zu KiB, %.1f MiB in all\n", kFiles, kFileBytes / 1024,
              bytes / double(1 << 20));

  const int corba_port = testing::UnusedLoopbackPort();
  AppServerProcess server(CU_APPSERVER, WriteServerSettings(setup.root, setup.release, corba_port),
                          {"--log", (setup.root / "requests.log").string()});
  RsyncDaemon rsync(setup.root, setup.release);
  OneFileServer tar_server(setup.tar);
  if (rsync.port() == 0) {
    std::fprintf(stderr, "the rsync daemon did not start\n");
    return 1;
  }

  bool all_ran = true;
  for (const int delay_ms : kDelaysMs) {
    SlowLinkProcess link(CU_SLOW_LINK_PROXY, setup.root / "link-ports", delay_ms, kRateMbit,
                         {server.port(), corba_port, rsync.port(), tar_server.port()});
    if (!link.started()) {
      std::fprintf(stderr, "the slow-link proxy did not start\n");
      return 1;
    }
    LinkTimes times;
    for (int round = 0; round < kRounds; ++round) {
      // The baselines before and after the updates, so that a drift of the machine's speed
      // during the updates shows in neither direction alone.
      times.Add("rsync", RsyncRun(setup, link));
      times.Add("floor", FloorRun(setup, link));
      for (const Transport transport : {Transport::kHttp, Transport::kCorba}) {
        for (const int parallel : kParallelRequests) {
          times.Add(UpdaterName(transport, parallel), UpdaterRun(setup, link, transport, parallel));
        }
      }
      times.Add("rsync", RsyncRun(setup, link));
      times.Add("floor", FloorRun(setup, link));
    }
    Report(delay_ms, times);
    std::fflush(stdout);
    all_ran = all_ran && times.failed.empty();
  }
  return all_ran ? 0 : 1;
}

}  // namespace
}  // namespace sarnol::bench

int main() {
  return sarnol::bench::Main();
}
