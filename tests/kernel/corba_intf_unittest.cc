// The CORBA transport: its settings from the connection file, the errors of a missing library, of
// missing settings and of a missing interface, and every IServIntf operation against the built
// appserver (a process of its own) through the built servintf.dll, with the HTTP transport run
// through the same table where the two agree.
#include "client/kernel/transports/corba/corba_intf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/transports/http/http_connection.h"
#include "tests/support/app_server_process.h"
#include "tests/support/expect_error.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kLibrary = std::string(CU_BINARY_DIR) + "/servintf.dll";
// A build of the library whose transact engine does not offer the byte interface, so that
// ProcessJob and FetchJob can be seen failing for want of it.
const std::string kLibraryWithoutEx = std::string(CU_BINARY_DIR) + "/tests/servintf_without_ex.dll";

// Builds one location as the transport does from a Server entry: Loc("a:1", "SessionProvider")
// gives "corbaloc:iiop:1.2@a:1/SessionProvider". The server text goes in as it stands, so an empty
// one gives "corbaloc:iiop:1.2@/SessionProvider".
std::string Loc(const std::string& server, const std::string& key) {
  return "corbaloc:iiop:1.2@" + server + "/" + key;
}

// --- Settings ------------------------------------------------------------------------------

struct SettingsCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and made of
  // letters and digits.
  std::string name;
  // The lines placed under the [CORBA] heading, each with its own line end.
  std::string corba_section;
  std::string session_provider;
  std::string data_set_provider;
  std::string transact_engine;
  bool use_ssl;
};

class CorbaSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Reads the settings back straight after construction. Connect is not called, so neither a library
// nor a server is needed.
TEST_P(CorbaSettingsTest, LocationsFromTheConnectionFile) {
  const SettingsCase& c = GetParam();
  const IniFile ini = IniFile::FromText("[CORBA]\n" + c.corba_section);
  const TCorbaIntf intf(&ini);
  EXPECT_EQ(intf.SessionProviderLocation(), c.session_provider);
  EXPECT_EQ(intf.DataSetProviderLocation(), c.data_set_provider);
  EXPECT_EQ(intf.TransactEngineLocation(), c.transact_engine);
  EXPECT_EQ(intf.UseSSL(), c.use_ssl);
}

// What Server=a:1;b:2 must turn into: one location per entry, in the order of the file, joined by
// semicolons. The three constants differ only in the object key.
const std::string kTwoSP = Loc("a:1", "SessionProvider") + ";" + Loc("b:2", "SessionProvider");
const std::string kTwoDP = Loc("a:1", "DataSetProvider") + ";" + Loc("b:2", "DataSetProvider");
const std::string kTwoTE = Loc("a:1", "TransactEngine") + ";" + Loc("b:2", "TransactEngine");
// The expected engine list for "a:1;; b:2". The empty entry still takes its place, as a location
// without a host, and the blank before b:2 stays inside the third location.
const std::string kEmptyPieceTE = Loc("a:1", "TransactEngine") + ";" + Loc("", "TransactEngine") +
                                  ";" + Loc(" b:2", "TransactEngine");

// An explicit TransactEngine replaces only the engine's list; the other two still come from
// Server. UseSSL counts as set for "true" in any mix of case ("TrUe"), while "1" and a missing key
// both read as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorbaSettingsTest,
    ::testing::Values(
        SettingsCase{"TwoServers", "Server=a:1;b:2\nUseSSL=true\n", kTwoSP, kTwoDP, kTwoTE, true},
        SettingsCase{"ExplicitEngineWins", "Server=a:1;b:2\nTransactEngine=corbaloc:x\nUseSSL=1\n",
                     kTwoSP, kTwoDP, "corbaloc:x", false},
        SettingsCase{"EmptyPiecesKeptNothingTrimmed", "Server=a:1;; b:2\nUseSSL=TrUe\n",
                     Loc("a:1", "SessionProvider") + ";" + Loc("", "SessionProvider") + ";" +
                         Loc(" b:2", "SessionProvider"),
                     Loc("a:1", "DataSetProvider") + ";" + Loc("", "DataSetProvider") + ";" +
                         Loc(" b:2", "DataSetProvider"),
                     kEmptyPieceTE, true},
        SettingsCase{"ThreeLocations", "SessionProvider=s\nDataSetProvider=d\nTransactEngine=t\n",
                     "s", "d", "t", false}),
    [](const auto& test) { return test.param.name; });

