/*
 * Runs the installed tinyproxy as a child process for as long as the object lives. The constructor
 * finds the program, then TryStart picks a port, writes a configuration into folder_, spawns the
 * child and polls until the port accepts. pid_ links the steps: it names the child still to be
 * reaped and is -1 once that is done, which lets Stop be called again without effect.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/tiny_proxy.h"

extern char** environ;

namespace sarnol::testing {

namespace {

// The fixed folders are searched before those of PATH, so a copy in /usr/bin wins over one that
// PATH names first.
std::string FindTinyProxy() {
  std::vector<std::string> folders = {"/usr/bin", "/usr/sbin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) folders.push_back(folder);
  }
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/tinyproxy";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(
      "tinyproxy is not installed: the proxy tests need it (Debian package tinyproxy, listed in "
      "scripts/packages.txt; run scripts/install-deps)");
}

// A file that cannot be opened gives an empty string, so Log works before tinyproxy has written
// anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TinyProxy::TinyProxy() : TinyProxy(Options{}) {}

TinyProxy::TinyProxy(const Options& options) {
  const std::string program = FindTinyProxy();
  // The port is chosen before tinyproxy binds it; another process may take it in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Only a false result is retried, with a new port; a failed spawn throws out of the loop.
    if (TryStart(options, program)) return;
  }
  throw std::runtime_error("tinyproxy did not start; its log:\n" + Log());
}

bool TinyProxy::TryStart(const Options& options, const std::string& program) {
  port_ = UnusedLoopbackPort();
  const std::string config = (folder_ / "tinyproxy.conf").string();
  {
    // The block closes the stream, so the whole file is on disk before the child reads it.
    std::ofstream out(config);
    out << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "LogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\n"
        << "LogLevel Info\n"
        << "PidFile \"" << (folder_ / "tinyproxy.pid").string() << "\"\n"
        << "MaxClients 20\n"
        << "Allow 127.0.0.1\n"
        << "ViaProxyName \"" << kTinyProxyVia << "\"\n";
    if (!options.user.empty())
      out << "BasicAuth " << options.user << " " << options.password << "\n";
  }
  const std::string output = (folder_ / "tinyproxy.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier attempts for the constructor's error message.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // -d keeps tinyproxy in the foreground; as a daemon it would leave the process that pid_ names.
  std::vector<std::string> args = {program, "-d", "-c", config};
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("tinyproxy cannot be started: " + std::string(strerror(spawned)));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (LoopbackPortAccepts(port_)) return true;
    int status = 0;
    // A child that has exited is reaped here, so pid_ must be cleared or Stop would signal a
    // number the system may have reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child runs but never accepted: it must be reaped before another attempt overwrites pid_.
  Stop();
  return false;
}

void TinyProxy::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

TinyProxy::~TinyProxy() {
  Stop();
}

std::string TinyProxy::Log() const {
  return ReadFile((folder_ / "tinyproxy.out").string()) +
         ReadFile((folder_ / "tinyproxy.log").string());
}

}  // namespace sarnol::testing
