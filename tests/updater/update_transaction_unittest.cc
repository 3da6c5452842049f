#include "client/updater/5_transaction/update_transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/en_error.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/scope_exit.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

using testing::ErrorClass;
using testing::ExpectError;
using testing::ScratchFolder;
using Files = std::map<std::string, ScratchFolder::FileState>;

constexpr std::int64_t kOld = 1600000000111000000;
constexpr std::int64_t kNew = 1700000000222000000;

// Counts the rounds of message processing instead of running a window loop.
class CountingUserInterface : public ConsoleUserInterface {
 public:
  CountingUserInterface() : ConsoleUserInterface(stdin, stderr, false) {}
  void ProcessMessages() override { ++rounds; }
  int rounds = 0;
};

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Files of a snapshot whose names do not end with the suffix.
Files Without(const Files& files, std::string_view suffix) {
  Files out;
  for (const auto& [name, state] : files)
    if (!EndsWith(name, suffix)) out.emplace(name, state);
  return out;
}

class UpdateTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareBootLogFolder();
    SetUserInterface(&ui_);
    SetAsideFileWait([this](int ms) { waits_.push_back(ms); });
  }
  void TearDown() override {
    TUpdaterTransaction::GlobalFreeInstance();
    fs::SetFaultHook({});
    SetAsideFileWait({});
    SetUserInterface(nullptr);
    BootLogFolder.clear();
  }

  std::string BootLog() const {
    std::string text;
    try {
      text = fs::ReadFileBytes(BootLogFolder + "QelBoot.log");
    } catch (const FileOpenError&) {
    }
    // Drop the date and time that open each line.
    static const std::regex stamp(R"((^|\n)\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? )");
    return std::regex_replace(std::regex_replace(text, std::regex("\r\n"), "\n"), stamp, "$1");
  }

  // Stages like the folder update: copies each new file beside its target, with the old one left
  // in place, and records the files to remove; commits with a journal in the client folder, or
  // rolls back and raises again.
  void RunUpdate(const std::vector<std::string>& copies, const std::vector<std::string>& removals) {
    TransactionScope scope(client_.Win());
    Stage(copies, removals);
    scope.Commit();
  }
  void Stage(const std::vector<std::string>& copies, const std::vector<std::string>& removals) {
    for (const std::string& name : copies) {
      const std::string target = client_.Win(name);
      if (!fs::CopyFileKeepingTime(source_.Win(name), target + ".~new")) {
        RaiseLogged("Не удалось обновить файл: " + name);
      }
      TUpdaterTransaction::GlobalAddChange(target + ".~new", actCopy);
    }
    for (const std::string& name : removals) {
      TUpdaterTransaction::Instance()->AddRemoval(client_.Win(name));
    }
  }

  // The client folder of most tests: two files to replace (one read-only), one to remove, one that
  // stays; the source has the new versions and a file the client lacks.
  void MakeFolders() {
    client_.Write("a.dll", "old a", kOld);
    client_.Write("Sub/b.dll", "old b", kOld + 1000000);
    ASSERT_EQ(::chmod((client_.Native() + "/Sub/b.dll").c_str(), 0444), 0);
    client_.Write("gone.ini", "old ini", kOld + 2000000);
    client_.Write("keep.txt", "keep", kOld + 3000000);
    source_.Write("a.dll", "new a", kNew);
    source_.Write("Sub/b.dll", "new b", kNew + 1000000);
    source_.Write("Sub/c.dll", "new c", kNew + 2000000);
  }
  // Makes every call of one kind that concerns the n-th distinct path of that kind fail.
  void FailNth(bool (*kind)(const fs::FsCall&), int n) {
    fs::SetFaultHook([kind, n, paths = std::vector<std::string>()](const fs::FsCall& call) mutable {
      if (!kind(call)) return 0;
      auto it = std::find(paths.begin(), paths.end(), call.path);
      if (it == paths.end()) it = paths.insert(paths.end(), std::string(call.path));
      return it - paths.begin() + 1 == n ? EACCES : 0;
    });
  }

  const std::vector<std::string> copies_ = {"a.dll", "Sub/b.dll", "Sub/c.dll"};
  const std::vector<std::string> removals_ = {"gone.ini"};
  const Files updated_ = {{"a.dll", {"new a", kNew}},
                          {"Sub/b.dll", {"new b", kNew + 1000000}},
                          {"Sub/c.dll", {"new c", kNew + 2000000}},
                          {"keep.txt", {"keep", kOld + 3000000}}};

  testing::TempDir home_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", home_.str()};
  CountingUserInterface ui_;
  std::vector<int> waits_;
  ScratchFolder client_;
  ScratchFolder source_;
};

