// The program slow_link_proxy as a process of its own for the benchmarks and the tests: one link
// of the given delay and rate with a listening port for each target port, read from its port file,
// and stopped with SIGTERM at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_processes.h"

namespace sarnol::bench {

class SlowLinkProcess {
 public:
  // Starts the program and waits (ten seconds at most) for it to listen; started() tells whether
  // it did.
  SlowLinkProcess(const std::string& program, const std::filesystem::path& port_file, int delay_ms,
                  double rate_mbit, const std::vector<int>& targets) {
    std::filesystem::remove(port_file);
    std::vector<std::string> args = {program,
                                     "--delay-ms",
                                     std::to_string(delay_ms),
                                     "--rate-mbit",
                                     std::to_string(rate_mbit),
                                     "--port-file",
                                     port_file.string()};
    for (const int target : targets) {
      args.push_back("--forward");
      args.push_back("0:" + std::to_string(target));
    }
    pid_ = SpawnQuiet(args);
    for (int i = 0; i < 1000 && pid_ > 0 && ports_.empty(); ++i) {
      std::ifstream in(port_file);
      for (int port = 0; in >> port;) ports_.push_back(port);
      if (ports_.size() != targets.size()) {
        ports_.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~SlowLinkProcess() { Stop(); }
  SlowLinkProcess(const SlowLinkProcess&) = delete;
  SlowLinkProcess& operator=(const SlowLinkProcess&) = delete;

  bool started() const { return !ports_.empty(); }
  // The port that leads over the link to the i-th target.
  int port(std::size_t i) const { return ports_.at(i); }

  // Sends SIGTERM and waits for the program: its exit status, or -1 when it did not exit by
  // itself within ten seconds (it is then killed) or was stopped before.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return done == 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
  }

 private:
  // Starts the program with its standard output (the listening lines) thrown away.
  static pid_t SpawnQuiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  pid_t pid_ = -1;
  std::vector<int> ports_;
};

}  // namespace sarnol::bench
