#include "client/updater/6_update/folder_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/strings.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "tests/support/child_process.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/folder_update_fixture.h"

namespace sarnol {
namespace {

using testing::ErrorClass;
using testing::ExpectError;
using testing::Files;
using testing::FolderUpdateTest;
using testing::ScratchFolder;
using Names = std::vector<std::string>;
using testing::EndsWith;
using testing::kDescription;
using testing::kMs;
using testing::kNew;
using testing::kOld;
using testing::Subfolders;
using testing::Without;

TEST_F(FolderUpdateTest, BringsTheClientInStepWithinTheMasks) {
  MakeFolders();
  Update();
  EXPECT_EQ(client_->Snapshot(), Updated());
  EXPECT_EQ(Subfolders(*client_), (std::set<std::string>{"Help", "reports"}));

  // The connection file is matched by two masks, so it comes twice; the second time finds the
  // staged copy of the first.
  const Names copied = {"a.dll",        "C.DLL",           "Help\\h.chm", "Qel2Clnt.ini",
                        "Qel2Clnt.ini", "Reports\\r1.fr3", "ro.dll",      "servintf.dll"};
  const Names removed = {"local.ini", "reports\\old.fr3", "ro_gone.dll"};
  Names log;
  for (const std::string& name : copied) log.push_back("Копируется файл: " + name);
  for (const std::string& name : removed) log.push_back("Удаляется файл: " + name);
  // Without a publisher key the release is not checked, and the log says so at the end.
  Names logged = log;
  logged.push_back("Выпуски не проверяются: не задан ключ издателя (PublisherKeys)");
  EXPECT_EQ(BootLogLines(), logged);

  ASSERT_EQ(ui_.progresses.size(), 1u);
  const auto& progress = *ui_.progresses[0];
  EXPECT_EQ(progress.caption, "Обновление файлов программы");
  EXPECT_EQ(progress.texts.front(), "Процесс обновления..");
  EXPECT_EQ(progress.texts.back(), log.back());
  EXPECT_EQ(progress.range, 11);
  EXPECT_EQ(progress.position, 11);
  EXPECT_TRUE(progress.closed);
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);

