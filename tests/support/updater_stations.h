// Many workstations updating at once, each as a machine of its own: a client folder with a copy of
// the built ClientUpdater, the fake client as MainController.exe and a connection file naming the
// server; a home, a runtime folder (so its own instance lock) and a fake client record of its own.
// Started all at once in update mode, then waited for with one time limit for all.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sarnol::testing {

class UpdaterStations {
 public:
  struct Result {
    int status = -1;  // exit status; -1 when killed at the time limit
    std::string err;  // standard error
    bool client_started = false;
  };

  // Prepares `count` stations under root, their connection files pointing at the HTTP URL.
  UpdaterStations(const std::filesystem::path& root, int count, const std::string& url)
      : root_(root) {
    for (int i = 0; i < count; ++i) {
      const std::filesystem::path station = Station(i);
      for (const char* sub : {"home/data", "home/config", "home/runtime", "home/tmp", "client"}) {
        std::filesystem::create_directories(station / sub);
      }
      std::filesystem::copy_file(std::string(CU_BINARY_DIR) + "/ClientUpdater",
                                 station / "client/ClientUpdater");
      std::filesystem::copy_file(FakeClientProgram(), station / "client/MainController.exe");
      std::ofstream(station / "client/Qel2Clnt.ini", std::ios::binary)
          << "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" << url
          << "\r\n";
    }
    count_ = count;
  }
  ~UpdaterStations() {
    for (pid_t pid : pids_) {
      if (pid > 0 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  UpdaterStations(const UpdaterStations&) = delete;
  UpdaterStations& operator=(const UpdaterStations&) = delete;

  static std::string FakeClientProgram() {
    return std::string(CU_BINARY_DIR) + "/tests/fake_client";
  }

  std::filesystem::path Station(int i) const { return root_ / ("station" + std::to_string(i)); }
  std::filesystem::path ClientFolder(int i) const { return Station(i) / "client"; }

  // Starts every station's updater with /UPDATEMODE.
  void StartAll() {
    const char* const own[] = {
        "HOME=",   "XDG_DATA_HOME=",    "XDG_CONFIG_HOME=",   "XDG_RUNTIME_DIR=",
        "TMPDIR=", "CLIENTUPDATER_UI=", "FAKE_CLIENT_RECORD="};
    std::vector<std::string> inherited;
    for (char** v = environ; *v; ++v) {
      const std::string variable = *v;
      bool mine = false;
      for (const char* prefix : own) mine = mine || variable.starts_with(prefix);
      if (!mine) inherited.push_back(variable);
    }
    for (int i = 0; i < count_; ++i) {
      const std::filesystem::path station = Station(i);
      const std::string home = (station / "home").string();
      std::vector<std::string> variables = inherited;
      for (const std::string& v : std::vector<std::string>{
               "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
               "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home + "/runtime",
               "TMPDIR=" + home + "/tmp", "CLIENTUPDATER_UI=console",
               "FAKE_CLIENT_RECORD=" + (station / "record").string()}) {
        variables.push_back(v);
      }
      std::vector<char*> env;
      for (std::string& v : variables) env.push_back(v.data());
      env.push_back(nullptr);
      std::string program = (ClientFolder(i) / "ClientUpdater").string();
      std::string update_mode = "/UPDATEMODE";
      char* argv[] = {program.data(), update_mode.data(), nullptr};
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (station / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (station / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::posix_spawn_file_actions_addchdir_np(&actions, ClientFolder(i).c_str());
      pid_t pid = -1;
      if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = -1;
      ::posix_spawn_file_actions_destroy(&actions);
      pids_.push_back(pid);
    }
  }

  // Waits for every updater, all within the time limit (the rest is killed), and for the
  // client each one starts again (10 seconds more at most).
  std::vector<Result> WaitAll(std::chrono::steady_clock::duration limit) {
    std::vector<Result> results(pids_.size());
    const auto until = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (pids_[i] <= 0) continue;
      int status = 0;
      while (::waitpid(pids_[i], &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pids_[i], SIGKILL);
          ::waitpid(pids_[i], &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pids_[i] = -1;
      results[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::ifstream in(Station(static_cast<int>(i)) / "err", std::ios::binary);
      results[i].err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto record_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::filesystem::path record = Station(static_cast<int>(i)) / "record";
      while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < record_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      results[i].client_started = std::filesystem::exists(record);
    }
    return results;
  }

 private:
  std::filesystem::path root_;
  int count_ = 0;
  std::vector<pid_t> pids_;
};

}  // namespace sarnol::testing
