// Processes on Windows: waiting through a process handle and starting a program detached.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/platform/os/process.h"
#include "client/platform/os/wide_text.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

std::string SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return Utf8FromWide(std::wstring_view(folder, length));
}

TEST(WindowsProcess, StartsAProgramWithItsArgumentsAndWaitsForItsEnd) {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() /
      ("cu-started-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  std::filesystem::remove(out);
  const int pid =
      StartDetached(SystemFolder() + "\\cmd.exe", "/c echo started> \"" + out.string() + "\"");
  ASSERT_GT(pid, 0);
  ProcessHandle process;
  // The program may be gone already; then it cannot be opened and there is nothing to wait for.
  if (process.Open(pid)) {
    EXPECT_EQ(process.Wait(30000), ProcessHandle::WaitResult::kEnded);
  }
  for (int i = 0; i < 300 && !std::filesystem::exists(out); ++i) ::Sleep(100);
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "started\r\n");
  in.close();
  std::filesystem::remove(out);
}

TEST(WindowsProcess, WaitsWithALimitAndRefusesWhatCannotBeOpened) {
  ProcessHandle self;
  ASSERT_TRUE(self.Open(static_cast<int>(::GetCurrentProcessId())));
  EXPECT_EQ(self.Wait(50), ProcessHandle::WaitResult::kTimeout);
  ProcessHandle moved = std::move(self);
  EXPECT_FALSE(self.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_EQ(self.Wait(0), ProcessHandle::WaitResult::kFailed);

  ProcessHandle none;
  EXPECT_FALSE(none.Open(0));
  EXPECT_FALSE(none.Open(-5));
  // Process ids are multiples of four: this one is never given.
  EXPECT_FALSE(none.Open(0x7FFFFFFF));

  EXPECT_EQ(StartDetached(SystemFolder() + "\\no-such-program.exe", ""), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(WindowsConsoleEvents, OneObjectOfEachKindAtATime) {
  EndSessionSignal end_session;
  ASSERT_TRUE(end_session.Install());
  EXPECT_FALSE(end_session.TakePending());
  EndSessionSignal second;
  EXPECT_FALSE(second.Install());
  EXPECT_EQ(errno, EBUSY);
  InterruptSignal interrupt;
  ASSERT_TRUE(interrupt.Install());
  EXPECT_EQ(interrupt.TakePending(), 0);
  EXPECT_NE(interrupt.Descriptor(), end_session.Descriptor());
  end_session.Uninstall();
  EXPECT_TRUE(second.Install());
}

// This process's hidden window of the end of the session, if any.
HWND SessionWindow() {
  struct Search {
    DWORD process = ::GetCurrentProcessId();
    HWND found = nullptr;
  } search;
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (process != s->process || std::wstring(name) != L"SarnolEndSessionWindow") return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST(WindowsConsoleEvents, TheEndOfTheSessionMessageWaitsForTheUserInterfaceThread) {
  EXPECT_EQ(SessionWindow(), nullptr);
  EndSessionSignal end_session;
  ASSERT_TRUE(end_session.Install());
  const HWND window = SessionWindow();
  // Without a desktop (Wine without a display) no window can be made: the console events remain.
  if (!window) {
    WNDCLASSW probe_class{};
    probe_class.lpfnWndProc = ::DefWindowProcW;
    probe_class.hInstance = ::GetModuleHandleW(nullptr);
    probe_class.lpszClassName = L"SarnolDesktopProbe";
    ::RegisterClassW(&probe_class);
    HWND probe = ::CreateWindowExW(0, probe_class.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                   nullptr, probe_class.hInstance, nullptr);
    if (!probe) GTEST_SKIP() << "no desktop to make windows on";
    ::DestroyWindow(probe);
  }
  ASSERT_NE(window, nullptr);
  DWORD_PTR answer = 0;
  ASSERT_TRUE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 10000, &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  // A session that goes on after all is no end of it.
  ASSERT_TRUE(::SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, 0, SMTO_BLOCK, 10000, &answer));
  EXPECT_FALSE(end_session.TakePending());

  ASSERT_TRUE(::PostMessageW(window, WM_ENDSESSION, TRUE, 0));
  const auto handle = reinterpret_cast<HANDLE>(end_session.Descriptor());
  ASSERT_EQ(::WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(end_session.TakePending());
  EXPECT_FALSE(end_session.TakePending());
  // Uninstalling lets the waiting window go, long before the system's limit.
  const ULONGLONG start = ::GetTickCount64();
  end_session.Uninstall();
  EXPECT_LT(::GetTickCount64() - start, 20000u);
  EXPECT_EQ(SessionWindow(), nullptr);
}

}  // namespace
}  // namespace sarnol::platform
