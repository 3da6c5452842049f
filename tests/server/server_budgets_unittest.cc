// The server's budgets of sessions and of requests without a session, over real loopback
// connections from chosen addresses: logins beyond the sessions of one address or of the server
// are refused with a message for the user and a line in the request log, anonymous sessions idle
// out sooner than named ones, and a large request that names no open session is refused once its
// first 64 KiB have arrived, before the rest is read.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "server/demo/demo_release.h"
#include "server/dispatch/http_call.h"
#include "tests/server/app_server_fixture.h"
#include "tests/server/server_pressure.h"
#include "tests/support/expect_error.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kNoSession[] = "Сессия не открыта или закрыта сервером. Войдите в систему заново.";

std::string FormHeaders() {
  return "Content-Type: " + std::string(kFormType) + "\r\n";
}

// The body of a raw reply (after its head); empty when there was no reply.
std::string BodyOf(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class SessionBudgetTest : public AppServerTest {
 protected:
  void Adjust(ServerSettings& settings) override {
    settings.sessions.max_sessions = 5;
    settings.sessions.max_per_address = 2;
  }

  // The reply to a login from the source address.
  std::string LoginFrom(const std::string& source, const std::string& user,
                        const std::string& password) {
    const std::string login = "<SESSIONPROVIDER action=\"login\" LOGIN=\"" + user +
                              "\" PASSWORD=\"" + PasswordDigest(password) +
                              "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
    return BodyOf(RawPost(source, port_, FormHeaders(),
                          "method=job_process&sessionid=0&task=" + HttpEncode(login), 10s));
  }
  static std::int64_t SessionOf(const std::string& reply) {
    const XmlElement root = ReplyRoot(reply);
    return root ? std::stoll(root.Attribute("SESSION_ID").value_or("0")) : 0;
  }
};

TEST_F(SessionBudgetTest, LoginsBeyondTheSessionsOfAnAddressOrOfTheServerAreRefused) {
  const std::string per_address =
      "Вход невозможен: с адреса 127.0.0.21 уже открыто 2 сессий, больше нельзя. Закройте "
      "ненужные сессии или повторите вход позже.";
  const std::string in_all =
      "Вход невозможен: на сервере уже открыто 5 сессий, больше нельзя. Повторите вход позже.";
  const std::int64_t first = SessionOf(LoginFrom("127.0.0.21", "nobody", ""));
  ASSERT_GT(first, 0);
  ASSERT_GT(SessionOf(LoginFrom("127.0.0.21", "nobody", "")), 0);
  EXPECT_EQ(ErrorMessage(LoginFrom("127.0.0.21", "nobody", "")), per_address);
  EXPECT_EQ(ErrorMessage(LoginFrom("127.0.0.21", kDemoUser, kDemoPassword)), per_address);
  // Other addresses log in, up to the sessions of the server.
  ASSERT_GT(SessionOf(LoginFrom("127.0.0.22", "nobody", "")), 0);
  ASSERT_GT(SessionOf(LoginFrom("127.0.0.22", kDemoUser, kDemoPassword)), 0);
  ASSERT_GT(SessionOf(LoginFrom("127.0.0.23", "nobody", "")), 0);
  EXPECT_EQ(ErrorMessage(LoginFrom("127.0.0.23", "nobody", "")), in_all);
  // The named user logging in again replaces its session and finds room.
  EXPECT_GT(SessionOf(LoginFrom("127.0.0.24", kDemoUser, kDemoPassword)), 0);

  // The updater's own login reads the refusal as its error.
  ExpectError<ENError>([&] { OpenClientSession(); }, in_all);
  CloseClientSession();
  const std::string log = ReadAll(log_file_);
  EXPECT_NE(log.find("127.0.0.21:"), std::string::npos) << log;
  EXPECT_NE(log.find("SESSIONPROVIDER login error"), std::string::npos) << log;
  EXPECT_NE(log.find("\"" + per_address + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"" + in_all + "\""), std::string::npos) << log;

  // A logout frees the place of its address.
  const std::string logout =
      "<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" + std::to_string(first) + "\"/>";
  EXPECT_EQ(ReplyRoot(BodyOf(RawPost("127.0.0.21", port_, FormHeaders(),
                                     "method=job_process&sessionid=" + std::to_string(first) +
                                         "&task=" + HttpEncode(logout),
                                     10s)))
                .Name(),
            "SESSIONPROVIDER");
  EXPECT_GT(SessionOf(LoginFrom("127.0.0.21", "nobody", "")), 0);
}

class AnonymousIdleTest : public AppServerTest {
 protected:
  void Adjust(ServerSettings& settings) override {
    settings.session_timeout = std::chrono::seconds(3600);
    settings.sessions.anonymous_timeout = std::chrono::seconds(1);
  }
};

TEST_F(AnonymousIdleTest, AnAnonymousSessionIdlesOutSoonerThanANamedOne) {
  const std::int64_t anonymous = Login("nobody", "");
  const std::int64_t named = Login(kDemoUser, kDemoPassword);
  ASSERT_GT(anonymous, 0);
  ASSERT_GT(named, 0);
  // The server's own sweep closes the idle anonymous session; nothing names it meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_->Sessions().Count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ErrorMessage(Process("<HEART_BEAT action=\"touch\"/>", anonymous)), kNoSession);
  EXPECT_EQ(ReplyRoot(Process("<HEART_BEAT action=\"touch\"/>", named)).Name(), "HEART_BEAT");
}

class RequestWithoutSessionTest : public AppServerTest {};

TEST_F(RequestWithoutSessionTest, ALargeRequestIsReadOnlyForAnOpenSession) {
  const std::string refusal =
      "Запрос без открытой сессии слишком велик: больше 65536 байт. Войдите в систему заново.";
  LoginNobody();
  // Each request announces 60 MiB and sends just over 64 KiB of it: the reply comes without the
  // rest, and the connection is closed.
  const std::string data_headers =
      "Content-Type: application/octet-stream\r\nmethod: job_process\r\n";
  const struct {
    const char* name;
    std::string headers;
    std::string body_start;
  } cases[] = {
      {"form without session", FormHeaders(), "method=job_process&sessionid=0&task="},
      {"form without sessionid", FormHeaders(), "method=job_process&task="},
      {"form of a closed session", FormHeaders(), "method=job_process&sessionid=12345&task="},
      {"data without session", data_headers + "sessionid: 0\r\n", ""},
      {"data of a closed session", data_headers + "sessionid: 12345\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body_start;
    body.resize(kMaxRequestWithoutSession + 1, 'a');
    const int fd = ConnectFrom("127.0.0.31", port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostHead(c.headers, 60 << 20) + body));
    bool closed = false;
    const std::string reply = ReadUntilClosed(fd, 20s, &closed);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
    EXPECT_EQ(ErrorMessage(BodyOf(reply)), refusal);
    EXPECT_TRUE(closed);
  }
  EXPECT_NE(ReadAll(log_file_).find("127.0.0.31:"), std::string::npos);
  EXPECT_NE(ReadAll(log_file_).find("(request without session) error 65537 "), std::string::npos);

  // The same size with the open session is read whole and answered.
  const std::string pad(200000, 'a');
  EXPECT_EQ(ReplyRoot(ReplyText(PostForm(
                          "method=job_process&sessionid=" + std::to_string(session_) +
                          "&task=" + HttpEncode("<HEART_BEAT action=\"touch\"/>") + "&pad=" + pad)))
                .Name(),
            "HEART_BEAT");
  // A small container unpacks within the same limit unless it comes from an open session.
  std::string packed = "<HEART_BEAT action=\"touch\" pad=\"" + pad + "\"/>";
  CompressData(packed);
  ASSERT_LT(packed.size(), 4096u);
  EXPECT_EQ(ErrorMessage(PostData(packed, 0)), "Запрос не распакован: insufficient memory");
  EXPECT_EQ(ReplyRoot(PostData(packed, session_)).Name(), "HEART_BEAT");
}

}  // namespace
}  // namespace sarnol::testing
