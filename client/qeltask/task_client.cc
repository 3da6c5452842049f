#include "client/qeltask/task_client.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/strings.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/base/visible_text.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/exec_xml_result.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_manager.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/os/environment.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/new_file_folder.h"
#include "client/platform/os/process.h"
#include "client/platform/os/terminal.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/secret_text.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/qeltask/task_front_end.h"

namespace sarnol::qeltask {
namespace {

// The largest task read, as large as the server takes.
constexpr std::size_t kMaxTaskBytes = std::size_t{64} << 20;
// The largest password, and the largest password file.
constexpr std::size_t kMaxPasswordBytes = 1024;
// Larger than the password limit because only the first line counts: a full 1024-byte password
// with further lines after it still fits.
constexpr std::int64_t kMaxPasswordFileBytes = 4096;
// The wait for a request's next byte when neither the command line nor the connection file sets
// one: every wait on the server ends.
constexpr std::int32_t kDefaultRequestTimeoutSec = 120;

// A failure that the exit status tells apart.
struct ExitRequest {
  // One of the kExit values. TExit does not derive from std::exception, so the catch blocks for
  // std::exception let it pass and it reaches its own handler in RunTaskProgram with the status
  // intact.
  int status;
  std::string message;
};

// Turns CR and CR LF into a single LF and drops line ends at the end of the text: "a\r\nb\rc\n"
// becomes "a\nb\nc".
std::string LinesOf(std::string text) {
  // The system's messages break lines with CR.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, which would otherwise give an empty line between any two
      // lines.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Says something on standard error; what a server put in the text (its messages, packet names)
// cannot steer the terminal.
void Say(const std::string& text) {
  std::fprintf(stderr, "qeltask: %s\n", VisibleText(LinesOf(text)).c_str());
}

// Puts the number in front when the error is an ENError with a positive code, as in "error 17:
// text"; any other exception gives its text alone.
std::string ErrorText(const std::exception& error) {
  std::string text = GetErrorText(error);
  if (const auto* en = dynamic_cast<const ENError*>(&error); en && en->Code() > 0) {
    text = "error " + std::to_string(en->Code()) + ": " + text;
  }
  return text;
}

std::string ReadStandardInput() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, n);
    if (text.size() > kMaxTaskBytes) {
      throw ExitRequest{kExitUsage, "the task on standard input is longer than " +
                                        std::to_string(kMaxTaskBytes) + " bytes"};
    }
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin)) throw ExitRequest{kExitUsage, "standard input cannot be read"};
  return text;
}

std::string ReadSmallFile(const std::string& file, std::int64_t max_size, const char* what) {
  fs::FileStatus status;
  if (!fs::GetFileStatus(file, status) || status.is_directory) {
    throw ExitRequest{kExitUsage, std::string(what) + " \"" + file + "\" is not a readable file"};
  }
  if (status.size > max_size) {
    throw ExitRequest{kExitUsage, std::string(what) + " \"" + file + "\" is longer than " +
                                      std::to_string(max_size) + " bytes"};
  }
  try {
    std::string bytes = fs::ReadFileBytes(file);
    if (static_cast<std::int64_t>(bytes.size()) > max_size) {
      throw ExitRequest{kExitUsage, std::string(what) + " \"" + file + "\" is longer than " +
                                        std::to_string(max_size) + " bytes"};
    }
    return bytes;
  } catch (const std::exception& error) {
    throw ExitRequest{kExitUsage, GetErrorText(error)};
  }
}

XmlElement ReadTask(const TaskOptions& options) {
  const std::string text =
      options.task_file == "-"
          ? ReadStandardInput()
          : ReadSmallFile(fs::WindowsPath(options.task_file),
                          static_cast<std::int64_t>(kMaxTaskBytes), "task file");
  XmlElement task;
  try {
    task = ElementFromText(text, true);
  } catch (const std::exception& error) {
    throw ExitRequest{kExitUsage, "the task is no XML: " + GetErrorText(error)};
  }
  if (!task) throw ExitRequest{kExitUsage, "the task is empty"};
  // A task with a timeout is answered with a job's number; the job manager polls it to its end.
  if (options.as_job && !task.HasAttribute("timeout")) {
    task.SetAttribute("timeout", std::to_string(options.max_time_sec));
  }
  return task;
}

