/*
 * Holds the process-wide name strings and gives them their starting values while the program
 * loads, through the same reset that can be called again later.
 */
#include "client/kernel/base/process_names.h"

namespace sarnol {

std::string AppName;
std::string ClientExeName;
std::string IniFileName;
std::string RegistryKey;
std::string NamePrefix;
std::string RegName;
std::string LogPrefix;
std::string ApplicationTitle;

namespace {
// Must stay below the strings: globals of one source file are constructed in order of definition.
struct LoadTimeNames {
  LoadTimeNames() { ResetProcessNames(); }
} load_time_names;
}  // namespace

void ResetProcessNames() {
  AppName = "ClientUpdater";
  ClientExeName = "MainController.exe";
  IniFileName = "Qel2Clnt.ini";
  RegistryKey = "\\Software\\Sarnol\\" + AppName + "\\";
  NamePrefix.clear();
  RegName.clear();
  LogPrefix.clear();
  ApplicationTitle = "Обновление клиентской части";
}

std::string JoinNames(const std::string& a, const std::string& b) {
  if (b.empty()) return a;
  if (!a.empty()) return a + "_" + b;
  return b;
}

}  // namespace sarnol
