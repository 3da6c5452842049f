/*
 * Translates Windows error codes into errno values and remembers, per thread, the last code
 * translated with the system's text for it. A failing call goes through SetErrnoFromLastError,
 * which fills that record; a logger later passes the errno value to LastWindowsErrorText to get
 * the text back. The function that closes native handles is defined here too.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cerrno>
#include <string>

#include "client/platform/os/last_error.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/os/wide_text.h"

namespace sarnol::platform {
namespace {

struct LastError {
  DWORD code = 0;
  int error = 0;
  std::string text;
};

// One record per thread, so a failure on one thread never replaces the text another is about to
// log.
thread_local LastError last_error;

}  // namespace

void CloseNativeHandle(NativeHandle handle) noexcept {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

int ErrnoOfWindowsError(unsigned long code) noexcept {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

bool SetErrnoFromLastError() noexcept {
  // Read first, because later system calls may overwrite the thread's last-error code.
  const DWORD code = ::GetLastError();
  const int error = ErrnoOfWindowsError(code);
  // A repeat of the same code reuses the stored text instead of asking the system again.
  if (last_error.code != code) {
    last_error.text = WindowsErrorText(code);
  }
  last_error.code = code;
  last_error.error = error;
  // Set after the text is fetched, so that nothing done there can change the errno the caller
  // sees.
  errno = error;
  return false;
}

// The pointer refers to this thread's record, so use or copy it before the next
// SetErrnoFromLastError here. Several codes share one value: after ERROR_SHARING_VIOLATION and
// then ERROR_LOCK_VIOLATION, EBUSY gives the text of the second.
const char* LastWindowsErrorText(int error) {
  return last_error.error == error && error != 0 ? last_error.text.c_str() : "";
}

}  // namespace sarnol::platform
