// The CORBA transport called from several threads at once for one session, through the built
// servintf.dll: against a GIOP server of the test's own (tests/support/hostile_giop_server.h),
// which holds each call until the others have arrived, so that their overlap is seen at the
// server; and against the built appserver (a process of its own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/transports/corba/corba_intf.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/app_server_process.h"
#include "tests/support/hostile_giop_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kLibrary = std::string(CU_BINARY_DIR) + "/servintf.dll";
const std::string kProviderLibrary = std::string(CU_BINARY_DIR) + "/tests/ssl_test_provider.ocx";
constexpr char kProviderClass[] = "SarnolTestSSL.CertificateProvider";
// Far beyond any wait of these tests on a loaded machine, short of a hung test.
constexpr auto kPatience = std::chrono::seconds(30);

// The task of call `n`: its mark travels in the request.
std::string Task(int n) {
  return "<T n=\"" + std::to_string(n) + "\"/>";
}

// The mark of the task in a request as the server reads it; "" when there is none.
std::string MarkOf(const Request& request) {
  const std::size_t start = request.message.find("<T n=\"");
  if (start == std::string::npos) return "";
  const std::size_t end = request.message.find('"', start + 6);
  return request.message.substr(start + 6, end - start - 6);
}

// What the server has seen: the calls in progress at once, at most, and a gate that holds each
// call until `expected` have arrived (or until it is opened).
class CallGate {
 public:
  explicit CallGate(int expected) : expected_(expected) {}

