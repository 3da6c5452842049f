// The slow-link proxy of the benchmarks, run as the built program between sockets of the test on
// loopback: it carries bytes intact both ways with the end of each side's sending, holds them for
// its delay in each direction (and a new connection's first bytes for its handshake too), caps
// each direction at one rate for all its connections, and stops on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/slow_link_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

using bench::SlowLinkProcess;
using Clock = std::chrono::steady_clock;

// Bytes that differ from one position and one seed to the next.
std::string Bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Every wait on a socket of the test ends within a minute.
void LimitWaits(int fd) {
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  LimitWaits(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// What the socket receives until the other side ends its sending (or a wait runs out).
std::string ReceiveAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// A server of the test on a loopback port: each of the connections it expects is served on a
// thread of its own by the handler, which gets the connection's number; joined at the end.
class TestServer {
 public:
  template <typename Handler>
  TestServer(int connections, Handler handler) : listener_(BindLoopbackListener(port_)) {
    ::listen(listener_, 16);
    acceptor_ = std::thread([this, connections, handler] {
      std::vector<std::thread> served;
      for (int i = 0; i < connections; ++i) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) break;
        LimitWaits(fd);
        served.emplace_back([fd, i, handler] {
          handler(fd, i);
          ::close(fd);
        });
      }
      for (std::thread& t : served) t.join();
    });
  }
  ~TestServer() {
    ::shutdown(listener_, SHUT_RDWR);  // an accept still waiting ends
    Join();
    ::close(listener_);
  }
  // Waits until every expected connection has been served.
  void Join() {
    if (acceptor_.joinable()) acceptor_.join();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int listener_;
  std::thread acceptor_;
};

std::string ProxyProgram() {
  return CU_SLOW_LINK_PROXY;
}

TEST(SlowLinkProxyTest, CarriesBytesIntactBothWaysEachHeldForTheDelay) {
  const TempDir dir;
  const std::string request = Bytes(1 << 20, 1);
  const std::string reply = Bytes(700000, 2);
  std::string received;
  TestServer server(1, [&](int fd, int) {
    received = ReceiveAll(fd);
    SendAll(fd, reply);
  });
  constexpr int kDelayMs = 150;
  SlowLinkProcess link(ProxyProgram(), dir.path() / "ports", kDelayMs, 0, {server.port()});
  ASSERT_TRUE(link.started());

  const auto start = Clock::now();  // before the proxy takes the connection
  const int fd = Connect(link.port(0));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, request));
  ::shutdown(fd, SHUT_WR);  // the server replies once the end of the request has come through
  const std::string answer = ReceiveAll(fd);
  const auto elapsed = Clock::now() - start;
  ::close(fd);

  EXPECT_TRUE(answer == reply) << answer.size() << " bytes of " << reply.size();
  server.Join();
  EXPECT_TRUE(received == request) << received.size() << " bytes of " << request.size();
  // The handshake's round trip, then the request's way there and the reply's way back.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4 * kDelayMs));
}

// 2,000,000 bytes at 8 Mbit/s take 2 seconds, whether over one connection or two at once through
// two forwards of the link, and also when each byte is held for a delay; a burst of a few kilobytes
// may pass at once.
struct CapCase {
  const char* name;
  bool upstream;  // the client sends; else the server does
  int connections;
  int delay_ms;
};

TEST(SlowLinkProxyTest, CapsEachDirectionOnceForAllItsConnections) {
  const CapCase cases[] = {{"upstream, one connection", true, 1, 0},
                           {"downstream, one connection", false, 1, 0},
                           {"upstream, two connections of two forwards, delayed", true, 2, 100},
                           {"downstream, two connections of two forwards, delayed", false, 2, 100}};
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::size_t each = 2000000 / c.connections;
    std::vector<std::string> received(c.connections);
    TestServer server(c.connections, [&](int fd, int i) {
      if (c.upstream) {
        received[i] = ReceiveAll(fd);
        SendAll(fd, "done");
      } else {
        SendAll(fd, Bytes(each, 10 + i));
      }
    });
    SlowLinkProcess link(ProxyProgram(), dir.path() / "ports", c.delay_ms, 8,
                         std::vector<int>(c.connections, server.port()));
    ASSERT_TRUE(link.started());

    std::vector<std::string> answers(c.connections);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < c.connections; ++i) {
      clients.emplace_back([&, i] {
        const int fd = Connect(link.port(i));
        if (fd < 0) return;
        if (c.upstream) {
          SendAll(fd, Bytes(each, 10 + i));
          ::shutdown(fd, SHUT_WR);
        }
        answers[i] = ReceiveAll(fd);
        ::close(fd);
      });
    }
    for (std::thread& t : clients) t.join();
    const auto elapsed = Clock::now() - start;
    server.Join();

    // The server numbers its connections in the order they come, which two forwards may swap.
    std::vector<std::string> sent, carried = c.upstream ? received : answers;
    for (int i = 0; i < c.connections; ++i) sent.push_back(Bytes(each, 10 + i));
    std::sort(sent.begin(), sent.end());
    std::sort(carried.begin(), carried.end());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(carried[i] == sent[i]) << carried[i].size() << " bytes of " << sent[i].size();
    }
    if (c.upstream) {
      EXPECT_EQ(answers, std::vector<std::string>(c.connections, "done"));
    }
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
  }
}

