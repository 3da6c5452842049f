// ClientUpdater's server update with eight requests in flight against the application server, end
// to end over both HTTP back ends: the server sees them at once, and the client folder and the boot
// log's file lines are those of one request after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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
  // With eight in flight, the first five get_file requests wait in the server until five are in
  // progress at once (ten seconds at most): one request after another would never get there.
  constexpr int kTogether = 5;
  std::mutex mutex;
  std::condition_variable changed;
  int in_progress = 0;
  int most = 0;
  int held = 0;
  bool together = false;
  for (const int n : {1, 8}) {
    SCOPED_TRACE(n);
    if (n > 1) {
      server_->Releases().Current()->SetReadHook([&](std::string_view action) {
        if (action != "get_file") return;
        std::unique_lock<std::mutex> lock(mutex);
        if (held >= kTogether) return;
        ++held;
        most = std::max(most, ++in_progress);
        together = together || in_progress >= kTogether;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return together; });
        --in_progress;
      });
    }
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
  server_->Releases().Current()->SetReadHook({});
  EXPECT_EQ(most, kTogether) << "the server never saw the requests at once";
}

}  // namespace
}  // namespace sarnol::testing
