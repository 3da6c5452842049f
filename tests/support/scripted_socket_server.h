// A loopback HTTP server on a raw socket that misbehaves on cue: each request it reads (on any
// connection, in order) takes the next scripted answer: a reply, a reply cut short that then goes
// silent, a status line whose headers never end, sent a byte a second, or a connection dropped.
// Every wait on the client has a time limit; the server stops when it goes.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"

namespace sarnol::testing {

class ScriptedSocketServer {
 public:
  ScriptedSocketServer();
  ~ScriptedSocketServer();
  ScriptedSocketServer(const ScriptedSocketServer&) = delete;
  ScriptedSocketServer& operator=(const ScriptedSocketServer&) = delete;

  std::string Url(std::string_view path = "/") const;

  // A reply with status 200 and the body, its length announced.
  void Reply(std::string body);
  // These bytes as they are (status line, headers and body written by the test); the connection
  // ends after them when their head says "Connection: close".
  void Raw(std::string bytes);
  // These bytes, then nothing until the client gives up.
  void Stall(std::string bytes = {});
  // A status line and a header that never ends, one byte a second, until the client gives up.
  void Trickle();
  // These bytes (none by default), then the connection is closed, or reset (closed with the
  // unread data discarded at once) when reset is set.
  void Drop(bool reset = false, std::string bytes = {});

  // The bodies of the requests received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  struct Answer {
    enum Kind { kSend, kStall, kTrickle, kClose, kReset } kind;
    std::string bytes;
  };
  void Serve();
  // Serves the requests of one connection; false when the connection is to be closed.
  bool ServeRequest(LoopbackSocket connection);

  LoopbackSocket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace sarnol::testing