// Two of the three locations without a Server entry are not enough to construct the transport. The
// settings are read from a real file here because the message quotes its path.
TEST(CorbaSettingsErrorTest, MissingSettingsNameTheConnectionFile) {
  TempDir dir;
  const std::string file = (dir / "Qel2Clnt.ini").string();
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // FromFile reads it.
  std::ofstream(file) << "[CORBA]\nSessionProvider=s\nDataSetProvider=d\n";
  const IniFile ini = IniFile::FromFile(file);
  ExpectError<Exception>([&] { TCorbaIntf intf(&ini); },
                         "В ini-файле '" + file + "' не найдены параметры соединения к серверу");
}

// --- The library and its interfaces ---------------------------------------------------------

TEST(CorbaLibraryTest, MissingLibraryIsReportedAtConnect) {
  // The registry is shared by the whole process: a library left registered by another test would
  // let Connect succeed here.
  ClearComRegistry();
  TempDir empty;
  ScopedEnv design("SARNOL_DESIGN_FOLDER", empty.str() + "/");
  const auto intf = MakeComObject<TCorbaIntf>("s", "d", "t");
  ExpectError<Exception>([&] { intf->Connect("nobody", false); },
                         "Необходимая библиотека \"ServIntf.dll\" не найдена!");
  // A failed Connect must not leave the transport counted as connected.
  EXPECT_FALSE(intf->Connected());
}

TEST(CorbaLibraryTest, LibraryInTheDesignFolderIsRegisteredAtConnect) {
  ClearComRegistry();
  TempDir design_folder;
  // A link: the process then holds one copy of the library's code however it is named.
  std::filesystem::create_symlink(kLibrary, design_folder / "ServIntf.dll");
  ScopedEnv design("SARNOL_DESIGN_FOLDER", design_folder.str() + "/");
  // Placeholder locations are enough: Connect loads the library and does not try to reach a
  // server, so "s", "d" and "t" go unnoticed.
  const auto intf = MakeComObject<TCorbaIntf>("s", "d", "t");
  intf->Connect("nobody", false);
  EXPECT_TRUE(intf->Connected());
  // Nothing was registered by the test itself, so this path can only come from Connect having
  // found and registered the library in the design folder.
  EXPECT_EQ(FindComLibrary(CLSID_ORBProvider), (design_folder / "ServIntf.dll").string());
  intf->Disconnect();
  EXPECT_FALSE(intf->Connected());
  // The registered path lies in this test's temporary folder, so it must not stay behind for the
  // tests that follow.
  ClearComRegistry();
}

TEST(CorbaLibraryTest, TransactEngineWithoutByteInterface) {
  ClearComRegistry();
  RegisterComLibrary(kLibraryWithoutEx);
  const auto intf = MakeComObject<TCorbaIntf>("s", "d", "t");
  // Connecting succeeds even with this library; the lack of the interface shows only at the first
  // call that needs it.
  intf->Connect("nobody", false);
  // Filled beforehand so that the check below proves a failing ProcessJob empties the caller's
  // string, rather than finding it empty from the start.
  std::string reply = "left over";
  ExpectError<Exception>([&] { intf->ProcessJob("<X/>", false, reply); },
                         "Ошибка получения интерфейса ITransactEngineEx");
  EXPECT_EQ(reply, "");
  ExpectError<Exception>([&] { intf->FetchJob(1, reply); },
                         "Ошибка получения интерфейса ITransactEngineEx");
  intf->Disconnect();
  ClearComRegistry();
}

