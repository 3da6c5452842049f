// A helper program of the tests run as a child process, with its standard input and output on
// pipes: the test reads the lines it prints and ends it by closing its input. The child is killed
// and reaped at the end if it still runs. On Windows (child_process_win.cc) the program is the
// .exe of that name, or the program file that a path names, started with CreateProcess, and killed
// with TerminateProcess.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace sarnol::testing {

#ifdef _WIN32
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  std::string ReadLine();
  void CloseInput();
  bool HasEnded();
  int Finish();

 private:
  int pid_ = -1;
  std::intptr_t process_ = -1;  // HANDLEs as integers, -1 for none
  std::intptr_t input_ = -1;
  std::intptr_t output_ = -1;
  bool reaped_ = false;
};
#else
class ChildProcess {
 public:
  // Starts build/<kind>/tests/<program> with the arguments; Started() tells whether it ran.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    const std::string path = std::string(CU_BINARY_DIR) + "/tests/" + program;
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ChildProcess() {
    CloseInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // The next line the child prints, without its line end; empty after 10 seconds of silence or at
  // the end of its output.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return line;
      char c;
      if (::read(output_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Whether the child has ended, without waiting; an ended child is reaped.
  bool HasEnded() {
    if (reaped_) return true;
    reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return reaped_;
  }
  // Ends the child by closing its input and gives its exit status.
  int Finish() {
    CloseInput();
    if (!reaped_) ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};
#endif

}  // namespace sarnol::testing
