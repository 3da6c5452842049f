#include "client/updater/7_client/client_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "client/platform/runtime/exceptions.h"
#include "client/updater/1_parameters/switch_list.h"
#include "tests/support/expect_error.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;

using WaitForRootProcessTest = testing::UpdaterTest;

pid_t SpawnSleep(const char* seconds) {
  pid_t pid = 0;
  const char* argv[] = {"sleep", seconds, nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ),
            0);
  return pid;
}

TEST_F(WaitForRootProcessTest, NothingToWaitForOpensNoWindow) {
  const pid_t ended = SpawnSleep("0");
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  for (const std::vector<std::string>& switches : {std::vector<std::string>{},
                                                   {"/ROOTPROCESS:0"},
                                                   {"/rootprocess:" + std::to_string(ended)}}) {
    SetSwitchList(switches);
    WaitForRootProcess();
  }
  EXPECT_TRUE(ui_.progresses.empty());
  SetSwitchList({"/ROOTPROCESS:12ab"});
  ExpectError<ConvertError>([&] { WaitForRootProcess(); }, ::testing::_);
}

TEST_F(WaitForRootProcessTest, WaitsUntilTheClientEnds) {
  const pid_t client = SpawnSleep("0.3");
  SetSwitchList({"/UPDATEMODE", "/ROOTPROCESS:" + std::to_string(client)});
  WaitForRootProcess();
  int status = 0;
  EXPECT_EQ(waitpid(client, &status, WNOHANG), client);  // it has ended
  ASSERT_EQ(ui_.progresses.size(), 1u);
  const auto& progress = *ui_.progresses[0];
  EXPECT_EQ(progress.caption, "Обновление файлов программы");
  EXPECT_EQ(progress.texts.back(), "Ожидание завершения клиента");
  EXPECT_EQ(progress.position, 1);
  EXPECT_TRUE(progress.closed);
}

}  // namespace
}  // namespace sarnol