TEST(CorbaLibraryTest, SSLProviderIsCreatedForPasswordLoginsOnly) {
  ClearComRegistry();
  RegisterComLibrary(kLibrary);
  const IniFile ini =
      IniFile::FromText("[CORBA]\nServer=127.0.0.1:1\nUseSSL=TRUE\nSSLProvider=Missing.Provider\n");
  const auto intf = MakeComObject<TCorbaIntf>(&ini);
  // The provider class is created for a password login only.
  ExpectError<OleSysError>([&] { intf->Connect("user", false); },
                           "Класс Missing.Provider не зарегистрирован.");
  // Disconnect is accepted after a failed Connect, and the same object can then be connected
  // again.
  intf->Disconnect();
  // With true as the second argument the login is not by password. UseSSL is still TRUE and the
  // provider class still missing, so success shows that the class was not looked up.
  intf->Connect("user", true);
  EXPECT_TRUE(intf->Connected());
  intf->Disconnect();
}

// --- Operations against the server ------------------------------------------------------------

// What a reply to get_resource_description holds.
const char kDescriptionReply[] = "client_resource_description=\"&lt;RESOURCELIST";

// The first call of a login. Later tests also send it as a simple request the server knows, to see
// whether a call gets through.
const char kCheckTask[] =
    "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\" CertSN=\"\"/>";

// The password travels as a digest, here that of an empty password, with which "nobody" logs in.
std::string LoginTask() {
  return "<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" + PasswordDigest("") +
         "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
}

// Gives the text inside an error reply. The prefix "error: " is 7 characters long, so substr(7)
// leaves the error document for ENError to parse. A reply without the prefix yields a text that
// shows up in the failed comparison, cut to 200 bytes to keep the output short.
std::string ErrorMessage(const std::string& reply) {
  if (!reply.starts_with("error: ")) return "not an error: " + reply.substr(0, 200);
  return ENError::CreateFromServerResult(reply.substr(7)).Msg();
}

class ServerTransportTest : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, and replaces whatever other tests in the
  // process have registered.
  static void SetUpTestSuite() {
    ClearComRegistry();
    RegisterComLibrary(kLibrary);
  }

  // Each test has a server of its own, started with the fixture object, so a test may kill it
  // without harm to the next. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(server_.Started()) << "appserver did not start"; }

  ComPtr<IServIntf> Http() {
    const IniFile ini = IniFile::FromText("[HTTP]\nURL=" + server_.Url() + "\n");
    return MakeComObject<TfxHTTPConnection>(&ini);
  }
  ComPtr<TCorbaIntf> Corba() {
    return MakeComObject<TCorbaIntf>(server_.Location("SessionProvider"),
                                     server_.Location("DataSetProvider"),
                                     server_.Location("TransactEngine"));
  }
  ComPtr<IServIntf> Transport(const std::string& mode) {
    // The two branches have different pointer types, so the CORBA one is converted explicitly to
    // the interface pointer that Http() returns.
    return mode == "HTTP" ? Http() : ComPtr<IServIntf>(Corba());
  }

  // Logs in as nobody as the session does and returns the session number.
  static std::int64_t Login(IServIntf& intf) {
    intf.Connect("nobody", false);
    std::string reply;
    intf.ProcessJob(kCheckTask, true, reply);
    // Expects that the user has no open session yet. A test that logs in twice on one server must
    // therefore log out of the first session before the second Login.
    EXPECT_THAT(reply, HasSubstr("session_already_exists=\"0\""));
    intf.ProcessJob(LoginTask(), true, reply);
    const XmlElement root = ElementFromText(reply, false);
    EXPECT_TRUE(root) << reply;
    // A reply that does not parse, or one without SESSION_ID, gives 0, which callers can treat as
    // a failed login.
    const std::int64_t id = root ? std::stoll(root.Attribute("SESSION_ID").value_or("0")) : 0;
    // The calls that follow on this transport belong to the session with this number, so it must
    // be set before any task that needs one.
    intf.SetSessionID(id);
    return id;
  }

  // Must be declared before the server, which is started with this folder's path. Members are
  // destroyed in reverse order, so the server object also goes before its folder.
  TempDir dir_;
  AppServerProcess server_{dir_.str()};
};

