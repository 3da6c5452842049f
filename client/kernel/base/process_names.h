// The process-wide names, set at load and adjusted by the start-up; other modules read them.
#pragma once

#include <string>

namespace sarnol {

extern std::string AppName;        // "ClientUpdater"
extern std::string ClientExeName;  // "MainController.exe"
extern std::string IniFileName;    // "Qel2Clnt.ini", then the full path of the connection file
extern std::string RegistryKey;    // "\Software\Sarnol\ClientUpdater\", then the per-version key
extern std::string NamePrefix;     // value of /PREFIX
extern std::string RegName;        // JoinNames(NamePrefix, value of /REGNAME)
extern std::string LogPrefix;      // NamePrefix

// The application title: the caption of every message box.
extern std::string ApplicationTitle;

// b empty gives a; otherwise a non-empty gives a + "_" + b; otherwise b.
std::string JoinNames(const std::string& a, const std::string& b);

// Restores every name to its load-time value (for tests that run the start-up more than once).
void ResetProcessNames();

}  // namespace sarnol
