// ClientUpdater's requests against servers that misbehave or are crowded, end to end: a server that
// accepts and never answers ends the start-up within UpdateTimeout, over HTTP and CORBA, at the
// login as well as at the resource description; a server's error carrying terminal controls is
// shown with them as codes; fifty updaters from one address at once against one appserver all
// update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/program/program_fixture.h"
#include "tests/support/app_server_process.h"
#include "tests/support/scripted_socket_server.h"
#include "tests/support/updater_stations.h"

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

// A server's error that carries terminal controls (a title change, a clearing of the screen,
// hidden text) reaches the console with them shown as codes.
TEST_F(SilentServerTest, ControlsInAServersErrorAreShownAsCodes) {
  WriteHttpConnectionFile();
  server_.Reply("<SESSIONPROVIDER/>");
  server_.Reply(
      "error: <ERROR code=\"7\"><MESSAGE><![CDATA[Вход запрещён\x1b]0;owned\x07\x1b[2J\x1b[8m"
      "скрыто]]></MESSAGE></ERROR>");

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Ошибка: Не удалось подключиться к серверу приложения. Вход "
                                 "запрещён\\x1b]0;owned\\x07\\x1b[2J\\x1b[8mскрыто"));
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// Fifty workstations behind one address update at once from one appserver, each as a machine of
// its own, and all of them start their client again.
TEST_F(ProgramTest, FiftyUpdatersFromOneAddressAllUpdate) {
  constexpr int kUpdaters = 50;
  AppServerProcess server((dir_ / "server").string(),
                          [](const std::string& release) {
                            stdfs::copy_file(UpdaterStations::FakeClientProgram(),
                                             stdfs::path(release) / "MainController.exe",
                                             stdfs::copy_options::overwrite_existing);
                          },
                          "MaxConnectionsPerAddress=0\n");
  ASSERT_TRUE(server.Started());
  UpdaterStations stations(dir_ / "stations", kUpdaters, server.Url());

  stations.StartAll();
  // A loaded machine gets minutes.
  const std::vector<UpdaterStations::Result> results = stations.WaitAll(std::chrono::minutes(4));

  for (int i = 0; i < kUpdaters; ++i) {
    SCOPED_TRACE("station " + std::to_string(i));
    const UpdaterStations::Result& result = results[i];
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Error:"), std::string::npos) << result.err;
    for (const char* name : {"Controls.ocx", "Отчёты/Баланс.fr3", "MainController.exe"}) {
      EXPECT_TRUE(ReadText(stations.ClientFolder(i) / name) ==
                  ReadText(dir_ / "server/release" / name))
          << name;
    }
    EXPECT_TRUE(result.client_started);
  }
}

}  // namespace
}  // namespace sarnol::testing
