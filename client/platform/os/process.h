// Other processes as the updater sees them: a handle that waits for a process to end, starting a
// program detached from this one, and the end-of-session signal. Handles are closed on
// destruction; each object is used by one thread at a time. On Windows a process is waited for
// through its handle, and the signals are the console's control events (below), each noted in an
// event object of the process whose handle is the Descriptor.
#pragma once

#include <string_view>

#include "client/platform/os/native_handle.h"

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
  bool IsOpen() const noexcept { return handle_ != kNoNativeHandle; }
  // Waits at most the given time for the process to end.
  WaitResult Wait(int milliseconds) const;
  void Close() noexcept;

 private:
  NativeHandle handle_ = kNoNativeHandle;
};

// Opens a program file "through the shell": starts the file itself (a Windows-form path, letter
// case resolved as for every file) with the arguments that the Windows command-line rules read from
// the argument text, in a session of its own, in the current folder, with this process's
// environment and no descriptor beyond the standard three. Returns the new process's id, or -1 with
// errno set when it could not be started.
int StartDetached(std::string_view file, std::string_view argument_text);

// The end-of-session signal: SIGTERM and SIGHUP, caught while an object is installed. The handler
// only notes the signal in a pipe; the user-interface thread sees the pipe's descriptor become
// readable and takes the signal with TakePending, so nothing but a write runs inside the handler.
// At most one object is installed at a time. On Windows: the console's close, log-off and shut-down
// events (Ctrl+C and Ctrl+Break with `interrupt_too`), through SetConsoleCtrlHandler, and the
// session's end as a window message (WM_ENDSESSION) to a hidden window of a thread of its own, for
// a process with windows gets no console event of it; the handler keeps the process alive until the
// object is uninstalled (or for 30 s at most), as the system ends it when the handler returns.
class EndSessionSignal {
 public:
  EndSessionSignal() = default;
  EndSessionSignal(const EndSessionSignal&) = delete;
  EndSessionSignal& operator=(const EndSessionSignal&) = delete;
  ~EndSessionSignal() { Uninstall(); }

  // Catches the signals, keeping their previous dispositions; false (errno set) when the pipe or
  // the handlers cannot be set up, or another object is installed. With `interrupt_too` the
  // terminal's interrupt (SIGINT) counts as one of them.
  bool Install(bool interrupt_too = false);
  bool IsInstalled() const noexcept { return read_fd_ != kNoNativeHandle; }
  // Readable while a caught signal waits to be taken.
  NativeHandle Descriptor() const noexcept { return read_fd_; }
  // Drains the pipe; true when a signal had arrived since the last call.
  bool TakePending();
  // Restores the previous dispositions. The pipe stays open for a later installation.
  void Uninstall() noexcept;

 private:
  NativeHandle read_fd_ = kNoNativeHandle;
};

// The interrupt signal (SIGINT, Ctrl+C on a terminal), caught while an object is installed, in the
// same way: the handler only writes a note into a pipe, and the user-interface thread, seeing the
// descriptor readable, takes it with TakePending. Uninstalling restores what was there before (as
// a rule the default, which ends the process). At most one object is installed at a time. On
// Windows: the console's Ctrl+C and Ctrl+Break events.
class InterruptSignal {
 public:
  InterruptSignal() = default;
  InterruptSignal(const InterruptSignal&) = delete;
  InterruptSignal& operator=(const InterruptSignal&) = delete;
  ~InterruptSignal() { Uninstall(); }

  // False (errno set) when the pipe or the handler cannot be set up, or another object is
  // installed.
  bool Install();
  bool IsInstalled() const noexcept { return read_fd_ != kNoNativeHandle; }
  NativeHandle Descriptor() const noexcept { return read_fd_; }
  // Drains the pipe; the number of signals noted since the last call (at least 1 when any came).
  int TakePending();
  void Uninstall() noexcept;

 private:
  NativeHandle read_fd_ = kNoNativeHandle;
};

}  // namespace sarnol::platform
