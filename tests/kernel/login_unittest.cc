#include "client/kernel/session/login.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::ScopedEnv;

// Today's date as the server expects it, worked out apart from the code under test.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = *std::localtime(&now);  // the test's one thread
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The request kinds each carry their own TRUST_CODE. These values are compared verbatim, so a
// change in how the session derives them shows up as a failed comparison.
constexpr const char* kCheckCode = "51784EE3F062B23518646F1F03066622";
constexpr const char* kLoginCode = "DA4DD34F7FF35A06D7CBAD96FD413CCC";
constexpr const char* kLogoutCode = "A5902A481566D098CF15D03145A49E91";
constexpr const char* kEmptyPasswordDigest = "ver3:D41D8CD98F00B204E9800998ECF8427E";

// The full request text is compared, so the order of the attributes matters as well as their
// values. A password login fills LOGIN and leaves CertSN empty; a certificate login does the
// reverse.
std::string CheckTask(const std::string& login, const std::string& cert_sn = "") {
  return "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"" + login + "\" CertSN=\"" +
         cert_sn + "\" zip_result=\"1\" TRUST_CODE=\"" + kCheckCode + "\"/>";
}

std::string LogoutTask(const std::string& session_id) {
  return "<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" + session_id +
         "\" zip_result=\"1\" TRUST_CODE=\"" + kLogoutCode + "\"/>";
}

class LoginTest : public testing::SessionTest {
 protected:
  // Scripts a session check that finds no open session and a login giving the session number.
  void ScriptLogin(const std::string& session_id) {
    // The order is fixed: the first reply answers the session check and the second the login. An
    // element without attributes means that no other session is open.
    transport_->Reply("<SESSIONPROVIDER/>");
    transport_->Reply("<SESSIONPROVIDER SESSION_ID=\"" + session_id + "\"/>");
  }
  // A failed login leaves the session initialised, inactive and disconnected.
  void ExpectFailedLogin() {
    EXPECT_TRUE(NServer()->Initialized());
    EXPECT_FALSE(NServer()->Active());
    // Disconnect has to be the last call, so nothing may be sent once the login has failed.
    EXPECT_EQ(transport_->calls.back(), "Disconnect");
  }
};

TEST_F(LoginTest, AnonymousSessionIsOpenedByTheSessionCheckAndTheLogin) {
  ScriptLogin("9000000000001");
  NServer()->OpenNoBody();
  // Comparing the whole list also fixes the order: the connection comes first, the check precedes
  // the login, and the session number is handed to the transport only after the login reply.
  EXPECT_EQ(transport_->calls,
            (std::vector<std::string>{
                "Connect nobody",
                "ProcessJob+ " + CheckTask("nobody"),
                "ProcessJob+ <SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
                    std::string(kEmptyPasswordDigest) + "\" BUDGET_ID=\"0\" CURDATE=\"" + Today() +
                    "\" zip_result=\"1\" TRUST_CODE=\"" + kLoginCode + "\"/>",
                "SetSessionID 9000000000001",
            }));
  EXPECT_TRUE(NServer()->Active());
  // The number does not fit in 32 bits, so a narrower type anywhere on the way would change it.
  EXPECT_EQ(NServer()->SessionID(), 9000000000001);
  EXPECT_TRUE(ui_.shown.empty());

  // Closing logs out with the session number and disconnects.
  transport_->calls.clear();
  transport_->Reply("<SESSIONPROVIDER/>");
  NServer()->Close(true);
  EXPECT_EQ(transport_->calls,
            (std::vector<std::string>{"PrepareClose", "ProcessJob+ " + LogoutTask("9000000000001"),
                                      "Disconnect"}));
  EXPECT_FALSE(NServer()->Active());
}

