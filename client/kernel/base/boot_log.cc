#include "client/kernel/base/boot_log.h"

#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/user_folders.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {

std::string BootLogFolder;

void PrepareBootLogFolder() {
  BootLogFolder =
      JoinPath(RemoveTrailingBackslash(platform::AppDataFolder()), AppName + "\\ClientLog\\");
  // A folder that cannot be created is not reported: later writes then fail silently.
  fs::ForceDirectories(BootLogFolder);
}

std::string BootLogFileName() {
  return LogPrefix.empty() ? std::string("QelBoot.log") : "QelBoot_" + LogPrefix + ".log";
}

void WriteBootLog(const std::string& text) noexcept {
  try {
    if (BootLogFolder.empty()) return;
    const std::string line = DateTimeToStr(Now()) + " " + text + "\r\n";
    fs::AppendToFile(BootLogFolder + BootLogFileName(), line);
  } catch (...) {
    // The boot log never disturbs the program.
  }
}

int ShowMessageBox(const std::string& text, unsigned flags) {
  return CurrentUserInterface().MessageBox(text, ApplicationTitle, flags);
}

}  // namespace sarnol
