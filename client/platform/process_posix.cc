/*
 * Waits for a process through a Linux pidfd, a descriptor that poll reports as readable once the
 * process has ended. Open trades the process number for the descriptor, and Wait then uses only
 * the descriptor, so a number reused later cannot mislead it. Moves hand the descriptor over and
 * leave -1 behind, so it is closed once.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "client/platform/process.h"

namespace sarnol::platform {

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten; on a self-move this would
    // close the one being kept.
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  Close();
}

bool ProcessHandle::Open(int pid) {
  Close();
  if (pid <= 0) return false;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return false;
  fd_ = static_cast<int>(fd);
  return true;
}

ProcessHandle::WaitResult ProcessHandle::Wait(int milliseconds) const {
  if (fd_ < 0) return WaitResult::kFailed;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, milliseconds);
    if (n > 0) return WaitResult::kEnded;
    if (n == 0) return WaitResult::kTimeout;
    // A signal cut the wait short; the slice is at most a second, so it simply starts again.
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

void ProcessHandle::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace sarnol::platform