TEST_F(LoginTest, ServerCompressionOffWritesZipResultZero) {
  const IniFile ini = IniFile::FromText("[SERVER]\nServerCompression=false\n");
  NServer()->Init(&ini);
  ScriptLogin("1");
  NServer()->OpenNoBody();
  EXPECT_NE(transport_->Tasks()[0].find("zip_result=\"0\""), std::string::npos);
}

TEST_F(LoginTest, OpenNoBodyKeepsAnAnonymousSessionOfAnyCase) {
  for (const char* name : {"nobody", "NOBODY", "NoBody"}) {
    SCOPED_TRACE(name);
    ScriptLogin("5");
    NServer()->Open(name, "", 0, Date());
    // Forgets the calls of the login, so that an empty list below means that OpenNoBody sent
    // nothing at all.
    transport_->calls.clear();
    NServer()->OpenNoBody();
    EXPECT_TRUE(transport_->calls.empty());
    // The spelling given at login is kept; OpenNoBody does not replace it with its own.
    EXPECT_EQ(NServer()->UserName(), name);
    // Answers the logout below. Without it the logout would take a reply meant for the next
    // round's login.
    transport_->Reply("<SESSIONPROVIDER/>");
    NServer()->Close(true);
  }
}

TEST_F(LoginTest, OpenNoBodyReplacesTheSessionOfAnotherUser) {
  ScriptLogin("5");
  NServer()->Open("ivanov", "секрет", 3, EncodeDate(2024, 3, 1));
  EXPECT_EQ(transport_->Tasks()[1],
            "<SESSIONPROVIDER action=\"login\" LOGIN=\"ivanov\" "
            "PASSWORD=\"ver3:013829D285F3FD24225F43D39E643716\" BUDGET_ID=\"3\" "
            "CURDATE=\"2024-03-01\" zip_result=\"1\" TRUST_CODE=\"" +
                std::string(kLoginCode) + "\"/>");
  transport_->calls.clear();
  // Queued ahead of the login replies because the old session is logged out before the new one is
  // opened.
  transport_->Reply("<SESSIONPROVIDER/>");
  ScriptLogin("6");
  NServer()->OpenNoBody();
  // The seven are PrepareClose, the logout, Disconnect, Connect, the session check, the login and
  // SetSessionID.
  ASSERT_EQ(transport_->calls.size(), 7u);
  EXPECT_EQ(transport_->calls[1], "ProcessJob+ " + LogoutTask("5"));
  EXPECT_EQ(transport_->calls[2], "Disconnect");
  EXPECT_EQ(transport_->calls[3], "Connect nobody");
  EXPECT_EQ(NServer()->UserName(), "nobody");
  EXPECT_EQ(NServer()->SessionID(), 6);
}

TEST_F(LoginTest, NewPasswordAndWorkDateWithTime) {
  ScriptLogin("5");
  // A date counts whole days and a time is a fraction of a day, so their sum is a single value
  // holding both.
  const TDateTime work_date = EncodeDate(2024, 3, 1) + EncodeTime(13, 5, 9, 250);
  NServer()->Open("ivanov", "", "секрет", 7, work_date);
  // The new password has its own attribute between the current password and the budget, and both
  // are sent as digests. The time of day, down to the milliseconds, appears in CURDATE because the
  // work date is not a whole day.
  EXPECT_EQ(transport_->Tasks()[1],
            "<SESSIONPROVIDER action=\"login\" LOGIN=\"ivanov\" PASSWORD=\"" +
                std::string(kEmptyPasswordDigest) +
                "\" NEW_PASSWORD=\"ver3:013829D285F3FD24225F43D39E643716\" BUDGET_ID=\"7\" "
                "CURDATE=\"2024-03-01T13:05:09.250\" zip_result=\"1\" TRUST_CODE=\"" +
                kLoginCode + "\"/>");
  EXPECT_EQ(NServer()->Budget_ID(), 7);
  EXPECT_EQ(NServer()->WorkDate(), work_date);
}