TEST_F(UpdateTransactionTest, ChangesAreSortedWithoutRegardToCaseAndKeepTheFirstAction) {
  TUpdaterTransaction::GlobalAddChange("C:\\x\\A.~new", actCopy);  // no instance: dropped
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);

  TUpdaterTransaction::GlobalInitInstance();
  TUpdaterTransaction::GlobalAddChange("C:\\x\\b.~del", actDelete);
  TUpdaterTransaction::GlobalAddChange("C:\\x\\A.~new", actCopy);
  TUpdaterTransaction::GlobalAddChange("C:\\x\\a.~NEW", actDelete);
  const auto& changes = TUpdaterTransaction::Instance()->Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes.begin()->first, "C:\\x\\A.~new");
  EXPECT_EQ(changes.begin()->second, actCopy);
  EXPECT_EQ(std::next(changes.begin())->first, "C:\\x\\b.~del");

  TUpdaterTransaction::GlobalInitInstance();  // a fresh, empty instance
  EXPECT_TRUE(TUpdaterTransaction::Instance()->Changes().empty());
  TUpdaterTransaction::GlobalFreeInstance();
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
  TUpdaterTransaction::GlobalCommitChanges();  // creates an empty instance and commits nothing
  ASSERT_NE(TUpdaterTransaction::Instance(), nullptr);
  EXPECT_TRUE(TUpdaterTransaction::Instance()->CommitedChanges().empty());
}

TEST_F(UpdateTransactionTest, CommitReplacesAddsAndRemovesFilesKeepingTheirTimes) {
  MakeFolders();
  RunUpdate(copies_, removals_);
  EXPECT_EQ(client_.Snapshot(), updated_);
  EXPECT_EQ(BootLog(), "");
}

