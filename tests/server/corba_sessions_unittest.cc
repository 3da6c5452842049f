// The CORBA front's sessions as a peer meets them that knows a session's number but not what its
// login handed the owner, against the built appserver (a process of its own; this process's ORB
// is the peer's): no job status, result or transfer of another session; a call without a session
// held to a small size before it is read; unknown sessions slowed per address and logged once per
// interval, not once per call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/codecs/compression.h"
#include "client/kernel/codecs/digests.h"
#include "idl/appserver.hh"
#include "tests/support/app_server_process.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNotOpen[] = "Сессия не открыта";
constexpr char kUnknownLine[] = "corba unknown session calls from 127.0.0.1: ";

// The process's ORB, with room for many connections to one server at once.
CORBA::ORB_ptr Orb() {
  static CORBA::ORB_ptr orb = [] {
    const char* options[][2] = {{"maxGIOPConnectionPerServer", "32"}, {nullptr, nullptr}};
    char program[] = "corba_sessions";
    char* argv[] = {program, nullptr};
    int argc = 1;
    return CORBA::ORB_init(argc, argv, "omniORB4", options);
  }();
  return orb;
}

std::string Text(const Sarnol::Octets& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.get_buffer()), bytes.length());
}

Sarnol::Octets Bytes(const std::string& text) {
  Sarnol::Octets bytes;
  bytes.length(static_cast<CORBA::ULong>(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<CORBA::Octet>(text[i]);
  return bytes;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string LoginTask() {
  return "<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" + PasswordDigest("") +
         "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
}

class CorbaSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started()) << "appserver did not start";
    CORBA::Object_var object = Orb()->string_to_object(server_.Location("TransactEngine").c_str());
    engine_ = Sarnol::TransactEngine::_narrow(object);
    object = Orb()->string_to_object(server_.Location("SessionProvider").c_str());
    provider_ = Sarnol::SessionProvider::_narrow(object);
    object = Orb()->string_to_object(server_.Location("DataSetProvider").c_str());
    data_sets_ = Sarnol::DataSetProvider::_narrow(object);
    ASSERT_FALSE(CORBA::is_nil(engine_) || CORBA::is_nil(provider_) || CORBA::is_nil(data_sets_));
  }

  std::string Process(const Sarnol::SessionKey& key, const std::string& task,
                      Sarnol::SessionKey* opened = nullptr) {
    Sarnol::SessionKey session_opened{};
    Sarnol::Octets_var reply = engine_->ProcessRequest(key, Bytes(task), session_opened);
    if (opened) *opened = session_opened;
    return Text(reply.in());
  }

  // A login as nobody over the front: the key it hands over.
  Sarnol::SessionKey Login() {
    Sarnol::SessionKey opened{};
    const std::string reply = Process(Sarnol::SessionKey{}, LoginTask(), &opened);
    EXPECT_THAT(reply, HasSubstr("SESSION_ID=\"" + std::to_string(opened.id) + "\"")) << reply;
    EXPECT_NE(opened.id, 0);
    return opened;
  }

  // The message of a call that raises ServerError ("no error" when it does not).
  template <class Call>
  static std::string Refusal(Call call) {
    try {
      call();
    } catch (const Sarnol::ServerError& e) {
      return e.message.in();
    }
    return "no error";
  }

  TempDir dir_;
  AppServerProcess server_{dir_.str()};
  Sarnol::TransactEngine_var engine_;
  Sarnol::SessionProvider_var provider_;
  Sarnol::DataSetProvider_var data_sets_;
};

// The owner's number with no secret, with its secret one bit off, or with another session's
// secret opens nothing of the owner's: no status, no cancel, no result, no transfer part, no
// metadata, and Touch says no. The owner then fetches its result and its transfer all the same.
TEST_F(CorbaSessionsTest, TheSessionNumberWithoutItsSecretOpensNothing) {
  const Sarnol::SessionKey owner = Login();
  const Sarnol::SessionKey other = Login();
  const CORBA::Long job = engine_->StartJob(owner, "<DEMO action=\"report\" size=\"100000\"/>");
  Sarnol::SessionKey bare{};
  bare.id = static_cast<std::uint32_t>(owner.id);
  Sarnol::SessionKey flipped = owner;
  flipped.secret[15] ^= 0x01;
  Sarnol::SessionKey borrowed = other;
  borrowed.id = owner.id;

  for (const Sarnol::SessionKey& guess : {bare, flipped, borrowed}) {
    EXPECT_FALSE(provider_->Touch(guess));
    EXPECT_THAT(Refusal([&] { engine_->GetJobStatus(guess, job); }), HasSubstr(kNotOpen));
  }
  EXPECT_THAT(Refusal([&] { engine_->CancelJob(bare, job); }), HasSubstr(kNotOpen));
  EXPECT_THAT(Refusal([&] { data_sets_->GetMetadata(bare, "DEMO"); }), HasSubstr(kNotOpen));
  EXPECT_TRUE(provider_->Touch(owner));

  // The job ends; the guesses cannot take its result, the owner can.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    Sarnol::JobStatus_var status = engine_->GetJobStatus(owner, job);
    if (status->globalCompletionStatus >= status->globalWorkAmount) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job did not end";
    std::this_thread::sleep_for(100ms);
  }
  for (const Sarnol::SessionKey& guess : {bare, borrowed}) {
    Sarnol::Octets_var taken = engine_->FetchJob(guess, job);
    EXPECT_THAT(Text(taken.in()), StartsWith("error: "));
    EXPECT_THAT(Text(taken.in()), HasSubstr(kNotOpen));
  }
  Sarnol::Octets_var result = engine_->FetchJob(owner, job);
  const std::string text = Text(result.in());
  std::smatch transfer;
  ASSERT_TRUE(std::regex_search(text, transfer, std::regex("file_transfer_id=\"([^\"]+)\"")))
      << text.substr(0, 300);
  const std::string part_task =
      "<STOREDATAONCLIENTINFILEPROCESSOR action=\"getPart\" from=\"1\" "
      "length=\"1000\" file_transfer_id=\"" +
      transfer[1].str() + "\"/>";
  EXPECT_THAT(Process(bare, part_task), HasSubstr(kNotOpen));
  EXPECT_THAT(Process(borrowed, part_task), HasSubstr(kNotOpen));
  EXPECT_THAT(Process(owner, part_task), HasSubstr("file_body_part_length=\"1000\""));
  // The other session, a real one, has no job of the owner's either.
  EXPECT_THAT(Refusal([&] { engine_->GetJobStatus(other, job); }), HasSubstr("не найдено"));
}

