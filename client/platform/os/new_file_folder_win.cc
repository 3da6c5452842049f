#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cerrno>
#include <string>

#include "client/platform/os/file_info_win.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/last_error.h"
#include "client/platform/os/new_file_folder.h"

namespace sarnol::fs {
namespace {

// The folder is held open for listing but without FILE_SHARE_DELETE: nobody renames, removes or
// replaces it while it is open, so the path that its handle tells names it until it is closed.
UniqueFd OpenFolder(const std::wstring& path) {
  const HANDLE folder = ::CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    platform::SetErrnoFromLastError();
    return UniqueFd();
  }
  UniqueFd fd(reinterpret_cast<platform::NativeHandle>(folder));
  platform::HandleInfo info;
  if (!platform::QueryHandleInfo(fd.get(), info)) return UniqueFd();
  if (!info.is_directory || info.is_link) {
    errno = ENOTDIR;  // a link under the name is no folder of this one
    return UniqueFd();
  }
  return fd;
}

// The wide path of a name inside the open folder; empty with errno when the system cannot tell.
std::wstring Inside(const UniqueFd& folder, std::string_view name) {
  const std::string path = platform::FinalPathOf(folder.get());
  if (path.empty()) {
    platform::SetErrnoFromLastError();
    return {};
  }
  return platform::WidePath(path + "\\" + std::string(name));
}

}  // namespace

bool NewFileFolder::Open(std::string_view path) {
  fd_.reset();
  if (!ForceDirectories(path)) return false;
  // The path itself is the user's: a link to the folder is followed here.
  const HANDLE folder =
      ::CreateFileW(platform::WidePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return platform::SetErrnoFromLastError();
  fd_.reset(reinterpret_cast<platform::NativeHandle>(folder));
  return true;
}

bool NewFileFolder::OpenSubfolder(const NewFileFolder& parent, std::string_view name) {
  fd_.reset();
  const std::wstring path = Inside(parent.fd_, name);
  if (path.empty()) return false;
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return platform::SetErrnoFromLastError();
  }
  fd_ = OpenFolder(path);
  return static_cast<bool>(fd_);
}

bool NewFileFolder::MoveIn(std::string_view from, std::string_view name) {
  const std::wstring source = platform::WidePath(from);
  const std::wstring target = Inside(fd_, name);
  if (target.empty()) return false;
  // Without MOVEFILE_REPLACE_EXISTING: whatever has the name, a link included, stays.
  if (::MoveFileExW(source.c_str(), target.c_str(), 0)) return true;
  if (::GetLastError() != ERROR_NOT_SAME_DEVICE) return platform::SetErrnoFromLastError();
  // Another volume: a copy into a new file (the system's copy keeps the attributes and the
  // last-write time), then the source goes.
  const DWORD attributes = ::GetFileAttributesW(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return platform::SetErrnoFromLastError();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || platform::IsLinkEntry(source)) {
    errno = EINVAL;
    return false;
  }
  if (!::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr,
                     COPY_FILE_FAIL_IF_EXISTS)) {
    const bool taken = ::GetLastError() == ERROR_FILE_EXISTS;
    platform::SetErrnoFromLastError();
    const int error = errno;
    if (!taken) ::DeleteFileW(target.c_str());  // a copy begun; a name taken is someone else's
    errno = error;
    return false;
  }
  ::DeleteFileW(source.c_str());
  return true;
}

}  // namespace sarnol::fs
