#include "client/updater/7_client/client_coordination.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "client/kernel/base/process_names.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/named_mutex.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/1_parameters/switch_list.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/7_client/client_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_client.h"
#include "tests/support/write_file.h"
#include "tests/updater/client_coordination_fixture.h"

namespace sarnol {
namespace {

using testing::ChildProcess;
using testing::FakeClient;
using testing::FakeClientRecord;
using testing::ScopedEnv;
using testing::TempDir;

using testing::ClientCoordinationTest;

TEST_F(ClientCoordinationTest, InstanceNameFollowsThePrefix) {
  EXPECT_EQ(InstanceName(), "Sarnol Soft Mutex: ClientUpdater_");
  // A backslash in the prefix becomes an underscore, so A\B gives A_B.
  NamePrefix = R"(A\B)";
  EXPECT_EQ(InstanceName(), "Sarnol Soft Mutex: ClientUpdater_A_B");
  InstallShutdownHook();
  NamePrefix = "C";  // fixed while the hook is installed
  EXPECT_EQ(InstanceName(), "Sarnol Soft Mutex: ClientUpdater_A_B");
  RemoveShutdownHook();
  EXPECT_EQ(InstanceName(), "Sarnol Soft Mutex: ClientUpdater_C");
}

TEST_F(ClientCoordinationTest, ProbeSeesAClientOfTheSameInstanceName) {
  NamePrefix = "X";
  EXPECT_FALSE(ClientRunningProbe());
  // The mutex is held by another process, which reports "created" once it has it; reading that
  // line first keeps the probe from running too early.
  ChildProcess client("hold_lock", {"mutex", "Sarnol Soft Mutex: ClientUpdater_X"});
  ASSERT_EQ(client.ReadLine(), "created");
  EXPECT_TRUE(ClientRunningProbe());
  NamePrefix = "Y";
  EXPECT_FALSE(ClientRunningProbe());
  NamePrefix = "X";
  // With an /instance switch the probe answers false although the mutex of prefix X is still held.
  SetSwitchList({"/instance:2"});
  EXPECT_FALSE(ClientRunningProbe());
  SetSwitchList({});
  EXPECT_EQ(client.Finish(), 0);
  EXPECT_FALSE(ClientRunningProbe());
}

TEST_F(ClientCoordinationTest, OneUpdaterAtATime) {
  ASSERT_EQ(AcquireUpdaterMutex(), UpdaterLock::kHeld);
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::exists(runtime_ / "sarnol-Sarnol_Soft_Mutex__updater.lock"));
#endif
  {
    ChildProcess second("hold_lock", {"mutex", kUpdaterMutexName});
    EXPECT_EQ(second.ReadLine(), "exists");
  }
  InstallShutdownHook();
  RemoveShutdownHook();  // at exit the mutex goes with the hook
  ChildProcess later("hold_lock", {"mutex", kUpdaterMutexName});
  EXPECT_EQ(later.ReadLine(), "created");
  EXPECT_EQ(AcquireUpdaterMutex(), UpdaterLock::kHeldByAnother);
}

TEST_F(ClientCoordinationTest, ActivationMessageRaisesTheMainWindow) {
  NamePrefix = "Цех 1";
  InstallShutdownHook();
#ifndef _WIN32
  EXPECT_TRUE(
      std::filesystem::exists(runtime_ / "sarnol-Sarnol_Soft_Mutex__ClientUpdater_____1.sock"));
#endif
  ASSERT_TRUE(platform::SendActivationMessage(InstanceName()));
  ASSERT_TRUE(platform::SendActivationMessage(InstanceName()));
  CurrentUserInterface().ProcessMessages();
  EXPECT_EQ(pumping_ui_.activated, 1);  // both messages waited for one pump
  CurrentUserInterface().ProcessMessages();
  EXPECT_EQ(pumping_ui_.activated, 1);
  EXPECT_TRUE(BootLogLines().empty());
  RemoveShutdownHook();
  EXPECT_FALSE(platform::SendActivationMessage(InstanceName()));
}

// Each test probes for a client of an instance name of its own: on Windows the named objects of
// tests that run at the same time meet.
class RestartClientTest : public ClientCoordinationTest {
 protected:
  RestartClientTest() {
    NamePrefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static std::filesystem::path Created(const std::filesystem::path& folder) {
    std::filesystem::create_directory(folder);
    return folder;
  }

  // Restarts the client, pausing through a recorder; the number of pauses taken.
  int Restart(const std::function<void(int)>& on_pause = {}) {
    // The recorder returns at once, so the pauses take no time. Numbers passed to on_pause start
    // at 1.
    int pauses = 0;
    RestartClientWith({fs::WindowsPath(folder_.string()), [&](int ms) {
                         EXPECT_EQ(ms, 1000);
                         if (on_pause)
                           on_pause(++pauses);
                         else
                           ++pauses;
                       }});
    return pauses;
  }

  std::filesystem::path folder_ = Created(home_ / "Client Folder");
  FakeClient client_{folder_ / "MainController.exe"};
};

TEST_F(RestartClientTest, ClientGetsTheSwitchesBackWithAfterUpdate) {
  struct Case {
    std::vector<std::string> switches;
    std::vector<std::string> arguments;
  } cases[] = {
      {{}, {"/AFTERUPDATE"}},
      {{"/UPDATEMODE", "/PREFIX:X", "/ROOTPROCESS:123"},
       {"/PREFIX:X", "/ROOTPROCESS:123", "/AFTERUPDATE"}},
      {{"/updatemode", R"(/INI:C:\My Files\q.ini)", R"(/UPDATESHAREPATH:\\srv\Общая папка\)",
        "/CACHE:say \"hi\"", ""},
       {R"(/INI:C:\My Files\q.ini)", R"(/UPDATESHAREPATH:\\srv\Общая папка\)", "/CACHE:say \"hi\"",
        "", "/AFTERUPDATE"}},
      {{"/UPDATEMODE:1", "/REGNAME:B"}, {"/UPDATEMODE:1", "/REGNAME:B", "/AFTERUPDATE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.switches));
    SetSwitchList(c.switches);
    EXPECT_EQ(Restart(), 0);
    FakeClientRecord record;
    ASSERT_TRUE(client_.Wait(record));
    EXPECT_EQ(record.arguments, c.arguments);
#ifndef _WIN32
    EXPECT_EQ(record.sid, record.pid);  // a session of its own
#endif
    std::vector<std::string> kept = SwitchList();  // less the bare /UPDATEMODE
    kept.push_back("/AFTERUPDATE");
    EXPECT_EQ(kept, c.arguments);
  }
}

TEST_F(RestartClientTest, WaitsUpToTenSecondsForARunningClient) {
  ChildProcess running("hold_lock", {"mutex", InstanceName()});
  ASSERT_EQ(running.ReadLine(), "created");

  SetSwitchList({"/INSTANCE"});  // the probe answers at once that none runs
  EXPECT_EQ(Restart(), 0);
  FakeClientRecord record;
  ASSERT_TRUE(client_.Wait(record));
  EXPECT_EQ(record.arguments, (std::vector<std::string>{"/INSTANCE", "/AFTERUPDATE"}));

  SetSwitchList({"/UPDATEMODE"});
  pumping_ui_.pumped = 0;
  EXPECT_EQ(Restart(), 10);  // then it starts the client regardless
  EXPECT_EQ(pumping_ui_.pumped, 10 * (1 + 101));
  ASSERT_TRUE(client_.Wait(record));

  pumping_ui_.pumped = 0;
  EXPECT_EQ(Restart([&](int pause) {
              if (pause == 3) running.Finish();  // the client ends during the third pause
            }),
            3);
  EXPECT_EQ(pumping_ui_.pumped, 3 * (1 + 101) + 1);
  ASSERT_TRUE(client_.Wait(record));
}

TEST_F(RestartClientTest, ClientThatCannotStartIsLogged) {
  const std::string client = JoinPath(fs::WindowsPath(folder_.string()), "MainController.exe");
  struct Case {
    const char* what;
    bool exists;
    int error;
  } cases[] = {
#ifdef _WIN32
      {"no program", true, ENOEXEC},
#else
      {"not executable", true, EACCES},
#endif
      {"missing", false, ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exists) {
#ifdef _WIN32
      testing::WriteFile(folder_ / "MainController.exe", "no program");
#else
      std::filesystem::permissions(folder_ / "MainController.exe",
                                   std::filesystem::perms::owner_read);
#endif
    } else {
      std::filesystem::remove(folder_ / "MainController.exe");
    }
    SetSwitchList({"/UPDATEMODE"});
    EXPECT_FALSE(RestartClientWith({fs::WindowsPath(folder_.string()), [](int) {}}));
    EXPECT_TRUE(pumping_ui_.boxes.empty());
    EXPECT_EQ(BootLogLines().back(),
              "The client could not be started: " + client + ": " + fs::SysErrorMessage(c.error));
    EXPECT_FALSE(client_.Started());
  }
}

// The restart that ends an update-mode run happens once per process, and waits for an update
// still under way to end.
TEST_F(RestartClientTest, OnceAndNeverDuringAnUpdate) {
  ForgetClientRestart();
  const ClientRestartEnvironment environment{fs::WindowsPath(folder_.string()), [](int) {}};
  SetSwitchList({"/UPDATEMODE"});
  TUpdaterTransaction::GlobalInitInstance();
  RestartClientOnce("during the update", environment);
  TUpdaterTransaction::GlobalFreeInstance();
  EXPECT_EQ(CurrentClientRestartOutcome(), ClientRestartOutcome::kNotDone);
  EXPECT_FALSE(client_.Started());

  RestartClientOnce("first", environment);
  RestartClientOnce("second", environment);
  FakeClientRecord record;
  ASSERT_TRUE(client_.Wait(record));
  EXPECT_EQ(CurrentClientRestartOutcome(), ClientRestartOutcome::kStarted);
  EXPECT_EQ(BootLogLines(), std::vector<std::string>{"Restarting the client: first"});

  ForgetClientRestart();
  std::filesystem::remove(folder_ / "MainController.exe");
  RestartClientOnce("no client", environment);
  EXPECT_EQ(CurrentClientRestartOutcome(), ClientRestartOutcome::kFailed);
  ForgetClientRestart();
}

}  // namespace
}  // namespace sarnol
