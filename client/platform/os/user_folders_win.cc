#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>
// The shell's folder interface needs the base types of windows.h first.
#include <shlobj.h>

#include <string>

#include "client/platform/os/user_folders.h"
#include "client/platform/os/wide_text.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol::platform {
namespace {

std::string WithoutTrailingBackslash(std::string folder) {
  while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  return folder;
}

// A known folder of the user, created when missing.
std::string KnownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  const long status = ::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
  std::string folder = status >= 0 && path ? Utf8FromWide(path) : std::string();
  ::CoTaskMemFree(path);
  if (status < 0 || folder.empty()) {
    throw OleSysError("Не удалось определить папку пользователя", static_cast<HRESULT>(status));
  }
  return WithoutTrailingBackslash(std::move(folder));
}

}  // namespace

std::string AppDataFolder() {
  return KnownFolder(FOLDERID_RoamingAppData);
}

std::string ConfigFolder() {
  return KnownFolder(FOLDERID_LocalAppData);
}

std::string TempFolder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
  if (length == 0 || length > MAX_PATH) return "C:\\Windows\\Temp";
  return WithoutTrailingBackslash(Utf8FromWide(std::wstring_view(path, length)));
}

// Named objects are the system's own on Windows; files that stand for them, if any, go to the
// user's own temporary folder.
std::string RuntimeFolder() {
  return TempFolder();
}

bool RuntimeFolderIsShared() {
  return false;
}

}  // namespace sarnol::platform
