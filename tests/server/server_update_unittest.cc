// The server update against the reference server over HTTP, on both back ends of the transport:
// the resource description and the update settings, a full update, an update with nothing to do,
// changed and removed files, staged files reused without a request, and a server error or a lost
// connection in the middle of a file.
#include "client/updater/6_update/server_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/transports/http/http_connection.h"
#include "client/updater/1_parameters/updater_params.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "tests/server/app_server_fixture.h"
#include "tests/server/server_pressure.h"
#include "tests/support/expect_error.h"
#include "tests/support/http_back_ends.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/scripted_socket_server.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Runs a function whenever the engine lets the user interface process its events (between the
// parts of a file).
class PumpingUserInterface : public RecordingUserInterface {
 public:
  void ProcessMessages() override {
    RecordingUserInterface::ProcessMessages();
    if (on_pump) on_pump();
  }
  std::function<void()> on_pump;
};

// The session of the client's connection file in HTTP mode, on either back end.
class ServerUpdateOverHttpTest : public AppServerTest,
                                 public ::testing::WithParamInterface<HttpBackEnd> {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    ResetProcessNames();
    PrepareBootLogFolder();
    InitUpdaterParams();
    SetUserInterface(&ui_);
    SetAsideFileWait([](int) {});
    const std::string ini = (home_ / "Qel2Clnt.ini").string();
    std::ofstream(ini, std::ios::binary) << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nHttpLib="
                                         << (GetParam() == HttpBackEnd::kIndy ? "INDY" : "WINHTTP")
                                         << "\r\nURL=http://127.0.0.1:" << port_ << "/\r\n";
    IniFileName = ini;
    ResetClientIniParams();
    NServer()->Init(nullptr);
    NServer()->OpenNoBody();
  }
  void TearDown() override {
    NServer()->Done();
    ResetClientIniParams();
    TUpdaterTransaction::GlobalFreeInstance();
    SetAsideFileWait({});
    SetUserInterface(nullptr);
    UpdaterParams.reset();
    BootLogFolder.clear();
    ResetProcessNames();
    if (thread_.joinable()) {
      AppServerTest::TearDown();
    } else {
      client_.reset();  // the test stopped the server itself
    }
  }

  // Asks for the description and the settings with INI selected, then updates the client folder.
  void Update() {
    UpdaterParams->SetResList("INI;CLIENT");
    RequestResourceDescription();
    ServerUpdate(UpdaterParams->GetClientResource(), UpdaterParams->GetResDescElement(),
                 client_folder_.Win());
  }

  void StopServer() {
    server_->Stop();
    thread_.join();
  }

  // The release's files that the selection INI;CLIENT takes, by relative POSIX name.
  Files Selected() const {
    Files files;
    for (const char* name :
         {"MainController.exe", "servintf.dll", "Controls.ocx", "KillCache.bat", "Reports.ini",
          "Data/catalog.dat", "Data/empty.dat", "Отчёты/Сводный отчёт.fr3", "Отчёты/Баланс.fr3"}) {
      files[name] = fs::ReadFileBytes(fs::WindowsPath(ReleasePath(name)));
    }
    return files;
  }
  // A client folder holding these files.
  void WriteClient(const Files& files) {
    for (const auto& [name, content] : files) client_folder_.Write(name, content);
  }
  Files Contents() const {
    Files files;
    for (const auto& [name, state] : client_folder_.Snapshot()) files[name] = state.content;
    return files;
  }

  // The number of get_file requests logged since the last call.
  int GetFileRequests() {
    std::ifstream log(log_file_);
    int count = 0, line_number = 0;
    for (std::string line; std::getline(log, line); ++line_number) {
      if (line_number >= log_lines_seen_ &&
          line.find(" CLIENTUPDATE get_file ") != std::string::npos)
        ++count;
    }
    log_lines_seen_ = line_number;
    return count;
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.str()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", (home_ / "data").string()};
  PumpingUserInterface ui_;
  ScratchFolder client_folder_;
  int log_lines_seen_ = 0;
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ServerUpdateOverHttpTest, kBothHttpBackEnds,
                         HttpBackEndName);

