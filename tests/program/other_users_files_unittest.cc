// ClientUpdater in a client folder that another user of the machine may write: what that user
// leaves there (a journal, staged files, links) never makes the victim's updater change a file
// outside the folder, nor commit a file the victim did not receive. The tests run as root, the
// victim; the other user's files are given to the uid 65534.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "client/kernel/codecs/digests.h"
#include "client/platform/os/file_system.h"
#include "tests/program/program_fixture.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kOtherUser = 65534;

void GiveToOtherUser(const stdfs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// The text padded to `size` bytes, the last four chosen so that the whole has the CRC-32 `crc`,
// as anyone can make a file pass a CRC check.
std::string WithCrc(std::string text, std::size_t size, std::uint32_t crc) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  // The table indexes that the last four bytes must hit, found from the register wanted at the
  // end backwards (the top bytes of the table's entries are all different).
  std::uint8_t index[4] = {};
  std::uint32_t want = ~crc;
  for (int k = 3; k >= 0; --k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      if ((table[i] >> 24) == (want >> 24)) index[k] = static_cast<std::uint8_t>(i);
    }
    want = (want ^ table[index[k]]) << 8;
  }
  text.resize(size - 4, '#');
  std::uint32_t reg = ~Crc32Update(0, text.data(), text.size());
  for (const std::uint8_t i : index) {
    const auto byte = static_cast<std::uint8_t>((reg ^ i) & 0xff);
    text += static_cast<char>(byte);
    reg = table[i] ^ (reg >> 8);
  }
  return text;
}

class OtherUsersFilesTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  }
  stdfs::path Release() const { return dir_ / "server/release"; }
  std::string Shown(const stdfs::path& path) const { return path.string(); }
};

// A journal names a staged file and a target; the next start of any user of the folder finishes
// that commit. One planted by another user, or one whose names pass through a link, changes
// nothing outside the folder, and the boot log says why.
struct JournalCase {
  const char* name;
  const char* target;  // in the journal, relative to the client folder
  bool other_users_journal;
  bool other_users_staged;
  const char* logged;  // the boot log's line, before the path it names
  bool journal_stays;
};

class PlantedJournalTest : public OtherUsersFilesTest,
                           public ::testing::WithParamInterface<JournalCase> {};

TEST_P(PlantedJournalTest, ChangesNothingOutsideTheFolder) {
  const JournalCase& c = GetParam();
  // No server: the start ends after the recovery, so that what it left is seen (an update's own
  // commit would put its journal in place of any other).
  WriteConnectionFile(UnreachableUrl());
  const stdfs::path victim = dir_ / "victim";
  WriteText(victim / "t5", "the victim's own");
  WriteText(client_folder_ / "t5", "a file of the client");
  stdfs::create_symlink(victim, client_folder_ / "linkdir");
  WriteText(client_folder_ / "evil.~new", "the attacker's");
  WriteText(client_folder_ / ".~journal", std::string("ClientUpdater journal 1\nC\tevil.~new\t") +
                                              c.target + "\t14\t1\t0\nend\n");
  GiveToOtherUser(client_folder_ / "linkdir");
  if (c.other_users_journal) GiveToOtherUser(client_folder_ / ".~journal");
  if (c.other_users_staged) GiveToOtherUser(client_folder_ / "evil.~new");

  Run({"/UPDATEMODE"});

  EXPECT_EQ(ReadText(victim / "t5"), "the victim's own");
  EXPECT_EQ(ReadText(client_folder_ / "t5"), "a file of the client");
  EXPECT_EQ(ReadText(client_folder_ / "evil.~new"), "the attacker's");
  EXPECT_TRUE(stdfs::is_symlink(client_folder_ / "linkdir"));
  EXPECT_EQ(stdfs::exists(client_folder_ / ".~journal"), c.journal_stays);
  const std::string log = BootLog();
  EXPECT_THAT(log, HasSubstr(c.logged)) << log;
  EXPECT_THAT(log, Not(HasSubstr("заменено файлов: 1")));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedJournalTest,
    ::testing::Values(
        JournalCase{"AnotherUsersJournal", "linkdir\\t5", true, true,
                    "Журнал прерванного обновления оставлен без изменений: это не отдельный файл "
                    "текущего пользователя: ",
                    true},
        JournalCase{"ANameThroughALink", "linkdir\\t5", false, false,
                    "Запись журнала прерванного обновления пропущена: путь проходит через "
                    "символическую ссылку: ",
                    false},
        JournalCase{"AnotherUsersStagedFile", "t5", false, true,
                    "Файл прерванного обновления оставлен без изменений: это не отдельный файл "
                    "текущего пользователя: ",
                    false}),
    [](const auto& test) { return std::string(test.param.name); });

// A staged MainController.exe.~new that someone else placed, with the size and the CRC-32 of the
// release's client (or a link to a copy of it, or a second name of one), is not kept: the
// release's client is downloaded, committed as a file of the victim's, and started.
enum class Planted { kForgedByOtherUser, kLinkToACopy, kSecondNameOfACopy };

class PlantedStagedFileTest : public OtherUsersFilesTest,
                              public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedStagedFileTest, IsNotCommittedAndTheReleasesFileArrives) {
  StartServer("2");
  // An older build, so that the update replaces the client.
  std::ofstream(client_folder_ / "MainController.exe", std::ios::binary | std::ios::app)
      << "older build";
  const std::string release = ReadText(Release() / "MainController.exe");
  const std::uint32_t crc = Crc32Update(0, release.data(), release.size());
  const stdfs::path staged = client_folder_ / "MainController.exe.~new";
  const stdfs::path copy = dir_ / "elsewhere/copy";
  switch (GetParam()) {
    case Planted::kForgedByOtherUser: {
      const std::string forged =
          WithCrc("#!/bin/sh\necho run as the victim\n", release.size(), crc);
      ASSERT_EQ(Crc32Update(0, forged.data(), forged.size()), crc);
      WriteText(staged, forged);
      GiveToOtherUser(staged);
      break;
    }
    case Planted::kLinkToACopy:
      WriteText(copy, release);
      stdfs::create_symlink(copy, staged);
      GiveToOtherUser(staged);
      break;
    case Planted::kSecondNameOfACopy:
      WriteText(copy, release);
      stdfs::create_hard_link(copy, staged);
      break;
  }

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::lstat((client_folder_ / "MainController.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_TRUE(ReadText(client_folder_ / "MainController.exe") == release);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staged)));
  if (GetParam() != Planted::kForgedByOtherUser) {
    EXPECT_TRUE(ReadText(copy) == release);
    EXPECT_EQ(stdfs::hard_link_count(copy), 1u);
  }
  FakeClientRecord record;
  EXPECT_TRUE(fake_client_->Wait(record)) << "the client was not started";
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedStagedFileTest,
                         ::testing::Values(Planted::kForgedByOtherUser, Planted::kLinkToACopy,
                                           Planted::kSecondNameOfACopy),
                         [](const auto& test) {
                           switch (test.param) {
                             case Planted::kForgedByOtherUser:
                               return std::string("ForgedByOtherUser");
                             case Planted::kLinkToACopy:
                               return std::string("LinkToACopy");
                             default:
                               return std::string("SecondNameOfACopy");
                           }
                         });

}  // namespace
}  // namespace sarnol::testing