class BothTransportsTest : public ServerTransportTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(BothTransportsTest, SessionTasksAndLogout) {
  const ComPtr<IServIntf> intf = Transport(GetParam());
  EXPECT_EQ(intf->GetConnectionMode(), GetParam());
  const std::int64_t id = Login(*intf);
  ASSERT_NE(id, 0);
  std::string description;
  for (const bool compress : {false, true}) {
    intf->ProcessJob("<CLIENTUPDATE action=\"get_resource_description\" zip_result=\"1\"/>",
                     compress, description);
    EXPECT_THAT(description, HasSubstr(kDescriptionReply)) << compress;
  }
  // A request long enough to travel packed reaches the server whole.
  std::string reply;
  intf->ProcessJob("<UNKNOWN action=\"x\" pad=\"" + std::string(20000, 'p') + "\"/>", true, reply);
  EXPECT_EQ(ErrorMessage(reply), "Задание не поддерживается сервером: UNKNOWN action=\"x\".");
  // Called while the session is still open, ahead of the logout task, and the transport must still
  // carry that task afterwards.
  intf->PrepareClose();
  intf->ProcessJob("<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" + std::to_string(id) + "\"/>",
                   false, reply);
  EXPECT_FALSE(reply.starts_with("error:")) << reply;
  // The transport still holds the old session number. The server answers with an error document in
  // the reply, not with an exception.
  intf->ProcessJob("<CLIENTUPDATE action=\"get_resource_description\"/>", false, reply);
  EXPECT_THAT(ErrorMessage(reply), StartsWith("Сессия не открыта"));
  intf->Disconnect();
}

TEST_P(BothTransportsTest, LostServerIsALostConnection) {
  const ComPtr<IServIntf> intf = Transport(GetParam());
  Login(*intf);
  // Killed only after a successful login, so the failure below is that of a server lost in
  // mid-session.
  server_.Kill();
  std::string reply;
  // HTTP raises the session's error, CORBA the COM error of the library's status: both tell
  // of the lost connection with E_ABORT.
  const auto check = [&] { intf->ProcessJob(kCheckTask, false, reply); };
  const auto lost = StartsWith("Нет соединения с сервером приложений.");
  // The parameter is a plain char pointer; without the std::string the comparison would be of
  // addresses, not of text.
  if (std::string(GetParam()) == "HTTP") {
    if (const auto e = ExpectError<ENError>(check, lost)) {
      EXPECT_EQ(e->Code(), E_ABORT);
    }
  } else if (const auto e = ExpectError<OleSysError>(check, lost)) {
    EXPECT_EQ(e->ErrorCode(), E_ABORT);
  }
  intf->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Transports, BothTransportsTest, ::testing::Values("HTTP", "CORBA"),
                         [](const auto& test) { return std::string(test.param); });

using CorbaServerTest = ServerTransportTest;

