// Switching the published release while sessions update: an update stays on the release it began
// on, the next one gets the new release, the replaced release says when no update uses it any
// more, and settings that no longer load leave the release published as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "client/kernel/codecs/digests.h"
#include "client/platform/os/file_system.h"
#include "tests/server/app_server_fixture.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr char kDescriptionTask[] = "<CLIENTUPDATE action='get_resource_description' />";
constexpr char kNewKillCache[] = "@echo off\r\nrem the next release\r\ndel /q cache\\*.*\r\n";

class ReleaseSwitchTest : public AppServerTest {
 protected:
  // What compare_files tells a session with an empty client folder to copy: name and size.
  std::map<std::string, std::string> Copies(std::int64_t session, const char* attribute = "SIZE") {
    const XmlElement root = ReplyRoot(Process(
        "<CLIENTUPDATE action=\"compare_files\"><FILE/><RESOURCE><RESOURCE NAME=\"CLIENT\"/>"
        "</RESOURCE></CLIENTUPDATE>",
        session));
    std::map<std::string, std::string> copies;
    if (!root) return copies;
    for (const XmlElement& file : root.ChildElements()) {
      if (file.Attribute("action") == "copy") {
        copies[file.Attribute("NAME").value_or("")] = file.Attribute(attribute).value_or("");
      }
    }
    return copies;
  }

  // The settings file with a line replaced.
  void ReplaceInSettings(const std::string& line, const std::string& by) {
    std::string text = ReadAll(demo_.settings_file);
    const std::size_t at = text.find(line + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, line.size(), by);
    std::ofstream(demo_.settings_file, std::ios::binary | std::ios::trunc) << text;
  }

  // A copy of the demo release with a changed and a new file, published as release2.
  void PublishNextRelease() {
    const stdfs::path next = dir_ / "release2";
    stdfs::copy(demo_.folder, next, stdfs::copy_options::recursive);
    std::ofstream(next / "KillCache.bat", std::ios::binary | std::ios::trunc) << kNewKillCache;
    std::ofstream(next / "Data/new.dat", std::ios::binary) << "new in release 2";
    ReplaceInSettings("Folder=release", "Folder=release2");
    server_->Reload(demo_.settings_file);
  }

  std::string Log() const { return ReadAll(log_file_); }
};

TEST_F(ReleaseSwitchTest, AnUpdateKeepsTheReleaseItBeganOnAndTheNextGetsTheNewOne) {
  const std::string old_size = std::to_string(stdfs::file_size(ReleasePath("KillCache.bat")));
  const std::string new_size = std::to_string(sizeof kNewKillCache - 1);
  const std::int64_t under_way = Login("nobody", "");
  const std::int64_t next = Login("nobody", "");
  ReplyRoot(Process(kDescriptionTask, under_way));

  PublishNextRelease();
  EXPECT_NE(Log().find("settings read again from " + demo_.settings_file + ": publishing release " +
                       (dir_ / "release2").string() + " to new updates"),
            std::string::npos)
      << Log();

  // The update under way lists and fetches the old files.
  std::map<std::string, std::string> copies = Copies(under_way);
  EXPECT_EQ(copies["\\KillCache.bat"], old_size);
  EXPECT_EQ(copies.count("\\Data\\new.dat"), 0u);
  const XmlElement part = ReplyRoot(
      Process("<CLIENTUPDATE action=\"get_file\" file_name=\"KillCache.bat\" max_size=\"100000\" "
              "offset=\"0\"/>",
              under_way));
  EXPECT_EQ(part.Attribute("part_size"), old_size);

  // A session that begins its update now gets the new release, also one opened before the switch.
  ReplyRoot(Process(kDescriptionTask, next));
  copies = Copies(next);
  EXPECT_EQ(copies["\\KillCache.bat"], new_size);
  EXPECT_EQ(copies["\\Data\\new.dat"], "16");
  EXPECT_EQ(Log().find("is no longer used"), std::string::npos) << Log();

  // The session's next update begins on the new release, and no update holds the old one.
  ReplyRoot(Process(kDescriptionTask, under_way));
  EXPECT_EQ(Copies(under_way)["\\KillCache.bat"], new_size);
  EXPECT_NE(Log().find("replaced release " + demo_.folder + " is no longer used by any update"),
            std::string::npos)
      << Log();
}

TEST_F(ReleaseSwitchTest, SettingsThatNoLongerLoadLeaveTheReleasePublished) {
  const std::string old_size = std::to_string(stdfs::file_size(ReleasePath("KillCache.bat")));
  std::ofstream(dir_ / "broken.xml", std::ios::binary) << "<RESOURCELIST><RESOURCE>";
  const std::string original = ReadAll(demo_.settings_file);
  struct Case {
    const char* name;
    std::function<void()> edit;  // of the settings file
    std::string reason;          // at the end of the log line
  };
  const Case cases[] = {
      {"the folder is gone", [&] { ReplaceInSettings("Folder=release", "Folder=gone"); },
       "ESettingsError: Settings file " + demo_.settings_file + ": [RELEASE] Folder: no folder "},
      {"the description is no XML",
       [&] {
         ReplaceInSettings("ResourceDescriptionFile=resources.xml",
                           "ResourceDescriptionFile=broken.xml");
       },
       "ESettingsError: Settings file " + demo_.settings_file + ": [RELEASE] "},
      {"the settings file is gone", [&] { stdfs::remove(demo_.settings_file); },
       "ESettingsError: Settings file " + demo_.settings_file + ": the file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(demo_.settings_file, std::ios::binary | std::ios::trunc) << original;
    c.edit();
    server_->Reload(demo_.settings_file);
    const std::string log = Log();
    EXPECT_NE(log.find("settings not read again from " + demo_.settings_file + ", release " +
                       demo_.folder + " still published: " + c.reason),
              std::string::npos)
        << log;
    const std::int64_t session = Login("nobody", "");
    ReplyRoot(Process(kDescriptionTask, session));
    EXPECT_EQ(Copies(session)["\\KillCache.bat"], old_size);
  }
}

// Publishing reads the release's checksums afresh: a file changed in place without a trace in
// its size or time is no longer answered with the checksum of what it held.
TEST_F(ReleaseSwitchTest, APublishedReleaseReadsItsChecksumsAfresh) {
  const std::string path = ReleasePath("KillCache.bat");
  const std::string before = ReadAll(path);
  const auto time = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(path, time);  // old enough to be cached
  const std::int64_t session = Login("nobody", "");
  ReplyRoot(Process(kDescriptionTask, session));
  EXPECT_EQ(Copies(session, "CRC")["\\KillCache.bat"],
            std::to_string(FileCrc32(fs::WindowsPath(path))));

  std::string changed = before;
  changed[0] = changed[0] == 'x' ? 'y' : 'x';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
  stdfs::last_write_time(path, time);
  server_->Reload(demo_.settings_file);

  const std::int64_t next = Login("nobody", "");
  ReplyRoot(Process(kDescriptionTask, next));
  EXPECT_EQ(Copies(next, "CRC")["\\KillCache.bat"],
            std::to_string(FileCrc32(fs::WindowsPath(path))));
  // The replaced release's folder is the one still published: no line invites its removal.
  ReplyRoot(
      Process("<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" + std::to_string(session) + "\"/>",
              session));
  EXPECT_EQ(Log().find("is no longer used"), std::string::npos) << Log();
}

}  // namespace
}  // namespace sarnol::testing
