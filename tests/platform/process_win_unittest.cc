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

}  // namespace
}  // namespace sarnol::platform
