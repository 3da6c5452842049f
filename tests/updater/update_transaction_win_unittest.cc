// The update transaction on Windows: a program that runs cannot be overwritten or deleted, but it
// can be renamed, so the commit sets it aside and puts the new one in its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/updater/5_transaction/update_transaction.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/update_transaction_fixture.h"

namespace sarnol {
namespace {

using testing::ChildProcess;
using testing::Files;
using testing::kNew;
using testing::kOld;
using testing::UpdateTransactionTest;

TEST_F(UpdateTransactionTest, RunningProgramIsSetAsideAndReplaced) {
  std::filesystem::copy_file(std::string(CU_BINARY_DIR) + "/tests/hold_lock.exe",
                             client_.Native() + "\\tool.exe");
  client_.SetMTimeNs("tool.exe", kOld);
  const std::string old_program = client_.Read("tool.exe");
  source_.Write("tool.exe", "new tool", kNew);
  ChildProcess running(client_.Native() + "\\tool.exe", {"folder", home_.str()});
  ASSERT_EQ(running.ReadLine(), "locked");

  RunUpdate({"tool.exe"}, {});

  EXPECT_EQ(client_.Read("tool.exe"), "new tool");
  EXPECT_EQ(client_.MTimeNs("tool.exe"), kNew);
  // The running program itself is untouched under its set-aside name until it ends.
  EXPECT_EQ(client_.Read("tool.exe.~del"), old_program);
  EXPECT_EQ(running.Finish(), 0);
}

}  // namespace
}  // namespace sarnol