TEST_P(ServerUpdateOverHttpTest, AnEmptyClientGetsTheReleaseAndASecondRunHasNothingToDo) {
  // The client's own copy of the library in use is the release's: the server has no reason to
  // send it.
  WriteClient({{"servintf.dll", Selected()["servintf.dll"]}});
  Update();
  EXPECT_EQ(UpdaterParams->ResList(), "INI;CLIENT");
  EXPECT_EQ(Contents(), Selected());
  // One request per file, three for the file of 250,000 bytes, one for each empty file.
  EXPECT_EQ(GetFileRequests(), 10);
  // Each file has the release's time, to the two seconds of the file date.
  for (const char* name : {"MainController.exe", "Data/catalog.dat", "Отчёты/Баланс.fr3"}) {
    SCOPED_TRACE(name);
    fs::FileStatus release;
    ASSERT_TRUE(fs::GetFileStatus(fs::WindowsPath(ReleasePath(name)), release));
    const std::int64_t release_ns = release.mtime_sec * 1000000000 + release.mtime_nsec;
    const std::int64_t client_ns = client_folder_.MTimeNs(name);
    EXPECT_LE(client_ns, release_ns);
    EXPECT_GT(client_ns, release_ns - 2000000000);
    EXPECT_EQ(client_ns % 2000000000, 0);
  }
  ASSERT_EQ(ui_.progresses.size(), 1u);
  EXPECT_EQ(ui_.progresses[0]->range, 8);

  Update();
  EXPECT_EQ(Contents(), Selected());
  EXPECT_EQ(GetFileRequests(), 0);
  EXPECT_EQ(ui_.progresses.size(), 1u);  // nothing to do: no progress window
}

TEST_P(ServerUpdateOverHttpTest, ChangedFilesAreReplacedAndFilesTheReleaseLacksRemoved) {
  Files client = Selected();
  client["Controls.ocx"] = "an older control";
  client["Data/empty.dat"] = "no longer empty";
  client.erase("Отчёты/Баланс.fr3");
  client["Old.bpl"] = "a package of an older release";
  client["Отчёты/Устаревший.fr3"] = "an outdated report";
  client["Notes.txt"] = "outside the masks";
  client["Дополнения/Старый.fr3"] = "of a resource not selected";
  WriteClient(client);
  Update();
  Files expected = Selected();
  expected["Notes.txt"] = client["Notes.txt"];
  expected["Дополнения/Старый.fr3"] = client["Дополнения/Старый.fr3"];
  EXPECT_EQ(Contents(), expected);
  EXPECT_EQ(GetFileRequests(), 3);
}

TEST_P(ServerUpdateOverHttpTest, AStagedCopyWithTheReleasesChecksumIsNotFetchedAgain) {
  Files client = Selected();
  client["Data/catalog.dat.~new"] = client["Data/catalog.dat"];
  client["Data/catalog.dat"] = "an older catalog";
  WriteClient(client);
  Update();
  EXPECT_EQ(Contents(), Selected());
  EXPECT_EQ(GetFileRequests(), 0);
}

// The short form of the load benchmark: more slow clients than the server has workers, and deep
// tasks sent again and again, while the update runs.
TEST_P(ServerUpdateOverHttpTest, AnUpdateFinishesWhileSlowClientsAndDeepTasksPress) {
  SlowClients slow(port_, LoopbackSources(10, 5), 8, std::chrono::seconds(1));
  ASSERT_EQ(slow.Made(), 40);
  WriteClient({{"servintf.dll", Selected()["servintf.dll"]}});  // the library in use, as above
  const std::string bomb = DeepTaskBody(9000000);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> bombs;
  for (int i = 0; i < 2; ++i) {
    bombs.emplace_back([&] {
      while (!stop) {
        const std::string reply =
            RawPost("127.0.0.20", port_, kDataHeaders, bomb, std::chrono::seconds(30));
        if (reply.find("error: ") != std::string::npos) ++refused;
      }
    });
  }
  Update();
  stop = true;
  for (std::thread& t : bombs) t.join();
  EXPECT_EQ(Contents(), Selected());
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(slow.Closed(), 0);  // still within their deadline: held by no worker meanwhile
}

