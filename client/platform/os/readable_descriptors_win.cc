#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "client/platform/os/last_error.h"
#include "client/platform/os/readable_descriptors.h"

// The system's interfaces come after our own headers, whose status names they define as macros.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

// A pipe cannot be waited for: while one is watched the wait goes in slices of this length.
constexpr DWORD kPipeSliceMs = 10;

HANDLE System(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

bool IsPipe(HANDLE handle) {
  return ::GetFileType(handle) == FILE_TYPE_PIPE;
}

bool IsReadable(HANDLE handle) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      // A pipe whose writer is gone (or any other failure) is at its end: reading says so.
      return !::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0;
    }
    case FILE_TYPE_DISK:
      return true;
    default:
      return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  }
}

}  // namespace

std::vector<NativeHandle> ReadableDescriptors(const std::vector<NativeHandle>& fds,
                                              int timeout_ms) {
  std::vector<HANDLE> waitable;
  bool sliced = false;
  for (NativeHandle fd : fds) {
    if (IsPipe(System(fd))) {
      sliced = true;
    } else {
      waitable.push_back(System(fd));
    }
  }
  // More objects than one wait takes are looked at in slices too.
  const bool one_wait = !waitable.empty() && waitable.size() <= MAXIMUM_WAIT_OBJECTS;
  if (waitable.size() > MAXIMUM_WAIT_OBJECTS) sliced = true;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<NativeHandle> ready;
    for (NativeHandle fd : fds) {
      if (IsReadable(System(fd))) ready.push_back(fd);
    }
    if (!ready.empty()) return ready;
    DWORD wait_ms = INFINITE;
    if (timeout_ms >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      if (spent >= timeout_ms) return ready;
      wait_ms = static_cast<DWORD>(timeout_ms - spent);
    }
    if (sliced) wait_ms = std::min(wait_ms, kPipeSliceMs);
    if (!one_wait) {
      ::Sleep(wait_ms);
    } else if (::WaitForMultipleObjects(static_cast<DWORD>(waitable.size()), waitable.data(), FALSE,
                                        wait_ms) == WAIT_FAILED) {
      return ready;  // a handle that cannot be waited for
    }
  }
}

std::ptrdiff_t ReadDescriptor(NativeHandle fd, void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, INT_MAX));
  if (::ReadFile(System(fd), buffer, wanted, &got, nullptr)) return got;
  // The writer of a pipe is gone: its end.
  if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
  SetErrnoFromLastError();
  return -1;
}

}  // namespace sarnol::platform
