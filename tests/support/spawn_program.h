// Starts a built program of the project as a child process: its arguments, where its standard
// output and error go, and the folder it starts in. The caller waits for it and reaps it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace sarnol::testing {

struct SpawnedOutput {
  std::string out = "/dev/null";  // a file, created afresh (or /dev/null)
  std::string err;                // a file, created afresh; empty: the test's own standard error
  std::string folder;             // the folder it starts in; empty: the test's own
};

// The program's pid, or -1 when it could not be started.
inline pid_t SpawnProgram(const std::string& program, std::vector<std::string> arguments,
                          const SpawnedOutput& output = {}) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  constexpr int kCreated = O_WRONLY | O_CREAT | O_TRUNC;
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.out.c_str(), kCreated, 0600);
  if (!output.err.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.err.c_str(), kCreated, 0600);
  }
  if (!output.folder.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, output.folder.c_str());
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace sarnol::testing