  // Copies keep their times, so a second run finds nothing to do (but to log its end).
  fs::SetFaultHook([](const fs::FsCall& call) {
    if (!EndsWith(call.path, "QelBoot.log")) ADD_FAILURE() << "changed " << call.path;
    return 0;
  });
  Update();
  EXPECT_EQ(client_->Snapshot(), Updated());
}

TEST_F(FolderUpdateTest, FailureAtAnyStepRestoresTheClientAndTheNextRunReusesStagedFiles) {
  using fs::FsOperation;
  // Count the distinct paths of each kind of step in an update that succeeds.
  std::map<FsOperation, std::set<std::string>> steps;
  MakeFolders();
  // The boot log's writes are no steps of the update.
  const auto is_step = [](const fs::FsCall& call) {
    return call.operation != FsOperation::kWrite || EndsWith(call.path, ".~new");
  };
  fs::SetFaultHook([&](const fs::FsCall& call) {
    if (is_step(call)) steps[call.operation].insert(std::string(call.path));
    return 0;
  });
  Update();
  ASSERT_EQ(client_->Snapshot(), Updated());
  // Seven copies first; then the commit: the journal written and renamed into place; three
  // targets exchanged with their staged files and those moved on to ".~del", four new files
  // renamed onto their names, three files to remove set aside; six set-aside files made
  // deletable; the flush of the seven staged files, of the journal and of the three folders
  // holding them; the new Help folder.
  const std::map<FsOperation, size_t> expected_counts = {
      {FsOperation::kRename, 14}, {FsOperation::kCopy, 7},  {FsOperation::kSetAttributes, 6},
      {FsOperation::kSync, 11},   {FsOperation::kWrite, 1}, {FsOperation::kCreateFolder, 1}};
  for (const auto& [operation, count] : expected_counts) {
    EXPECT_EQ(steps[operation].size(), count) << static_cast<int>(operation);
  }

  for (const auto& [operation, count] : expected_counts) {
    for (size_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(::testing::Message()
                   << "operation " << static_cast<int>(operation) << ", path " << n);
      MakeFolders();
      const Files original = client_->Snapshot();
      const std::set<std::string> original_folders = Subfolders(*client_);
      // The n-th path of the operation fails, and keeps failing (a locked file stays locked).
      fs::SetFaultHook([&, paths = std::vector<std::string>()](const fs::FsCall& call) mutable {
        if (call.operation != operation || !is_step(call)) return 0;
        auto it = std::find(paths.begin(), paths.end(), call.path);
        if (it == paths.end()) it = paths.insert(paths.end(), std::string(call.path));
        return static_cast<size_t>(it - paths.begin()) + 1 == n ? EIO : 0;
      });
      ExpectError<Exception, ErrorClass::kOrDerived>([&] { Update(); }, ::testing::_);
      const Files after_failure = client_->Snapshot();
      EXPECT_EQ(Without(after_failure, ".~new"), original);
      std::set<std::string> folders = original_folders;
      for (const auto& [name, state] : after_failure) {
        if (EndsWith(name, ".~new"))
          folders.insert(std::filesystem::path(name).parent_path().string());
      }
      folders.erase("");
      EXPECT_EQ(Subfolders(*client_), folders);

      // The next run copies only what no staged file holds already.
      Names copies;
      fs::SetFaultHook([&](const fs::FsCall& call) {
        if (call.operation == FsOperation::kCopy) copies.emplace_back(call.to);
        return 0;
      });
      Update();
      EXPECT_EQ(client_->Snapshot(), Updated());
      for (const auto& [name, state] : after_failure) {
        if (!EndsWith(name, ".~new")) continue;
        const std::string staged = client_->Win(name);
        EXPECT_TRUE(std::none_of(copies.begin(), copies.end(),
                                 [&](const std::string& to) { return SameText(to, staged); }))
            << name << " was copied again";
      }
    }
  }
}

TEST_F(FolderUpdateTest, FilesCompareBySizeAndTimeOnly) {
  struct Case {
    const char* what;
    Files source;
    Files client;
    Files updated;
  } cases[] = {
      {"equal size and time, other content: kept",
       {{"x.dll", {"AAAA", kOld}}},
       {{"x.dll", {"BBBB", kOld}}},
       {{"x.dll", {"BBBB", kOld}}}},
      {"same content, one millisecond apart: copied",
       {{"x.dll", {"AAAA", kOld + kMs}}},
       {{"x.dll", {"AAAA", kOld}}},
       {{"x.dll", {"AAAA", kOld + kMs}}}},
      {"same content and time, other size: copied",
       {{"x.dll", {"AAAA", kOld}}},
       {{"x.dll", {"AAAAA", kOld}}},
       {{"x.dll", {"AAAA", kOld}}}},
      {"no matching client file: every source file copied, the rest left alone",
       {{"x.dll", {"x", kOld}}, {"Reports/y.fr3", {"y", kNew}}},
       {{"x.txt", {"t", kOld}}, {"Reports/y.txt", {"t", kOld}}},
       {{"x.dll", {"x", kOld}},
        {"Reports/y.fr3", {"y", kNew}},
        {"x.txt", {"t", kOld}},
        {"Reports/y.txt", {"t", kOld}}}},
      {"a file matched by two masks is staged once",
       {{"Qel2Clnt.ini", {"new", kNew}}},
       {{"QEL2CLNT.INI", {"old", kOld}}},
       {{"Qel2Clnt.ini", {"new", kNew}}}},
      {"names differing in case are one file",
       {{"REPORTS/A.FR3", {"new", kNew}}, {"b.DLL", {"b", kOld}}},
       {{"Reports/a.fr3", {"old", kOld}}, {"B.dll", {"b", kOld}}},
       {{"Reports/A.FR3", {"new", kNew}}, {"B.dll", {"b", kOld}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFolders(c.source, c.client);
    source_->Write("servintf.dll", "library", kOld);
    client_->Write("servintf.dll", "library", kOld);
    Update();
    Files expected = c.updated;
    expected.emplace("servintf.dll", ScratchFolder::FileState{"library", kOld});
    EXPECT_EQ(client_->Snapshot(), expected);
  }
}

TEST_F(FolderUpdateTest, UnusableSourcesFailBeforeAnythingIsStaged) {
  const std::string no_files = "Папка: <source> не содержит необходимых файлов.";
#ifdef _WIN32
  const std::string missing = R"(C:\no\such\folder)";
#else
  const std::string missing = "/no/such/folder";
#endif
  struct Case {
    const char* what;
    Files source;
    std::string source_folder;  // empty: the source folder
    Names resources;
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing folder",
       {},
       missing,
       {"CLIENT"},
       // Shown as the user wrote it, not in the engine's Windows form.
       "Указанный путь: " + missing + " не доступен. "},
      {"no servintf.dll",
       {{"a.dll", {"a", kNew}}, {"servintf.dll/x", {"", kNew}}},
       "",
       {"CLIENT"},
       no_files},
      {"no matching file", {{"servintf.dll", {"s", kOld}}}, "", {"OTHER"}, no_files},
  };
#ifndef _WIN32
  // A file of the share whose name holds a backslash, which no Windows folder can hold.
  cases.push_back({"a name leading out of the folder",
                   {{"servintf.dll", {"s", kOld}}, {"..\\evil.dll", {"e", kNew}}},
                   "",
                   {"CLIENT"},
                   "Недопустимое имя файла: ..\\evil.dll"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFolders(c.source, {{"a.dll", {"old a", kOld}}});
    const Files original = client_->Snapshot();
    std::string folder = c.source_folder.empty() ? source_->Win() : c.source_folder;
    std::string message = ReplaceAll(c.message, "<source>", source_->Native());
    if (const auto e = ExpectError<ENError>(
            [&] {
              FolderUpdate(c.resources, ElementFromText(kDescription, true), client_->Win(),
                           folder);
            },
            message)) {
      EXPECT_EQ(e->Code(), -1);
    }
    EXPECT_EQ(client_->Snapshot(), original);
    EXPECT_FALSE(source_->Exists("evil.dll"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(source_->Native()).parent_path() /
                                         "evil.dll"));
  }
  Names lines = BootLogLines();
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines[0], "Указанный путь: " + missing + " не доступен. ");
#ifndef _WIN32
  EXPECT_EQ(lines[3], "ENError: Недопустимое имя файла: ..\\evil.dll");
#endif

  // An empty source folder does nothing at all.
  FolderUpdate({"CLIENT"}, ElementFromText(kDescription, true), client_->Win(), "");
  EXPECT_EQ(client_->Snapshot(), (Files{{"a.dll", {"old a", kOld}}}));
}

TEST_F(FolderUpdateTest, FullDiskRemovesWhatThisRunStagedAndSaysHowMuchTheUpdateNeeds) {
  MakeFolders();
  const Files original = client_->Snapshot();
  client_->Write("a.dll.~new", "new a", kNew);  // staged by an earlier run: reused, and kept
  int copies = 0;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    return call.operation == fs::FsOperation::kCopy && ++copies == 3 ? ENOSPC : 0;
  });
  // Six files to write of one block each: the disk of the test has room for them, so the message
  // names the whole need.
  const std::string message = "Недостаточно места на диске: для обновления нужно 1 МБ";
  ExpectError<ENError>([&] { Update(); }, message);
  Files expected = original;
  expected.emplace("a.dll.~new", ScratchFolder::FileState{"new a", kNew});
  EXPECT_EQ(client_->Snapshot(), expected);
  EXPECT_EQ(BootLogLines().back(), message);
}

TEST_F(FolderUpdateTest, LockedClientFileFailsTheUpdateAfterThreeAttempts) {
  MakeFolders();
  const Files original = client_->Snapshot();
  int attempts = 0;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    if (call.operation != fs::FsOperation::kRename || !EndsWith(call.path, "\\ro.dll")) return 0;
    ++attempts;
    return EBUSY;
  });
  ExpectError<ENError>([&] { Update(); }, "Не удалось обновить файл: " + client_->Win("ro.dll"));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(Without(client_->Snapshot(), ".~new"), original);
  EXPECT_EQ(BootLogLines().back(), "Не удалось обновить файл: " + client_->Win("ro.dll"));
  EXPECT_TRUE(ui_.progresses.at(0)->closed);
}

