// The update from the server on POSIX: a client subfolder that is a link leading out of the client
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/kernel/base/en_error.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/server_update_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::kOld;
using testing::ScratchFolder;
using testing::ServerUpdateTest;
using Files = testing::ServerUpdateTest::Files;

// The reports folder of the client is a link that leads out of it: names through it are refused
// before anything is asked for or staged, and nothing outside changes.
TEST_F(ServerUpdateTest, NamesThroughALinkLeadingOutOfTheClientFolderAreRefused) {
  ScratchFolder outside;
  outside.Write("r.fr3", "outside report", kOld);
  const auto outside_files = outside.Snapshot();
  std::filesystem::remove_all(client_.Native() + "/Reports");
  std::filesystem::create_symlink(outside.Native(), client_.Native() + "/Reports");
  const Files before = Contents();
  for (const std::string action : {"copy", "delete"}) {
    SCOPED_TRACE(action);
    transport_->calls.clear();
    transport_->answers.clear();
    transport_->Reply("<CLIENTUPDATE><FILE action='copy' NAME='\\a.dll'/><FILE action='" + action +
                      "' NAME='\\Reports\\r.fr3'/></CLIENTUPDATE>");
    ExpectError<ENError>([&] { Update(); }, "Недопустимое имя файла: \\Reports\\r.fr3");
    EXPECT_EQ(Contents(), before);
    EXPECT_EQ(outside.Snapshot(), outside_files);
    EXPECT_TRUE(Requests().empty());
  }
}

}  // namespace
}  // namespace sarnol
