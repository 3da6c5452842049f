// The program's start-up: from starting ClientUpdater /UPDATEMODE in a client folder (console
// front end) to the first byte of its first request on a loopback listener, against starting a
// trivial console program and a trivial Qt Widgets program (offscreen) to their end. Each
// iteration starts a fresh process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"

// Times the start-up of separate processes with a steady clock and hands each iteration's seconds
// to the benchmark library by hand. MakeSetup builds a temporary client folder, a listener and an
// environment, which the timed functions reach through g_setup and which Spawn passes to its
// children. The updater is timed until its connection delivers a byte and is then killed, while
// the trivial programs are timed until they exit. main builds the setup before it runs the
// benchmarks, then removes the folder and prints times and ratios.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Setup {
  stdfs::path dir;
  stdfs::path client;
  int listener = -1;
};
Setup* g_setup = nullptr;

pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const stdfs::path& folder) {
  // A copy is needed because argv takes non-const pointers, and these must stay valid through the
  // spawn. The program goes in as argv[0] before the pointers are taken, since a later insert
  // could move the strings. One argument "/UPDATEMODE" gives {program, "/UPDATEMODE", nullptr}.
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The folder change happens in the child only, so this process keeps its own working directory.
  // An empty folder leaves the child in the inherited one.
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified on failure, so pid is set
  // back to -1, which callers catch with pid <= 0.
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void MakeSetup(Setup& s) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/cu-startup-bench-XXXXXX";
  s.dir = ::mkdtemp(pattern);
  s.client = s.dir / "client";
  for (const char* sub : {"client", "home/data", "home/config", "home/runtime", "home/tmp"}) {
    stdfs::create_directories(s.dir / sub);
  }
  stdfs::copy_file(std::string(CU_BINARY_DIR) + "/ClientUpdater", s.client / "ClientUpdater");
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname writes it
  // back for the URL below. A failed socket call leaves -1 as the listener and is caught when bind
  // fails.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(s.listener, 16) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listener");
    std::exit(1);
  }
  // The temporary stream is destroyed at the end of this statement, so the file is closed before a
  // child can read it.
  std::ofstream(s.client / "Qel2Clnt.ini")
      << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:" << ntohs(address.sin_port)
      << "/\r\n";
  // Children inherit these variables, so they must be set before the first Spawn. CLIENTUPDATER_UI
  // has to be given because ConsoleFrontEndWanted otherwise declines the console when
  // QT_QPA_PLATFORM is set.
  const stdfs::path home = s.dir / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
  ::setenv("CLIENTUPDATER_UI", "console", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The time from the start of the updater to the first byte of its first request.
void BM_ClientUpdaterToFirstRequest(benchmark::State& state) {
  Setup& s = *g_setup;
  const std::string program = (s.client / "ClientUpdater").string();
  for (auto _ : state) {
    // The clock starts before the spawn, so creating the process is part of the figure.
    const auto start = Clock::now();
    const pid_t pid = Spawn(program, {"/UPDATEMODE"}, s.client);
    pollfd p{s.listener, POLLIN, 0};
    if (pid <= 0 || ::poll(&p, 1, 10000) != 1) {
      state.SkipWithError("the updater sent no request");
      break;
    }
    const int connection = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd c{connection, POLLIN, 0};
    char byte;
    // An accepted connection is not yet a request: recv returns 0 if the peer closes without
    // sending, and only a real byte counts.
    const bool got = ::poll(&c, 1, 10000) == 1 && ::recv(connection, &byte, 1, 0) == 1;
    // The end is taken before the kill and the wait, so clean-up stays out of the figure.
    const auto end = Clock::now();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(connection);
    if (!got) {
      state.SkipWithError("the request had no bytes");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

// The time from the start of a trivial program to its end.
void RunToEnd(benchmark::State& state, const char* name) {
  const std::string program = std::string(CU_BINARY_DIR) + "/bench/" + name;
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = Spawn(program, {}, {});
    int status = 0;
    // Only a normal exit with status 0 counts. This also catches a program that could not be
    // executed where the spawn reports that as exit status 127.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not run");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
void BM_TrivialConsoleProgram(benchmark::State& state) {
  RunToEnd(state, "startup_trivial_console");
}
void BM_TrivialQtProgram(benchmark::State& state) {
  RunToEnd(state, "startup_trivial_qt");
}

// Manual time makes the library use the values given to SetIterationTime instead of its own timing
// of the loop body.
BENCHMARK(BM_ClientUpdaterToFirstRequest)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrivialConsoleProgram)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrivialQtProgram)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  MakeSetup(setup);
  // The benchmark functions dereference g_setup without a null check, so it must be set before
  // RunInterleaved.
  g_setup = &setup;
  sarnol::bench::MinTimeReporter reporter;
  sarnol::bench::RunInterleaved(argc, argv, reporter);
  ::close(setup.listener);
  // With an error code, a failed removal does not throw and the results are still printed.
  std::error_code ignored;
  stdfs::remove_all(setup.dir, ignored);
  // No goal is set for these: the figures are reported as measured.
  const double updater = reporter.Seconds("BM_ClientUpdaterToFirstRequest");
  const double console = reporter.Seconds("BM_TrivialConsoleProgram");
  const double qt = reporter.Seconds("BM_TrivialQtProgram");
  std::printf(
      "start-up to the first request: %.1f ms; trivial console program: %.1f ms; trivial "
      "Qt program: %.1f ms\n",
      updater * 1000, console * 1000, qt * 1000);
  // A ratio needs positive times, which also rules out a division by zero. For example, 0.030 s
  // against 0.002 s prints 15.00.
  if (updater > 0 && console > 0 && qt > 0) {
    std::printf("ratio start-up against a trivial console program: %.2f\n", updater / console);
    std::printf("ratio start-up against a trivial Qt program: %.2f\n", updater / qt);
  } else {
    std::printf("ratio start-up: not measured\n");
  }
  return 0;
}