// A session opened over CORBA is the same session over HTTP, where its full number is all a
// call needs. Over CORBA its number alone is not enough: a session opened over HTTP, whose
// secret the COM library was never handed, is unknown there.
TEST_F(CorbaServerTest, SessionOpenedOverCorbaIsTheSameOverHttp) {
  const ComPtr<TCorbaIntf> corba = Corba();
  const std::int64_t id = Login(*corba);
  const ComPtr<IServIntf> http = Http();
  http->Connect("nobody", false);
  // This transport has sent no login of its own: the number alone joins it to the session opened
  // over CORBA.
  http->SetSessionID(id);
  std::string reply;
  http->ProcessJob("<CLIENTUPDATE action=\"get_resource_description\"/>", false, reply);
  EXPECT_THAT(reply, HasSubstr(kDescriptionReply));
  // Closed over HTTP, gone for CORBA too.
  http->ProcessJob("<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" + std::to_string(id) + "\"/>",
                   false, reply);
  EXPECT_FALSE(reply.starts_with("error:")) << reply;
  corba->ProcessJob("<CLIENTUPDATE action=\"get_resource_description\"/>", false, reply);
  EXPECT_THAT(ErrorMessage(reply), StartsWith("Сессия не открыта"));

  // The first session has been logged out by now, so Login's check for existing sessions holds
  // again.
  const std::int64_t over_http = Login(*http);
  corba->SetSessionID(over_http);
  corba->ProcessJob("<CLIENTUPDATE action=\"get_resource_description\"/>", false, reply);
  EXPECT_THAT(ErrorMessage(reply), StartsWith("Сессия не открыта"));
  // The same session still works over HTTP, which shows that CORBA's refusal above was not due to
  // a closed session.
  http->ProcessJob("<CLIENTUPDATE action=\"get_resource_description\"/>", false, reply);
  EXPECT_THAT(reply, HasSubstr(kDescriptionReply));
  corba->Disconnect();
  http->Disconnect();
  EXPECT_THAT(server_.RequestLog(), HasSubstr("corba SESSIONPROVIDER login ok"));
  // The space after the 1 ends the number; without it a count of 10 or 12 would match as well.
  EXPECT_THAT(server_.RequestLog(), HasSubstr("corba unknown session calls from 127.0.0.1: 1 "));
}

// The server's own errors of the job calls and of metadata reach the caller as failures with the
// server's text; a fetch's error is the job's outcome, as over HTTP.
TEST_F(CorbaServerTest, JobCallsAndMetadataCarryTheServersErrors) {
  const ComPtr<TCorbaIntf> intf = Corba();
  Login(*intf);
  const std::string unknown_job = "Задание 1 не найдено.";
  // Filled beforehand so that the IsEmpty check after the loop proves the failing GetJobStatus
  // cleared it.
  Variant value = "left over";
  std::string text;
  const std::tuple<const char*, std::function<void()>, std::string> calls[] = {
      {"StartJob", [&] { intf->StartJob("<X timeout=\"1\"/>"); },
       "Задание не выполняется сервером в фоне: X action=\"\"."},
      {"CancelJob", [&] { intf->CancelJob(1); }, unknown_job},
      {"GetJobStatus", [&] { intf->GetJobStatus(1, value); }, unknown_job},
  };
  for (const auto& [name, call, message] : calls) {
    SCOPED_TRACE(name);
    // Any message is accepted at this point, because the text is compared below, once the error
    // document has been parsed.
    if (const auto e = ExpectError<OleSysError>([&] { call(); }, ::testing::_)) {
      EXPECT_EQ(e->ErrorCode(), E_FAIL);
      // Drops the 7 characters of "error: " from the exception's message; the rest is the same
      // kind of document that ErrorMessage parses from a reply.
      EXPECT_EQ(ENError::CreateFromServerResult(e->Message().substr(7)).Msg(), message);
    }
  }
  EXPECT_TRUE(value.IsEmpty());
  // A fetch is answered as over HTTP: the error document is the job's outcome.
  intf->FetchJob(1, text);
  EXPECT_EQ(ErrorMessage(text), unknown_job);
  if (const auto e =
          ExpectError<OleSysError>([&] { intf->GetMetadata("Provider", value); }, ::testing::_)) {
    EXPECT_EQ(e->ErrorCode(), E_FAIL);
    EXPECT_THAT(e->Message(), HasSubstr("Поставщик данных \"Provider\" не найден."));
  }
  intf->Disconnect();
}

TEST_F(CorbaServerTest, ServerListMovesPastADeadEntry) {
  const std::string dead = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  // The dead server comes first in all three location lists, so both calls of the login have to
  // get past it to the live one.
  const IniFile ini = IniFile::FromText("[CORBA]\nServer=" + dead +
                                        ";127.0.0.1:" + std::to_string(server_.CorbaPort()) + "\n");
  const auto intf = MakeComObject<TCorbaIntf>(&ini);
  EXPECT_NE(Login(*intf), 0);
  intf->Disconnect();
}

