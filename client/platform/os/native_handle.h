// The system's handle of an open object, in a type both platforms carry: a file descriptor on
// POSIX, a HANDLE (as an integer) on Windows, whose header stays out of this one. kNoNativeHandle
// stands for none; unique_fd.h owns one.
#pragma once

#include <cstdint>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace sarnol::platform {

#ifdef _WIN32
using NativeHandle = std::intptr_t;  // INVALID_HANDLE_VALUE is -1, the null handle 0
// Closes a HANDLE given as NativeHandle.
void CloseNativeHandle(NativeHandle handle) noexcept;
constexpr bool IsValidHandle(NativeHandle handle) noexcept {
  return handle != -1 && handle != 0;
}
#else
using NativeHandle = int;
inline void CloseNativeHandle(NativeHandle fd) noexcept {
  ::close(fd);
}
constexpr bool IsValidHandle(NativeHandle fd) noexcept {
  return fd >= 0;
}
#endif

inline constexpr NativeHandle kNoNativeHandle = -1;

}  // namespace sarnol::platform
