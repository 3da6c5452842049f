#include "client/updater/7_client/client_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "client/updater/1_parameters/switch_list.h"
#include "tests/support/child_process.h"
#include "tests/support/expect_error.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

using testing::ChildProcess;
using testing::ExpectError;

using WaitForRootProcessTest = testing::UpdaterTest;

// The client stands in as hold_lock, which runs until its standard input ends.
TEST_F(WaitForRootProcessTest, NothingToWaitForOpensNoWindow) {
  int ended = 0;
  {
    ChildProcess client("hold_lock", {"folder", home_.str()});
    ASSERT_EQ(client.ReadLine(), "locked");
    ended = client.pid();
    ASSERT_EQ(client.Finish(), 0);
  }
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
  ChildProcess client("hold_lock", {"folder", home_.str()});
  ASSERT_EQ(client.ReadLine(), "locked");
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.CloseInput();
  });
  SetSwitchList({"/UPDATEMODE", "/ROOTPROCESS:" + std::to_string(client.pid())});
  WaitForRootProcess();
  ending.join();
  EXPECT_TRUE(client.HasEnded());
  ASSERT_EQ(ui_.progresses.size(), 1u);
  const auto& progress = *ui_.progresses[0];
  EXPECT_EQ(progress.caption, "Обновление файлов программы");
  EXPECT_EQ(progress.texts.back(), "Ожидание завершения клиента");
  EXPECT_EQ(progress.position, 1);
  EXPECT_TRUE(progress.closed);
}

}  // namespace
}  // namespace sarnol
