// The CORBA front of the built appserver against connections that send part of a message and
// hold, stall their TLS handshake, stay idle, never read their replies or come too many from one
// address: a real call through the built servintf.dll still gets its answer at once, and the
// front closes what is over its limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/transports/corba/corba_intf.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/server/server_pressure.h"
#include "tests/support/app_server_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLibrary = std::string(CU_BINARY_DIR) + "/servintf.dll";
constexpr char kCheckTask[] =
    "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\" CertSN=\"\"/>";
// The first six bytes of a GIOP 1.2 header.
constexpr char kSixHeaderBytes[] = {'G', 'I', 'O', 'P', 1, 2};
// The first bytes of a TLS ClientHello record, the rest of which never comes.
constexpr char kHandshakeStart[] = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00};

// A GIOP 1.2 LocateRequest for the object key, with the request number.
std::string LocateRequest(std::uint32_t id, const std::string& key) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const std::string body =
      be32(id) + std::string("\0\0\0\0", 4) + be32(static_cast<std::uint32_t>(key.size())) + key;
  return std::string("GIOP\x01\x02\x00\x03", 8) + be32(static_cast<std::uint32_t>(body.size())) +
         body;
}

// Connections from a source address, closed when this ends.
struct Connections {
  ~Connections() {
    for (int fd : fds) ::close(fd);
  }
  // Opens `count` connections and sends `bytes` on each.
  void Open(const std::string& source, int port, int count, std::string_view bytes = {}) {
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectFrom(source, port);
      ASSERT_GE(fd, 0) << "cannot connect from " << source;
      if (!bytes.empty()) {
        ASSERT_TRUE(SendAll(fd, bytes));
      }
      fds.push_back(fd);
    }
  }
  // How many the server closed within the wait (each is read to its end, and closed here too).
  int Closed(std::chrono::milliseconds wait) {
    int closed = 0;
    for (int& fd : fds) {
      bool was_closed = false;
      ReadUntilClosed(fd, wait, &was_closed);
      if (!was_closed) continue;
      ++closed;
      ::close(fd);
      fd = -1;
    }
    std::erase(fds, -1);
    return closed;
  }
  std::vector<int> fds;
};

class CorbaConnectionsTest : public ::testing::Test {
 protected:
  // The built appserver with these lines in its section SERVER.
  void Start(const std::string& settings) {
    server_ = std::make_unique<AppServerProcess>(dir_.str(), nullptr, settings);
    ASSERT_TRUE(server_->Started()) << "appserver did not start";
  }

  // Seconds a session check through servintf.dll takes; fails the test when it is not answered.
  // With a pause, the same client checks again after it. The calls are made by a child process:
  // an ORB of the test process would be the one that later servers of the process run in.
  double TimedCall(std::chrono::milliseconds pause = 0ms) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      int status = 1;
      try {
        ClearComRegistry();
        RegisterComLibrary(kLibrary);
        const IniFile ini =
            IniFile::FromText("[CORBA]\nServer=127.0.0.1:" + std::to_string(server_->CorbaPort()));
        const auto intf = MakeComObject<TCorbaIntf>(&ini);
        intf->SetRequestLimits({60, 0});
        intf->Connect("nobody", false);
        for (int call = 0; call < (pause > 0ms ? 2 : 1); ++call) {
          if (call > 0) std::this_thread::sleep_for(pause);
          std::string reply;
          intf->ProcessJob(kCheckTask, false, reply);
          if (reply.find("session_already_exists") == std::string::npos) ::_exit(2);
        }
        status = 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the call failed: %s\n", e.what());
      }
      ::_exit(status);
    }
    int status = -1;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > 90s) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the call was not answered";
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // The lines of an SSL port with certificates of a test authority.
  std::string SslSettings(int ssl_port) const {
    const TestCertificateAuthority authority(dir_.str());
    return "CorbaSSLPort=" + std::to_string(ssl_port) +
           "\nCorbaCertificateFile=" + authority.server_cert_file() +
           "\nCorbaKeyFile=" + authority.server_key_file() +
           "\nCorbaAuthorityFile=" + authority.ca_file() + "\n";
  }

  TempDir dir_;
  std::unique_ptr<AppServerProcess> server_;
};

// Far more stalled connections than the front has threads, with a long request time: the call
// is answered at once, not when the stalled ones time out.
TEST_F(CorbaConnectionsTest, StalledSendersAndHandshakesHoldNoThreadOfTheFront) {
  const int ssl_port = UnusedLoopbackPort();
  Start("Threads=4\nRequestTimeout=120\n" + SslSettings(ssl_port));
  Connections stalled;
  stalled.Open("127.0.0.2", server_->CorbaPort(), 32,
               std::string_view(kSixHeaderBytes, sizeof kSixHeaderBytes));
  stalled.Open("127.0.0.3", ssl_port, 16,
               std::string_view(kHandshakeStart, sizeof kHandshakeStart));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(TimedCall(), 20.0);
  // A second call on top, while they all still hold.
  EXPECT_LT(TimedCall(), 20.0);
  EXPECT_EQ(stalled.Closed(10ms), 0);
}

