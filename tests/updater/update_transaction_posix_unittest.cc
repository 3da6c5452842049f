// The update transaction on POSIX: the execute permissions a replaced or new program keeps or gets,
// and the links a recovery must not follow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "client/kernel/base/en_error.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/updater/5_transaction/update_transaction.h"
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

}  // namespace
}  // namespace sarnol
