// A new release published under a running update, end to end: the built appserver gets SIGHUP
// while the built ClientUpdater, having read the resource description, waits for its client to
// end; that update finishes on the release it began on, and the next update gets the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/program/program_fixture.h"
#include "tests/support/app_server_process.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 seconds for the server's request log to hold the text.
bool WaitForLog(const AppServerProcess& server, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (server.RequestLog().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ReleaseSwitchUpdateTest : public ProgramTest {
 protected:
  void ExpectClientFolderHolds(const stdfs::path& release) {
    for (const char* name : {"MainController.exe", "KillCache.bat", "Data/catalog.dat",
                             "Data/new.dat", "Отчёты/Баланс.fr3"}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(stdfs::exists(client_folder_ / name), stdfs::exists(release / name));
      if (stdfs::exists(release / name)) {
        EXPECT_TRUE(ReadText(client_folder_ / name) == ReadText(release / name));
      }
    }
  }
  void ExpectClientRestarted() {
    FakeClientRecord record;
    ASSERT_TRUE(fake_client_->Wait(record)) << "the client was not started";
    ASSERT_FALSE(record.arguments.empty());
    EXPECT_EQ(record.arguments.back(), "/AFTERUPDATE");
  }
};

TEST_F(ReleaseSwitchUpdateTest, AnUpdateUnderWayFinishesOnItsReleaseAndTheNextGetsTheNewOne) {
  const std::string fake_client = ReadText(client_folder_ / "MainController.exe");
  AppServerProcess server((dir_ / "server").string(), [&](const std::string& release) {
    WriteText(stdfs::path(release) / "MainController.exe", fake_client);
  });
  ASSERT_TRUE(server.Started());
  WriteConnectionFile(server.Url());
  // The next release, copied whole into a folder of its own: a changed report, a new file, and a
  // file it no longer has.
  const stdfs::path first = dir_ / "server/release", second = dir_ / "server/release2";
  stdfs::copy(first, second, stdfs::copy_options::recursive);
  WriteText(second / "Отчёты/Баланс.fr3", "balance of the next release");
  WriteText(second / "Data/new.dat", "new in the next release");
  stdfs::remove(second / "KillCache.bat");

  // The client that the updater waits for before it compares and fetches the files.
  pid_t client = -1;
  char sleep_program[] = "sleep", forever[] = "120";
  char* sleep_argv[] = {sleep_program, forever, nullptr};
  ASSERT_EQ(::posix_spawnp(&client, "sleep", nullptr, nullptr, sleep_argv, environ), 0);
  const pid_t updater = SpawnToFiles({"/UPDATEMODE", "/ROOTPROCESS:" + std::to_string(client)},
                                     dir_ / "stdout", dir_ / "stderr", nullptr);
  ASSERT_GT(updater, 0);
  const bool described = WaitForLog(server, "CLIENTUPDATE get_resource_description ok");

  std::string settings = ReadText(server.SettingsFile());
  const std::size_t folder = settings.find("Folder=release\n");
  if (folder != std::string::npos) settings.replace(folder, 15, "Folder=release2\n");
  WriteText(server.SettingsFile(), settings);
  ASSERT_TRUE(server.Signal(SIGHUP));
  const bool switched = WaitForLog(server, "publishing release ");
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  const int status = WaitFor(updater);
  ASSERT_TRUE(described) << server.RequestLog();
  ASSERT_NE(folder, std::string::npos) << settings;
  ASSERT_TRUE(switched) << server.RequestLog();

  EXPECT_EQ(status, 0) << ReadText(dir_ / "stderr");
  ExpectClientFolderHolds(first);
  ExpectClientRestarted();
  // Its logout let go of the old release.
  EXPECT_TRUE(
      WaitForLog(server, "replaced release " + first.string() + " is no longer used by any update"))
      << server.RequestLog();

  const ProgramRun next = Run({"/UPDATEMODE"});
  EXPECT_EQ(next.status, 0) << next.err;
  ExpectClientFolderHolds(second);
  ExpectClientRestarted();
}

}  // namespace
}  // namespace sarnol::testing
