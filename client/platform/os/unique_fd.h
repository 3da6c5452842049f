// An owned handle of an open file, folder or other system object, closed when it goes out of scope:
// a file descriptor on POSIX, a HANDLE's value on Windows (whose header stays out of this one).
#pragma once

#include <utility>

#include "client/platform/os/native_handle.h"

namespace sarnol {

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

namespace platform {
using UniqueHandle = UniqueFd;
}  // namespace platform

}  // namespace sarnol
