#include <cerrno>
#include <string>

#include "client/platform/os/named_mutex.h"
#include "client/platform/os/wide_text.h"

// The system's interfaces come after our own headers, whose status names they define as macros.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

constexpr std::string_view kActivationSuffix = " activation";

// The errno value that tells the callers what went wrong.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_INVALID_HANDLE:  // the name belongs to an object of another kind
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_PATH_NOT_FOUND:  // a namespace prefix the session does not have
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    default:
      return EINVAL;
  }
}

NativeHandle Native(HANDLE handle) {
  return handle ? reinterpret_cast<NativeHandle>(handle) : kNoNativeHandle;
}

HANDLE System(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::wstring ActivationEventName(std::string_view name) {
  return WideFromUtf8(std::string(name) + std::string(kActivationSuffix));
}

}  // namespace

// The kernel objects of the session go by their names; this is the name as the system knows it.
std::string NamedObjectPath(std::string_view name, std::string_view extension) {
  if (extension == ".sock") return std::string(name) + std::string(kActivationSuffix);
  return std::string(name);
}

NamedMutex::CreateResult NamedMutex::Create(std::string_view name) {
  Close();
  ::SetLastError(ERROR_SUCCESS);
  UniqueHandle mutex(Native(::CreateMutexW(nullptr, FALSE, WideFromUtf8(name).c_str())));
  const DWORD error = ::GetLastError();
  if (!mutex) {
    errno = ErrnoOf(error);
    return CreateResult::kFailed;
  }
  // The mutex exists as long as a holder keeps a handle to it: another holder had it first.
  if (error == ERROR_ALREADY_EXISTS) return CreateResult::kAlreadyExists;
  handle_ = std::move(mutex);
  return CreateResult::kCreated;
}

bool NamedMutex::Exists(std::string_view name) {
  // Another user's object under the name (access denied) is no holder of this user's.
  UniqueHandle mutex(Native(::OpenMutexW(SYNCHRONIZE, FALSE, WideFromUtf8(name).c_str())));
  return static_cast<bool>(mutex);
}

// The message is a manual-reset event: a wait on it leaves it signalled for TakePending, which
// resets it.
bool ActivationListener::Listen(std::string_view name) {
  Close();
  ::SetLastError(ERROR_SUCCESS);
  UniqueHandle event(
      Native(::CreateEventW(nullptr, TRUE, FALSE, ActivationEventName(name).c_str())));
  const DWORD error = ::GetLastError();
  if (!event) {
    errno = ErrnoOf(error);
    return false;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    errno = EADDRINUSE;
    return false;
  }
  fd_ = std::move(event);
  path_ = NamedObjectPath(name, ".sock");
  return true;
}

bool ActivationListener::TakePending() {
  if (!fd_ || ::WaitForSingleObject(System(fd_.get()), 0) != WAIT_OBJECT_0) return false;
  ::ResetEvent(System(fd_.get()));
  return true;
}

void ActivationListener::Close() noexcept {
  fd_.reset();
  path_.clear();
}

bool SendActivationMessage(std::string_view name) {
  UniqueHandle event(
      Native(::OpenEventW(EVENT_MODIFY_STATE, FALSE, ActivationEventName(name).c_str())));
  return event && ::SetEvent(System(event.get()));
}

}  // namespace sarnol::platform
