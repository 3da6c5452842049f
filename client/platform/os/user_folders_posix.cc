#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/platform/os/file_system.h"
#include "client/platform/os/user_folders.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/hresult.h"

namespace sarnol::platform {
namespace {

// An unset variable and an empty one both give an empty string, so callers need only one test for
// their fallback.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
  std::string home = Env("HOME");
  if (home.empty()) {
    // getpwuid's result lives in storage that a later call may overwrite, so the path is copied at
    // once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home;
}

std::string XdgFolder(const char* variable, const char* below_home) {
  std::string dir = Env(variable);
  if (dir.empty()) {
    const std::string home = HomeFolder();
    // ERROR_PATH_NOT_FOUND: the system cannot name the folder.
    if (home.empty())
      throw OleSysError("Не удалось определить домашнюю папку пользователя", HResultFromErrno(3));
    dir = home + below_home;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  fs::ForceDirectories(dir);
  return fs::WindowsPath(dir);
}

}  // namespace

std::string AppDataFolder() {
  return XdgFolder("XDG_DATA_HOME", "/.local/share");
}
std::string ConfigFolder() {
  return XdgFolder("XDG_CONFIG_HOME", "/.config");
}

std::string TempFolder() {
  std::string dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return fs::WindowsPath(dir);
}

std::string RuntimeFolder() {
  std::string dir = Env("XDG_RUNTIME_DIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return fs::WindowsPath(dir);
}

bool RuntimeFolderIsShared() {
  return Env("XDG_RUNTIME_DIR").empty();
}

}  // namespace sarnol::platform