TEST_F(UpdateTransactionTest, ReplacingFileKeepsTheExecutePermissionsOfTheOldOne) {
  struct Case {
    mode_t old_mode, new_mode, expected;
  };
  const Case cases[] = {{0755, 0644, 0755}, {0700, 0640, 0740}, {0644, 0755, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_mode);
    client_.Write("MainController.exe", "old", kOld);
    source_.Write("MainController.exe", "new", kNew);
    ASSERT_EQ(::chmod((client_.Native() + "/MainController.exe").c_str(), c.old_mode), 0);
    ASSERT_EQ(::chmod((source_.Native() + "/MainController.exe").c_str(), c.new_mode), 0);
    RunUpdate({"MainController.exe"}, {});
    struct stat st {};
    ASSERT_EQ(::stat((client_.Native() + "/MainController.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(client_.Snapshot(), (Files{{"MainController.exe", {"new", kNew}}}));
  }
}

// A file new to the client folder that is meant to be run gets an execute permission for each
// class that may read it, as far as the umask allows; other new files, and replaced files, do not.
TEST_F(UpdateTransactionTest, NewFileMeantToRunGetsItsExecutePermissionsLessTheUmask) {
  struct Case {
    const char* name;
    std::string content;
    mode_t staged_mode, umask, expected;
    bool replaces = false;  // the client has the file already, as a plain 0644 file
  };
  const Case cases[] = {
      {"MainController.exe", "MZ\x90", 0644, 022, 0755},
      {"mainCONTROLLER.EXE", "MZ", 0600, 022, 0700},  // only its owner may read it
      {"run.sh", "#!/bin/sh\n", 0644, 027, 0754},
      {"tool", "\177ELF\2", 0640, 077, 0740},
      {"notes.txt", "#comment", 0644, 022, 0644},
      {"elf.txt", "ELF and more", 0644, 022, 0644},
      {"short", "#", 0644, 0, 0644},
      {"empty", "", 0644, 0, 0644},
      {"old.sh", "#!/bin/sh\n", 0644, 022, 0644, true},
  };
  const ScopeExit restore_umask([before = ::umask(022)] { ::umask(before); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::umask(c.umask);
    std::filesystem::remove_all(client_.Native());  // each case starts from an empty client
    std::filesystem::create_directory(client_.Native());
    if (c.replaces) {
      client_.Write(c.name, "#!/bin/true\n", kOld);
      ASSERT_EQ(::chmod((client_.Native() + "/" + c.name).c_str(), 0644), 0);
    }
    source_.Write(c.name, c.content, kNew);
    ASSERT_EQ(::chmod((source_.Native() + "/" + c.name).c_str(), c.staged_mode), 0);
    RunUpdate({c.name}, {});
    struct stat st {};
    ASSERT_EQ(::stat((client_.Native() + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

TEST_F(UpdateTransactionTest, SourceNameInOtherCaseReplacesTheClientFile) {
  client_.Write("Sub/a.dll", "old", kOld);
  source_.Write("SUB/A.DLL", "new", kNew);
  const Files original = client_.Snapshot();

  // Rolled back at its last step, the update gives the old file back under its own name.
  FailNth([](const fs::FsCall& c) { return c.operation == fs::FsOperation::kSetAttributes; }, 1);
  ExpectError<OleSysError>([&] { RunUpdate({"SUB/A.DLL"}, {}); }, ::testing::_);
  EXPECT_EQ(Without(client_.Snapshot(), ".~new"), original);
  EXPECT_EQ(client_.Read("Sub/A.DLL.~new"), "new");

  fs::SetFaultHook({});
  RunUpdate({"SUB/A.DLL"}, {});
  EXPECT_EQ(client_.Snapshot(), (Files{{"Sub/A.DLL", {"new", kNew}}}));
}

TEST_F(UpdateTransactionTest, TargetAppearingDuringTheCommitStopsItAndRollbackMovesCopiesBack) {
  for (const char* name : {"a.dll", "b.dll", "c.dll"})
    client_.Write(name + std::string(".~new"), name, kNew);
  TUpdaterTransaction::GlobalInitInstance();
  for (const char* name : {"c.dll", "B.DLL", "a.dll"}) {
    TUpdaterTransaction::GlobalAddChange(client_.Win(name) + ".~new", actCopy);
  }
  // Another process creates b.dll between the look and the rename.
  fs::SetFaultHook([&](const fs::FsCall& call) {
    return call.operation == fs::FsOperation::kRename && call.to == client_.Win("B.DLL") ? EEXIST
                                                                                         : 0;
  });
  if (const auto e = ExpectError<ENError>([&] { TUpdaterTransaction::GlobalCommitChanges(); },
                                          "Не удалось скопировать файл: " + client_.Win("B.DLL"))) {
    EXPECT_EQ(e->Code(), -1);
  }
  EXPECT_EQ(BootLog(), "ENError: Не удалось скопировать файл: " + client_.Win("B.DLL") + "\n");
  EXPECT_EQ(TUpdaterTransaction::Instance()->CommitedChanges(),
            TUpdaterTransaction::CommittedList{client_.Win("a.dll")});
  EXPECT_EQ(client_.Read("a.dll"), "a.dll");

  TUpdaterTransaction::GlobalRollbackChanges();
  EXPECT_EQ(client_.Snapshot(), (Files{{"a.dll.~new", {"a.dll", kNew}},
                                       {"b.dll.~new", {"b.dll", kNew}},
                                       {"c.dll.~new", {"c.dll", kNew}}}));
}

TEST_F(UpdateTransactionTest, NoClientFileIsEverMissingWhileStagingAndCommitting) {
  MakeFolders();
  client_.Write("MainController.exe", "old client", kOld);
  source_.Write("MainController.exe", "new client", kNew);
  // Before every change of the file system, each file of the client that is not to be removed
  // must be there, and nothing may be set aside before the staged files are all written.
  const std::vector<std::string> kept = {"a.dll", "Sub/b.dll", "keep.txt", "MainController.exe"};
  int checked = 0;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    for (const std::string& name : kept) EXPECT_TRUE(client_.Exists(name)) << name;
    for (const auto& [name, state] : client_.Snapshot()) {
      EXPECT_FALSE(EndsWith(name, ".~del")) << name << " set aside while staging";
    }
    EXPECT_NE(call.operation, fs::FsOperation::kDelete) << call.path;
    ++checked;
    return 0;
  });
  {
    TransactionScope scope(client_.Win());
    std::vector<std::string> copies = copies_;
    copies.push_back("MainController.exe");
    Stage(copies, removals_);
    fs::SetFaultHook([&](const fs::FsCall&) {
      for (const std::string& name : kept) EXPECT_TRUE(client_.Exists(name)) << name;
      ++checked;
      return 0;
    });
    scope.Commit();
  }
  Files expected = updated_;
  expected.emplace("MainController.exe", ScratchFolder::FileState{"new client", kNew});
  EXPECT_EQ(client_.Snapshot(), expected);
  EXPECT_GT(checked, 10);
}

TEST_F(UpdateTransactionTest, RollbackBeforeCommitRestoresSetAsideFilesOnly) {
  MakeFolders();
  const Files original = client_.Snapshot();
  client_.Write("x.dll.~new", "staged", kNew);
  TUpdaterTransaction::GlobalInitInstance();
  SetAsideFile(client_.Win("A.DLL"));
  SetAsideFile(client_.Win("gone.ini"));
  SetAsideFile(client_.Win("missing.dll"));
  TUpdaterTransaction::GlobalAddChange(client_.Win("x.dll.~new"), actCopy);
  EXPECT_EQ(TUpdaterTransaction::Instance()->Changes(),
            (TUpdaterTransaction::ChangesList{{client_.Win("a.dll.~del"), actDelete},
                                              {client_.Win("gone.ini.~del"), actDelete},
                                              {client_.Win("x.dll.~new"), actCopy}}));
  EXPECT_FALSE(client_.Exists("a.dll"));

  TUpdaterTransaction::GlobalRollbackChanges();
  Files expected = original;
  expected.emplace("x.dll.~new", ScratchFolder::FileState{"staged", kNew});
  EXPECT_EQ(client_.Snapshot(), expected);
}

TEST_F(UpdateTransactionTest, LockedFileIsTriedThreeTimesWithPausesThenReported) {
  client_.Write("Sub/locked.dll", "in use", kOld);
  const std::string name = client_.Win("Sub") + "\\\\locked.dll";  // a doubled backslash
  std::vector<std::string> attempts;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    if (call.operation != fs::FsOperation::kRename) return 0;
    attempts.push_back(std::string(call.path));
    return EBUSY;
  });
  TUpdaterTransaction::GlobalInitInstance();
  if (const auto e =
          ExpectError<ENError>([&] { SetAsideFile(name); },
                               "Не удалось обновить файл: " + client_.Win("Sub\\locked.dll"))) {
    EXPECT_EQ(e->Code(), -1);
  }
  EXPECT_EQ(attempts, std::vector<std::string>(3, name));  // the name as given
  EXPECT_EQ(waits_, (std::vector<int>{500, 1000, 1500}));
  EXPECT_EQ(ui_.rounds, 303);
  EXPECT_EQ(BootLog(), "Не удалось обновить файл: " + client_.Win("Sub\\locked.dll") + "\n");
  EXPECT_TRUE(TUpdaterTransaction::Instance()->Changes().empty());
  EXPECT_EQ(client_.Read("Sub/locked.dll"), "in use");
}

TEST_F(UpdateTransactionTest, SetAsideRetriesAFileLockedBrieflyAndReplacesOldSetAsideCopies) {
  client_.Write("a.dll", "current", kOld);
  client_.Write("A.DLL.~DEL", "left by an earlier update", kOld);
  client_.Write("a.dll.~Del", "left by another earlier update", kOld);
  ASSERT_EQ(::chmod((client_.Native() + "/A.DLL.~DEL").c_str(), 0444), 0);
  int failures = 1;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    return call.operation == fs::FsOperation::kRename && failures-- > 0 ? EBUSY : 0;
  });
  TUpdaterTransaction::GlobalInitInstance();
  SetAsideFile(client_.Win("a.dll"));
  EXPECT_EQ(waits_, std::vector<int>{500});
  EXPECT_EQ(ui_.rounds, 101);
  EXPECT_EQ(client_.Snapshot(), (Files{{"a.dll.~del", {"current", kOld}}}));
}

TEST_F(UpdateTransactionTest, FailedFlushStopsTheCommitBeforeAnyRename) {
  MakeFolders();
  const Files original = client_.Snapshot();
  fs::SetFaultHook(
      [](const fs::FsCall& call) { return call.operation == fs::FsOperation::kSync ? EIO : 0; });
  ExpectError<OleSysError>([&] { RunUpdate(copies_, removals_); },
                           "Не удалось сохранить на диске \"" +
                               fs::NativePath(client_.Win("a.dll.~new")) +
                               "\". Input/output error");
  EXPECT_EQ(Without(client_.Snapshot(), ".~new"), original);
}

TEST_F(UpdateTransactionTest, FailedDeletionLeavesTheSetAsideFileAfterASuccessfulCommit) {
  MakeFolders();
  fs::SetFaultHook([](const fs::FsCall& call) {
    return call.operation == fs::FsOperation::kDelete && EndsWith(call.path, "gone.ini.~del")
               ? EBUSY
               : 0;
  });
  RunUpdate(copies_, removals_);
  Files expected = updated_;
  expected.emplace("gone.ini.~del", ScratchFolder::FileState{"old ini", kOld + 2000000});
  EXPECT_EQ(client_.Snapshot(), expected);
}

// Fails the n-th copy, journal write, exchange, set-aside, commit rename or attribute change of a
// full update, and checks that the rollback restores every name, content and time of the client
// folder (staged copies may stay behind as ".~new"; the journal goes).
struct FaultCase {
  const char* step;
  bool (*kind)(const fs::FsCall&);
  int n;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.step << " #" << c.n;
}

bool IsSetAside(const fs::FsCall& c) {
  return c.operation == fs::FsOperation::kRename && EndsWith(c.to, ".~del");
}
bool IsCopy(const fs::FsCall& c) {
  return c.operation == fs::FsOperation::kCopy;
}
bool IsCommitRename(const fs::FsCall& c) {
  return c.operation == fs::FsOperation::kRename && EndsWith(c.path, ".~new");
}
bool IsExchange(const fs::FsCall& c) {
  return c.operation == fs::FsOperation::kRename && EndsWith(c.to, ".~new");
}
bool IsJournalWrite(const fs::FsCall& c) {
  return c.operation == fs::FsOperation::kWrite;
}
bool IsAttributeChange(const fs::FsCall& c) {
  return c.operation == fs::FsOperation::kSetAttributes;
}

class InjectedFailureTest : public UpdateTransactionTest,
                            public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFailureTest, RollbackRestoresTheClientFolder) {
  MakeFolders();
  const Files original = client_.Snapshot();
  FailNth(GetParam().kind, GetParam().n);
  ExpectError<Exception, ErrorClass::kOrDerived>([&] { RunUpdate(copies_, removals_); },
                                                 ::testing::_);
  fs::SetFaultHook({});
  EXPECT_EQ(Without(client_.Snapshot(), ".~new"), original);
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
}

// Three files of each kind in the update of MakeFolders, of which two replace old ones.
std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases;
  for (int n = 1; n <= 3; ++n) {
    cases.push_back({"SetAside", IsSetAside, n});
    cases.push_back({"Copy", IsCopy, n});
    cases.push_back({"CommitRename", IsCommitRename, n});
    cases.push_back({"Attributes", IsAttributeChange, n});
    if (n <= 2) cases.push_back({"Exchange", IsExchange, n});  // two files are replaced
  }
  cases.push_back({"Journal", IsJournalWrite, 1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachStep, InjectedFailureTest, ::testing::ValuesIn(FaultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& param_info) {
                           return std::string(param_info.param.step) +
                                  std::to_string(param_info.param.n);
                         });

// A crash at any point of the commit: from the n-th change of the file system on nothing more
// happens (as when the process is killed there), the instance goes without a rollback, and the
// next start finishes the commit from its journal, or finds it never began.
TEST_F(UpdateTransactionTest, StartAfterACrashAnywhereInTheCommitLeavesAWholeFolder) {
  const auto clear = [&] {
    for (const auto& e : std::filesystem::directory_iterator(client_.Native()))
      std::filesystem::remove_all(e.path());
  };
  const auto crash_at = [&](int n, int& count) {
    clear();
    MakeFolders();
    TUpdaterTransaction::GlobalInitInstance();
    TUpdaterTransaction::Instance()->SetJournalFolder(client_.Win());
    Stage(copies_, removals_);
    count = 0;
    fs::SetFaultHook([&count, n](const fs::FsCall&) { return ++count >= n ? EIO : 0; });
    try {
      TUpdaterTransaction::GlobalCommitChanges();
    } catch (const Exception&) {
    }
    fs::SetFaultHook({});
    TUpdaterTransaction::GlobalFreeInstance();
  };
  MakeFolders();
  const Files original = client_.Snapshot();
  int total = 0;
  crash_at(1000000, total);  // no crash: how many changes a commit makes
  ASSERT_EQ(client_.Snapshot(), updated_);
  ASSERT_GT(total, 10);
  bool rolled_forward = false;
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    int count = 0;
    crash_at(n, count);
    // Right after the crash every file of the client is there, in its old or its new version.
    const Files crashed = client_.Snapshot();
    for (const char* name : {"a.dll", "Sub/b.dll", "keep.txt"}) {
      const auto it = crashed.find(name);
      ASSERT_NE(it, crashed.end()) << name << " missing after the crash";
      EXPECT_TRUE(it->second == updated_.at(name) || client_.Read(name) == "old a" ||
                  client_.Read(name) == "old b")
          << name;
    }
    const bool journal = client_.Exists(".~journal");
    const std::string log_before = BootLog();

    RecoverInterruptedUpdate(client_.Win());

    const Files recovered = client_.Snapshot();
    for (const auto& [name, state] : recovered) {
      EXPECT_FALSE(EndsWith(name, ".~del")) << name;
      EXPECT_FALSE(EndsWith(name, ".~journal")) << name;
    }
    if (journal) {
      rolled_forward = true;
      EXPECT_EQ(Without(recovered, ".~new"), updated_);
      EXPECT_NE(BootLog().find("Завершено прерванное обновление: заменено файлов: "),
                std::string::npos);
    } else {
      // The commit had not begun its renames.
      EXPECT_EQ(Without(recovered, ".~new"), original);
      EXPECT_EQ(BootLog(), log_before);
    }
  }
  EXPECT_TRUE(rolled_forward);

  // While another updater holds the folder, the journal is that update's own: nothing is touched.
  int count = 0;
  for (int n = total; n >= 1 && !client_.Exists(".~journal"); --n) crash_at(n, count);
  ASSERT_TRUE(client_.Exists(".~journal"));
  fs::FolderLock other;
  ASSERT_EQ(other.TryLock(client_.Win()), fs::FolderLock::Result::kLocked);
  const Files held = client_.Snapshot();
  RecoverInterruptedUpdate(client_.Win());
  EXPECT_EQ(client_.Snapshot(), held);
  other.Unlock();
  RecoverInterruptedUpdate(client_.Win());
  EXPECT_FALSE(client_.Exists(".~journal"));
}

// A crash after the journal and before a new program took its name: the next start gives it its
// name and its execute permissions.
TEST_F(UpdateTransactionTest, StartAfterACrashGivesANewProgramItsExecutePermissions) {
  const ScopeExit restore_umask([before = ::umask(022)] { ::umask(before); });
  source_.Write("run.sh", "#!/bin/sh\n", kNew);
  ASSERT_EQ(::chmod((source_.Native() + "/run.sh").c_str(), 0644), 0);
  TUpdaterTransaction::GlobalInitInstance();
  TUpdaterTransaction::Instance()->SetJournalFolder(client_.Win());
  Stage({"run.sh"}, {});
  fs::SetFaultHook([](const fs::FsCall& call) {
    return call.operation == fs::FsOperation::kRename && !EndsWith(call.to, ".~journal") ? EIO : 0;
  });
  ExpectError<ENError>([&] { TUpdaterTransaction::GlobalCommitChanges(); }, ::testing::_);
  fs::SetFaultHook({});
  TUpdaterTransaction::GlobalFreeInstance();
  ASSERT_TRUE(client_.Exists(".~journal"));
  // As the staged file was when the journal had just been written.
  ASSERT_EQ(::chmod((client_.Native() + "/run.sh.~new").c_str(), 0644), 0);

  RecoverInterruptedUpdate(client_.Win());

  struct stat st {};
  ASSERT_EQ(::stat((client_.Native() + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(client_.Exists(".~journal"));
}

// The recovery follows no link, not even one that stays inside: a journal names the files of the
// folder itself. An entry whose way passes through a link is left out with a boot-log line, and
// nothing the link leads to changes; the entries beside it are finished.
TEST_F(UpdateTransactionTest, RecoveryFollowsNoLinkOfTheJournalsNames) {
  ScratchFolder outside;
  outside.Write("t5", "outside", kOld);
  client_.Write("Sub/t5", "inside", kOld);
  ASSERT_EQ(::symlink(outside.Native().c_str(), (client_.Native() + "/Out").c_str()), 0);
  ASSERT_EQ(::symlink("Sub", (client_.Native() + "/In").c_str()), 0);
  const struct {
    const char* line;
    const char* logged;  // the names the boot log gives, "@" standing for the client folder
  } cases[] = {
      {"C\tstaged.~new\tOut\\t5", "@/staged.~new -> @/Out/t5"},
      {"C\tstaged.~new\tIn\\t5", "@/staged.~new -> @/In/t5"},
      {"C\tOut\\t5\tmine.txt", "@/Out/t5 -> @/mine.txt"},
      {"R\tOut\\t5", "@/Out/t5"},
      {"R\tIn\\t5", "@/In/t5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    client_.Write("staged.~new", "staged", kNew);
    client_.Write("done.dll.~new", "done", kNew);
    const std::string line = std::string(c.line) + (c.line[0] == 'C' ? "\t6\t1\t0" : "");
    client_.Write(".~journal", "ClientUpdater journal 1\n" + line +
                                   "\nC\tdone.dll.~new\tdone.dll\t4\t1\t0\nend\n");
    const std::string before = BootLog();

    RecoverInterruptedUpdate(client_.Win());

    EXPECT_EQ(outside.Read("t5"), "outside");
    EXPECT_EQ(client_.Read("Sub/t5"), "inside");
    EXPECT_FALSE(client_.Exists("mine.txt"));
    EXPECT_EQ(client_.Read("done.dll"), "done");
    EXPECT_FALSE(client_.Exists(".~journal"));
    const std::string log = BootLog().substr(before.size());
    EXPECT_NE(log.find("Запись журнала прерванного обновления пропущена: путь проходит через "
                       "символическую ссылку: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::regex_replace(c.logged, std::regex("@"), client_.Native())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("заменено файлов: 1, удалено файлов: 0, не удалось обработать: 1"),
              std::string::npos)
        << log;
    std::filesystem::remove(client_.Native() + "/done.dll");
  }
}

// A journal that is a link, or a second name of a file, is no journal this user's commit wrote:
// neither applied nor removed.
TEST_F(UpdateTransactionTest, RecoveryLeavesAJournalThatIsALinkOrHasTwoNames) {
  ScratchFolder elsewhere;
  elsewhere.Write("journal", "ClientUpdater journal 1\nC\tstaged.~new\tt5\t6\t1\t0\nend\n", kOld);
  client_.Write("t5", "mine", kOld);
  client_.Write("staged.~new", "staged", kNew);
  const std::string journal = client_.Native() + "/.~journal";
  const std::string target = elsewhere.Native() + "/journal";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "two names");
    std::filesystem::remove(journal);
    if (link) {
      std::filesystem::create_symlink(target, journal);
    } else {
      std::filesystem::create_hard_link(target, journal);
    }

    RecoverInterruptedUpdate(client_.Win());

    EXPECT_EQ(client_.Read("t5"), "mine");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(journal)));
    EXPECT_TRUE(elsewhere.Exists("journal"));
    EXPECT_NE(BootLog().find("Журнал прерванного обновления оставлен без изменений: это не "
                             "отдельный файл текущего пользователя: " +
                             journal),
              std::string::npos)
        << BootLog();
  }
}

TEST_F(UpdateTransactionTest, FullDiskMessageSaysHowMuchMoreTheUpdateNeeds) {
  client_.Write("a.dll.~new", "written by this run");
  client_.Write("b.dll.~new", "reused");
  struct Case {
    std::int64_t expected;  // -1: unknown
    const char* message;    // a pattern
  } cases[] = {
      {-1, "Недостаточно места на диске для обновления\\."},
      {std::int64_t{1} << 60, "Недостаточно места на диске: для обновления нужно ещё [0-9]+ МБ"},
      {3 * 1024 * 1024 + 1, "Недостаточно места на диске: для обновления нужно 4 МБ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TUpdaterTransaction transaction;
    transaction.SetJournalFolder(client_.Win());
    transaction.ExpectStagingBytes(c.expected);
    transaction.AddWrittenFile(client_.Win("a.dll.~new"));
    if (const auto e = ExpectError<ENError>([&] { transaction.RaiseDiskFull(); }, ::testing::_)) {
      EXPECT_TRUE(std::regex_match(e->Msg(), std::regex(c.message))) << e->Msg();
      EXPECT_EQ(e->Code(), -1);
    }
    EXPECT_FALSE(client_.Exists("a.dll.~new"));
    EXPECT_TRUE(client_.Exists("b.dll.~new"));
  }
}

TEST_F(UpdateTransactionTest, JournalIsReadBackAndDamagedOnesAreRefused) {
  const std::vector<JournalEntry> entries = {
      {false, "a.dll.~new", "a.dll", 5, 1700000000, 222000000},
      {false, "Отчёты\\Баланс.fr3.~new", "Отчёты\\Баланс.fr3", 0, 0, 0},
      {true, "", "gone.ini", 0, 0, 0}};
  const std::string text = JournalText(entries);
  std::vector<JournalEntry> read;
  ASSERT_TRUE(ParseJournal(text, read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].target, "Отчёты\\Баланс.fr3");
  EXPECT_EQ(read[0].mtime_nsec, 222000000);
  EXPECT_TRUE(read[2].remove);
  for (const std::string& bad : std::vector<std::string>{
           std::string(), text.substr(0, text.size() - 4), text + "C\tx\n",
           "ClientUpdater journal 2\nend\n", "ClientUpdater journal 1\nC\ta\tb\t-1\t0\t0\nend\n",
           "ClientUpdater journal 1\nC\ta\tb\t1\t0\t1000000000\nend\n",
           "ClientUpdater journal 1\nR\t\nend\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseJournal(bad, read));
  }
}

TEST_F(UpdateTransactionTest, ClientFilePathRefusesNamesLeavingTheFolder) {
  EXPECT_EQ(ClientFilePath("C:\\client", "\\Reports\\a.fr3"), "C:\\client\\Reports\\a.fr3");
  if (const auto e = ExpectError<ENError>([&] { ClientFilePath("C:\\client", "..\\..\\boot.ini"); },
                                          "Недопустимое имя файла: ..\\..\\boot.ini")) {
    EXPECT_EQ(e->Code(), -1);
  }
  EXPECT_EQ(BootLog(), "ENError: Недопустимое имя файла: ..\\..\\boot.ini\n");
}

}  // namespace
}  // namespace sarnol