SecretText ReadPassword(const TaskOptions& options) {
  std::string password;
  if (options.password_file) {
    const std::string file = fs::WindowsPath(*options.password_file);
    fs::FileStatus status;
    // A password others may read is no secret: such a file is refused before it is read.
    if (fs::GetFileStatus(file, status) && !status.is_directory && status.shared) {
      throw ExitRequest{kExitUsage, "the password file \"" + *options.password_file +
                                        "\" may be used by other users; allow only its owner "
                                        "(chmod 600) and try again"};
    }
    password = ReadSmallFile(file, kMaxPasswordFileBytes, "password file");
    if (const std::size_t end = password.find('\n'); end != std::string::npos) {
      password.resize(end);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.size() > kMaxPasswordBytes) {
      throw ExitRequest{kExitUsage, "the password in the password file is too long"};
    }
    return SecretText(std::move(password));
  }
  switch (platform::ReadSecretFromTerminal("Password for " + *options.user + ": ",
                                           kMaxPasswordBytes, password)) {
    case platform::SecretPrompt::kRead:
      return SecretText(std::move(password));
    case platform::SecretPrompt::kNoTerminal:
      throw ExitRequest{
          kExitUsage, "there is no terminal to ask for the password on: use --password-file FILE"};
    case platform::SecretPrompt::kTooLong:
      throw ExitRequest{kExitUsage, "the password is too long"};
    case platform::SecretPrompt::kInterrupted:
      break;
  }
  throw ExitRequest{kExitStopped, "no password given"};
}

// Moves every packet of the result into the output folder (the packets of a compound reply's
// sub-result n into its subfolder n); without a folder says what was left unsaved.
void SavePackets(IExecXMLResult& result, const std::optional<std::string>& out_folder) {
  const auto* full = dynamic_cast<TExecXMLResult*>(&result);
  const std::vector<std::pair<int, std::string>> keys =
      full ? full->PacketKeys() : std::vector<std::pair<int, std::string>>{};
  if (keys.empty()) return;
  if (!out_folder) {
    Say(std::to_string(keys.size()) + " data packet(s) not saved: name a folder with --out");
    return;
  }
  const XmlElement document = result.getResultDocument();
  const bool compound = document && SameText(document.Name(), "TASK");
  const std::string out = fs::WindowsPath(*out_folder);
  fs::NewFileFolder out_dir;
  if (!out_dir.Open(out)) {
    throw std::runtime_error("the folder \"" + fs::NativePath(out) +
                             "\" cannot be created: " + fs::SysErrorMessage(errno));
  }
  std::map<int, fs::NewFileFolder> subfolders;
  for (const auto& [job_number, ident] : keys) {
    if (!IsSafePacketFileName(ident)) {
      throw std::runtime_error("the data packet \"" + ident +
                               "\" has a name that is no plain file name; nothing is written "
                               "under it");
    }
    const std::string sub = std::to_string(job_number);
    const std::string folder = compound ? out + "\\" + sub : out;
    fs::NewFileFolder* dir = &out_dir;
    if (compound) {
      // The subfolder is made beneath the output folder, never reached through a link.
      dir = &subfolders[job_number];
      if (!dir->IsOpen() && !dir->OpenSubfolder(out_dir, sub)) {
        throw std::runtime_error("the folder \"" + fs::NativePath(folder) +
                                 "\" cannot be created: " + fs::SysErrorMessage(errno));
      }
    }
    const std::string target = folder + "\\" + ident;
    // A name taken in another letter case is taken too.
    if (fs::FileExists(target) || fs::DirectoryExists(target)) {
      throw std::runtime_error("\"" + fs::NativePath(target) +
                               "\" exists already and is not replaced");
    }
    const std::string temp = result.getFileName(ident, job_number);
    // Kept from here on: the file is this program's to move or delete.
    result.saveFile(ident, job_number);
    // Created exclusively under its name: whatever is there, a link to nowhere included, stays as
    // it is, and nothing is written through it.
    if (!dir->MoveIn(temp, ident)) {
      const int error = errno;
      fs::DeleteFile(temp);
      if (error == EEXIST) {
        throw std::runtime_error("\"" + fs::NativePath(target) +
                                 "\" exists already and is not replaced");
      }
      throw std::runtime_error("the data packet \"" + ident + "\" cannot be saved as \"" +
                               fs::NativePath(target) + "\": " + fs::SysErrorMessage(error));
    }
    Say("saved " + fs::NativePath(target));
  }
}

