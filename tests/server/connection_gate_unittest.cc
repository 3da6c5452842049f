// The connection gate on real loopback connections: a request goes to a worker only once its head
// and small body have arrived, a worker leaves the next request's bytes for the next turn, an
// address over its cap is refused, and a request too slow or a head too long is closed with a line
// for the log.
#include "server/http/connection_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/os/unique_fd.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

// What the gate hands on: the requests its worker got and the lines it logged.
class GateRecord {
 public:
  // Takes the first request of the pending bytes, answers "ok" and keeps the connection.
  bool Serve(GateConnection& connection) {
    const std::size_t end = connection.pending.find("\r\n\r\n") + 4;
    const std::size_t length_at = connection.pending.find("Content-Length: ");
    std::size_t length = 0;
    if (length_at < end) length = std::stoul(connection.pending.substr(length_at + 16));
    std::string request = connection.pending.substr(0, end + length);
    connection.pending.erase(0, end + length);
    [[maybe_unused]] const ssize_t sent = ::send(connection.fd.get(), "ok", 2, MSG_NOSIGNAL);
    Add(requests_, std::move(request));
    return true;
  }
  void Note(const std::string& line) { Add(lines_, line); }

  // Whether there are that many requests (lines) within a generous time.
  bool Requests(std::size_t count) { return Await(requests_, count); }
  bool Lines(std::size_t count) { return Await(lines_, count); }
  std::vector<std::string> RequestsNow() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> LinesNow() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Add(std::vector<std::string>& list, std::string text) {
    const std::lock_guard lock(mutex_);
    list.push_back(std::move(text));
    changed_.notify_all();
  }
  bool Await(const std::vector<std::string>& list, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return list.size() >= count; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<std::string> lines_;
};

// A connected loopback pair: the client's end and the server's end for the gate.
struct LoopbackPair {
  UniqueFd client;
  int server = -1;
};

LoopbackPair Connect() {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 4), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  LoopbackPair pair;
  pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.server = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(pair.server, 0);
  return pair;
}

void Send(const UniqueFd& fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Whether the peer closed the connection, reading what the server sent before.
bool ClosedByPeer(const UniqueFd& fd) {
  timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

TEST(ConnectionGateTest, RequestsGoToAWorkerWholeAndTheNextOneWaitsItsTurn) {
  GateRecord record;
  ConnectionGate gate(
      {.workers = 1}, [&](GateConnection& c) { return record.Serve(c); },
      [&](const std::string& line) { record.Note(line); });
  const LoopbackPair pair = Connect();
  gate.Admit(pair.server);

  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde";
  Send(pair.client, post.substr(0, post.size() - 3));
  // The body is small: the gate waits for it rather than hand a worker half a request.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(record.RequestsNow().empty());
  Send(pair.client, post.substr(post.size() - 3));
  ASSERT_TRUE(record.Requests(1));

  // Two requests in one send: the second is the worker's next turn, on the same connection.
  Send(pair.client, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(record.Requests(3));
  EXPECT_EQ(record.RequestsNow(),
            (std::vector<std::string>{post, "GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"}));
  EXPECT_EQ(gate.OpenConnections(), 1u);
  EXPECT_TRUE(record.LinesNow().empty());
}

TEST(ConnectionGateTest, OverTheCapSlowOrTooLongConnectionsAreClosedWithALine) {
  GateRecord record;
  ConnectionGate gate(
      {.workers = 1,
       .max_per_address = 2,
       .request_deadline = 1000ms,
       .idle_timeout = 60000ms,
       .max_head_bytes = 256},
      [&](GateConnection& c) { return record.Serve(c); },
      [&](const std::string& line) { record.Note(line); });
  LoopbackPair slow = Connect();
  LoopbackPair long_head = Connect();
  LoopbackPair third = Connect();
  gate.Admit(slow.server);
  gate.Admit(long_head.server);
  gate.Admit(third.server);
  EXPECT_TRUE(ClosedByPeer(third.client));
  ASSERT_TRUE(record.Lines(1));
  EXPECT_EQ(record.LinesNow()[0], "127.0.0.1 connection refused: 2 connections from it are open");

  Send(slow.client, "GET / HTTP/1.1\r\n");
  Send(long_head.client, "GET / HTTP/1.1\r\nX: " + std::string(300, 'x'));
  EXPECT_TRUE(ClosedByPeer(slow.client));
  EXPECT_TRUE(ClosedByPeer(long_head.client));
  ASSERT_TRUE(record.Lines(3));
  std::vector<std::string> lines = record.LinesNow();
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], "127.0.0.1 connection closed: request head too long");
  EXPECT_EQ(lines[2], "127.0.0.1 connection closed: request not received whole within 1 s");
  EXPECT_TRUE(record.RequestsNow().empty());
  EXPECT_EQ(gate.OpenConnections(), 0u);
}

}  // namespace
}  // namespace sarnol::testing