TEST_F(LoginTest, NamesCannotChangeTheRequest) {
  // The name holds a quote, the end of a tag and the start of another element. Written without
  // escaping, it would add an attribute B and break the element.
  const std::string name = "a\" B=\"1\"/><X";
  ScriptLogin("5");
  NServer()->Open(name, "", 0, EncodeDate(2024, 3, 1));
  for (const std::string& task : transport_->Tasks()) {
    SCOPED_TRACE(task);
    // Parsing the request back shows that the name survives unchanged as a single attribute value,
    // both in the session check and in the login.
    const XmlElement request = ElementFromText(task, true);
    EXPECT_EQ(request.Attribute("LOGIN"), name);
    EXPECT_FALSE(request.HasAttribute("B"));
    EXPECT_TRUE(request.ChildElements().empty());
  }
}

TEST_F(LoginTest, SessionCheck) {
  const std::string question =
      "MessageBox " + std::to_string(MB_ICONQUESTION | MB_YESNO) +
      " [Обновление клиентской части] Для пользователя с логином 'ivanov' уже существует "
      "открытая сессия, которая будет закрыта в случае создания новой. Продолжить с закрытием "
      "старой сессии?";
  struct Case {
    const char* reply;
    int answer;           // 0: no question
    const char* failure;  // nullptr: the login goes on
  } cases[] = {
      {"<SESSIONPROVIDER/>", 0, nullptr},
      {"<SESSIONPROVIDER session_already_exists=\"0\" can_overwrite_session=\"0\"/>", 0, nullptr},
      {"<SESSIONPROVIDER session_already_exists=\"1\"/>", IDYES, nullptr},
      {"<SESSIONPROVIDER session_already_exists=\"1\" can_overwrite_session=\"1\"/>", IDNO,
       "Operation aborted"},
      {"<SESSIONPROVIDER session_already_exists=\"1\" can_overwrite_session=\"0\"/>", 0,
       "Для пользователя с логином 'ivanov' уже существует открытая сессия. Вход в систему "
       "невозможен."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    transport_->calls.clear();
    ui_.shown.clear();
    transport_->Reply(c.reply);
    if (c.answer) ui_.answers.push_back(c.answer);
    if (!c.failure) {
      transport_->Reply("<SESSIONPROVIDER SESSION_ID=\"8\"/>");
      NServer()->Open("ivanov", "", 0, Date());
      EXPECT_TRUE(NServer()->Active());
      transport_->Reply("<SESSIONPROVIDER/>");
      NServer()->Close(true);
    } else {
      const auto open = [] { NServer()->Open("ivanov", "", 0, Date()); };
      // Declining the question aborts the login; a refusal is the server's error.
      if (c.answer == IDNO) {
        ExpectError<SilentAbort>(open, c.failure);
      } else if (const auto e = ExpectError<ENError>(open, c.failure)) {
        EXPECT_EQ(e->Code(), 0);
      }
      ExpectFailedLogin();
      EXPECT_EQ(transport_->Tasks().size(), 1u);
    }
    EXPECT_EQ(ui_.shown,
              c.answer ? std::vector<std::string>{question} : std::vector<std::string>{});
  }
}

TEST_F(LoginTest, FailedLogins) {
  struct Case {
    const char* login_reply;  // nullptr: the transport fails
    const char* message;
  } cases[] = {
      {"<SESSIONPROVIDER/>", "Could not convert variant of type (Null) into type (Int64)"},
      {"<SESSIONPROVIDER SESSION_ID=\"x1\"/>", "\"x1\" не является целым числом"},
      {"error: <ERROR code=\"5\"><MESSAGE><![CDATA[Неверный пароль]]></MESSAGE></ERROR>",
       "Неверный пароль"},
      {"<SESSIONPROVIDER", "Error loading XML:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    transport_->Reply("<SESSIONPROVIDER/>");
    transport_->Reply(c.login_reply);
    try {
      NServer()->Open("ivanov", "", 0, Date());
      ADD_FAILURE() << "no error";
    } catch (const ENError& e) {
      EXPECT_EQ(e.Msg(), c.message);
    } catch (const Exception& e) {
      EXPECT_TRUE(e.Message().starts_with(c.message)) << e.Message();
    }
    ExpectFailedLogin();
  }
}

TEST_F(LoginTest, LoginInitialisesFromTheConnectionFileWhenNeeded) {
  // The session starts out initialised, so it is shut down here to make the login do the
  // initialising itself.
  NServer()->Done();
  ASSERT_FALSE(NServer()->Initialized());
  std::ofstream(home_ / "Qel2Clnt.ini") << "[SERVER]\nInteractive=false\n";
  IniFileName = (home_ / "Qel2Clnt.ini").string();
  ResetClientIniParams();
  ScriptLogin("4");
  NServer()->OpenNoBody();
  ResetClientIniParams();
  EXPECT_TRUE(NServer()->Active());
  // The file written above turns this setting off, so the value shows that the login really read
  // that file.
  EXPECT_FALSE(NServer()->Interactive());
  EXPECT_EQ(transport_->calls.front(), "Connect nobody");
}

TEST_F(LoginTest, CertificateLogin) {
  transport_->Reply("<PUBLIC/>");
  transport_->Reply("<SESSIONPROVIDER session_already_exists=\"1\"/>");
  transport_->Reply("<SESSIONPROVIDER SESSION_ID=\"77\" USER_NAME=\"Петров\"/>");
  ui_.answers.push_back(IDYES);
  NServer()->OpenCert("petrov", "phrase", "signed", "SN1", "ISSUER1", "BLOB", 2,
                      EncodeDate(2024, 3, 1));
  const std::vector<std::string> tasks = transport_->Tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(transport_->calls.front(), "Connect petrov cert");
  EXPECT_EQ(tasks[0],
            "<PUBLIC action=\"verify_cert\" signFormat=\"0\" cert=\"BLOB\" zip_result=\"1\" "
            "TRUST_CODE=\"21AB10447562FB3684594C3378DD3907\"/>");
  EXPECT_EQ(tasks[1], CheckTask("", "SN1"));
  EXPECT_EQ(tasks[2],
            "<SESSIONPROVIDER action=\"crtlogin\" LOGIN=\"petrov\" KEYPHRASE=\"phrase\" "
            "SIGNEDPHRASE=\"signed\" CERTSN=\"SN1\" CERTISSUERSN=\"ISSUER1\" CERTIFICATE=\"BLOB\" "
            "BUDGET_ID=\"2\" CURDATE=\"2024-03-01\" zip_result=\"1\" "
            "TRUST_CODE=\"F78C24DA428768880A278D655B4DEDB0\"/>");
  // The question names the certificate's serial number.
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_NE(ui_.shown[0].find("логином 'SN1'"), std::string::npos);
  EXPECT_EQ(transport_->calls.back(), "SetSessionID 77");
  EXPECT_EQ(NServer()->UserName(), "Петров");

  // A rejected certificate ends the login.
  transport_->Reply("<SESSIONPROVIDER/>");
  NServer()->Close(true);
  transport_->calls.clear();
  transport_->Reply("error: QEL-0012 certificate revoked");
  ExpectError<ENError>([&] { NServer()->OpenCert("petrov", "p", "s", "SN1", "I", "BLOB", 0, 0); },
                       ::testing::_);
  EXPECT_EQ(transport_->Tasks().size(), 1u);
  ExpectFailedLogin();
}

TEST_F(LoginTest, FailedLogoutIsLoggedAndDroppedByClose) {
  OpenAnonymous();
  transport_->Reply("error: QEL-0099 session unknown");
  NServer()->Close(false);
  EXPECT_FALSE(NServer()->Active());
  EXPECT_EQ(transport_->calls.back(), "Disconnect");
  const std::string log = BootLog();
  EXPECT_NE(log.find(" NServer logout error: Произошла серверная ошибка \rQEL-0099 session "
                     "unknown\r\n"),
            std::string::npos)
      << log;
  // A failure of the system keeps its own text after the message.
  OpenAnonymous();
  transport_->Fail([] {
    OleSysError reset("Соединение с сервером прервано", E_FAIL);
    reset.SetLogDetail("Connection reset by peer");
    throw reset;
  });
  NServer()->Close(false);
  EXPECT_NE(BootLog().find(" NServer logout error: Соединение с сервером прервано (Connection "
                           "reset by peer)\r\n"),
            std::string::npos)
      << BootLog();
}

TEST(DateTimeToHttpText, Forms) {
  // The form depends on which parts of the value are set. A whole day gives only the date, a day
  // with a fraction gives both joined by "T", and a fraction without a day gives only the time.
  // Zero and negative values give an empty text.
  struct Case {
    TDateTime value;
    const char* text;
  } cases[] = {
      {EncodeDate(2024, 3, 1), "2024-03-01"},
      {EncodeDate(2024, 3, 1) + EncodeTime(13, 5, 9, 250), "2024-03-01T13:05:09.250"},
      {EncodeTime(8, 0, 0, 0), "08:00:00.000"},
      {0, ""},
      {-1.5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeToHttpText(c.value), c.text);
  }
}

class DesignTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    RegisterTransport("CORBA", [this](const IniFile* ini) {
      server_ = ini->ReadString("CORBA", "Server", "");
      mode_ = ini->ReadString("SERVER", "ServerMode", "");
      return ComPtr<IServIntf>(transport_);
    });
  }
  ScopedEnv folder_{"SARNOL_DESIGN_FOLDER", home_.str() + "/"};
  std::string server_;
  std::string mode_;
};