TEST_P(ServerUpdateOverHttpTest, AFailureInTheMiddleOfAFileLeavesTheOldFiles) {
  // The failure comes between two parts of one file, which the pumps of the user interface see
  // only while one request is in flight at a time.
  std::stringstream text;
  text << std::ifstream(IniFileName, std::ios::binary).rdbuf();
  std::string settings = text.str();
  settings.insert(settings.find("[SERVER]\r\n") + 10, "ParallelRequests=1\r\n");
  std::ofstream(IniFileName, std::ios::binary) << settings;
  ResetClientIniParams();
  NServer()->Init(nullptr);
  NServer()->OpenNoBody();
  const struct {
    const char* title;
    std::function<void()> fail;
    std::string error;  // the text the user reads, or its beginning
  } cases[] = {
      {"the release loses the file", [this] { stdfs::remove(ReleasePath("Data/catalog.dat")); },
       "Файл не найден: \\Data\\catalog.dat"},
      // The back end adds its own reason after the message.
      {"the server stops", [this] { StopServer(); },
       std::string(kNoServerConnectionMessage) + "\r\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    MakeDemoRelease(dir_.str());  // the release as it was before the last case
    Files client = Selected();
    client["Controls.ocx"] = "an older control";
    client["Data/catalog.dat"] = "an older catalog";
    client["Old.bpl"] = "a package of an older release";
    WriteClient(client);
    // After the first part of the catalog has arrived.
    ui_.on_pump = [&] {
      const std::string staged = client_folder_.Native() + "/Data/catalog.dat.~new";
      if (stdfs::exists(staged) && stdfs::file_size(staged) == 100000) {
        ui_.on_pump = nullptr;
        c.fail();
      }
    };
    ExpectError<Exception, ErrorClass::kOrDerived>([&] { Update(); },
                                                   ::testing::StartsWith(c.error));
    Files after = Contents();
    after.erase("Controls.ocx.~new");
    after.erase("Data/catalog.dat.~new");
    EXPECT_EQ(after, client);
    EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
  }
}

// The update against a server that stops answering or answers too much, on both back ends: the
// update's requests wait at most UpdateTimeout (1 s here), a part's reply is bounded, and the
// client folder stays as it was.
class ServerUpdateLimitsTest : public UpdaterTest,
                               public ::testing::WithParamInterface<HttpBackEnd> {
 protected:
  void SetUp() override {
    SetAsideFileWait([](int) {});
    const std::string ini = (home_ / "Qel2Clnt.ini").string();
    std::ofstream(ini, std::ios::binary)
        << "[SERVER]\r\nServerMode=HTTP\r\nInteractive=FALSE\r\nUpdateTimeout=1\r\n[HTTP]\r\n"
        << "HttpLib=" << (GetParam() == HttpBackEnd::kIndy ? "INDY" : "WINHTTP")
        << "\r\nURL=" << server_.Url("/") << "\r\n";
    IniFileName = ini;
    ResetClientIniParams();
    NServer()->Init(nullptr);
    server_.Reply("<SESSIONPROVIDER/>");
    server_.Reply("<SESSIONPROVIDER SESSION_ID=\"42\"/>");
    NServer()->OpenNoBody();
  }
  void TearDown() override {
    server_.Reply("<SESSIONPROVIDER/>");  // the logout
    NServer()->Done();
    ResetClientIniParams();
    TUpdaterTransaction::GlobalFreeInstance();
    SetAsideFileWait({});
  }

  Files Contents() const {
    Files files;
    for (const auto& [name, state] : client_folder_.Snapshot()) files[name] = state.content;
    return files;
  }

  ScriptedSocketServer server_;
  ScratchFolder client_folder_;
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ServerUpdateLimitsTest, kBothHttpBackEnds, HttpBackEndName);

TEST_P(ServerUpdateLimitsTest, AServerThatStopsOrSendsTooMuchFailsTheUpdateAndChangesNothing) {
  const std::string lost = std::string(kNoServerConnectionMessage) + "\r\r";
  const std::string copy =
      "<CLIENTUPDATE><FILE action='delete' NAME='\\Old.bpl'/><FILE action='copy' "
      "NAME='\\Controls.ocx' SIZE='200000'/></CLIENTUPDATE>";
  const struct {
    const char* title;
    std::function<void()> script;
    std::string error;  // the text the user reads, or its beginning
  } cases[] = {
      {"compare_files goes unanswered", [&] { server_.Stall(); }, lost},
      {"get_file goes unanswered",
       [&] {
         server_.Reply(copy);
         server_.Stall();
       },
       lost},
      {"the second part stops half-way",
       [&] {
         server_.Reply(copy);
         server_.Reply(
             "<CLIENTUPDATE part_size=\"3\" finished=\"0\" time=\"2024-03-01\">"
             "<FILE>YWJj</FILE></CLIENTUPDATE>");
         server_.Stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<CLIENTUPDATE ");
       },
       lost},
      {"get_file trickles a byte a second",
       [&] {
         server_.Reply(copy);
         server_.Trickle();
       },
       lost},
      {"get_file sends more than a part can take",
       [&] {
         server_.Reply(copy);
         server_.Reply(
             "<CLIENTUPDATE part_size=\"300000\" finished=\"1\" time=\"2024-03-01\"><FILE>" +
             std::string(400000, 'A') + "</FILE></CLIENTUPDATE>");
       },
       "Ответ сервера приложений больше допустимого размера ("},
  };
  const Files client = {{"Controls.ocx", "an older control"}, {"Old.bpl", "an older package"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (const auto& [name, content] : client) client_folder_.Write(name, content);
    c.script();
    ExpectError<Exception, ErrorClass::kOrDerived>(
        [&] {
          ServerUpdate(
              {"CLIENT"},
              ElementFromText("<RESOURCELIST><RESOURCE><RESOURCE NAME='CLIENT'><ITEM><ITEM "
                              "PATH='*.*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>",
                              true),
              client_folder_.Win());
        },
        ::testing::StartsWith(c.error));
    Files after = Contents();
    after.erase("Controls.ocx.~new");
    EXPECT_EQ(after, client);
    EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
  }
}

// A read that the server drops or refuses before a byte of its reply is sent again after a pause,
// three tries in all within UpdateTimeout, and the user sees one message when all of them fail; a
// write (the login) goes once whatever happens.
TEST_P(ServerUpdateLimitsTest, ReadsWithoutAReplyAreTriedAgainAndWritesAreNot) {
  const std::string description =
      "<CLIENTUPDATE client_update_type_default=\"2\" client_resource_description=\"&lt;"
      "RESOURCELIST/&gt;\"/>";
  const auto requests = [&] { return server_.Requests().size(); };
  // Each case begins on a new connection: on a kept-alive one that the server drops unanswered,
  // libcurl itself sends the request once more.
  const auto reply_and_close = [&](const std::string& body) {
    server_.Raw("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  reply_and_close(description);
  RequestResourceDescription();

  std::size_t before = requests();
  server_.Drop();
  server_.Drop(true);
  reply_and_close(description);
  RequestResourceDescription();
  EXPECT_EQ(requests() - before, 3u);
  EXPECT_EQ(UpdaterParams->ServerUpdateKind(), 2);
  // Each try again has its line in the boot log, the client library's text with it.
  std::vector<std::string> retries;
  for (const std::string& line : BootLogLines()) {
    if (line.find("No reply to the request") != std::string::npos) retries.push_back(line);
  }
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_NE(retries[0].find("(try 1 of 3)"), std::string::npos) << retries[0];
  EXPECT_NE(retries[1].find("(try 2 of 3)"), std::string::npos) << retries[1];
  EXPECT_NE(retries[1].find("Соединение с сервером прервано ("), std::string::npos) << retries[1];

  // A fourth try would take the server's "Nothing scripted" reply, a failure of another text.
  before = requests();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) server_.Drop();
  if (const auto e = ExpectError<ENError>(
          [&] { RequestResourceDescription(); },
          std::string(kNoServerConnectionMessage) + "\r\rСоединение с сервером прервано")) {
    EXPECT_EQ(e->Code(), E_ABORT);
    EXPECT_FALSE(e->LogDetail().empty());  // the client library's own text, for the boot log
  }
  EXPECT_EQ(requests() - before, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A silent server is not asked again: it may be working on the request.
  before = requests();
  server_.Stall();
  ExpectError<ENError>([&] { RequestResourceDescription(); }, ::testing::_);
  EXPECT_EQ(requests() - before, 1u);

  reply_and_close("<SESSIONPROVIDER/>");  // the logout
  NServer()->Close(false);
  before = requests();
  reply_and_close("<SESSIONPROVIDER/>");
  server_.Drop();
  ExpectError<ENError>([&] { NServer()->OpenNoBody(); }, ::testing::_);
  EXPECT_EQ(requests() - before, 2u);  // the session check and one login
  server_.Reply("<SESSIONPROVIDER/>");
  server_.Reply("<SESSIONPROVIDER SESSION_ID=\"42\"/>");
  NServer()->OpenNoBody();
}

}  // namespace
}  // namespace sarnol::testing
