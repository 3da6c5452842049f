// One session's requests served at once, as an updater that keeps several get_file requests in
// flight sends them: over HTTP and HTTPS (a connection of its own for each) and over CORBA (the ORB
// opens a connection per concurrent call), sixteen get_file and compare_files requests of one
// session are all in progress in the release together, and each reply is byte for byte the one the
// same request gets alone. The server in process; over CORBA the ORB is the process's, the server's
// front and the test's calls alike.
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idl/appserver.hh"
#include "tests/server/app_server_fixture.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kAtOnce = 16;  // the most requests an updater keeps in flight

// The requests of the release in progress at once. Each waits until kAtOnce are in progress
// together, so that requests served one after another show as one at a time however fast each
// is; once one has waited in vain, none waits any more.
class InProgress {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    ++now_;
    most_ = std::max(most_, now_);
    changed_.notify_all();
    if (!changed_.wait_for(lock, 30s, [this] { return given_up_ || most_ >= kAtOnce; })) {
      given_up_ = true;
      changed_.notify_all();
    }
    --now_;
  }
  int Most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int now_ = 0;
  int most_ = 0;
  bool given_up_ = false;
};

std::string Text(const Sarnol::Octets& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.get_buffer()), bytes.length());
}

Sarnol::Octets Bytes(const std::string& text) {
  Sarnol::Octets bytes;
  bytes.length(static_cast<CORBA::ULong>(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<CORBA::Octet>(text[i]);
  return bytes;
}

std::string GetFile(const std::string& name, int offset, int max_size, bool packed) {
  return "<CLIENTUPDATE action=\"get_file\" file_name=\"" + name + "\" max_size=\"" +
         std::to_string(max_size) + "\" offset = \"" + std::to_string(offset) + "\" zip_result=\"" +
         (packed ? "1" : "0") + "\"/>";
}

std::string CompareFiles(const std::string& entries, const std::string& resources) {
  return "<CLIENTUPDATE action=\"compare_files\" zip_result=\"1\"><FILE>" + entries +
         "</FILE><RESOURCE>" + resources + "</RESOURCE></CLIENTUPDATE>";
}

// Different files, parts and comparisons, so that a reply handed to the wrong request shows.
std::vector<std::string> Requests() {
  std::vector<std::string> tasks = {
      GetFile("\\MainController.exe", 0, 65536, true),
      GetFile("\\MainController.exe", 65536, 65536, false),
      GetFile("\\servintf.dll", 0, 100000, true),
      GetFile("\\Controls.ocx", 100, 5000, false),
      GetFile("\\Отчёты\\Баланс.fr3", 0, 100000, false),
      GetFile("\\Отчёты\\Сводный отчёт.fr3", 10, 100000, true),
      GetFile("\\Data\\empty.dat", 0, 100000, false),
      GetFile("\\KillCache.bat", 0, 100000, false),
      CompareFiles("", "<RESOURCE NAME=\"CLIENT\"/>"),
      CompareFiles("", "<RESOURCE NAME=\"CLIENT\"/><RESOURCE NAME=\"EXTRA\"/>"),
      CompareFiles("<FILE NAME=\"\\MainController.exe\" SIZE=\"1\" CRC=\"1\"/>"
                   "<FILE NAME=\"\\Gone.ocx\" SIZE=\"1\" CRC=\"1\"/>",
                   "<RESOURCE NAME=\"CLIENT\"/>"),
      CompareFiles("<FILE NAME=\"\\Reports.ini\" SIZE=\"2\" CRC=\"2\"/>",
                   "<RESOURCE NAME=\"INI\"/>"),
  };
  for (int at = 0; tasks.size() < kAtOnce; at += 61000) {
    tasks.push_back(GetFile("\\Data\\catalog.dat", at, 61000 + at % 7, at % 2 == 0));
  }
  return tasks;
}

class SessionConcurrencyTest : public AppServerTest,
                               public ::testing::WithParamInterface<const char*> {
 protected:
  bool Corba() const { return std::string(GetParam()) == "CORBA"; }
  bool Https() const { return std::string(GetParam()) == "HTTPS"; }

  void Adjust(ServerSettings& settings) override {
    if (Https()) {
      authority_ = std::make_unique<TestCertificateAuthority>(dir_.str() + "/");
      settings.certificate_file = authority_->server_cert_file();
      settings.key_file = authority_->server_key_file();
    }
    if (!Corba()) return;
    settings.corba_port = 0;
    // The ORB that the front makes serves the test's calls too: room for a connection per call.
    ::setenv("ORBmaxGIOPConnectionPerServer", "32", 1);
  }

  void SetUp() override {
    AppServerTest::SetUp();
    server_->Releases().Current()->SetReadHook([this](std::string_view) { in_progress_.Enter(); });
    client_ = OwnClient();
    if (!Corba()) {
      LoginNobody();
      return;
    }
    char program[] = "session_concurrency";
    char* argv[] = {program, nullptr};
    int argc = 1;
    orb_ = CORBA::ORB_init(argc, argv, "omniORB4");
    CORBA::Object_var object =
        orb_->string_to_object(server_->CorbaLocation("TransactEngine").c_str());
    engine_ = Sarnol::TransactEngine::_narrow(object);
    ASSERT_FALSE(CORBA::is_nil(engine_));
    Sarnol::SessionKey none{};
    Sarnol::Octets_var reply = engine_->ProcessRequest(
        none,
        Bytes("<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
              PasswordDigest("") + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>"),
        key_);
    ASSERT_NE(key_.id, 0) << Text(reply.in());
    session_ = key_.id;
  }

  void TearDown() override {
    // The references go before the ORB that the server's front destroys.
    engine_ = Sarnol::TransactEngine::_nil();
    orb_ = CORBA::ORB::_nil();
    AppServerTest::TearDown();
  }

  // A connection of its own to the HTTP front (or the HTTPS front).
  std::unique_ptr<httplib::Client> OwnClient() const {
    if (!Https()) return NewClient();
    auto client = std::make_unique<httplib::Client>("https://127.0.0.1:" + std::to_string(port_));
    client->set_ca_cert_path(authority_->ca_file().c_str());
    client->enable_server_certificate_verification(true);
    client->set_keep_alive(true);
    client->set_read_timeout(30, 0);
    return client;
  }

  // The reply text of one task of the session, over a connection of the caller's own (HTTP) or
  // one the ORB picks for the call (CORBA).
  std::string Call(const std::string& task, httplib::Client* client) {
    if (!Corba()) return Process(task, session_, client);
    Sarnol::SessionKey opened{};
    Sarnol::Octets_var reply = engine_->ProcessRequest(key_, Bytes(task), opened);
    return ReplyText(Text(reply.in()));
  }

  std::unique_ptr<TestCertificateAuthority> authority_;
  InProgress in_progress_;
  CORBA::ORB_var orb_;
  Sarnol::TransactEngine_var engine_;
  Sarnol::SessionKey key_{};
};

TEST_P(SessionConcurrencyTest, RequestsOfOneSessionAreServedAtOnceWithTheRepliesOfEachAlone) {
  ASSERT_EQ(
      ReplyRoot(Call("<CLIENTUPDATE action=\"get_resource_description\"/>", client_.get())).Name(),
      "CLIENTUPDATE");
  const std::vector<std::string> tasks = Requests();
  std::vector<std::string> replies(tasks.size());
  {
    std::latch start(static_cast<std::ptrdiff_t>(tasks.size()));
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      callers.emplace_back([&, i] {
        const std::unique_ptr<httplib::Client> own = OwnClient();
        start.arrive_and_wait();
        replies[i] = Call(tasks[i], own.get());
      });
    }
    for (std::thread& caller : callers) caller.join();
  }
  EXPECT_EQ(in_progress_.Most(), kAtOnce);

  // Alone, one after another, on one connection, each request gets the same reply.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i].substr(0, 200));
    EXPECT_EQ(replies[i].rfind("error: ", 0), std::string::npos) << replies[i].substr(0, 300);
    const std::string alone = Call(tasks[i], client_.get());
    // Compared whole, shown by their starts: a part is up to 130 KB of text.
    EXPECT_TRUE(replies[i] == alone)
        << "at once: " << replies[i].substr(0, 300) << "\nalone: " << alone.substr(0, 300);
  }
  // The one session served them all, and is still open.
  EXPECT_EQ(server_->Sessions().Count(), 1u);
  EXPECT_EQ(ReplyRoot(Call("<HEART_BEAT action=\"touch\"/>", client_.get())).Name(), "HEART_BEAT");
}

INSTANTIATE_TEST_SUITE_P(Fronts, SessionConcurrencyTest,
                         ::testing::Values("HTTP", "HTTPS", "CORBA"),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
}  // namespace sarnol::testing
