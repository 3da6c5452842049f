// The system's handle of an open object, in a type both platforms carry: a file descriptor on
// POSIX, a HANDLE (as an integer) on Windows. kNoNativeHandle stands for none; an owned handle is
// closed when it goes out of scope.
#pragma once

#include <cstdint>
#include <utility>

#ifndef _WIN32
#include "client/platform/os/unique_fd.h"
#endif

namespace sarnol::platform {

#ifdef _WIN32
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif

inline constexpr NativeHandle kNoNativeHandle = -1;

#ifdef _WIN32
// Closes a HANDLE given as NativeHandle.
void CloseNativeHandle(NativeHandle handle) noexcept;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoNativeHandle)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, kNoNativeHandle));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  NativeHandle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != kNoNativeHandle; }
  NativeHandle release() noexcept { return std::exchange(handle_, kNoNativeHandle); }
  void reset(NativeHandle handle = kNoNativeHandle) noexcept {
    if (handle_ != kNoNativeHandle) CloseNativeHandle(handle_);
    handle_ = handle;
  }

 private:
  NativeHandle handle_ = kNoNativeHandle;
};
#else
using UniqueHandle = UniqueFd;
#endif

}  // namespace sarnol::platform