TEST_F(FolderUpdateTest, LeftoverStagingFilesAreNoClientFiles) {
  // A mask that takes every file also matches what an earlier update left behind: a staged copy
  // and a set-aside file whose deletion failed.
  const char everything[] =
      "<L><RESOURCE><RESOURCE NAME='ALL' REQUIRED='1'><ITEM><ITEM PATH='*'/></ITEM></RESOURCE>"
      "</RESOURCE></L>";
  MakeFolders({{"servintf.dll", {"library", kOld}}, {"a.dll", {"new", kNew}}},
              {{"servintf.dll", {"library", kOld}},
               {"a.dll", {"old", kOld}},
               {"a.dll.~new", {"new", kNew}},
               {"a.dll.~del", {"older", kOld}}});
  Names copies;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    if (call.operation == fs::FsOperation::kCopy) copies.emplace_back(call.path);
    return 0;
  });
  FolderUpdate({"ALL"}, ElementFromText(everything, true), client_->Win(), source_->Win());
  EXPECT_EQ(client_->Snapshot(),
            (Files{{"servintf.dll", {"library", kOld}}, {"a.dll", {"new", kNew}}}));
  EXPECT_EQ(copies, Names{});
  EXPECT_EQ(BootLogLines(),
            (Names{"Копируется файл: a.dll",
                   "Выпуски не проверяются: не задан ключ издателя (PublisherKeys)"}));
}

