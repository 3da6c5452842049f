// Session tasks over real HTTP: the session check, the login with the password digest checked, the
// logout, and what a closed or replaced session may no longer do.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/kernel/codecs/digests.h"
#include "tests/server/app_server_fixture.h"

namespace sarnol::testing {
namespace {

// Sends tasks to a server over HTTP and checks what a session may do between login and logout,
// which logins are refused and what reaches the request log; one test computes task stamps
// directly, with no request. Login yields a session number, Process sends a task under such a
// number, and ReplyRoot or ErrorMessage reads the answer. kDescriptionTask is the usual probe: it
// is answered with a CLIENTUPDATE element while the session is open and with kNoSession otherwise.
// Order matters within a test, because a later login or logout can end the session behind an
// earlier number.
constexpr char kDescriptionTask[] = "<CLIENTUPDATE action='get_resource_description' />";
// One text covers number 0, a number that no login gave out, a closed session and a replaced one,
// so the message does not tell these apart.
constexpr char kNoSession[] = "Сессия не открыта или закрыта сервером. Войдите в систему заново.";
constexpr char kBadLogin[] = "Неверное имя пользователя или пароль.";

using SessionTasksTest = AppServerTest;

TEST_F(SessionTasksTest, SessionCheckAndAnonymousLoginAsTheClientWritesThem) {
  // The exact bytes of the client's first two requests: the session number is 0 until login, the
  // stamp is MD5 over the UTF-16LE text "SESSIONPROVIDERcheck_sessions_count".
  const XmlElement root = ReplyRoot(ReplyText(PostForm(
      "method=job_process&sessionid=0&task=%3CSESSIONPROVIDER%20action%3D%22check_sessions_count"
      "%22%20LOGIN%3D%22nobody%22%20CertSN%3D%22%22%20zip_result%3D%221%22%20TRUST_CODE%3D%22"
      "51784EE3F062B23518646F1F03066622%22%2F%3E")));
  EXPECT_EQ(root.Attribute("session_already_exists"), "0");
  EXPECT_EQ(root.Attribute("can_overwrite_session"), "1");

  // The digest is "ver3:" and the MD5 of the empty password in upper case; its colon travels as
  // %3A and the hyphens of the date as %2D. Unlike the check before it, this request carries no
  // TRUST_CODE and is still accepted.
  const std::string login = ReplyText(PostForm(
      "method=job_process&sessionid=0&task=%3CSESSIONPROVIDER%20action%3D%22login%22%20LOGIN%3D"
      "%22nobody%22%20PASSWORD%3D%22ver3%3AD41D8CD98F00B204E9800998ECF8427E%22%20BUDGET_ID%3D"
      "%220%22%20CURDATE%3D%222024%2D03%2D01%22%2F%3E"));
  // A reply without SESSION_ID becomes 0 and fails the next expectation, instead of throwing here.
  const std::int64_t session = std::stoll(ReplyRoot(login).Attribute("SESSION_ID").value_or("0"));
  EXPECT_GT(session, 0);
  EXPECT_EQ(ReplyRoot(Process(kDescriptionTask, session)).Name(), "CLIENTUPDATE");
}

TEST(TrustCodeTest, IsTheDigestOfTheTagAndTheIdentifyingAttributes) {
  // Worked out independently: MD5 over the UTF-16LE bytes of the tag and the values of action, ID,
  // VERSION, DOCUMENT_ID, DOCUMENTCLASS_ID and ref_name, in this order; other attributes (also "id"
  // in lower case) do not count.
  const struct {
    const char* task;
    const char* digest;
  } cases[] = {
      {"<HEART_BEAT action=\"touch\"/>", "D55479CC4E68BF463EC5AC8B965AB03B"},
      {"<TASK/>", "A8136FB85D5620090A59554BABEF65CE"},
      {"<DOC ref_name=\"Счёт\" id=\"99\" DOCUMENTCLASS_ID=\"3\" DOCUMENT_ID=\"11\" "
       "VERSION=\"2\" ID=\"7\" action=\"save\" zip_result=\"1\"/>",
       "EF779D2F2BC1A3AB83810C580743A4C3"},
  };
  // The last case writes the counted attributes in exactly the reverse of the digest's order, so a
  // digest that followed the order of the document would not match. TASK has no attributes, so its
  // stamp covers the tag alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(TaskDispatcher::TrustCode(ElementFromText(c.task, true)), c.digest);
  }
}

TEST_F(SessionTasksTest, AnonymousSessionsAreManyAndNeverReportedAsExisting) {
  const std::int64_t first = Login("nobody", "");
  // The other case of the name shows that NOBODY is treated as the same anonymous user.
  const std::int64_t second = Login("NOBODY", "");
  EXPECT_NE(first, second);
  const XmlElement check = ReplyRoot(Process(
      "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\" CertSN=\"\"/>", 0));
  // Two sessions of nobody are open at this point, yet the answer is "0"; for a named user a
  // single one gives "1".
  EXPECT_EQ(check.Attribute("session_already_exists"), "0");
  // Both stay usable.
  EXPECT_EQ(ReplyRoot(Process(kDescriptionTask, first)).Name(), "CLIENTUPDATE");
  EXPECT_EQ(ReplyRoot(Process(kDescriptionTask, second)).Name(), "CLIENTUPDATE");
}

TEST_F(SessionTasksTest, NamedUserLoginReplacesTheUsersEarlierSession) {
  const std::string check_task =
      "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"Demo\" CertSN=\"\"/>";
  // Asked before any login, so that the "1" further down can only come from the session opened in
  // between.
  EXPECT_EQ(ReplyRoot(Process(check_task, 0)).Attribute("session_already_exists"), "0");
  const std::int64_t first = Login(kDemoUser, kDemoPassword);
  ASSERT_GT(first, 0);
  const XmlElement check = ReplyRoot(Process(check_task, 0));
  EXPECT_EQ(check.Attribute("session_already_exists"), "1");
  EXPECT_EQ(check.Attribute("can_overwrite_session"), "1");

  const std::int64_t second = Login(kDemoUser, kDemoPassword);
  ASSERT_GT(second, 0);
  // The second login alone ended the first session; no logout was sent.
  EXPECT_EQ(ErrorMessage(Process(kDescriptionTask, first)), kNoSession);
  EXPECT_EQ(ReplyRoot(Process(kDescriptionTask, second)).Name(), "CLIENTUPDATE");
}

// The first five cases share kBadLogin, so an unknown name reads the same as a wrong password. The
// last three carry the right digest, so that the refusal comes from the attribute under test and
// not from the password.
TEST_F(SessionTasksTest, LoginsThatAreRefused) {
  const struct {
    const char* name;
    std::string task;
    std::string message;
  } cases[] = {
      {"wrong password", "LOGIN=\"demo\" PASSWORD=\"" + PasswordDigest("Demo") + "\"", kBadLogin},
      {"digest of the password in lower case",
       "LOGIN=\"demo\" PASSWORD=\"ver3:fe01ce2a7fbac8fafaed7c982a04e229\"", kBadLogin},
      {"password in the clear", "LOGIN=\"demo\" PASSWORD=\"demo\"", kBadLogin},
      {"unknown user", "LOGIN=\"admin\" PASSWORD=\"" + PasswordDigest("") + "\"", kBadLogin},
      {"no password", "LOGIN=\"nobody\"", kBadLogin},
      {"new password",
       "LOGIN=\"demo\" PASSWORD=\"" + PasswordDigest("demo") + "\" NEW_PASSWORD=\"" +
           PasswordDigest("new") + "\"",
       "Смена пароля не поддерживается сервером."},
      {"budget", "LOGIN=\"nobody\" PASSWORD=\"" + PasswordDigest("") + "\" BUDGET_ID=\"x1\"",
       "Неверное значение атрибута BUDGET_ID: \"x1\""},
      {"work date",
       "LOGIN=\"nobody\" PASSWORD=\"" + PasswordDigest("") + "\" CURDATE=\"2024-13-01\"",
       "Неверное значение атрибута CURDATE: \"2024-13-01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorMessage(Process("<SESSIONPROVIDER action=\"login\" " + c.task + "/>", 0)),
              c.message);
  }
  // The demo user's right digest, in the case the client writes, logs in.
  EXPECT_EQ(PasswordDigest("demo"), "ver3:FE01CE2A7FBAC8FAFAED7C982A04E229");
  // Also shows that the refused attempts above do not keep the user from logging in.
  EXPECT_GT(Login(kDemoUser, kDemoPassword), 0);
}

