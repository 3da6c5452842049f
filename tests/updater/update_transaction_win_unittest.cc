// The update transaction on Windows: a program that runs cannot be overwritten or deleted, but it
// can be renamed, so the commit sets it aside and puts the new one in its place; a volume whose
// files can have no second name gets the same two renames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "client/updater/5_transaction/update_transaction.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/update_transaction_fixture.h"

namespace sarnol {
namespace {

using testing::ChildProcess;
using testing::EndsWith;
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

// FAT and some shares refuse a second name (ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED): each
// replaced file is then set aside and replaced in two renames at once, without a pause.
TEST_F(UpdateTransactionTest, WithoutSecondNamesTheCommitRenamesTwice) {
  MakeFolders();
  std::vector<std::string> refused;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    const bool second_name = call.operation == fs::FsOperation::kRename &&
                             EndsWith(call.to, ".~del") && EndsWith(call.path, ".dll") &&
                             std::find(refused.begin(), refused.end(), call.path) == refused.end();
    if (!second_name) return 0;
    refused.emplace_back(call.path);
    return ENOSYS;
  });
  RunUpdate(copies_, removals_);
  EXPECT_EQ(client_.Snapshot(), updated_);
  EXPECT_EQ(refused, (std::vector<std::string>{client_.Win("a.dll"), client_.Win("Sub\\b.dll")}));
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace sarnol
