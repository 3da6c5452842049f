// ClientUpdater's requests against servers that misbehave or are crowded, end to end: a server that
// accepts and never answers ends the start-up within UpdateTimeout, over HTTP and CORBA, at the
// login as well as at the resource description; fifty updaters from one address at once against
// one appserver all update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/program/program_fixture.h"
#include "tests/support/app_server_process.h"
#include "tests/support/scripted_socket_server.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

constexpr int kUpdateTimeoutSec = 3;
// The scripted server waits 30 seconds for a client that does not give up: a start-up that ends
// well before shows that the updater gave up by itself.
constexpr auto kStartupBound = std::chrono::seconds(20);

class SilentServerTest : public ProgramTest {
 protected:
  void WriteHttpConnectionFile() {
    WriteText(client_folder_ / "Qel2Clnt.ini",
              "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nServerMode=HTTP\r\nUpdateTimeout=" +
                  std::to_string(kUpdateTimeoutSec) + "\r\n[HTTP]\r\nURL=" + server_.Url("/") +
                  "\r\n");
  }

  // Runs the updater in update mode; the time it took.
  Clock::duration TimedRun(ProgramRun& run) {
    const auto start = Clock::now();
    run = Run({"/UPDATEMODE"});
    return Clock::now() - start;
  }

  // The user read the reason in Russian, not the library's own text.
  static void ExpectTimedOutMessage(const ProgramRun& run) {
    EXPECT_THAT(run.err, HasSubstr("Нет соединения с сервером приложений."));
    EXPECT_THAT(run.err, HasSubstr("Сервер не ответил вовремя"));
    EXPECT_THAT(run.err, Not(HasSubstr("timed out")));
    EXPECT_THAT(run.err, Not(HasSubstr("TIMEOUT")));
  }

  ScriptedSocketServer server_;
};

TEST_F(SilentServerTest, ALoginThatIsNeverAnsweredEndsTheStartUpOverHttp) {
  WriteHttpConnectionFile();
  server_.Stall();  // the session check

  ProgramRun run;
  EXPECT_LT(TimedRun(run), kStartupBound) << run.err;
  ExpectTimedOutMessage(run);
  // The session check was sent once; nothing was sent after it.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SilentServerTest, ADescriptionThatIsNeverAnsweredEndsTheStartUpOverHttp) {
  WriteHttpConnectionFile();
  server_.Reply("<SESSIONPROVIDER/>");
  server_.Reply("<SESSIONPROVIDER SESSION_ID=\"42\"/>");
  server_.Stall();                      // the resource description
  server_.Reply("<SESSIONPROVIDER/>");  // the logout

  ProgramRun run;
  EXPECT_LT(TimedRun(run), kStartupBound) << run.err;
  ExpectTimedOutMessage(run);
  const std::vector<std::string> requests = server_.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_THAT(requests[2], HasSubstr("get_resource_description"));
}

TEST_F(SilentServerTest, ALoginThatIsNeverAnsweredEndsTheStartUpOverCorba) {
  // The scripted server takes no GIOP request for one: it reads and stays silent.
  const std::string server = server_.Url("").substr(std::string("http://").size());
  WriteText(client_folder_ / "Qel2Clnt.ini",
            "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nInteractive=FALSE\r\nUpdateTimeout=" +
                std::to_string(kUpdateTimeoutSec) + "\r\n[CORBA]\r\nServer=" + server + "\r\n");
  stdfs::copy_file(std::string(CU_BINARY_DIR) + "/servintf.dll", client_folder_ / "servintf.dll",
                   stdfs::copy_options::overwrite_existing);

  ProgramRun run;
  EXPECT_LT(TimedRun(run), kStartupBound) << run.err;
  ExpectTimedOutMessage(run);
}

// Fifty workstations behind one address update at once from one appserver: each one's client
// folder, home and instance lock are its own, as on fifty machines.
TEST_F(ProgramTest, FiftyUpdatersFromOneAddressAllUpdate) {
  constexpr int kUpdaters = 50;
  const std::string fake_client = std::string(CU_BINARY_DIR) + "/tests/fake_client";
  AppServerProcess server((dir_ / "server").string(),
                          [&](const std::string& release) {
                            stdfs::copy_file(fake_client,
                                             stdfs::path(release) / "MainController.exe",
                                             stdfs::copy_options::overwrite_existing);
                          },
                          "MaxConnectionsPerAddress=0\n");
  ASSERT_TRUE(server.Started());

  const std::vector<std::string> own_variables = {
      "HOME=",   "XDG_DATA_HOME=",    "XDG_CONFIG_HOME=",   "XDG_RUNTIME_DIR=",
      "TMPDIR=", "CLIENTUPDATER_UI=", "FAKE_CLIENT_RECORD="};
  std::vector<std::string> inherited;
  for (char** v = environ; *v; ++v) {
    const std::string variable = *v;
    bool own = false;
    for (const std::string& prefix : own_variables) own = own || variable.starts_with(prefix);
    if (!own) inherited.push_back(variable);
  }

  std::vector<pid_t> pids;
  for (int i = 0; i < kUpdaters; ++i) {
    const stdfs::path root = dir_ / ("station" + std::to_string(i));
    const stdfs::path client = root / "client";
    for (const char* sub : {"home/data", "home/config", "home/runtime", "home/tmp", "client"}) {
      stdfs::create_directories(root / sub);
    }
    stdfs::copy_file(std::string(CU_BINARY_DIR) + "/ClientUpdater", client / "ClientUpdater");
    stdfs::copy_file(fake_client, client / "MainController.exe");
    WriteText(client / "Qel2Clnt.ini",
              "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" +
                  server.Url() + "\r\n");
    std::vector<std::string> variables = inherited;
    const std::string home = (root / "home").string();
    for (const std::string& v : std::vector<std::string>{
             "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
             "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home + "/runtime",
             "TMPDIR=" + home + "/tmp", "CLIENTUPDATER_UI=console",
             "FAKE_CLIENT_RECORD=" + (root / "record").string()}) {
      variables.push_back(v);
    }
    std::vector<char*> env;
    for (std::string& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
    std::string program = (client / "ClientUpdater").string();
    std::string switch_text = "/UPDATEMODE";
    char* argv[] = {program.data(), switch_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root / "out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root / "err").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addchdir_np(&actions, client.c_str());
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }

  // All of them are under way before the first is waited for; a loaded machine gets minutes.
  const auto until = Clock::now() + std::chrono::minutes(4);
  for (int i = 0; i < kUpdaters; ++i) {
    SCOPED_TRACE("station " + std::to_string(i));
    const stdfs::path root = dir_ / ("station" + std::to_string(i));
    ASSERT_GT(pids[i], 0);
    int status = 0;
    while (::waitpid(pids[i], &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pids[i], SIGKILL);
        ::waitpid(pids[i], &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string err = ReadText(root / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
    for (const char* name : {"Controls.ocx", "Отчёты/Баланс.fr3", "MainController.exe"}) {
      EXPECT_TRUE(ReadText(root / "client" / name) == ReadText(dir_ / "server/release" / name))
          << name;
    }
    // The client was started again.
    for (const auto give_up = Clock::now() + std::chrono::seconds(10);
         !stdfs::exists(root / "record") && Clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(stdfs::exists(root / "record"));
  }
}

}  // namespace
}  // namespace sarnol::testing
