#include "client/startup/client_start.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <optional>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/codecs/file_version_info.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/config/ks_registry.h"
#include "client/kernel/session/job_manager.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/os/environment.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/user_folders.h"
#include "client/platform/runtime/delimited_text.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/1_parameters/switch_list.h"
#include "client/updater/1_parameters/updater_params.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/5_transaction/client_folder_guard.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/update_run.h"
#include "client/updater/7_client/client_coordination.h"
#include "client/updater/7_client/client_process.h"

namespace sarnol {
namespace {

constexpr char kComLibraryName[] = "servintf.dll";
constexpr char kPrivateCopyName[] = "servintf.dll.!!!";

// The classes of the libraries the connection file names in "LibPath" (";"-separated names or
// masks in the executable's folder), or of every "*.ocx" there when it names none.
void RegisterClientLibraries(const std::string& folder) {
  std::vector<std::string> entries;
  if (fs::FileExists(IniFileName)) {
    for (const std::string& entry :
         ReadDelimitedText(Trim(GetClientIniParam("LibPath")), ';', '"')) {
      if (!entry.empty()) entries.push_back(entry);
    }
  }
  // Each entry is resolved in the executable's folder by its full path, so the current folder,
  // which the restarted client inherits, need not change meanwhile.
  if (entries.empty()) {
    RegisterComLibraries(folder, "*.ocx");
    return;
  }
  for (const std::string& entry : entries) RegisterComLibraries(folder, entry);
}

// The private copy of the COM library in the user's temporary folder, whose classes the process
// uses so that the client folder's own file stays free to be replaced. The copy is written under
// a fresh name and renamed into place, so a file or link that someone else put under the fixed
// name is never written through nor loaded; when the fixed name cannot be taken, the fresh name
// serves. Released (unloaded and deleted) on destruction.
class PrivateLibraryCopy {
 public:
  explicit PrivateLibraryCopy(const std::string& client_folder) {
    const std::string source = JoinPath(client_folder, kComLibraryName);
    if (!fs::FileExists(source)) return;
    const std::string folder = platform::TempFolder();
    std::string staging;
    if (!fs::CreateUniqueFile(JoinPath(folder, kComLibraryName) + ".", staging)) {
      fs::RaiseLastOSError(staging);
    }
    path_ = staging;
    fs::CopyFileKeepingTime(source, path_);
    const std::string fixed = JoinPath(folder, kPrivateCopyName);
    if (fs::RenameReplacing(staging, fixed)) path_ = fixed;
    RegisterComLibrary(path_);
  }
  ~PrivateLibraryCopy() {
    if (path_.empty()) return;
    UnloadComLibrary(path_);
    fs::DeleteFile(path_);
  }
  PrivateLibraryCopy(const PrivateLibraryCopy&) = delete;
  PrivateLibraryCopy& operator=(const PrivateLibraryCopy&) = delete;

