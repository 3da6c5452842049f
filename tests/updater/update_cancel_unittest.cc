// The console's Ctrl+C in the middle of an update from a shared folder, through the real interrupt
// of the process: the update stops before its commit and rolls back, the boot log says why, and
// the interrupt is given back at the first press, so that a second one ends the process.
#include "client/updater/6_update/update_cancel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/en_error.h"
#include "client/platform/os/readable_descriptors.h"
#include "client/platform/runtime/scope_exit.h"
#include "tests/support/expect_error.h"
#include "tests/updater/folder_update_fixture.h"

namespace sarnol::testing {
namespace {

// The console front end, quiet, that can press Ctrl+C on itself.
class InterruptedConsole : public ConsoleUserInterface {
 public:
  InterruptedConsole() : ConsoleUserInterface(stdin, Null(), false) {}

  // Sends the process the interrupt and waits (at most ten seconds) until its note can be read;
  // false when it could not be sent or did not arrive.
  bool PressCtrlC() {
    // Without the console's watch nothing would catch the press, which would end the tests.
    if (WatchedDescriptors().empty()) return false;
#ifdef _WIN32
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return false;
#else
    if (::kill(::getpid(), SIGINT) != 0) return false;
#endif
    return !platform::ReadableDescriptors(WatchedDescriptors(), 10000).empty();
  }

 private:
  static std::FILE* Null() {
#ifdef _WIN32
    static std::FILE* null = std::fopen("NUL", "w");
#else
    static std::FILE* null = std::fopen("/dev/null", "w");
#endif
    return null;
  }
};

#ifndef _WIN32
// What SIGINT does now.
void (*InterruptHandler())(int) {
  struct sigaction action = {};
  ::sigaction(SIGINT, nullptr, &action);
  return action.sa_handler;
}
#endif

TEST_F(FolderUpdateTest, CtrlCStopsTheUpdateBeforeItsCommitAndGivesTheInterruptBack) {
#ifdef _WIN32
  // Ctrl+C is a console's event: a process without one (Wine's test runs) cannot be sent it.
  if (!::GetConsoleWindow() && !::AttachConsole(ATTACH_PARENT_PROCESS))
    GTEST_SKIP() << "no console to press Ctrl+C on";
#endif
  MakeFolders();
  const Files original = client_->Snapshot();
#ifndef _WIN32
  const auto handler_before = InterruptHandler();
#endif
  InterruptedConsole console;
  SetUserInterface(&console);
  const ScopeExit restore([this] { SetUserInterface(&ui_); });
  bool pressed = false;
  bool renamed = false;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    if (call.operation == fs::FsOperation::kCopy && !pressed) pressed = console.PressCtrlC();
    renamed |= call.operation == fs::FsOperation::kRename;
    return 0;
  });
  {
    const CancellableUpdate cancellable;
    ExpectError<ENError>([&] { Update(); }, "Обновление прервано пользователем");
    EXPECT_TRUE(pressed);
#ifndef _WIN32
    // Taken at the first press: the next one does what it did before the update.
    EXPECT_EQ(InterruptHandler(), handler_before);
#endif
  }
  EXPECT_FALSE(renamed) << "the commit began";
  EXPECT_EQ(Without(client_->Snapshot(), ".~new"), original);
  const std::vector<std::string> lines = BootLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ENError: Обновление прервано пользователем"),
            lines.end());
  // A new update runs to its end, and gives the interrupt back when it ends.
  fs::SetFaultHook({});
  {
    const CancellableUpdate cancellable;
    Update();
  }
  EXPECT_EQ(client_->Snapshot(), Updated());
#ifndef _WIN32
  EXPECT_EQ(InterruptHandler(), handler_before);
#endif
}

}  // namespace
}  // namespace sarnol::testing
