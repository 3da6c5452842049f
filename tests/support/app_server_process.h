// The built appserver as a process of its own, publishing the demo release on free loopback ports
// for HTTP and CORBA: for tests whose process must not hold a server (an ORB of the test process
// would be the one the client's COM library uses), and for tests that kill the server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/spawn_program.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace sarnol::testing {

class AppServerProcess {
 public:
  // Writes the demo release into the folder (its files in folder/release), lets `prepare` change
  // them, adds `server_settings` (lines of keys) to the section SERVER of its settings, and
  // starts the server; Started() tells whether it answers.
  explicit AppServerProcess(const std::string& folder,
                            const std::function<void(const std::string&)>& prepare = {},
                            const std::string& server_settings = {})
      : folder_(folder) {
    const std::string settings = folder + "/appserver.ini";
    if (Spawn({"--make-demo-release", folder}) <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (prepare) prepare(folder + "/release");
    if (!server_settings.empty()) {
      std::ifstream in(settings, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::size_t section = text.find("[SERVER]\n");
      if (section == std::string::npos) return;
      text.insert(section + 9, server_settings);
      std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;
    }
    corba_port_ = UnusedLoopbackPort();
    const std::string port_file = folder + "/port";
    if (Spawn({"--settings", settings, "--port", "0", "--corba-port", std::to_string(corba_port_),
               "--port-file", port_file, "--log", folder + "/requests.log"}) <= 0) {
      return;
    }
    // The port file is written once both fronts listen.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~AppServerProcess() { Kill(); }
  AppServerProcess(const AppServerProcess&) = delete;
  AppServerProcess& operator=(const AppServerProcess&) = delete;

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  int CorbaPort() const { return corba_port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Location(const std::string& key) const {
    return "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(corba_port_) + "/" + key;
  }
  std::string RequestLog() const {
    std::ifstream in(folder_ + "/requests.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string SettingsFile() const { return folder_ + "/appserver.ini"; }
  std::string LogFile() const { return folder_ + "/requests.log"; }

  // Sends the signal to the server; false when it does not run.
  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
  // Waits up to 30 seconds for the server to end (SIGKILL then) and gives its exit status; -1
  // when it was killed or ended by a signal.
  int Wait() {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the server at once, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t Spawn(std::vector<std::string> arguments) {
    pid_ = SpawnProgram(std::string(CU_BINARY_DIR) + "/server/appserver", std::move(arguments));
    return pid_;
  }

  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  int corba_port_ = 0;
};

}  // namespace sarnol::testing