// Refuses an output folder that cannot take the data packets before the task is sent, so that a
// long job is not run for a result that cannot be saved: the folder must be one that this user can
// write in, or missing below one that it can create it in.
void CheckOutFolder(const std::string& given) {
  std::string folder = fs::WindowsPath(given);
  while (folder.size() > 1 && folder.back() == '\\') folder.pop_back();
  bool missing = false;
  for (;;) {
    fs::FileStatus status;
    if (fs::GetFileStatus(folder, status)) {
      if (!status.is_directory) {
        throw ExitRequest{kExitUsage, missing ? "--out \"" + given + "\" cannot be created: \"" +
                                                    fs::NativePath(folder) + "\" is a file"
                                              : "--out \"" + given + "\" is a file, not a folder"};
      }
      break;
    }
    // A file on the way is found as the walk goes up.
    if (errno != ENOENT && errno != ENOTDIR) {
      throw ExitRequest{kExitUsage,
                        "--out \"" + given + "\" cannot be used: " + fs::SysErrorMessage(errno)};
    }
    missing = true;
    std::string parent = ParentFolder(folder);
    if (parent.empty()) parent = folder.starts_with('\\') ? "\\" : ".";
    if (parent == folder) break;
    folder = parent;
  }
  // Only a file made and removed tells for sure whether this user may write there.
  std::string probe;
  if (!fs::CreateUniqueFile(JoinPath(folder, ".qeltask-"), probe)) {
    const int error = errno;
    throw ExitRequest{
        kExitUsage,
        missing ? "--out \"" + given + "\" cannot be created in \"" + fs::NativePath(folder) +
                      "\": " + fs::SysErrorMessage(error)
                : "--out \"" + given + "\" cannot be written: " + fs::SysErrorMessage(error)};
  }
  fs::DeleteFile(probe);
}

// The stop of the run: a signal, or --max-time passed.
class StopWatch {
 public:
  // A stop ends the wait of the front end, a progress display's among them.
  StopWatch(UserInterface& ui, platform::EndSessionSignal& signal, std::int32_t max_time_sec)
      : ui_(ui),
        signal_(signal),
        deadline_(max_time_sec > 0 ? SteadyClockMs() + std::int64_t{max_time_sec} * 1000 : 0) {
    if (signal_.IsInstalled()) {
      ui_.WatchDescriptor(signal_.Descriptor(), [this] {
        if (signal_.TakePending() && reason_.empty()) Stop("stopped by a signal");
      });
    }
    if (deadline_ > 0) {
      timer_ = ui_.StartTimer(1000, [this] { Stopped(); });
    }
  }
  ~StopWatch() {
    if (timer_ >= 0) ui_.StopTimer(timer_);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // Takes a signal that came while no events were served.
  bool Stopped() {
    // The first reason stands: once it is set, neither a later signal nor the deadline replaces it
    // or calls Terminate again.
    if (reason_.empty() && signal_.TakePending()) Stop("stopped by a signal");
    if (reason_.empty() && deadline_ > 0 && SteadyClockMs() >= deadline_) {
      Stop("stopped: the task took longer than --max-time");
    }
    return !reason_.empty();
  }
  const std::string& Reason() const { return reason_; }

 private:
  void Stop(const std::string& reason) {
    reason_ = reason;
    ui_.Terminate();
  }

  UserInterface& ui_;
  platform::EndSessionSignal& signal_;
  // In milliseconds of SteadyClockMs, so a change of the system's date does not move it; 0 means
  // no limit.
  std::int64_t deadline_;
  // Empty while the run may go on; its being filled is what marks the stop.
  std::string reason_;
  int timer_ = -1;
};

// What became of the task: delivered once its result or its error is in.
struct Outcome {
  bool delivered = false;
  int status = kExitOk;
  std::string error;
  std::string result_text;
  int job_id = -1;
};

// Opens the session, for the user of the options or anonymously, with the request limits of a
// task (the options' request timeout, or the default one where the server sets none).
void OpenSession(TNServer& server, const TaskOptions& options, const std::string& password) {
  server.Init(nullptr);
  RequestLimits limits = server.TaskLimits();
  if (options.request_timeout_sec) {
    limits.idle_timeout_sec = *options.request_timeout_sec;
  } else if (limits.idle_timeout_sec == 0) {
    limits.idle_timeout_sec = kDefaultRequestTimeoutSec;
  }
  server.SetRequestLimits(limits);
  if (options.user) {
    server.Open(*options.user, password, options.budget_id, Date());
  } else {
    server.OpenNoBody();
  }
}

// Runs the task and waits for its result or a stop; the packets go to the options' folder. The
// job's callback fills `outcome`, which outlives the job manager's hold on it.
void RunTask(const TaskOptions& options, XmlElement& task, TaskFrontEnd& front_end, StopWatch& stop,
             Outcome& outcome) {
  CreateJobManager(&front_end.Ui());
  const bool progress_dialog = InstallJobProgressDisplay(front_end);
  auto on_finished = [&outcome, &options](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
    outcome.delivered = true;
    if (ex) {
      outcome.status = kExitTaskFailed;
      outcome.error = ErrorText(*ex);
      ex.reset();
      return;
    }
    try {
      SavePackets(result, options.out_folder);
      outcome.result_text = result.getResultText();
    } catch (const std::exception& error) {
      outcome.status = kExitTaskFailed;
      outcome.error = ErrorText(error);
    }
  };
  try {
    // Warnings and hints are shown by the front end (on the console: on standard error), for a
    // job's result as for one answered at once.
    outcome.job_id = RunJobEx(task, nullptr, progress_dialog, true, on_finished);
    if (!outcome.delivered) {
      front_end.WaitUntil([&] { return outcome.delivered || stop.Stopped(); });
    }
  } catch (const std::exception& error) {
    outcome.delivered = true;
    outcome.status = kExitTaskFailed;
    outcome.error = ErrorText(error);
  }
}

// Cancels the job of a task that was stopped before its result came.
void CancelStoppedJob(int job_id) {
  if (job_id <= 0 || !JobManager()) return;
  try {
    Say(JobManager()->CancelJob(job_id)
            ? "job " + std::to_string(job_id) + " cancelled"
            : "job " + std::to_string(job_id) + " had ended already; its result is dropped");
  } catch (const std::exception& error) {
    Say("job " + std::to_string(job_id) + " cannot be cancelled: " + ErrorText(error));
  }
}

// Writes the result to standard output: data, byte for byte, unless a terminal shows it.
int WriteResult(std::string result_text) {
  if (platform::IsTerminal(platform::kStandardOutput)) result_text = VisibleText(result_text);
  if (!result_text.empty()) result_text.push_back('\n');
  if (std::fwrite(result_text.data(), 1, result_text.size(), stdout) != result_text.size() ||
      std::fflush(stdout) != 0) {
    Say("the result cannot be written to standard output");
    return kExitTaskFailed;
  }
  return kExitOk;
}

int RunSession(const TaskOptions& options, XmlElement& task, SecretText& password,
               platform::EndSessionSignal& signal, TaskFrontEnd& front_end) {
  StopWatch stop(front_end.Ui(), signal, options.max_time_sec);
  try {
    OpenSession(*NServer(), options, password.Text());
  } catch (const std::exception& error) {
    password.Clear();
    Say("the session cannot be opened: " + ErrorText(error));
    return kExitTaskFailed;
  }
  password.Clear();
  if (stop.Stopped()) {
    Say(stop.Reason());
    return kExitStopped;
  }
  Outcome outcome;
  RunTask(options, task, front_end, stop, outcome);
  if (!outcome.delivered) {
    Say(stop.Reason());
    CancelStoppedJob(outcome.job_id);
    return kExitStopped;
  }
  if (outcome.status != kExitOk) {
    Say(outcome.error);
    return outcome.status;
  }
  return WriteResult(std::move(outcome.result_text));
}

}  // namespace

