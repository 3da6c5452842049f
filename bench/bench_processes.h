// Processes of the benchmarks: programs started and waited for, this program run again as a
// measuring client that writes its own peak resident size, and the program appserver serving a
// release on free loopback ports until the end of the run.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sarnol::bench {

// Starts a program with the arguments (found on PATH when the name has no slash); its process id,
// or -1.
inline pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for a process; false unless it ended with status 0.
inline bool Succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The peak resident size, in KiB, of the process whose status file is given (VmHWM: the image
// since its exec alone); negative when it cannot be read.
inline long PeakKiBOf(const std::string& status_file) {
  std::ifstream status(status_file);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// This program run again as a measuring client: "--update <connection file> <client folder>
// <resource> <log folder>" runs the update, "--idle <log folder>" does nothing; either writes its
// own peak resident size in KiB to the file "peak" of the log folder at its end.
inline bool IsMeasuringClient(int argc, char** argv) {
  return argc >= 2 &&
         (std::strcmp(argv[1], "--idle") == 0 || std::strcmp(argv[1], "--update") == 0);
}

using UpdateOfAClient =
    std::function<void(const std::string& connection_file, const std::string& client,
                       const std::string& resource, const std::string& log_folder)>;

inline int MeasuringClientMain(int argc, char** argv, const UpdateOfAClient& update) {
  const bool idle = argc == 3 && std::strcmp(argv[1], "--idle") == 0;
  if (!idle && (argc != 6 || std::strcmp(argv[1], "--update") != 0)) return 2;
  const std::string log_folder = argv[argc - 1];
  try {
    if (!idle) update(argv[2], argv[3], argv[4], log_folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::ofstream(log_folder + "/peak") << PeakKiBOf("/proc/self/status");
  return 0;
}

// The arguments that run this program as a measuring client of the resource into a new folder
// (its log folder beside it, named after it with ".log").
inline std::vector<std::string> MeasuringClientArgs(const std::filesystem::path& connection_file,
                                                    const std::filesystem::path& client,
                                                    const std::string& resource) {
  std::filesystem::create_directories(client);
  std::filesystem::create_directories(client.string() + ".log");
  return {"/proc/self/exe", "--update", connection_file.string(),
          client.string(),  resource,   client.string() + ".log"};
}

// Runs this program as a measuring client with the arguments and waits for it: its peak resident
// size in MiB, negative when it failed.
inline double MeasuredPeakMiB(const std::vector<std::string>& args) {
  if (!Succeeded(Spawn(args))) return -1;
  long kib = -1;
  std::ifstream(args.back() + "/peak") >> kib;
  return kib < 0 ? -1 : kib / 1024.0;
}

// The peak of the idle program and of the update of the resource into a new client folder, in MiB
// (negative when not measured), printed against the goal.
inline void ReportUpdatePeak(const std::filesystem::path& work,
                             const std::filesystem::path& connection_file,
                             const std::string& resource, const char* what, double goal_mib) {
  const std::filesystem::path idle_log = work / "idle.log";
  std::filesystem::create_directories(idle_log);
  const double idle = MeasuredPeakMiB({"/proc/self/exe", "--idle", idle_log.string()});
  const std::filesystem::path client = work / "peak-client";
  const double update = MeasuredPeakMiB(MeasuringClientArgs(connection_file, client, resource));
  std::filesystem::remove_all(client);
  if (idle < 0 || update < 0) {
    std::printf("peak memory of %s: not measured (the update process failed)\n", what);
    return;
  }
  std::printf("peak memory of %s: %.1f MiB (the idle program: %.1f MiB; goal under %.0f MiB) %s\n",
              what, update, idle, goal_mib, update < goal_mib ? "met" : "NOT met");
}

// The program appserver (its path given) with the settings file, its HTTP port written to a file
// beside the settings; the benchmark ends when it does not start.
class AppServerProcess {
 public:
  AppServerProcess(const std::string& program, const std::filesystem::path& settings,
                   std::vector<std::string> more_args = {}) {
    const std::string port_file = (settings.parent_path() / "port").string();
    std::vector<std::string> args = {program, "--settings", settings.string(), "--port-file",
                                     port_file};
    args.insert(args.end(), more_args.begin(), more_args.end());
    pid_ = Spawn(args);
    for (int i = 0; i < 1000 && pid_ > 0 && port_ == 0; ++i) {
      std::ifstream(port_file) >> port_;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) {
      std::fprintf(stderr, "appserver did not start\n");
      std::exit(1);
    }
  }
  ~AppServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  AppServerProcess(const AppServerProcess&) = delete;
  AppServerProcess& operator=(const AppServerProcess&) = delete;

  int port() const { return port_; }
  // The server's peak resident size so far, in MiB; negative when it cannot be read.
  double PeakMiB() const {
    const long kib = PeakKiBOf("/proc/" + std::to_string(pid_) + "/status");
    return kib < 0 ? -1 : kib / 1024.0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace sarnol::bench