TEST_F(DesignTest, InitForDesignWithoutAConnectionFileUsesTheLocalServer) {
  NServer()->InitForDesign();
  // With no file in the design folder, the settings handed to the transport name the mode and a
  // local address explicitly.
  EXPECT_EQ(mode_, "CORBA");
  EXPECT_EQ(server_, "localhost:2001");
}

TEST_F(DesignTest, InitForDesignReadsTheConnectionFileOfTheDesignFolder) {
  std::ofstream(home_ / "Qel2Clnt.ini") << "[SERVER]\nInteractive=false\n[CORBA]\nServer=h:1\n";
  NServer()->InitForDesign();
  EXPECT_EQ(server_, "h:1");
  // The file has no ServerMode, yet the transport registered as "CORBA" was created. The fallback
  // settings of the previous test are therefore not mixed into a file that exists.
  EXPECT_EQ(mode_, "");
  EXPECT_FALSE(NServer()->Interactive());
}

TEST_F(DesignTest, OpenForDesignLogsInWithTheAccountOfTheSettings) {
  {
    ScopedEnv login("SARNOL_DESIGN_LOGIN", std::nullopt);
    testing::ExpectError<Exception>([] { NServer()->OpenForDesign(); },
                                    "The design-time account is not set (SARNOL_DESIGN_LOGIN)");
    EXPECT_TRUE(transport_->calls.empty());
  }
  ScopedEnv login("SARNOL_DESIGN_LOGIN", "designer");
  ScopedEnv password("SARNOL_DESIGN_PASSWORD", "секрет");
  transport_->Reply("<SESSIONPROVIDER/>");
  transport_->Reply("<SESSIONPROVIDER SESSION_ID=\"3\"/>");
  NServer()->OpenForDesign();
  EXPECT_EQ(NServer()->UserName(), "designer");
  EXPECT_NE(transport_->Tasks()[1].find("LOGIN=\"designer\" "
                                        "PASSWORD=\"ver3:013829D285F3FD24225F43D39E643716\""),
            std::string::npos);
}

}  // namespace
}  // namespace sarnol
