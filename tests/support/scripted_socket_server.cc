#include "tests/support/scripted_socket_server.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/loopback_port.h"

namespace sarnol::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the server waits on a client for anything.
constexpr auto kPeerLimit = std::chrono::seconds(30);
// A wait notices the stopping flag after at most about one slice, so this bounds how long the
// destructor is held up by it.
constexpr int kSliceMs = 50;

// Waits for the events on the socket in short slices; false when the time limit passed or the
// server is stopping.
bool WaitFor(LoopbackSocket socket, short events, const std::atomic<bool>& stopping,
             Clock::duration limit = kPeerLimit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!stopping && Clock::now() < end) {
    const int ready = PollSocket(socket, events, kSliceMs);
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
  return false;
}

// Sends all the bytes; false when the client is gone or does not read.
bool SendAll(LoopbackSocket socket, std::string_view bytes, const std::atomic<bool>& stopping) {
  while (!bytes.empty()) {
    if (!WaitFor(socket, POLLOUT, stopping)) return false;
    const long n = SendSome(socket, bytes.data(), bytes.size());
    if (n == 0) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the client closed its side (or reset): waits at most `limit`.
bool ClientClosed(LoopbackSocket socket, const std::atomic<bool>& stopping, Clock::duration limit) {
  if (!WaitFor(socket, POLLIN, stopping, limit)) return false;
  char byte;
  return ReceiveSome(socket, &byte, 1) <= 0;
}

}  // namespace

ScriptedSocketServer::ScriptedSocketServer() {
  listener_ = BindLoopbackListener(port_);
  if (::listen(listener_, 16) != 0) throw std::runtime_error("listen() failed");
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSocketServer::~ScriptedSocketServer() {
  stopping_ = true;
  thread_.join();
  CloseSocket(listener_);
}

std::string ScriptedSocketServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptedSocketServer::Reply(std::string body) {
  Raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
}

void ScriptedSocketServer::Raw(std::string bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back({Answer::kSend, std::move(bytes)});
}

void ScriptedSocketServer::Stall(std::string bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back({Answer::kStall, std::move(bytes)});
}

void ScriptedSocketServer::Trickle() {
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back({Answer::kTrickle, {}});
}

void ScriptedSocketServer::Drop(bool reset, std::string bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back({reset ? Answer::kReset : Answer::kClose, std::move(bytes)});
}

std::vector<std::string> ScriptedSocketServer::Requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedSocketServer::Serve() {
  while (!stopping_) {
    if (!WaitFor(listener_, POLLIN, stopping_, std::chrono::milliseconds(200))) continue;
    const LoopbackSocket connection = AcceptConnection(listener_);
    if (connection == kNoSocket) continue;
    SetNonBlocking(connection);
    while (ServeRequest(connection)) {
    }
    CloseSocket(connection);
  }
}

bool ScriptedSocketServer::ServeRequest(LoopbackSocket connection) {
  // The head, then as many body bytes as it announces.
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  std::size_t body_size = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_end += 4;
        const std::size_t length = data.find("Content-Length: ");
        if (length != std::string::npos && length < head_end) {
          body_size = std::strtoul(data.c_str() + length + 16, nullptr, 10);
        }
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + body_size) break;
    if (!WaitFor(connection, POLLIN, stopping_)) return false;
    const long n = ReceiveSome(connection, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }

  Answer answer{Answer::kSend,
                "HTTP/1.1 500 Nothing scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(data.substr(head_end, body_size));
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  switch (answer.kind) {
    case Answer::kSend: {
      // A reply whose head says "Connection: close" ends the connection, as the server promised.
      const std::size_t answer_head_end = answer.bytes.find("\r\n\r\n");
      const bool closes = answer.bytes.substr(0, answer_head_end).find("\r\nConnection: close") !=
                          std::string::npos;
      return SendAll(connection, answer.bytes, stopping_) && !closes;
    }
    case Answer::kStall:
      SendAll(connection, answer.bytes, stopping_);
      ClientClosed(connection, stopping_, kPeerLimit);
      return false;
    case Answer::kClose:
      SendAll(connection, answer.bytes, stopping_);
      return false;
    case Answer::kReset: {
      SendAll(connection, answer.bytes, stopping_);
      ResetOnClose(connection);
      return false;
    }
    case Answer::kTrickle:
      if (!SendAll(connection, "HTTP/1.1 200 OK\r\nX-Slow: ", stopping_)) return false;
      for (const Clock::time_point end = Clock::now() + kPeerLimit; Clock::now() < end;) {
        if (!SendAll(connection, "a", stopping_)) return false;
        if (ClientClosed(connection, stopping_, std::chrono::seconds(1)) || stopping_) {
          return false;
        }
      }
      return false;
  }
  return false;
}

}  // namespace sarnol::testing
