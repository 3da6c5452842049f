// Other processes as the updater sees them: a handle that waits for a process to end. The handle
// is closed on destruction. Any thread; a handle is used by one thread at a time.
#pragma once

namespace sarnol::platform {

class ProcessHandle {
 public:
  enum class WaitResult { kEnded, kTimeout, kFailed };

  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // Opens the process with the right to wait for it; false when there is no such process or it
  // cannot be opened.
  bool Open(int pid);
  bool IsOpen() const noexcept { return fd_ >= 0; }
  // Waits at most the given time for the process to end.
  WaitResult Wait(int milliseconds) const;
  void Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace sarnol::platform