TEST_F(CorbaServerTest, NoServerAtAnyLocationIsALostConnection) {
  const std::string dead = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const auto intf = MakeComObject<TCorbaIntf>(dead + "/SessionProvider", dead + "/DataSetProvider",
                                              dead + "/TransactEngine");
  // Succeeds with no server listening; the refusal comes to light at the first ProcessJob.
  intf->Connect("nobody", false);
  std::string reply;
  // The user reads the reason; the locations tried and the ORB's text go to the boot log. No
  // server has seen the call, so it may be sent again.
  if (const auto e = ExpectError<OleSysError>(
          [&] { intf->ProcessJob(kCheckTask, false, reply); },
          "Нет соединения с сервером приложений.\r\rСервер отказал в соединении")) {
    EXPECT_EQ(e->ErrorCode(), E_ABORT);
    // Tasks go to the transact engine, so its location is the one to look for among those tried.
    EXPECT_THAT(e->LogDetail(), HasSubstr(dead + "/TransactEngine"));
    EXPECT_THAT(e->LogDetail(), HasSubstr("TRANSIENT"));
    EXPECT_TRUE(IsNoReplyFailure(*e));
  }
  intf->Disconnect();
}

TEST_F(CorbaServerTest, CallTimeoutEndsAWaitForASilentServer) {
  // A listener that never answers: the connection is accepted by the system, the reply never
  // comes.
  int port = 0;
  const int fd = BindLoopbackListener(port);
  ASSERT_EQ(::listen(fd, 8), 0);
  const std::string at = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(port);
  const auto intf = MakeComObject<TCorbaIntf>(at + "/SessionProvider", at + "/DataSetProvider",
                                              at + "/TransactEngine");
  // One second for the call, with no limit on the size of the reply.
  intf->SetRequestLimits({1, 0});
  intf->Connect("nobody", false);
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  // The server may be working on the call: it is not one to send again.
  if (const auto e = ExpectError<OleSysError>(
          [&] { intf->ProcessJob(kCheckTask, false, reply); },
          "Нет соединения с сервером приложений.\r\rСервер не ответил вовремя")) {
    EXPECT_EQ(e->ErrorCode(), E_ABORT);
    EXPECT_THAT(e->LogDetail(), HasSubstr("TIMEOUT"));
    EXPECT_FALSE(IsNoReplyFailure(*e));
  }
  // Leaves a slow machine ample room over the one-second limit, yet fails if the wait was ended by
  // some much longer timeout instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  intf->Disconnect();
  ::close(fd);
}

TEST_F(CorbaServerTest, ReplyLargerThanTheLimitIsRefused) {
  const ComPtr<TCorbaIntf> intf = Corba();
  Login(*intf);
  // Set after the login, whose replies are thus not held to the 200 bytes. The zero in first place
  // sets no time limit of its own.
  intf->SetRequestLimits({0, 200});
  std::string reply = "left over";
  if (const auto e = ExpectError<OleSysError>(
          [&] {
            // The server repeats the action of an unknown task in its error text, so 300 letters
            // here make a reply of more than 300 bytes, over the limit of 200.
            intf->ProcessJob("<UNKNOWN action=\"" + std::string(300, 'a') + "\"/>", false, reply);
          },
          ::testing::_)) {
    EXPECT_EQ(e->ErrorCode(), E_FAIL);
    EXPECT_THAT(e->Message(), HasSubstr("Ответ сервера больше допустимого"));
  }
  // The refused reply leaves nothing behind, neither a part of itself nor the earlier content.
  EXPECT_EQ(reply, "");
  // Zero lifts the size limit again. The next call shows that a refused reply does not spoil the
  // transport for later ones.
  intf->SetRequestLimits({0, 0});
  intf->ProcessJob(kCheckTask, false, reply);
  EXPECT_THAT(reply, HasSubstr("session_already_exists"));
  intf->Disconnect();
}

}  // namespace
}  // namespace sarnol::testing
