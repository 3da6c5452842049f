// The server's limits against clients that would exhaust it, over real loopback connections: tasks
// nested too deeply or too many elements are refused before they are parsed, a request's head
// sent slowly holds no worker and is cut off at its deadline, one address holds only so many
// connections; and the server keeps answering the others meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/dispatch/task_dispatcher.h"
#include "tests/server/app_server_fixture.h"
#include "tests/server/server_pressure.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

class ServerLimitsTest : public AppServerTest {
 protected:
  void Adjust(ServerSettings& settings) override {
    settings.threads = 2;
    settings.max_connections_per_address = 8;
    settings.request_timeout = std::chrono::seconds(3);
  }

  // Whether the server answers a login and a heartbeat on a new connection from the address.
  bool Answers(const std::string& source) {
    const std::string login = "<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
                              PasswordDigest("") + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
    const std::string body = "method=job_process&sessionid=0&task=" + HttpEncode(login);
    const std::string reply =
        RawPost(source, port_, "Content-Type: " + std::string(kFormType) + "\r\n", body, 10s);
    return reply.starts_with("HTTP/1.1 200") && reply.find("SESSION_ID=") != std::string::npos;
  }
};

TEST_F(ServerLimitsTest, TasksTooDeepOrTooLargeAreRefusedUnparsed) {
  LoginNobody();
  std::string wide = "<CLIENTUPDATE action=\"compare_files\"><FILE>";
  for (std::size_t i = 0; i <= TaskDispatcher::kMaxTaskElements; ++i) wide += "<F/>";
  wide += "</FILE></CLIENTUPDATE>";
  CompressData(wide);
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {DeepTaskBody(9000000), "Задание вложено слишком глубоко: больше 256 уровней элементов."},
      {DeepTaskBody(257), "Задание вложено слишком глубоко: больше 256 уровней элементов."},
      {wide, "Задание слишком велико: больше 1000000 элементов."},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.body.size(), 200000u);
    EXPECT_EQ(ErrorMessage(PostData(c.body, session_)), c.message);
  }
  // A task just within the depth is parsed (and refused for what it is), and others are answered.
  std::string just_within;
  for (int i = 0; i < 256; ++i) just_within += "<a>";
  for (int i = 0; i < 256; ++i) just_within += "</a>";
  CompressData(just_within);
  EXPECT_EQ(ErrorMessage(PostData(just_within, session_)),
            "Задание не поддерживается сервером: a action=\"\".");
  EXPECT_TRUE(ReplyRoot(Process("<HEART_BEAT action=\"touch\"/>")));
  const std::string log = ReadAll(log_file_);
  EXPECT_NE(log.find("job_process error"), std::string::npos) << log;
  EXPECT_NE(log.find("\"Задание вложено слишком глубоко"), std::string::npos) << log;
}

TEST_F(ServerLimitsTest, SlowClientsHoldNoWorkerAndAreCutOffAtTheDeadline) {
  // Six connections from three addresses send a head line every half second; the server has two
  // workers, which slow clients would otherwise hold all the time.
  auto slow = std::make_unique<SlowClients>(port_, LoopbackSources(2, 3), 2, 500ms);
  ASSERT_EQ(slow->Made(), 6);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(Answers("127.0.0.1"));
  EXPECT_TRUE(Answers("127.0.0.2"));
  EXPECT_EQ(slow->Closed(), 0);  // answered while every slow client still sends

  // Each request must arrive whole within 3 seconds of its first byte.
  for (int i = 0; i < 100 && slow->Closed() < 6; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slow->Closed(), 6);
  slow.reset();
  EXPECT_TRUE(Answers("127.0.0.3"));
  EXPECT_NE(ReadAll(log_file_).find("127.0.0.2 connection closed: request not received whole "
                                    "within 3 s"),
            std::string::npos);

  // A body sent slowly is cut off the same way.
  const int fd = ConnectFrom("127.0.0.4", port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, PostHead("Content-Type: " + std::string(kFormType) + "\r\n", 1000)));
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    if (!SendAll(fd, "method")) break;
    ReadUntilClosed(fd, 500ms, &closed);
  }
  if (!closed) ReadUntilClosed(fd, 10s, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(ServerLimitsTest, OneAddressHoldsAtMostItsShareOfConnections) {
  client_.reset();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(ConnectFrom("127.0.0.5", port_));
    ASSERT_GE(idle.back(), 0);
  }
  // The ninth is closed at once, unanswered; other addresses are served.
  const int ninth = ConnectFrom("127.0.0.5", port_);
  ASSERT_GE(ninth, 0);
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(ninth, 10s, &closed), "");
  EXPECT_TRUE(closed);
  ::close(ninth);
  EXPECT_TRUE(Answers("127.0.0.6"));
  EXPECT_NE(ReadAll(log_file_).find("127.0.0.5 connection refused: 8 connections from it are open"),
            std::string::npos);
  // Once one of them closes, the address is served again.
  ::close(idle.back());
  idle.pop_back();
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = Answers("127.0.0.5");
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
  for (const int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace sarnol::testing