  // A call arrived; returns when all have arrived, the gate is opened, or patience runs out.
  void Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    ++in_progress_;
    most_ = std::max(most_, in_progress_);
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [this] { return open_ || arrived_ >= expected_; });
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    --in_progress_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` calls have arrived; false when patience runs out first.
  bool AwaitArrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; });
  }
  int Most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int in_progress_ = 0;
  int most_ = 0;
  bool open_ = false;
};

// The outcome of one call.
struct Outcome {
  std::string reply;
  std::string error;
  HRESULT code = S_OK;
};

Outcome Call(TCorbaIntf& intf, const std::string& task, const RequestLimits& limits) {
  Outcome out;
  try {
    intf.ProcessJob(task, false, out.reply, limits);
  } catch (const OleSysError& e) {
    out.error = e.Message();
    out.code = e.ErrorCode();
  }
  return out;
}

// Runs call(i) on `count` threads at once and gives their outcomes in order.
std::vector<Outcome> OnThreads(int count, const std::function<Outcome(int)>& call) {
  std::vector<Outcome> outcomes(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = call(i); });
  }
  for (std::thread& t : threads) t.join();
  return outcomes;
}

// The test authority (whose "ca.pem" the client trusts), its server certificate for 127.0.0.1,
// and the client "nobody", made once for the process.
struct Certificates {
  TempDir folder;
  TestCertificateAuthority authority{folder.str()};
  Certificates() { authority.IssueClientCertificate("nobody", ""); }
};
const Certificates& TestCertificates() {
  static const Certificates certificates;
  return certificates;
}

class CorbaConcurrentCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClearComRegistry();
    RegisterComLibrary(kLibrary);
    RegisterComLibrary(kProviderLibrary);
  }

  // A transport connected to the test's server (over SSL when asked), its shared limits
  // generous.
  static ComPtr<TCorbaIntf> Transport(int port, bool use_ssl = false) {
    const IniFile ini = IniFile::FromText("[CORBA]\nServer=127.0.0.1:" + std::to_string(port) +
                                          "\nUseSSL=" + (use_ssl ? "TRUE" : "FALSE") +
                                          "\nSSLProvider=" + kProviderClass + "\n");
    auto intf = MakeComObject<TCorbaIntf>(&ini);
    intf->SetRequestLimits({60, 0});
    intf->Connect("nobody", false);
    return intf;
  }

  ScopedEnv provider_folder_{"SARNOL_TEST_SSL_FOLDER", TestCertificates().folder.str()};
};

class CorbaConcurrentProtocolTest : public CorbaConcurrentCallsTest,
                                    public ::testing::WithParamInterface<bool> {};

// Sixteen calls at once, the most one session makes, plain or over SSL: all are in progress at
// the server together, each on a connection of its own, and each gets its own reply.
TEST_P(CorbaConcurrentProtocolTest, SixteenCallsAreInProgressAtOnceAndEachGetsItsOwnReply) {
  const bool ssl = GetParam();
  constexpr int kCalls = 16;
  CallGate gate(kCalls);
  const HostileServer server(Object([&](const Request& request, Connection& connection) {
                               gate.Arrive();
                               Octets("reply " + MarkOf(request))(request, connection);
                               gate.Leave();
                             }),
                             ssl ? &TestCertificates().authority : nullptr);
  const auto intf = Transport(server.port(), ssl);
  const std::vector<Outcome> outcomes = OnThreads(kCalls, [&](int i) {
    Outcome out;
    try {
      intf->ProcessJob(Task(i), false, out.reply);
    } catch (const OleSysError& e) {
      out.error = e.Message();
    }
    return out;
  });
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].error, "");
    EXPECT_EQ(outcomes[i].reply, "reply " + std::to_string(i));
  }
  EXPECT_EQ(gate.Most(), kCalls);
  EXPECT_GE(server.connections(), kCalls);
  intf->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Protocols, CorbaConcurrentProtocolTest, ::testing::Values(false, true),
                         [](const auto& test) {
                           return std::string(test.param ? "Ssl" : "Plain");
                         });

struct FailureCase {
  const char* name;
  RequestLimits limits;  // of the call that fails
  bool server_drops;     // the server closes that call's connection; else it never answers
  HRESULT code;
  const char* error;
};

class CorbaOneFailingCallTest : public CorbaConcurrentCallsTest,
                                public ::testing::WithParamInterface<FailureCase> {};

// One call of several in flight fails, by its own time limit or by its connection closing: it
// alone fails, the others, held at the server until then, get their replies, and a call after it
// goes through.
TEST_P(CorbaOneFailingCallTest, OthersInFlightAreUnharmed) {
  const FailureCase& c = GetParam();
  constexpr int kOthers = 7;
  CallGate gate(kOthers + 1);
  std::mutex mutex;
  std::condition_variable failed_changed;
  bool failed = false;
  const HostileServer server(Object([&](const Request& request, Connection& connection) {
    const std::string mark = MarkOf(request);
    if (mark == "failing") {
      gate.Arrive();
      if (c.server_drops) {
        connection.Shut();
      } else {
        std::unique_lock lock(mutex);
        failed_changed.wait_for(lock, kPatience, [&] { return failed; });
      }
      gate.Leave();
      return;
    }
    gate.Arrive();
    {
      // The others are answered only once the failing call has failed.
      std::unique_lock lock(mutex);
      failed_changed.wait_for(lock, kPatience, [&] { return failed; });
    }
    Octets("reply " + mark)(request, connection);
    gate.Leave();
  }));
  const auto intf = Transport(server.port());
  std::vector<Outcome> others(kOthers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOthers; ++i) {
    threads.emplace_back([&, i] { others[i] = Call(*intf, Task(i), {60, 0}); });
  }
  ASSERT_TRUE(gate.AwaitArrivals(kOthers));
  const auto start = Clock::now();
  const Outcome failing = Call(*intf, "<T n=\"failing\"/>", c.limits);
  const auto took = Clock::now() - start;
  {
    std::lock_guard lock(mutex);
    failed = true;
  }
  failed_changed.notify_all();
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failing.code, c.code);
  EXPECT_THAT(failing.error, StartsWith(c.error));
  EXPECT_LT(took, kPatience);
  EXPECT_EQ(gate.Most(), kOthers + 1);
  for (int i = 0; i < kOthers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(others[i].error, "");
    EXPECT_EQ(others[i].reply, "reply " + std::to_string(i));
  }
  const Outcome after = Call(*intf, Task(99), {60, 0});
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.reply, "reply 99");
  intf->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CorbaOneFailingCallTest,
    ::testing::Values(FailureCase{"OwnTimeLimitRunsOut",
                                  {1, 0},
                                  false,
                                  E_ABORT,
                                  "Нет соединения с сервером приложений.\r\rСервер не ответил "
                                  "вовремя"},
                      FailureCase{"ConnectionClosed",
                                  {60, 0},
                                  true,
                                  E_ABORT,
                                  "Нет соединения с сервером приложений.\r\r"}),
    [](const auto& test) { return std::string(test.param.name); });

// Calls at once with different reply limits, all answered with the same reply: each is held to
// its own limit.
TEST_F(CorbaConcurrentCallsTest, EachCallIsHeldToItsOwnReplyLimit) {
  constexpr int kCalls = 8;
  const std::string reply(300 * 1024, 'r');
  CallGate gate(kCalls);
  const HostileServer server(Object([&](const Request& request, Connection& connection) {
    gate.Arrive();
    Octets(reply)(request, connection);
    gate.Leave();
  }));
  const auto intf = Transport(server.port());
  // Even calls may take 200 KB, odd ones 1 MB.
  const auto limit = [](int i) -> std::uint64_t { return i % 2 == 0 ? 200 * 1024 : 1 << 20; };
  const std::vector<Outcome> outcomes = OnThreads(kCalls, [&](int i) {
    return Call(*intf, Task(i), {60, limit(i)});
  });
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    if (limit(i) < reply.size()) {
      EXPECT_EQ(outcomes[i].code, E_FAIL);
      // Refused as it arrives or once whole, as the other calls' limits let the ORB take it.
      EXPECT_THAT(outcomes[i].error, StartsWith("Ответ сервера больше допустимого"));
      EXPECT_THAT(outcomes[i].error, HasSubstr("204800"));
      EXPECT_EQ(outcomes[i].reply, "");
    } else {
      EXPECT_EQ(outcomes[i].error, "");
      EXPECT_EQ(outcomes[i].reply, reply);
    }
  }
  EXPECT_EQ(gate.Most(), kCalls);
  intf->Disconnect();
}

// Calls at once that the server refuses, each with a text of its own: each caller reads its own.
TEST_F(CorbaConcurrentCallsTest, CallsRefusedAtOnceEachCarryTheirOwnText) {
  constexpr int kCalls = 8;
  CallGate gate(kCalls);
  const HostileServer server(Object([&](const Request& request, Connection& connection) {
    gate.Arrive();
    Cdr reply = ReplyStart(request.id, 1 /* USER_EXCEPTION */);
    reply.String("IDL:Sarnol/ServerError:1.0").String("отказ " + MarkOf(request));
    connection.Write(Message(1, reply.str()));
    gate.Leave();
  }));
  const auto intf = Transport(server.port());
  const std::vector<Outcome> outcomes = OnThreads(kCalls, [&](int i) {
    return Call(*intf, Task(i), {60, 0});
  });
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].code, E_FAIL);
    EXPECT_EQ(outcomes[i].error, "отказ " + std::to_string(i));
  }
  EXPECT_EQ(gate.Most(), kCalls);
  intf->Disconnect();
}

// A library that bounds calls only through its ORB provider (no TransactEngineCalls) takes the
// calls one at a time, each under its own limits, and then the shared ones again.
TEST(CorbaPlainCallsLibraryTest, CallsGoOneAtATimeEachUnderItsOwnLimits) {
  ClearComRegistry();
  RegisterComLibrary(std::string(CU_BINARY_DIR) + "/tests/servintf_plain_calls.dll");
  const auto intf = MakeComObject<TCorbaIntf>("s", "d", "t");
  intf->SetRequestLimits({60, 1000});
  intf->Connect("nobody", false);
  constexpr int kCalls = 4;
  const std::vector<Outcome> outcomes = OnThreads(kCalls, [&](int i) {
    return Call(*intf, Task(i), {i + 1, 100 * static_cast<std::uint64_t>(i + 1)});
  });
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].error, "");
    EXPECT_EQ(outcomes[i].reply, "timeout=" + std::to_string((i + 1) * 1000) +
                                     " limit=" + std::to_string((i + 1) * 100) + " most=1");
  }
  std::string reply;
  intf->ProcessJob(Task(9), false, reply);
  EXPECT_EQ(reply, "timeout=60000 limit=1000 most=1");
  intf->Disconnect();
  ClearComRegistry();
}

// --- Against the built appserver ------------------------------------------------------------

std::string ErrorMessage(const std::string& reply) {
  if (!reply.starts_with("error: ")) return "not an error: " + reply.substr(0, 200);
  return ENError::CreateFromServerResult(reply.substr(7)).Msg();
}

// Eight threads of one session send tasks over and over: every reply is that of its own task.
TEST(CorbaConcurrentServerTest, EightThreadsOfOneSessionEachGetTheirOwnReplies) {
  ClearComRegistry();
  RegisterComLibrary(kLibrary);
  TempDir dir;
  AppServerProcess server(dir.str());
  ASSERT_TRUE(server.Started()) << "appserver did not start";
  const auto intf = MakeComObject<TCorbaIntf>(server.Location("SessionProvider"),
                                              server.Location("DataSetProvider"),
                                              server.Location("TransactEngine"));
  intf->SetRequestLimits({60, 0});
  intf->Connect("nobody", false);
  std::string reply;
  intf->ProcessJob(
      "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\" CertSN=\"\"/>", true,
      reply);
  intf->ProcessJob("<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
                       PasswordDigest("") + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>",
                   true, reply);
  const std::size_t at = reply.find("SESSION_ID=\"");
  ASSERT_NE(at, std::string::npos) << reply;
  intf->SetSessionID(std::stoll(reply.substr(at + 12)));

  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  const std::vector<Outcome> outcomes = OnThreads(kThreads, [&](int i) {
    Outcome out;
    for (int round = 0; round < kRounds && out.error.empty(); ++round) {
      // The server names the action of a task it does not know: the thread's and round's own.
      const std::string action = std::to_string(i) + "-" + std::to_string(round);
      std::string text;
      try {
        intf->ProcessJob("<UNKNOWN action=\"" + action + "\"/>", round % 2 == 0, text);
      } catch (const OleSysError& e) {
        out.error = e.Message();
        break;
      }
      const std::string expected =
          "Задание не поддерживается сервером: UNKNOWN action=\"" + action + "\".";
      if (ErrorMessage(text) != expected) out.error = "round " + action + ": " + text;
    }
    return out;
  });
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].error, "");
  }
  intf->Disconnect();
}

}  // namespace
}  // namespace sarnol::testing