TEST_F(SessionTasksTest, LogoutClosesOnlyTheCallersOwnSession) {
  const std::int64_t mine = Login("nobody", "");
  const std::int64_t other = Login(kDemoUser, kDemoPassword);
  // Here id is the session the task names and caller the one it is sent under; keeping them apart
  // lets one session try to close another.
  const auto logout = [&](std::int64_t id, std::int64_t caller) {
    return Process("<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" + std::to_string(id) + "\"/>",
                   caller);
  };
  // The other session is open, but the caller is told it was not found, just as for a number that
  // is already closed.
  EXPECT_EQ(ErrorMessage(logout(other, mine)), "Сессия не найдена: " + std::to_string(other));
  EXPECT_EQ(ReplyRoot(Process(kDescriptionTask, other)).Name(), "CLIENTUPDATE");

  EXPECT_EQ(ReplyRoot(logout(mine, mine)).Name(), "SESSIONPROVIDER");
  EXPECT_EQ(ErrorMessage(Process(kDescriptionTask, mine)), kNoSession);
  // A repeated logout gets the "not found" text for the number it names, not kNoSession, although
  // the session it is sent under is closed too.
  EXPECT_EQ(ErrorMessage(logout(mine, mine)), "Сессия не найдена: " + std::to_string(mine));
}

