#include "client/updater/5_transaction/update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/platform/os/file_system.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/update_transaction_fixture.h"

namespace sarnol {
namespace {

using testing::EndsWith;
using testing::ErrorClass;
using testing::ExpectError;
using testing::Files;
using testing::kNew;
using testing::kOld;
using testing::ScratchFolder;
using testing::UpdateTransactionTest;
using testing::Without;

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
  MakeReadOnly(client_, "A.DLL.~DEL");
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

// By the time set-aside files are deleted the update counts as done, so a refused deletion must
// not raise or roll back. The file stays under its ".~del" name with its old contents and time.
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

// Found by GoogleTest through the namespace of FaultCase; without it a failing case would be
// printed as raw bytes, function pointer included.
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
#ifndef _WIN32
bool IsExchange(const fs::FsCall& c) {
  return c.operation == fs::FsOperation::kRename && EndsWith(c.to, ".~new");
}
#endif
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
  // The old file that was read-only is so again, whichever way it was set aside and brought back.
  EXPECT_TRUE(fs::IsReadOnly(client_.Win("Sub\\b.dll")));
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
#ifndef _WIN32
    // Two files are replaced, each in one exchange of names; Windows renames twice instead.
    if (n <= 2) cases.push_back({"Exchange", IsExchange, n});
#endif
  }
  cases.push_back({"Journal", IsJournalWrite, 1});
  return cases;
}

// The generated names, such as SetAside1, must be unique and free of spaces or punctuation, so a
// new step needs a plain word that no other step uses.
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
      testing::RemoveAll(e.path());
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
  // No crash: how many changes a commit makes. The first commit may learn that the file system
  // cannot exchange two names (Windows), the second makes as many changes as every later one.
  crash_at(1000000, total);
  crash_at(1000000, total);
  ASSERT_EQ(client_.Snapshot(), updated_);
  ASSERT_GT(total, 10);
  bool rolled_forward = false;
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    int count = 0;
    crash_at(n, count);
    // Right after the crash every file of the client is there, in its old or its new version: no
    // step of the commit leaves a name of the client missing.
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

// The commit swaps each replaced file with its staged copy in one step, or, where the system has no
// such step, gives the old file its set-aside name as a second name before the staged file is
// renamed over it: no name of the client is ever missing.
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
    // Replaces the staging hook once all copies are written. From here on ".~del" names and
    // deletions are legitimate, so only the presence of the kept files is still checked.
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
  // Guards against an empty proof: if the hook were hardly called, the expectations inside it
  // would pass without having looked at anything.
  EXPECT_GT(checked, 10);
}

// Where no two names can be exchanged (Windows, some file systems), the rollback of a commit that
// failed after its replacements, and the recovery of a commit that stopped before them, keep every
// name of the client present at every step and end with the old or the new folder.
TEST_F(UpdateTransactionTest, WithoutAnExchangeRollbackAndRecoveryLeaveNoNameMissing) {
  MakeFolders();
  const Files original = client_.Snapshot();
  const std::vector<std::string> kept = {"a.dll", "Sub/b.dll", "keep.txt"};
  const auto check_kept = [&] {
    for (const std::string& name : kept) EXPECT_TRUE(client_.Exists(name)) << name;
  };
  // Only an exchange renames onto a staged or set-aside name that exists.
  const auto refuse_exchange = [&](const fs::FsCall& call) {
    check_kept();
    const bool exchange = call.operation == fs::FsOperation::kRename &&
                          (EndsWith(call.to, ".~new") || EndsWith(call.to, ".~del")) &&
                          fs::FileExists(call.to);
    return exchange ? EINVAL : 0;
  };

  // The commit fails as it makes its first set-aside file deletable, after every replacement.
  bool failed = false;
  fs::SetFaultHook([&](const fs::FsCall& call) {
    if (failed) return refuse_exchange(call);
    check_kept();
    failed = call.operation == fs::FsOperation::kSetAttributes && EndsWith(call.path, ".~del");
    return failed ? EACCES : 0;
  });
  ExpectError<Exception, ErrorClass::kOrDerived>([&] { RunUpdate(copies_, removals_); },
                                                 ::testing::_);
  EXPECT_TRUE(failed);
  EXPECT_EQ(Without(client_.Snapshot(), ".~new"), original);

  // The commit stops right after its journal, as a killed process would; the next start finishes.
  TUpdaterTransaction::GlobalInitInstance();
  TUpdaterTransaction::Instance()->SetJournalFolder(client_.Win());
  Stage(copies_, removals_);
  fs::SetFaultHook([&](const fs::FsCall&) { return client_.Exists(".~journal") ? EIO : 0; });
  try {
    TUpdaterTransaction::GlobalCommitChanges();
  } catch (const Exception&) {
  }
  TUpdaterTransaction::GlobalFreeInstance();
  ASSERT_TRUE(client_.Exists(".~journal"));
  EXPECT_EQ(Without(Without(client_.Snapshot(), ".~new"), ".~journal"), original);
  fs::SetFaultHook(refuse_exchange);
  RecoverInterruptedUpdate(client_.Win());
  fs::SetFaultHook({});
  EXPECT_EQ(client_.Snapshot(), updated_);
  EXPECT_NE(
      BootLog().find("Завершено прерванное обновление: заменено файлов: 3, удалено файлов: 1"),
      std::string::npos)
      << BootLog();
}

// A rollback killed between its two steps for a replaced file: the new file has the target's name
// and its staged name again, the old one its set-aside name. The journal rolls the commit forward,
// and neither extra name stays.
TEST_F(UpdateTransactionTest, StartAfterAKillInTheRollbackFinishesTheCommit) {
  MakeFolders();
  TUpdaterTransaction::GlobalInitInstance();
  TUpdaterTransaction::Instance()->SetJournalFolder(client_.Win());
  Stage(copies_, removals_);
  fs::SetFaultHook([&](const fs::FsCall&) { return client_.Exists(".~journal") ? EIO : 0; });
  try {
    TUpdaterTransaction::GlobalCommitChanges();
  } catch (const Exception&) {
  }
  fs::SetFaultHook({});
  TUpdaterTransaction::GlobalFreeInstance();
  ASSERT_TRUE(client_.Exists(".~journal"));
  namespace stdfs = std::filesystem;
  const std::string a = client_.Native() + "/a.dll";
  stdfs::rename(a, a + ".~del");
  stdfs::create_hard_link(a + ".~new", a);

  RecoverInterruptedUpdate(client_.Win());

  EXPECT_EQ(client_.Snapshot(), updated_);
  EXPECT_NE(
      BootLog().find("Завершено прерванное обновление: заменено файлов: 2, удалено файлов: 1\n"),
      std::string::npos)
      << BootLog();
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