// Request and reply, as the update's calls go: each exchange pays the delay both ways, and a reply
// that starts after the link stood idle comes at the link's rate, not a burst per delay. Five
// replies of 1 MB at 80 Mbit/s and 50 ms each way take about a second; the upper bound is far
// above that and far below the dozen seconds of a link that passes one burst per delay.
TEST(SlowLinkProxyTest, RepliesAfterRequestsComeAtTheRate) {
  const TempDir dir;
  constexpr int kExchanges = 5;
  const std::string reply = Bytes(1000000, 3);
  TestServer server(1, [&](int fd, int) {
    char byte;
    for (int i = 0; i < kExchanges && ::recv(fd, &byte, 1, MSG_WAITALL) == 1; ++i) {
      SendAll(fd, reply);
    }
  });
  constexpr int kDelayMs = 50;
  SlowLinkProcess link(ProxyProgram(), dir.path() / "ports", kDelayMs, 80, {server.port()});
  ASSERT_TRUE(link.started());
  const int fd = Connect(link.port(0));
  ASSERT_GE(fd, 0);

  const auto start = Clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SendAll(fd, "?"));
    std::string answer(reply.size(), '\0');
    ASSERT_EQ(::recv(fd, answer.data(), answer.size(), MSG_WAITALL),
              static_cast<ssize_t>(answer.size()));
    EXPECT_TRUE(answer == reply);
  }
  const auto elapsed = Clock::now() - start;
  ::close(fd);

  EXPECT_GE(elapsed, kExchanges * std::chrono::milliseconds(2 * kDelayMs));
  EXPECT_LT(elapsed, std::chrono::seconds(6));
}

TEST(SlowLinkProxyTest, StopsOnSigtermWithAConnectionOpen) {
  const TempDir dir;
  std::promise<std::string> arrived;
  bool ended = false;
  TestServer server(1, [&](int fd, int) {
    char bytes[7] = {};
    std::size_t got = 0;
    for (ssize_t n = 1; got < sizeof bytes && n > 0; got += n > 0 ? n : 0) {
      n = ::recv(fd, bytes + got, sizeof bytes - got, 0);
    }
    arrived.set_value(std::string(bytes, got));
    char byte;
    ended = ::recv(fd, &byte, 1, 0) == 0;
  });
  SlowLinkProcess link(ProxyProgram(), dir.path() / "ports", 0, 0, {server.port()});
  ASSERT_TRUE(link.started());
  const int fd = Connect(link.port(0));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "partial"));
  std::future<std::string> bytes = arrived.get_future();
  ASSERT_EQ(bytes.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(bytes.get(), "partial");

  EXPECT_EQ(link.Stop(), 0);
  // The proxy closed both sides of the open connection.
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  server.Join();
  EXPECT_TRUE(ended);
}

TEST(SlowLinkProxyTest, RefusesAWrongCommandLine) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--delay-ms", "10", "--rate-mbit", "100"},                              // no forward
      {"--delay-ms", "10", "--forward", "0:80"},                               // no rate
      {"--delay-ms", "-1", "--rate-mbit", "100", "--forward", "0:80"},         // negative
      {"--delay-ms", "10", "--rate-mbit", "fast", "--forward", "0:80"},        // no number
      {"--delay-ms", "10", "--rate-mbit", "100", "--forward", "80"},           // no target
      {"--delay-ms", "10", "--rate-mbit", "100", "--forward", "0:0"},          // no target port
      {"--delay-ms", "10", "--rate-mbit", "100", "--forward", "0:80", "--x"},  // unknown
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const std::string& a : line) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {ProxyProgram()};
    args.insert(args.end(), line.begin(), line.end());
    const pid_t pid = bench::Spawn(args);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
}

}  // namespace
}  // namespace sarnol::testing