TEST_F(SessionTasksTest, TasksOfTheReleaseAndTheHeartbeatNeedASession) {
  for (const char* task : {kDescriptionTask, "<HEART_BEAT action=\"touch\"/>",
                           "<CLIENTUPDATE action=\"get_file\" file_name=\"\\servintf.dll\" "
                           "max_size=\"100000\" offset = \"0\"/>"}) {
    SCOPED_TRACE(task);
    EXPECT_EQ(ErrorMessage(Process(task, 0)), kNoSession);
    // A nonzero number is not enough: it has to belong to an open session.
    EXPECT_EQ(ErrorMessage(Process(task, 12345)), kNoSession);
  }
  // Comes after the loop, so that the refusals are seen before this test logs in; the heartbeat
  // below names no number and goes out in the session opened here.
  LoginNobody();
  EXPECT_EQ(ReplyRoot(Process("<HEART_BEAT action=\"touch\"/>")).Name(), "HEART_BEAT");
}

TEST_F(SessionTasksTest, TheRequestLogNamesEachRequestButNoPassword) {
  LoginNobody();
  // The reply is ignored, as only the line it leaves in the log matters.
  Process("<NOTHING action=\"x\"/>");
  std::ifstream in(log_file_);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // This would hold for an empty or unreadable log as well; the line count below rules that out.
  EXPECT_EQ(log.find(PasswordDigest("")), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream split(log);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  // listening, the release's manifest, session check, login, the unknown task
  ASSERT_EQ(lines.size(), 5u) << log;
  EXPECT_NE(lines[0].find(" listening on http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(lines[1].find(" release "), std::string::npos);
  EXPECT_NE(lines[2].find(" SESSIONPROVIDER check_sessions_count ok "), std::string::npos);
  EXPECT_NE(lines[3].find(" SESSIONPROVIDER login ok "), std::string::npos);
  EXPECT_NE(lines[4].find(" NOTHING x error "), std::string::npos);
  // The message is logged in quotes with its own inner quotes left as they are, not escaped.
  EXPECT_NE(lines[4].find(" \"Задание не поддерживается сервером: NOTHING action=\"x\".\""),
            std::string::npos)
      << lines[4];
}

}  // namespace
}  // namespace sarnol::testing
