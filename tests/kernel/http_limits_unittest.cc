// The time and size limits of the HTTP transport on both back ends, against a loopback server that
// stalls, trickles or sends more than the limit allows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/transports/http/http_connection.h"
#include "client/platform/runtime/hresult.h"
#include "tests/support/expect_error.h"
#include "tests/support/http_back_ends.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scripted_socket_server.h"
#include "tests/support/wine.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::HttpBackEnd;
using testing::ScriptedSocketServer;

class HttpLimitsTest : public ::testing::TestWithParam<HttpBackEnd> {
 protected:
  HttpLimitsTest() {
    const IniFile ini = IniFile::FromText(std::string("[HTTP]\nHttpLib=") +
                                          (GetParam() == HttpBackEnd::kIndy ? "INDY" : "WINHTTP") +
                                          "\nURL=" + server_.Url("/ep") + "\n");
    http_ = MakeComObject<TfxHTTPConnection>(&ini);
  }

  // The reply to a task, or the error as "<class>: <message>" (ENError with its code).
  std::string Call() {
    std::string reply;
    try {
      http_->ProcessJob("<T/>", false, reply);
    } catch (const ENError& e) {
      return "ENError " + std::to_string(e.Code()) + ": " + e.Message();
    } catch (const Exception& e) {
      return e.ClassName() + ": " + e.Message();
    }
    return reply;
  }

  struct Script {
    const char* title;
    std::function<void()> script;
  };
  // With a limit of a second, each scripted answer makes the call a lost connection, and the
  // transport recovers: the next call is answered.
  void ExpectLostAndRecovered(const std::vector<Script>& scripts) {
    http_->SetRequestLimits({1, 1 << 20});
    const std::string lost =
        "ENError " + std::to_string(E_ABORT) + ": " + kNoServerConnectionMessage + "\r\r";
    for (const Script& s : scripts) {
      SCOPED_TRACE(s.title);
      s.script();
      const std::string error = Call();
      EXPECT_EQ(error.substr(0, lost.size()), lost) << error;
      server_.Reply("<R/>");
      EXPECT_EQ(Call(), "<R/>");
    }
  }

  ScriptedSocketServer server_;
  ComPtr<TfxHTTPConnection> http_;
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, HttpLimitsTest, testing::kBothHttpBackEnds,
                         testing::HttpBackEndName);

TEST_P(HttpLimitsTest, AServerThatStopsIsALostConnection) {
  ExpectLostAndRecovered({
      {"silent from the start", [&] { server_.Stall(); }},
      {"silent in the middle of the body",
       [&] { server_.Stall("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<R/"); }},
  });
}

TEST_P(HttpLimitsTest, AHeadThatStopsOrTricklesIsALostConnection) {
  if (GetParam() == HttpBackEnd::kWinHttp && testing::RunningUnderWine()) {
    // Wine's WinHTTP takes a head cut short by the time limit for a whole one and then faults in
    // WinHttpReadData; Windows fails the wait.
    GTEST_SKIP() << "Wine's WinHTTP faults on a head cut short by the time limit";
  }
  ExpectLostAndRecovered({
      {"silent in the middle of the head", [&] { server_.Stall("HTTP/1.1 200 OK\r\nContent-"); }},
      // A byte a second never leaves the limit without a byte: the whole request's limit ends it.
      {"a byte a second", [&] { server_.Trickle(); }},
  });
}

// A failed connection reads as its reason in Russian after the lost-connection line, the client
// library's own text kept for the boot log; only a call the server dropped or refused before a
// byte of its reply is marked for another try.
TEST_P(HttpLimitsTest, ConnectionFailuresReadInRussianAndTellWhetherAReplyBegan) {
  http_->SetRequestLimits({1, 1 << 20});
  const std::string lost = std::string(kNoServerConnectionMessage) + "\r\r";
  const IniFile unreachable_ini = IniFile::FromText(
      std::string("[HTTP]\nHttpLib=") + (GetParam() == HttpBackEnd::kIndy ? "INDY" : "WINHTTP") +
      "\nURL=http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/ep\n");
  const auto unreachable = MakeComObject<TfxHTTPConnection>(&unreachable_ini);
  const struct {
    const char* title;
    std::function<void()> script;
    TfxHTTPConnection* connection;
    std::string reason;
    bool no_reply;
  } cases[] = {
      {"nothing listens", [] {}, unreachable.Get(), "Сервер отказал в соединении", true},
      {"closed unanswered", [&] { server_.Drop(); }, http_.Get(), "Соединение с сервером прервано",
       true},
      {"reset unanswered", [&] { server_.Drop(true); }, http_.Get(),
       "Соединение с сервером прервано", true},
      {"reset in the middle of the body",
       [&] { server_.Drop(true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<R/"); }, http_.Get(),
       "Соединение с сервером прервано", false},
      {"closed in the middle of the body",
       [&] { server_.Drop(false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<R/"); },
       http_.Get(), "Соединение с сервером прервано", false},
      {"silent", [&] { server_.Stall(); }, http_.Get(), "Сервер не ответил вовремя", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.script();
    std::string reply;
    if (const auto e = ExpectError<ENError>([&] { c.connection->ProcessJob("<T/>", false, reply); },
                                            ::testing::_)) {
      EXPECT_EQ(e->Code(), E_ABORT);
      EXPECT_EQ(e->Message(), lost + c.reason);
      EXPECT_FALSE(e->LogDetail().empty());
      EXPECT_EQ(IsNoReplyFailure(*e), c.no_reply);
    }
  }
}

TEST_P(HttpLimitsTest, RepliesOverTheLimitFailBeforeTheyAreHeld) {
  constexpr std::size_t kLimit = 64 * 1024;
  http_->SetRequestLimits({0, kLimit});
  const std::string too_large =
      "EReplyTooLarge: Ответ сервера приложений больше допустимого размера (65536 байт).";
  const std::string over(kLimit + 1, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "8000\r\n" + std::string(0x8000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  // Ten megabytes that pack into a few kilobytes.
  std::string bomb(10 << 20, ' ');
  bomb.front() = '<';
  CompressData(bomb);
  ASSERT_LT(bomb.size(), kLimit);
  const struct {
    const char* title;
    std::function<void()> script;
    std::string result;
  } cases[] = {
      {"at the limit", [&] { server_.Reply(std::string(kLimit, 'x')); }, std::string(kLimit, 'x')},
      {"one byte over, announced", [&] { server_.Reply(over); }, too_large},
      {"over, in chunks", [&] { server_.Raw(chunked); }, too_large},
      {"over, up to the end of the connection",
       [&] { server_.Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over); }, too_large},
      {"packed, unpacking to over", [&] { server_.Reply(bomb); }, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.script();
    EXPECT_EQ(Call(), c.result);
  }
}

}  // namespace
}  // namespace sarnol
