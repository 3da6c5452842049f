// An owned handle of an open file, folder or other system object, closed when it goes out of scope:
// a file descriptor on POSIX, a HANDLE's value on Windows (whose header stays out of this one).
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <utility>

namespace sarnol {
namespace platform {

#ifdef _WIN32
using NativeHandle = std::intptr_t;  // INVALID_HANDLE_VALUE is -1, the null handle 0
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

}  // namespace platform

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(platform::NativeHandle fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  platform::NativeHandle get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return platform::IsValidHandle(fd_); }
  platform::NativeHandle release() noexcept { return std::exchange(fd_, -1); }
  void reset(platform::NativeHandle fd = -1) noexcept {
    if (platform::IsValidHandle(fd_)) platform::CloseNativeHandle(fd_);
    fd_ = fd;
  }

 private:
  platform::NativeHandle fd_ = -1;
};

}  // namespace sarnol
