#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "client/platform/os/file_system.h"
#include "client/platform/os/process.h"
#include "client/platform/runtime/command_line.h"

extern char** environ;

namespace sarnol::platform {

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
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
  handle_ = static_cast<int>(fd);
  return true;
}

ProcessHandle::WaitResult ProcessHandle::Wait(int milliseconds) const {
  if (handle_ < 0) return WaitResult::kFailed;
  pollfd p{handle_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, milliseconds);
    if (n > 0) return WaitResult::kEnded;
    if (n == 0) return WaitResult::kTimeout;
    // A signal cut the wait short; the slice is at most a second, so it simply starts again.
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

void ProcessHandle::Close() noexcept {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

}  // namespace sarnol::platform

namespace sarnol::platform {
namespace {

// The write end of the installed end-of-session pipe, for the signal handler.
std::atomic<int> g_end_session_fd{-1};
struct sigaction g_previous_term;
struct sigaction g_previous_hup;
struct sigaction g_previous_int_of_end_session;
bool g_interrupt_caught = false;

// The write end of the installed interrupt pipe.
std::atomic<int> g_interrupt_fd{-1};
struct sigaction g_previous_int;

// Writes one note into the pipe whose write end is in fd, if one is installed: all a signal
// handler does. A full pipe already holds notes; the byte is not needed then.
void WriteNote(const std::atomic<int>& fd) {
  const int saved_errno = errno;
  const int write_fd = fd.load();
  if (write_fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(write_fd, &byte, 1);
  }
  errno = saved_errno;
}

void NoteInterrupt(int) {
  WriteNote(g_interrupt_fd);
}

void NoteEndSession(int) {
  WriteNote(g_end_session_fd);
}

// Reads every note waiting in a pipe; how many there were.
int DrainNotes(int read_fd) {
  int count = 0;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n > 0) {
      count += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return count;
  }
}

}  // namespace

int StartDetached(std::string_view file, std::string_view argument_text) {
  const std::string path = fs::NativePath(fs::ResolvePath(file));
  std::vector<std::string> arguments = SplitCommandLine(argument_text);
  arguments.insert(arguments.begin(), path);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    errno = rc;
    return -1;
  }
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    ::posix_spawnattr_destroy(&attributes);
    errno = rc;
    return -1;
  }
  // The client gets a clean start: its own session (so it outlives this process and its terminal),
  // no blocked signals, default handling of every signal, and only the standard descriptors.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

bool EndSessionSignal::Install(bool interrupt_too) {
  if (IsInstalled() || g_end_session_fd.load() >= 0) {
    errno = EBUSY;
    return false;
  }
  // The pipe lives as long as the process: a handler still running on another thread when the
  // object is uninstalled never writes into a descriptor that has been closed and reused.
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = NoteEndSession;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  g_end_session_fd.store(fds[1]);
  if (::sigaction(SIGTERM, &action, &g_previous_term) != 0) {
    g_end_session_fd.store(-1);
    return false;
  }
  if (::sigaction(SIGHUP, &action, &g_previous_hup) != 0) {
    const int error = errno;
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    g_end_session_fd.store(-1);
    errno = error;
    return false;
  }
  if (interrupt_too && ::sigaction(SIGINT, &action, &g_previous_int_of_end_session) != 0) {
    const int error = errno;
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    ::sigaction(SIGHUP, &g_previous_hup, nullptr);
    g_end_session_fd.store(-1);
    errno = error;
    return false;
  }
  g_interrupt_caught = interrupt_too;
  read_fd_ = fds[0];
  TakePending();  // a note left from an earlier installation is stale
  return true;
}

bool EndSessionSignal::TakePending() {
  return IsInstalled() && DrainNotes(read_fd_) > 0;
}

void EndSessionSignal::Uninstall() noexcept {
  if (!IsInstalled()) return;
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGHUP, &g_previous_hup, nullptr);
  if (g_interrupt_caught) ::sigaction(SIGINT, &g_previous_int_of_end_session, nullptr);
  g_interrupt_caught = false;
  g_end_session_fd.store(-1);
  read_fd_ = -1;
}

bool InterruptSignal::Install() {
  if (IsInstalled() || g_interrupt_fd.load() >= 0) {
    errno = EBUSY;
    return false;
  }
  // As for the end-of-session pipe: it lives as long as the process.
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  g_interrupt_fd.store(fds[1]);
  if (::sigaction(SIGINT, &action, &g_previous_int) != 0) {
    g_interrupt_fd.store(-1);
    return false;
  }
  read_fd_ = fds[0];
  TakePending();  // a note left from an earlier installation is stale
  return true;
}

int InterruptSignal::TakePending() {
  return IsInstalled() ? DrainNotes(read_fd_) : 0;
}

void InterruptSignal::Uninstall() noexcept {
  if (!IsInstalled()) return;
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  g_interrupt_fd.store(-1);
  read_fd_ = -1;
}

}  // namespace sarnol::platform
