// The boot log: one time-stamped line per event in a per-user text file, and the message box
// helper. Writing the log never fails visibly. Used from the user-interface thread.
#pragma once

#include <string>

namespace sarnol {

// The folder of the boot log, set by PrepareBootLogFolder: the application-data folder, AppName,
// "ClientLog", with a trailing backslash.
extern std::string BootLogFolder;

// Names and creates the boot-log folder. Raises OleSysError when the application-data folder
// cannot be named; a failure to create the folder is not reported.
void PrepareBootLogFolder();

// "QelBoot.log", or "QelBoot_<LogPrefix>.log" when LogPrefix is set; worked out on every write.
std::string BootLogFileName();

// Appends "<date time> <text>" and CR LF to the boot log; every failure is swallowed.
void WriteBootLog(const std::string& text) noexcept;

// A message box captioned with the application title; returns the button pressed.
int ShowMessageBox(const std::string& text, unsigned flags);

}  // namespace sarnol
