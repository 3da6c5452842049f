#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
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

// After the console is closed, the user logs off or the system shuts down, the system ends the
// process as soon as the handler returns: the handler keeps it alive until the user-interface
// thread has ended it in order and uninstalled the object, at most this long (the system gives up
// on it before).
constexpr DWORD kEndSessionGraceMs = 30000;
HANDLE g_end_session_released = nullptr;

// A process with windows hears of the end of the session as a window message, not as a console
// event (a process that uses the window library gets no log-off or shut-down event): a hidden
// top-level window on a thread of its own receives it.
constexpr wchar_t kSessionWindowClass[] = L"SarnolEndSessionWindow";
std::thread g_session_thread;
HWND g_session_window = nullptr;

void NoteEndOfSessionAndWait() {
  ::SetEvent(g_end_session_event);
  ::WaitForSingleObject(g_end_session_released, kEndSessionGraceMs);
}

LRESULT CALLBACK SessionWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) NoteEndOfSessionAndWait();
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

void RunSessionWindow(std::promise<HWND> created) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = SessionWindowProcedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kSessionWindowClass;
  ::RegisterClassW(&window_class);  // fails harmlessly when an earlier installation registered it
  HWND window = ::CreateWindowExW(0, kSessionWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
  created.set_value(window);
  if (!window) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Starts the window's thread; false when the window cannot be made, or not in a bounded time.
bool StartSessionWindow() {
  std::promise<HWND> created;
  std::future<HWND> window = created.get_future();
  g_session_thread = std::thread(RunSessionWindow, std::move(created));
  if (window.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    g_session_window = window.get();
  }
  if (g_session_window) return true;
  // A thread that could not make its window has ended; one that is still at it is let go.
  if (window.valid()) {
    g_session_thread.detach();
  } else {
    g_session_thread.join();
  }
  return false;
}

void StopSessionWindow() noexcept {
  if (g_session_window) ::PostMessageW(g_session_window, WM_CLOSE, 0, 0);
  if (g_session_thread.joinable()) g_session_thread.join();
  g_session_window = nullptr;
}

BOOL WINAPI NoteEndSession(DWORD type) {
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  const bool end =
      type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (!g_end_session_installed.load() || !(end || (interrupt && g_interrupt_caught.load()))) {
    return FALSE;
  }
  if (end) {
    NoteEndOfSessionAndWait();
  } else {
    ::SetEvent(g_end_session_event);
  }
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
  if (!ProcessEvent(g_end_session_event) || !ProcessEvent(g_end_session_released)) {
    errno = ENOMEM;
    return false;
  }
  ::ResetEvent(g_end_session_released);
  g_interrupt_caught.store(interrupt_too);
  g_end_session_installed.store(true);
  if (!::SetConsoleCtrlHandler(NoteEndSession, TRUE)) {
    g_end_session_installed.store(false);
    errno = EINVAL;
    return false;
  }
  // Without a desktop (a service, say) no window can be made, and no window message comes.
  StartSessionWindow();
  read_fd_ = Native(g_end_session_event);
  TakePending();  // a note left from an earlier installation is stale
  return true;
}

bool EndSessionSignal::TakePending() {
  return IsInstalled() && Signalled(read_fd_);
}

void EndSessionSignal::Uninstall() noexcept {
  if (!IsInstalled()) return;
  // A handler that waits for the user-interface thread lets the system end the process now.
  ::SetEvent(g_end_session_released);
  StopSessionWindow();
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