// A call without a session may be small only: a larger one is refused before it is unpacked or
// parsed, plain or packed; within a session the same request is served.
TEST_F(CorbaSessionsTest, ACallWithoutASessionOverTheSmallLimitIsRefusedUnread) {
  const auto check = [](std::size_t size) {
    std::string task =
        "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\" pad=\"\"/>";
    task.insert(task.size() - 3, size - task.size(), 'x');
    return task;
  };
  EXPECT_THAT(Process(Sarnol::SessionKey{}, check(64 << 10)), HasSubstr("session_already_exists"));
  EXPECT_THAT(Process(Sarnol::SessionKey{}, check((64 << 10) + 1)),
              HasSubstr("Запрос без сессии больше допустимого: 65537 байт при пределе 65536"));
  std::string packed = check(1 << 20);
  CompressData(packed);
  ASSERT_LT(packed.size(), 64u << 10);
  EXPECT_THAT(Process(Sarnol::SessionKey{}, packed), StartsWith("error: "));

  const Sarnol::SessionKey owner = Login();
  std::string large = "<CLIENTUPDATE action=\"get_resource_description\" pad=\"\"/>";
  large.insert(large.size() - 3, 1 << 20, 'x');
  EXPECT_THAT(Process(owner, large), HasSubstr("client_resource_description"));
  EXPECT_THAT(Process(owner, packed), HasSubstr("session_already_exists"));
  EXPECT_THAT(server_.RequestLog(), HasSubstr("corba (request without a session) error 65537"));
}

// Unknown sessions from one address wait longer with each failure, up to a bound; more
// connections buy no more guesses (the calls beyond a few waiting ones are refused unlooked at);
// the log gets a line per address and interval, not one per call. A real session of the same
// address is served at once afterwards.
TEST_F(CorbaSessionsTest, UnknownSessionsAreSlowedPerAddressAndLoggedOncePerInterval) {
  const Sarnol::SessionKey owner = Login();
  Sarnol::SessionKey guess{};
  guess.id = 0x12345678;
  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 8; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(provider_->Touch(guess));
    times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
  }
  // 10, 20, 40 ... ms, at most a second.
  EXPECT_GE(times[7], 900ms);
  EXPECT_GE(times[7], 4 * times[0]);

  std::atomic<int> refused = 0, answered = 0;
  std::vector<std::thread> peers;
  for (int i = 0; i < 16; ++i) {
    peers.emplace_back([&] {
      try {
        provider_->Touch(guess);
        ++answered;
      } catch (const CORBA::NO_RESOURCES&) {
        ++refused;
      }
    });
  }
  for (std::thread& peer : peers) peer.join();
  EXPECT_EQ(refused + answered, 16);
  EXPECT_GE(refused, 4);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(provider_->Touch(owner));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::string log = server_.RequestLog();
  EXPECT_GE(Count(log, kUnknownLine), 1u);
  EXPECT_LE(Count(log, kUnknownLine), 3u) << log;
  EXPECT_THAT(log, HasSubstr(std::string(kUnknownLine) + "1 since the last line"));
}

}  // namespace
// The caps per address hold over CORBA as over HTTP: the front hands the peer's address on.
TEST(CorbaSessionCapsTest, LoginsBeyondTheSessionsOfAnAddressAreRefused) {
  TempDir dir;
  AppServerProcess server(dir.str(), {}, "MaxSessionsPerAddress=2\n");
  ASSERT_TRUE(server.Started()) << "appserver did not start";
  CORBA::Object_var object = Orb()->string_to_object(server.Location("TransactEngine").c_str());
  Sarnol::TransactEngine_var engine = Sarnol::TransactEngine::_narrow(object);
  ASSERT_FALSE(CORBA::is_nil(engine));
  const auto login = [&] {
    Sarnol::SessionKey opened{};
    Sarnol::Octets_var reply =
        engine->ProcessRequest(Sarnol::SessionKey{}, Bytes(LoginTask()), opened);
    return Text(reply.in());
  };
  EXPECT_THAT(login(), HasSubstr("SESSION_ID="));
  EXPECT_THAT(login(), HasSubstr("SESSION_ID="));
  EXPECT_THAT(login(), HasSubstr("Вход невозможен: с адреса 127.0.0.1 уже открыто 2 сессий"));
}

}  // namespace sarnol::testing
