#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "client/platform/os/file_system.h"
#include "client/platform/os/process.h"
#include "client/platform/os/wide_text.h"

// The system's interfaces come after our own headers, whose status names they define as macros.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

HANDLE System(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

NativeHandle Native(HANDLE handle) {
  return handle ? reinterpret_cast<NativeHandle>(handle) : kNoNativeHandle;
}

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoNativeHandle)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoNativeHandle);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  Close();
}

bool ProcessHandle::Open(int pid) {
  Close();
  if (pid <= 0) return false;
  handle_ = Native(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return IsOpen();
}

ProcessHandle::WaitResult ProcessHandle::Wait(int milliseconds) const {
  if (!IsOpen()) return WaitResult::kFailed;
  const DWORD limit = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
  switch (::WaitForSingleObject(System(handle_), limit)) {
    case WAIT_OBJECT_0:
      return WaitResult::kEnded;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

void ProcessHandle::Close() noexcept {
  if (IsOpen()) ::CloseHandle(System(handle_));
  handle_ = kNoNativeHandle;
}

namespace {

int ErrnoOfStart(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

}  // namespace

int StartDetached(std::string_view file, std::string_view argument_text) {
  const std::wstring path = WideFromUtf8(fs::NativePath(fs::ResolvePath(file)));
  // The program reads its arguments back from the command line by the same rules that wrote the
  // argument text; its own name comes first, quoted.
  std::wstring command_line = L"\"" + path + L"\"";
  if (!argument_text.empty()) command_line += L" " + WideFromUtf8(argument_text);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Its own process group and no console of this one, so that it outlives this process and
  // Ctrl+C here never reaches it; no handle of this process is inherited.
  if (!::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &process)) {
    errno = ErrnoOfStart(::GetLastError());
    return -1;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(process.dwProcessId);
}

namespace {

// The console's control events arrive on a thread of the system's; the handlers only set an event
// (manual-reset, so that a wait on it leaves it for TakePending) and count. The events live as long
// as the process, as a handler still running when an object is uninstalled may set them.
HANDLE ProcessEvent(HANDLE& event) {
  if (!event) event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

HANDLE g_end_session_event = nullptr;
std::atomic<bool> g_end_session_installed{false};
std::atomic<bool> g_interrupt_caught{false};

HANDLE g_interrupt_event = nullptr;
std::atomic<bool> g_interrupt_installed{false};
std::atomic<int> g_interrupts{0};

// After the window is closed, the user logs off or the system shuts down, the system ends the
// process as soon as the handler returns: the handler keeps it alive while the user-interface
// thread ends it in order, at most this long (the system gives up on it before).
constexpr DWORD kEndSessionGraceMs = 30000;

BOOL WINAPI NoteEndSession(DWORD type) {
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  const bool end =
      type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (!g_end_session_installed.load() || !(end || (interrupt && g_interrupt_caught.load()))) {
    return FALSE;
  }
  ::SetEvent(g_end_session_event);
  if (end) ::Sleep(kEndSessionGraceMs);
  return TRUE;
}

BOOL WINAPI NoteInterrupt(DWORD type) {
  if (!g_interrupt_installed.load() || (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)) {
    return FALSE;
  }
  g_interrupts.fetch_add(1);
  ::SetEvent(g_interrupt_event);
  return TRUE;
}

bool Signalled(NativeHandle event) {
  if (::WaitForSingleObject(System(event), 0) != WAIT_OBJECT_0) return false;
  ::ResetEvent(System(event));
  return true;
}

}  // namespace

bool EndSessionSignal::Install(bool interrupt_too) {
  if (IsInstalled() || g_end_session_installed.load()) {
    errno = EBUSY;
    return false;
  }
  if (!ProcessEvent(g_end_session_event)) {
    errno = ENOMEM;
    return false;
  }
  g_interrupt_caught.store(interrupt_too);
  g_end_session_installed.store(true);
  if (!::SetConsoleCtrlHandler(NoteEndSession, TRUE)) {
    g_end_session_installed.store(false);
    errno = EINVAL;
    return false;
  }
  read_fd_ = Native(g_end_session_event);
  TakePending();  // a note left from an earlier installation is stale
  return true;
}

bool EndSessionSignal::TakePending() {
  return IsInstalled() && Signalled(read_fd_);
}

void EndSessionSignal::Uninstall() noexcept {
  if (!IsInstalled()) return;
  ::SetConsoleCtrlHandler(NoteEndSession, FALSE);
  g_end_session_installed.store(false);
  g_interrupt_caught.store(false);
  read_fd_ = kNoNativeHandle;
}

bool InterruptSignal::Install() {
  if (IsInstalled() || g_interrupt_installed.load()) {
    errno = EBUSY;
    return false;
  }
  if (!ProcessEvent(g_interrupt_event)) {
    errno = ENOMEM;
    return false;
  }
  g_interrupt_installed.store(true);
  if (!::SetConsoleCtrlHandler(NoteInterrupt, TRUE)) {
    g_interrupt_installed.store(false);
    errno = EINVAL;
    return false;
  }
  read_fd_ = Native(g_interrupt_event);
  TakePending();  // a note left from an earlier installation is stale
  return true;
}

int InterruptSignal::TakePending() {
  if (!IsInstalled()) return 0;
  // Reset first: an interrupt that comes after it sets the event again for the next call.
  Signalled(read_fd_);
  return g_interrupts.exchange(0);
}

void InterruptSignal::Uninstall() noexcept {
  if (!IsInstalled()) return;
  ::SetConsoleCtrlHandler(NoteInterrupt, FALSE);
  g_interrupt_installed.store(false);
  read_fd_ = kNoNativeHandle;
}

}  // namespace sarnol::platform
