// The GIOP gate between real loopback clients and a stand-in for the ORB on its socket file: the
// ORB hears first who the client is, then gets a request only once it has arrived whole, and the
// reply goes back to the client; a client that sends what is no GIOP message, or one over the
// limit, is closed with a line for the log before the ORB sees any of it.
#include "server/corba/giop_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/os/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

// A GIOP 1.2 message, little-endian, of the type with the body.
std::string Giop(char type, const std::string& body) {
  std::string message = {'G', 'I', 'O', 'P', 1, 2, 1, type};
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  return message + body;
}

// A request that expects an answer: its number, response flags 3, then bytes of the rest.
std::string Request() {
  std::string body = {7, 0, 0, 0, 3, 0, 0, 0};
  body += std::string(40, 'r');
  return Giop(0, body);
}

UniqueFd ListenUnix(const std::string& file) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Whether the descriptor becomes readable within the time.
bool Readable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// Exactly `count` bytes, each read waiting at most 30 s; fewer when the peer closes first.
std::string ReadBytes(int fd, std::size_t count) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < count && Readable(fd, 30000)) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Whether the peer closes the connection within 30 s (what it sent before is read and dropped).
bool Closes(int fd) {
  char buffer[4096];
  while (Readable(fd, 30000)) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

class GiopGateTest : public ::testing::Test {
 protected:
  void Open(GiopGateLimits limits) {
    gate_ = std::make_unique<GiopGate>(limits, orb_file_, [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
      noticed_.notify_all();
    });
    port_ = gate_->Listen("127.0.0.1", 0);
    gate_->Start();
  }
  bool Noticed(const std::string& line) {
    std::unique_lock lock(mutex_);
    return noticed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

  TempDir dir_;
  const std::string orb_file_ = (dir_ / "orb").string();
  UniqueFd orb_ = ListenUnix(orb_file_);
  std::mutex mutex_;
  std::condition_variable noticed_;
  std::vector<std::string> lines_;
  std::unique_ptr<GiopGate> gate_;  // last: it ends before what its lines go to
  int port_ = 0;
};

TEST_F(GiopGateTest, TheOrbHearsTheClientFirstThenItsRequestWholeAndTheReplyGoesBack) {
  Open({});
  const UniqueFd client = ConnectLoopback(port_);
  const std::string request = Request();
  Send(client.get(), request.substr(0, 20));
  ASSERT_TRUE(Readable(orb_.get(), 30000));
  const UniqueFd orb_side(::accept4(orb_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(orb_side);

  // The gate's own oneway request naming the client comes first.
  const std::string hello_head = ReadBytes(orb_side.get(), 12);
  ASSERT_EQ(hello_head.substr(0, 8), std::string({'G', 'I', 'O', 'P', 1, 2, 1, 0}));
  const std::uint32_t size =
      static_cast<unsigned char>(hello_head[8]) | static_cast<unsigned char>(hello_head[9]) << 8;
  const std::string hello = ReadBytes(orb_side.get(), size);
  EXPECT_NE(hello.find(kGatePeerOperation), std::string::npos);
  EXPECT_NE(hello.find("127.0.0.1"), std::string::npos);

  // Half a request stays at the gate; the whole one goes on as it was sent.
  EXPECT_FALSE(Readable(orb_side.get(), 200));
  Send(client.get(), request.substr(20));
  EXPECT_EQ(ReadBytes(orb_side.get(), request.size()), request);

  const std::string reply = Giop(1, std::string({7, 0, 0, 0, 0, 0, 0, 0}) + "answer");
  Send(orb_side.get(), reply);
  EXPECT_EQ(ReadBytes(client.get(), reply.size()), reply);
  EXPECT_EQ(gate_->OpenConnections(), 1u);
}

TEST_F(GiopGateTest, WhatIsNoGiopMessageOrTooLargeClosesTheConnection) {
  GiopGateLimits limits;
  limits.max_message = 1000;
  Open(limits);
  const struct {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "127.0.0.1 CORBA connection closed: not a GIOP message"},
      {Giop(0, std::string(1001, 'x')),
       "127.0.0.1 CORBA connection closed: a message of 1001 bytes is over the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const UniqueFd client = ConnectLoopback(port_);
    Send(client.get(), c.bytes);
    EXPECT_TRUE(Closes(client.get()));
    EXPECT_TRUE(Noticed(c.line));
  }
  // Whatever reached the ORB's socket (the gate's own hello at most), no client bytes did.
  while (Readable(orb_.get(), 0)) {
    const UniqueFd orb_side(::accept4(orb_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[4096];
    std::string seen;
    while (Readable(orb_side.get(), 100)) {
      const ssize_t got = ::recv(orb_side.get(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(seen.find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(seen.find(std::string(100, 'x')), std::string::npos);
  }
}

}  // namespace
}  // namespace sarnol::testing
