// What the tests of the update transaction share: a client folder and a source folder of real
// files, a boot log of the test's own, and the staging of an update as the folder update does it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/en_error.h"
#include "client/platform/os/file_system.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "tests/support/boot_log_folder.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {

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

class UpdateTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareTestBootLogFolder(home_.path());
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
    MakeReadOnly(client_, "Sub/b.dll");
    client_.Write("gone.ini", "old ini", kOld + 2000000);
    client_.Write("keep.txt", "keep", kOld + 3000000);
    source_.Write("a.dll", "new a", kNew);
    source_.Write("Sub/b.dll", "new b", kNew + 1000000);
    source_.Write("Sub/c.dll", "new c", kNew + 2000000);
  }
  // Takes every write permission away: a read-only file on Windows.
  static void MakeReadOnly(const ScratchFolder& folder, const std::string& relative) {
    namespace stdfs = std::filesystem;
    stdfs::permissions(folder.Native() + "/" + relative, stdfs::perms::owner_read |
                                                             stdfs::perms::group_read |
                                                             stdfs::perms::others_read);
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

  TempDir home_;
  ScopedEnv data_{"XDG_DATA_HOME", home_.str()};
  CountingUserInterface ui_;
  std::vector<int> waits_;
  ScratchFolder client_;
  ScratchFolder source_;
};

}  // namespace sarnol::testing