// Another update (of another user, say) holds the client folder: this one waits with the progress
// window saying so, gives up after the wait limit without changing anything, and goes on as soon
// as the other one ends.
TEST_F(FolderUpdateTest, AnUpdateWaitsWhileAnotherHoldsTheClientFolder) {
  MakeFolders();
  const Files original = client_->Snapshot();
  testing::ChildProcess holder("hold_lock", {"folder", client_->Native()});
  ASSERT_EQ(holder.ReadLine(), "locked");
  const std::string busy = "Папка клиента занята другим обновлением: " + client_->Win();

  SetClientFolderWaitLimit(std::chrono::milliseconds(300));
  if (const auto e = ExpectError<ENError>([&] { Update(); }, busy)) {
    EXPECT_EQ(e->Code(), -1);
  }
  EXPECT_EQ(client_->Snapshot(), original);
  EXPECT_GT(ui_.pumped, 2);
  ASSERT_EQ(ui_.progresses.size(), 1u);
  EXPECT_EQ(ui_.progresses[0]->texts.back(), busy + ". Ожидание..");
  EXPECT_TRUE(ui_.progresses[0]->closed);
  EXPECT_EQ(BootLogLines(), (Names{busy + ". Ожидание..", "ENError: " + busy}));

  // The other update ends while this one waits.
  struct ReleasingUi : testing::RecordingUserInterface {
    std::function<void()> on_pump;
    void ProcessMessages() override {
      RecordingUserInterface::ProcessMessages();
      if (on_pump) on_pump();
    }
  } ui;
  ui.on_pump = [&] {
    if (!ui.progresses.empty() && ui.progresses[0]->texts.back() == busy + ". Ожидание..") {
      holder.CloseInput();
    }
  };
  SetUserInterface(&ui);
  SetClientFolderWaitLimit(std::chrono::seconds(30));
  Update();
  EXPECT_EQ(client_->Snapshot(), Updated());
  EXPECT_EQ(ui.progresses.at(0)->texts.back(), "Удаляется файл: ro_gone.dll");
  EXPECT_EQ(holder.Finish(), 0);
  SetUserInterface(&ui_);
}

}  // namespace
}  // namespace sarnol