// Over the cap of an address, or of all, a connection is closed unanswered; connections without a
// call are closed after the idle time, with GIOP's CloseConnection, and make room again.
TEST_F(CorbaConnectionsTest, ConnectionsOverTheCapsAreRefusedAndIdleOnesClosed) {
  Start("CorbaMaxConnectionsPerAddress=8\nCorbaMaxConnections=12\nCorbaIdleTimeout=3\n");
  const int port = server_->CorbaPort();
  Connections first;
  first.Open("127.0.0.2", port, 8);
  Connections over_address;
  over_address.Open("127.0.0.2", port, 3);
  Connections second;
  second.Open("127.0.0.3", port, 4);
  Connections over_all;
  over_all.Open("127.0.0.4", port, 2);
  EXPECT_EQ(over_address.Closed(5s), 3);
  EXPECT_EQ(over_all.Closed(5s), 2);
  const std::string log = server_->RequestLog();
  EXPECT_THAT(log, HasSubstr("127.0.0.2 CORBA connection refused: 8 connections from it are open"));
  EXPECT_THAT(log, HasSubstr("127.0.0.4 CORBA connection refused: 12 connections are open"));

  // The idle ones end with CloseConnection; then a call goes through.
  for (int& fd : first.fds) {
    bool closed = false;
    const std::string bytes = ReadUntilClosed(fd, 30s, &closed, 64);
    EXPECT_TRUE(closed);
    EXPECT_EQ(bytes, std::string("GIOP\x01\x02\x00\x05\0\0\0\0", 12));
    ::close(fd);
  }
  first.fds.clear();
  EXPECT_EQ(second.Closed(30s), 4);
  // A client whose connection was closed while idle opens a new one for its next call.
  EXPECT_LT(TimedCall(5s), 25.0);
  EXPECT_THAT(server_->RequestLog(), Not(HasSubstr("CORBA connection closed")));
}

// A request that has not arrived whole by the request time after its first byte is closed,
// however slowly its bytes keep coming, and so is a TLS handshake not done by then; a client that
// sends calls and never reads their replies is closed when a reply has waited that long.
TEST_F(CorbaConnectionsTest, SlowSendersAndClientsThatNeverReadAreClosedAtTheDeadline) {
  const int ssl_port = UnusedLoopbackPort();
  Start("Threads=2\nRequestTimeout=3\n" + SslSettings(ssl_port));
  const int port = server_->CorbaPort();
  Connections handshake;
  handshake.Open("127.0.0.4", ssl_port, 1,
                 std::string_view(kHandshakeStart, sizeof kHandshakeStart));

  const std::string request = LocateRequest(1, "SessionProvider");
  Connections trickle;
  trickle.Open("127.0.0.2", port, 1);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; i + 1 < request.size() && !closed; ++i) {
    SendAll(trickle.fds[0], request.substr(i, 1));
    ReadUntilClosed(trickle.fds[0], 250ms, &closed, 64);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(handshake.Closed(10s), 1);
  EXPECT_THAT(server_->RequestLog(),
              HasSubstr("127.0.0.4 CORBA connection closed: TLS handshake not done within 3 s"));

  // Locate requests sent at once, none of their replies read: their replies are more than the
  // system's buffers hold, so that they wait in the server. The sending stops where the server
  // stops reading.
  std::string calls;
  for (std::uint32_t id = 0; id < 400000; ++id) calls += LocateRequest(id, "SessionProvider");
  std::vector<int> readers;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval send_limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    SendAll(fd, calls);
    readers.push_back(fd);
  }
  EXPECT_LT(TimedCall(), 20.0);
  std::this_thread::sleep_for(8s);
  // Each is closed once the reply it left unread has waited the request time; the replies still
  // buffered come first.
  int readers_closed = 0;
  for (int fd : readers) {
    bool was_closed = false;
    ReadUntilClosed(fd, 60s, &was_closed);
    readers_closed += was_closed ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(readers_closed, 3);
  EXPECT_THAT(server_->RequestLog(),
              HasSubstr("127.0.0.1 CORBA connection closed: reply not taken within 3 s"));
  EXPECT_THAT(server_->RequestLog(), Not(HasSubstr("127.0.0.1 CORBA connection closed: request")));
  EXPECT_THAT(
      server_->RequestLog(),
      HasSubstr("127.0.0.2 CORBA connection closed: request not received whole within 3 s"));
}

}  // namespace
}  // namespace sarnol::testing
