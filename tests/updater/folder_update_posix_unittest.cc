// The update from a shared folder on POSIX: names that differ only in letter case, staged copies
// that belong to another user or are links or second names, and a client subfolder that is a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/platform/os/file_system.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/folder_update_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::Files;
using testing::FolderUpdateTest;
using testing::kNew;
using testing::kOld;
using testing::ScratchFolder;
using Names = std::vector<std::string>;

// Names twinned by letter case can only exist on a file system that tells case apart.
TEST_F(FolderUpdateTest, NamesTwinnedByLetterCaseAreRefusedBeforeAnythingIsStaged) {
  struct Case {
    const char* what;
    Files source;
    Files client;
    std::string folder;  // "source" or "client"
    std::string names;
  } cases[] = {
      {"client twins",
       {{"A.DLL", {"new", kNew}}},
       {{"a.dll", {"small", kOld}}, {"A.DLL", {"CAPS", kOld}}},
       "client",
       "A.DLL, a.dll"},
      {"source twins in folders",
       {{"Reports/x.fr3", {"1", kNew}}, {"REPORTS/x.fr3", {"2", kNew}}},
       {},
       "source",
       "REPORTS\\x.fr3, Reports\\x.fr3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFolders(c.source, c.client);
    source_->Write("servintf.dll", "library", kOld);
    client_->Write("servintf.dll", "library", kOld);
    const Files original = client_->Snapshot();
    const std::string folder = c.folder == "client" ? client_->Native() : source_->Native();
    ExpectError<ENError>(
        [&] { Update(); },
        "Папка: " + folder +
            " содержит файлы, имена которых различаются только регистром букв: " + c.names);
    EXPECT_EQ(client_->Snapshot(), original);
  }
}

// A staged copy that looks like the source's file (same size and time) is used again only when
// it is this user's own file with one name; another user's, a link or a second name of some other
// file is replaced by a fresh copy, and what it led to stays as it was.
TEST_F(FolderUpdateTest, StagedCopiesOfSomeoneElseAreCopiedAnew) {
  enum Planted { kOtherUser, kLink, kSecondName };
  for (const Planted planted : {kOtherUser, kLink, kSecondName}) {
    SCOPED_TRACE(planted);
    if (planted == kOtherUser && ::geteuid() != 0) continue;  // only root can give files away
    MakeFolders({{"servintf.dll", {"library", kOld}}, {"a.dll", {"new a", kNew}}},
                {{"servintf.dll", {"library", kOld}}, {"a.dll", {"old a", kOld}}});
    ScratchFolder outside;
    outside.Write("copy", "new a", kNew);
    const std::string staged = client_->Native() + "/a.dll.~new";
    const std::string copy = outside.Native() + "/copy";
    if (planted == kOtherUser) {
      client_->Write("a.dll.~new", "new a", kNew);
      ASSERT_EQ(::chown(staged.c_str(), 65534, 65534), 0);
    } else if (planted == kLink) {
      std::filesystem::create_symlink(copy, staged);
    } else {
      std::filesystem::create_hard_link(copy, staged);
    }
    Names copies;
    fs::SetFaultHook([&](const fs::FsCall& call) {
      if (call.operation == fs::FsOperation::kCopy) copies.emplace_back(call.to);
      return 0;
    });
    Update();
    fs::SetFaultHook({});
    EXPECT_EQ(copies, Names{client_->Win("a.dll.~new")});
    EXPECT_EQ(client_->Snapshot(),
              (Files{{"servintf.dll", {"library", kOld}}, {"a.dll", {"new a", kNew}}}));
    struct stat st {};
    ASSERT_EQ(::lstat((client_->Native() + "/a.dll").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(outside.Snapshot(), (Files{{"copy", {"new a", kNew}}}));
  }
}

// Reports of the client lead out of its folder through a link: every name through it is refused
// before anything is staged, and nothing outside changes. Led to a folder inside, the same link
// works.
TEST_F(FolderUpdateTest, NamesThroughALinkAreRefusedWhenItLeadsOutOfTheClientFolder) {
  MakeFolders();
  ScratchFolder outside;
  outside.Write("r2.fr3", "outside r2", kOld);
  outside.Write("old.fr3", "outside old", kOld);
  const Files outside_files = outside.Snapshot();
  std::filesystem::remove_all(client_->Native() + "/reports");
  std::filesystem::create_symlink(outside.Native(), client_->Native() + "/reports");
  const Files original = client_->Snapshot();
  ExpectError<ENError>([&] { Update(); }, "Недопустимое имя файла: Reports\\r1.fr3");
  EXPECT_EQ(client_->Snapshot(), original);
  EXPECT_EQ(outside.Snapshot(), outside_files);
  EXPECT_EQ(BootLogLines().back(), "ENError: Недопустимое имя файла: Reports\\r1.fr3");
  EXPECT_TRUE(ui_.progresses.at(0)->closed);

  std::filesystem::remove(client_->Native() + "/reports");
  client_->Write("Kept/r2.fr3", "r2", kOld);
  client_->Write("Kept/old.fr3", "old report", kOld);
  std::filesystem::create_symlink("Kept", client_->Native() + "/reports");
  Update();
  Files expected;
  for (const auto& [name, state] : Updated()) {
    expected.emplace(name.starts_with("reports/") ? "Kept/" + name.substr(8) : name, state);
  }
  EXPECT_EQ(client_->Snapshot(), expected);
  EXPECT_EQ(outside.Snapshot(), outside_files);
}

// A client folder swapped for a link that leads out after the update checked the names: staging
// writes nothing through it, and the update fails.
TEST_F(FolderUpdateTest, ALinkPlantedAfterTheNamesWereCheckedIsNotWrittenThrough) {
  MakeFolders();
  ScratchFolder outside;
  const std::string reports = client_->Native() + "/reports";
  bool planted = false;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    if (!planted && call.operation == fs::FsOperation::kCopy) {
      planted = true;
      std::filesystem::remove_all(reports);
      std::filesystem::create_symlink(outside.Native(), reports);
    }
    return 0;
  });
  ExpectError<ENError>([&] { Update(); }, "Не удалось обновить файл: Reports\\r1.fr3");
  fs::SetFaultHook({});
  EXPECT_TRUE(planted);
  EXPECT_TRUE(outside.Snapshot().empty());
}

}  // namespace
}  // namespace sarnol