 private:
  std::string path_;
};

// Closes the session between two boot-log lines; from TNServer.Init on, the start-up does it
// however it ends.
void CloseConnection() noexcept {
  WriteBootLog("Connection close: starting");
  try {
    if (TNServer* server = NServer()) server->Done();
  } catch (...) {
    // Done logs a failed logout itself; nothing else can be reported on the way out.
  }
  WriteBootLog("Connection close: ok");
}

// What the user reads of an error: its own text, never a class name nor a server's mark-up.
std::string ErrorMessage(const std::exception& error) {
  return UserErrorText(error);
}

}  // namespace

void InitNamesAndRegistryKey(const std::string& client_exe_path) {
  NamePrefix = SwitchValue("/PREFIX", "");
  RegName = JoinNames(NamePrefix, SwitchValue("/REGNAME", ""));
  TFileVersionInfo info;
  info.Init(NormalizePath(client_exe_path));
  VS_FIXEDFILEINFO fixed;
  if (info.GetFixedInfo(fixed)) {
    const int major = static_cast<int>(fixed.dwFileVersionMS >> 16);
    const int minor = static_cast<int>(fixed.dwFileVersionMS & 0xFFFF);
    const std::string base = RegistryKey;
    const auto key_of = [&](int m) {
      return JoinNames(base + std::to_string(major) + "." + std::to_string(m), RegName) + "\\";
    };
    RegistryKey = key_of(minor);
    InheritPreviousVersionKey(key_of, minor);
  } else {
    RegistryKey = JoinNames(RegistryKey, RegName) + "\\";
  }
  LogPrefix = NamePrefix;
}

void InitClientStart(const std::string& client_exe_path) {
  const std::string folder = ParentFolder(client_exe_path);
  IniFileName = SwitchValue("/INI", JoinPath(folder, IniFileName));
  RegisterClientLibraries(folder);
  InitNamesAndRegistryKey(client_exe_path);
  InstallShutdownHook();
  InitUpdaterParams();
  // A busy window is never replaced by a ghost window here: the system has none.
  // The fixed formats are the program's own (date_time.h); numbers are read and written in the
  // C locale whatever the window library set from the user's environment.
  std::setlocale(LC_NUMERIC, "C");
}

namespace {

// Why a run in update mode ends without its update run having restarted the client.
std::string UpdateModeEndReason(bool connected, int front_end_status) {
  const std::string settings = front_end_status == kSettingsNotShownStatus
                                   ? "the settings could not be shown"
                                   : "the settings were closed";
  if (!connected) return "the server could not be reached and " + settings;
  return "the update did not run to its end and " + settings;
}

// The test-only limit of the wait for the client folder that another update holds, in
// milliseconds (CLIENTUPDATER_FOLDER_WAIT_MS); the ten minutes otherwise.
void ApplyFolderWaitFromEnvironment() {
  const std::optional<std::string> value =
      platform::EnvironmentVariable("CLIENTUPDATER_FOLDER_WAIT_MS");
  if (!value) return;
  int milliseconds = 0;
  const auto [end, error] =
      std::from_chars(value->data(), value->data() + value->size(), milliseconds);
  if (error == std::errc() && end == value->data() + value->size()) {
    SetClientFolderWaitLimit(std::chrono::milliseconds(milliseconds));
  }
}

int RunLockedStartup(StartupFrontEnd& front_end, bool update_mode) {
  // The shutdown and activation hook goes, and the single-instance lock with it, at the end.
  const ScopeExit remove_hook([] { RemoveShutdownHook(); });
  front_end.InitApplication();
  // The process's job manager, on the timer of the front end just installed, for as long as the
  // front end serves it.
  CreateJobManager(&CurrentUserInterface());
  const ScopeExit destroy_job_manager([] { DestroyJobManager(); });
  const std::string client_folder = fs::ExecutableFolder();
  InitClientStart(JoinPath(client_folder, ClientExeName));
  WriteBootLog("Updater is starting..");
  if (const std::string note = front_end.ChoiceNote(); !note.empty()) WriteBootLog(note);
  ApplyFolderWaitFromEnvironment();
  // Only the holder of the lock may touch the client's files: a commit that a crash or a power
  // loss interrupted is finished before anything else.
  RecoverInterruptedUpdate(client_folder);
  PrivateLibraryCopy library_copy(client_folder);
  bool show_settings = !update_mode;
  if (!fs::FileExists(IniFileName)) {
    // Named as the user wrote it after /INI; the file beside the program in the system's form.
    const std::string shown =
        HasSwitch("/INI") ? SwitchValue("/INI", "") : fs::DisplayPath(IniFileName);
    ENError error = ENError::Create("Не найден файл параметров \"" + shown + "\"", -1);
    error.WriteToBootLog();
    throw error;
  }
  NServer()->Init(static_cast<const IniFile*>(nullptr));
  // Every request of the updater's own flow (the session check, the login, the logout, and the
  // update's reads, which set their own) waits at most UpdateTimeout.
  NServer()->SetRequestLimits(NServer()->UpdateLimits());
  ScopeExit close_connection([] { CloseConnection(); });
  bool connected = true;
  try {
    NServer()->OpenNoBody();
    RequestResourceDescription();
  } catch (const std::exception& error) {
    WriteBootLog("Connection failed: " + LogErrorLine(error));
    ShowMessageBox("Не удалось подключиться к серверу приложения.\r\r" + ErrorMessage(error),
                   MB_OK | MB_ICONERROR);
    connected = false;
    show_settings = true;
  }
  if (show_settings) {
    front_end.ShowSettings();
  } else {
    try {
      RunUpdate(false);
    } catch (...) {
      front_end.ShowSettings();
    }
  }
  int status = front_end.RunMessageLoop();
  const std::optional<UpdateOutcome> outcome = LastUpdateOutcome();
  if (update_mode) {
    // However the run ended, the user gets the client back; an update run has done it already.
    RestartClientOnce(UpdateModeEndReason(connected, status));
    const bool updated = outcome && *outcome != UpdateOutcome::kFailed;
    status = updated && CurrentClientRestartOutcome() != ClientRestartOutcome::kFailed ? 0 : 1;
  } else if (status == 0 && outcome == UpdateOutcome::kFailed) {
    status = 1;
  }
  WriteBootLog("Updater finished");
  close_connection.Release();
  CloseConnection();
  return status;
}

}  // namespace

int RunStartup(StartupFrontEnd& front_end) {
  PrepareBootLogFolder();
  const UpdaterLock lock = AcquireUpdaterMutex();
  const int lock_error = errno;
  if (lock == UpdaterLock::kHeldByAnother) return 0;
  const bool update_mode = HasSwitch("/UPDATEMODE");
  try {
    // A lock that cannot be made (its folder missing or not writable, a link, another user's file
    // under its name) is no other updater of this user: the start ends with the reason, and in
    // update mode the client is started again.
    if (lock == UpdaterLock::kUnavailable) {
      errno = lock_error;
      fs::RaiseLastOSError("Не удалось создать блокировку обновления \"" +
                           fs::DisplayPath(UpdaterMutexPath()) + "\"");
    }
    return RunLockedStartup(front_end, update_mode);
  } catch (...) {
    // The client is started before the error is shown, so that the user need not answer the box
    // to get it back.
    if (update_mode) RestartClientOnce("the start-up failed");
    throw;
  }
}

int RunStartupGuarded(StartupFrontEnd& front_end) {
  std::string text;
  try {
    return RunStartup(front_end);
  } catch (const std::exception& error) {
    // An ENError was written to the boot log where it was raised; any other error is written
    // here, with its class and the system's own text. The user reads the message alone.
    if (!dynamic_cast<const ENError*>(&error)) WriteBootLog(LogErrorText(error));
    text = ErrorMessage(error);
    if (text.empty()) text = "Ошибка";
  }
  try {
    front_end.InitApplication();
    ShowMessageBox(text, MB_OK | MB_ICONERROR);
  } catch (...) {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  return 1;
}

}  // namespace sarnol
