// ClientUpdater's server update with eight requests in flight against the application server, end
// to end over both HTTP back ends: the client folder and the boot log's file lines are those of one
// request after another.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/program/program_fixture.h"

namespace sarnol::testing {
namespace {

class ParallelServerUpdateProgramTest : public ProgramTest,
                                        public ::testing::WithParamInterface<const char*> {
 protected:
  // The client folder as the update left it: every file but the program, its connection file and
  // the record of the restarted client.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(client_folder_)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().lexically_relative(client_folder_).string();
      if (name == "ClientUpdater" || name == "Qel2Clnt.ini" || name == "record") continue;
      files[name] = ReadText(entry.path());
    }
    return files;
  }
  // Empties the client folder but for the program and the client.
  void ResetClientFolder() {
    for (const auto& entry : stdfs::directory_iterator(client_folder_)) {
      const std::string name = entry.path().filename().string();
      if (name != "ClientUpdater" && name != "MainController.exe") stdfs::remove_all(entry.path());
    }
    stdfs::remove(dir_ / "home/data/ClientUpdater/ClientLog/QelBoot.log");
  }
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ParallelServerUpdateProgramTest,
                         ::testing::Values("INDY", "WINHTTP"));

TEST_P(ParallelServerUpdateProgramTest, EightInFlightUpdateTheFolderAsOneAfterAnother) {
  StartServer("2");
  std::vector<std::map<std::string, std::string>> folders;
  std::vector<std::vector<std::string>> copied;
  for (const int n : {1, 8}) {
    SCOPED_TRACE(n);
    ResetClientFolder();
    WriteText(client_folder_ / "Qel2Clnt.ini",
              "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nServerMode=HTTP\r\nParallelRequests=" +
                  std::to_string(n) + "\r\n[HTTP]\r\nHttpLib=" + GetParam() +
                  "\r\nURL=" + server_->Url() + "\r\n");
    const ProgramRun run = Run({"/UPDATEMODE"});
    EXPECT_EQ(run.status, 0) << run.err;
    folders.push_back(Files());
    std::vector<std::string> lines;
    for (const std::string& event : LogEvents(BootLog())) {
      if (event.starts_with("Копируется файл: ")) lines.push_back(event);
    }
    copied.push_back(lines);
  }
  // The release's files arrived, the catalog in three parts.
  ASSERT_EQ(folders[0].count("Data/catalog.dat"), 1u);
  EXPECT_TRUE(folders[0]["Data/catalog.dat"] ==
              ReadText(stdfs::path(demo_.folder) / "Data/catalog.dat"));
  EXPECT_GE(copied[0].size(), 5u);
  EXPECT_TRUE(folders[1] == folders[0]);
  EXPECT_EQ(copied[1], copied[0]);
}

}  // namespace
}  // namespace sarnol::testing
