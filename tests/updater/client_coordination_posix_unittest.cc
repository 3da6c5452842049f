// The updater's coordination with the client on POSIX: the end-of-session signals, SIGTERM and
// SIGHUP, and the dispositions the hook leaves behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/platform/os/file_system.h"
#include "client/updater/7_client/client_coordination.h"
#include "tests/updater/client_coordination_fixture.h"

namespace sarnol {
namespace {

using testing::ClientCoordinationTest;

TEST_F(ClientCoordinationTest, EndOfSessionIsAnsweredOnTheUserInterfaceThread) {
  InstallShutdownHook();
  for (int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    ASSERT_EQ(::raise(number), 0);
    EXPECT_TRUE(BootLogLines().empty());  // nothing happens inside the handler
    EXPECT_EQ(pumping_ui_.Terminated(), number == SIGHUP);
    CurrentUserInterface().ProcessMessages();
    EXPECT_EQ(BootLogLines(), (std::vector<std::string>{
                                  "System shutdown signal received.",
                                  "ClientUpdater Client 2.5.0.17 successfully quitted.",
                              }));
    EXPECT_TRUE(pumping_ui_.Terminated());
    std::filesystem::remove(fs::NativePath(BootLogFolder + BootLogFileName()));
  }
}

TEST_F(ClientCoordinationTest, HookLeavesTheSignalsAsItFoundThem) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &saved), 0);
  InstallShutdownHook();
  InstallShutdownHook();  // a second installation replaces the first
  RemoveShutdownHook();
  struct sigaction now;
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, &saved, nullptr);
}

}  // namespace
}  // namespace sarnol
