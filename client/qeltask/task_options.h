// The command line of qeltask: what to connect to, how to log in, the task and how to run it, and
// where its results go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sarnol::qeltask {

// The exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitTaskFailed = 1;  // the server, the connection or the login failed
inline constexpr int kExitUsage = 2;       // a wrong command line or an unusable input file
inline constexpr int kExitStopped = 3;  // ended by a signal or --max-time; a running job cancelled

// The front end: the Qt application when a display is there, the console otherwise.
enum class FrontEndChoice { kAuto, kConsole, kQt };

struct TaskOptions {
  std::string connection_file = "Qel2Clnt.ini";
  std::optional<std::string> user;           // a password login; none: the anonymous session
  std::optional<std::string> password_file;  // none: asked on the terminal
  std::string task_file = "-";               // "-": standard input
  bool as_job = false;
  std::optional<std::string> out_folder;
  std::optional<std::int32_t> request_timeout_sec;  // none: the connection file's, else 120
  std::int32_t max_time_sec = 0;                    // 0: no limit
  std::int64_t budget_id = 0;
  FrontEndChoice front_end = FrontEndChoice::kAuto;
  bool help = false;
  bool version = false;
};

// Reads the arguments (without the program name). Raises std::invalid_argument with a message for
// the user on an unknown option, a missing or malformed value, or a password given on the command
// line.
TaskOptions ParseTaskOptions(const std::vector<std::string>& arguments);

// The text of --help.
std::string UsageText();

}  // namespace sarnol::qeltask
