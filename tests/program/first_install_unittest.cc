// A first install as an administrator sets it up from the documentation: the settings file and the
// resource description exactly as server/README.md gives them, served by the built appserver, and a
// client folder that holds only ClientUpdater and its connection file. The automatic update brings
// the release, and the client it delivers is started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/program/program_fixture.h"
#include "tests/support/spawn_program.h"

namespace sarnol::testing {
namespace {

// The text of the first block of the given kind ("ini", "xml", "text") in the section of
// server/README.md that the heading opens.
std::string ReadmeBlock(const std::string& heading, const std::string& kind) {
  const std::string readme = ReadText(std::string(CU_SOURCE_DIR) + "/server/README.md");
  const std::size_t section = readme.find("\n" + heading + "\n");
  if (section == std::string::npos) return {};
  const std::string opening = "```" + kind + "\n";
  const std::size_t start = readme.find(opening, section);
  const std::size_t next_section = readme.find("\n## ", section + 1);
  if (start == std::string::npos || start > next_section) return {};
  const std::size_t text = start + opening.size();
  return readme.substr(text, readme.find("```", text) - text);
}

mode_t ModeOf(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class FirstInstallTest : public ProgramTest {
 protected:
  ~FirstInstallTest() override {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      WaitFor(server_pid_);
    }
  }

  // Starts the built appserver with the arguments, in the server folder, its output in files.
  pid_t StartAppServer(const std::vector<std::string>& arguments, const stdfs::path& out) {
    return SpawnProgram(std::string(CU_BINARY_DIR) + "/server/appserver", arguments,
                        {out.string(), out.string() + ".err", server_.string()});
  }

  const stdfs::path server_ = dir_ / "server";
  pid_t server_pid_ = -1;
};

TEST_F(FirstInstallTest, ReleaseFromTheReadmeUpdatesAnEmptyClientFolderAndStartsTheClient) {
  const std::string settings = ReadmeBlock("## A first release", "ini");
  const std::string description = ReadmeBlock("## A first release", "xml");
  const std::string listing = ReadmeBlock("## A first release", "text");
  ASSERT_NE(settings.find("Folder=release"), std::string::npos) << settings;
  ASSERT_NE(settings.find("ResourceDescriptionFile=resources.xml"), std::string::npos);
  ASSERT_FALSE(description.empty());
  WriteText(server_ / "appserver.ini", settings);
  WriteText(server_ / "resources.xml", description);
  // The release as it comes from the build machine: the client without its run bits.
  const stdfs::path release = server_ / "release";
  stdfs::create_directories(release);
  stdfs::copy_file(std::string(CU_BINARY_DIR) + "/tests/fake_client",
                   release / "MainController.exe");
  stdfs::permissions(release / "MainController.exe", stdfs::perms(0644));
  WriteText(release / "Controls.ocx", "controls");
  WriteText(release / "servintf.dll", "library");
  WriteText(release / "Отчёты/Баланс.fr3", "balance");
  WriteText(release / "Отчёты/Архив/2023.fr3", "archived");
  WriteText(release / "readme.txt", "not for the client");

  // The listing is the one the README shows for this release.
  const pid_t list = StartAppServer({"--list-release", "appserver.ini"}, dir_ / "listing");
  ASSERT_GT(list, 0);
  EXPECT_EQ(WaitFor(list), 0) << ReadText(dir_ / "listing.err");
  EXPECT_EQ(ReadText(dir_ / "listing"),
            std::regex_replace(listing, std::regex("/srv/appserver/release"), release.string()));

  server_pid_ = StartAppServer({"--settings", "appserver.ini", "--port", "0", "--port-file", "port",
                                "--log", (dir_ / "requests.log").string()},
                               dir_ / "server.out");
  ASSERT_GT(server_pid_, 0);
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream in(server_ / "port");
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(port, 0) << ReadText(dir_ / "server.out.err");
  // A fresh client folder: the updater and its connection file, nothing else.
  stdfs::remove(client_folder_ / "MainController.exe");
  WriteConnectionFile("http://127.0.0.1:" + std::to_string(port) + "/");

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;
  EXPECT_TRUE(ReadText(client_folder_ / "MainController.exe") ==
              ReadText(release / "MainController.exe"));
  EXPECT_EQ(ReadText(client_folder_ / "Отчёты/Баланс.fr3"), "balance");
  EXPECT_EQ(ReadText(client_folder_ / "_SERVINTF.DLL"), "library");
  EXPECT_FALSE(stdfs::exists(client_folder_ / "readme.txt"));
  EXPECT_FALSE(stdfs::exists(client_folder_ / "Отчёты/Архив"));
  // The client can be run; the other files stay data files.
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  EXPECT_EQ(ModeOf(client_folder_ / "MainController.exe"), 0777 & ~umask_now);
  EXPECT_EQ(ModeOf(client_folder_ / "Controls.ocx"), 0666 & ~umask_now);
  // The updater's restart started the new client, and it ran.
  FakeClientRecord record;
  ASSERT_TRUE(fake_client_->Wait(record)) << "the new client did not run";
  EXPECT_EQ(record.arguments, std::vector<std::string>{"/AFTERUPDATE"});
  EXPECT_EQ(stdfs::path(record.cwd), client_folder_);
}

}  // namespace
}  // namespace sarnol::testing
