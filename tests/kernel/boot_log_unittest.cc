#include "client/kernel/base/boot_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "client/kernel/base/process_names.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/os/user_folders.h"
#include "tests/support/boot_log_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

std::string WindowsForm(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BootLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessNames(); }
  void TearDown() override {
    ResetProcessNames();
    BootLogFolder.clear();
  }
  // Must stay above data_, whose initializer uses its path. Destruction runs in reverse, so the
  // variable is restored before the folder goes.
  testing::TempDir home_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").string()};
};

TEST_F(BootLogTest, TheFolderIsMadeInTheApplicationDataFolder) {
  PrepareBootLogFolder();
#ifdef _WIN32
  const std::filesystem::path folder = platform::AppDataFolder() + "\\ClientUpdater\\ClientLog";
#else
  const auto folder = home_ / "data" / "ClientUpdater" / "ClientLog";
#endif
  EXPECT_EQ(BootLogFolder, WindowsForm(folder.string()) + "\\");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(BootLogTest, FirstLineCreatesFoldersAndFile) {
  testing::PrepareTestBootLogFolder(home_ / "data");
  const auto folder = home_ / "data" / "ClientUpdater" / "ClientLog";
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  WriteBootLog("Updater is starting..");
  WriteBootLog("Файл скопирован");
  const std::string text = ReadAll(folder / "QelBoot.log");
  const std::regex line(R"(\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? Updater is starting\.\.\r\n)"
                        R"(\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? Файл скопирован\r\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(BootLogTest, PrefixNamesTheFileOnEveryWrite) {
  testing::PrepareTestBootLogFolder(home_ / "data");
  LogPrefix = "X";
  WriteBootLog("one");
  LogPrefix.clear();
  WriteBootLog("two");
  const auto folder = home_ / "data" / "ClientUpdater" / "ClientLog";
  EXPECT_NE(ReadAll(folder / "QelBoot_X.log").find(" one\r\n"), std::string::npos);
  EXPECT_NE(ReadAll(folder / "QelBoot.log").find(" two\r\n"), std::string::npos);
}

TEST_F(BootLogTest, WriteFailuresAreSwallowed) {
  testing::PrepareTestBootLogFolder(home_ / "data");
  const auto folder = home_ / "data" / "ClientUpdater" / "ClientLog";
  // The log's name taken by a folder: the append cannot succeed, whoever runs the test.
  std::filesystem::create_directory(folder / "QelBoot.log");
  EXPECT_NO_THROW(WriteBootLog("lost"));
  BootLogFolder = (home_ / "missing" / "deeper").string() + "/";
  EXPECT_NO_THROW(WriteBootLog("lost too"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "missing"));
}

TEST(PasswordDigest, HashesTheWindows1251Bytes) {
  EXPECT_EQ(PasswordDigest(""), "ver3:D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(PasswordDigest("abc"), "ver3:900150983CD24FB0D6963F7D28E17F72");
  // "пароль" in Windows-1251 is EF E0 F0 EE EB FC; the UTF-8 bytes would give another digest.
  EXPECT_EQ(PasswordDigest("пароль"), "ver3:749789E4982B0C563F6729AAC100A614");
}

}  // namespace
}  // namespace sarnol