bool IsSafePacketFileName(const std::string& ident) {
  if (ident.empty() || ident.size() > 255 || ident == "." || ident == "..") return false;
  for (const char c : ident) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; as
    // unsigned they pass, so UTF-8 names are accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

int RunTaskProgram(const TaskOptions& options) {
  AppName = "qeltask";
  ApplicationTitle = "qeltask";
  int status = kExitOk;
  // Caught from the start, so that a signal before the task is sent ends the program cleanly too.
  platform::EndSessionSignal signal;
  if (!signal.Install(true)) Say("signals cannot be caught: " + fs::SysErrorMessage(errno));
  try {
    auto set = [](const char* name) {
      const std::optional<std::string> value = platform::EnvironmentVariable(name);
      return value && !value->empty();
    };
    if (options.front_end == FrontEndChoice::kQt && !set("DISPLAY") && !set("WAYLAND_DISPLAY") &&
        !set("QT_QPA_PLATFORM")) {
      throw ExitRequest{kExitUsage, "--qt needs a display"};
    }
    const std::string ini = fs::WindowsPath(options.connection_file);
    if (!fs::FileExists(ini)) {
      throw ExitRequest{kExitUsage,
                        "the connection file \"" + options.connection_file + "\" is missing"};
    }
    IniFileName = fs::ResolvePath(ini);
    if (options.out_folder) CheckOutFolder(*options.out_folder);
    ResetClientIniParams();
    XmlElement task = ReadTask(options);
    SecretText password;
    if (options.user) password = ReadPassword(options);
    PrepareBootLogFolder();
    std::unique_ptr<TaskFrontEnd> front_end = MakeTaskFrontEnd(options.front_end);
    status = RunSession(options, task, password, signal, *front_end);
    DestroyJobManager();
    if (NServer()) NServer()->Done();
    DestroyLiveHandlers();
  } catch (const ExitRequest& exit) {
    Say(exit.message);
    status = exit.status;
  } catch (const std::exception& error) {
    Say(ErrorText(error));
    status = kExitTaskFailed;
  }
  DestroyJobManager();
  ReleaseNServer();
  return status;
}

}  // namespace sarnol::qeltask
