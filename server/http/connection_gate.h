// The server's connections between their requests. A connection waits here, on one thread that
// polls them all, until a request's head (and a small body) has arrived whole; only then does a
// worker take it. A slow client thus holds no worker while it sends, nor while its connection
// waits for its next request; each request must arrive within its deadline, and one address may
// hold only so many connections at once. With a TLS context the connections speak TLS: the
// handshake is made here, within a request's deadline, and the worker reads and writes through
// the connection's TLS state. Independent of the HTTP library: the worker's `serve` function reads
// and answers the request. Safe to use from many threads at once.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/os/unique_fd.h"

namespace sarnol {

struct GateLimits {
  int workers = 32;                 // requests served at once
  std::size_t max_per_address = 0;  // connections open at once from one address; 0: no limit
  std::chrono::milliseconds request_deadline{30000};  // from a request's first byte to its end
  std::chrono::milliseconds idle_timeout{5000};       // a connection with no request started
  std::size_t max_head_bytes = 64 << 10;              // a request's line and headers
  std::size_t max_early_body = 64 << 10;  // a body this small is waited for here, not by a worker
};

struct GateSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A connection as the worker gets it: its bytes received so far (the request's head at least),
// the deadline of the request, and how many requests it has carried before.
struct GateConnection {
  // Reads into the buffer, decrypted over TLS: the bytes read, 0 when the peer has closed, -1
  // with errno set otherwise (EAGAIN: nothing for now; wait for `WantsWrite()` ? POLLOUT :
  // POLLIN). Over TLS the handshake is made first.
  ssize_t Read(char* buffer, std::size_t size);
  // Writes from the buffer, encrypted over TLS: the bytes written, -1 with errno set otherwise
  // (EAGAIN: no room for now; wait as for Read).
  ssize_t Write(const char* buffer, std::size_t size);
  // Whether TLS holds received bytes already decrypted, which no poll of the socket announces.
  bool Buffered() const;
  bool WantsWrite() const { return wants_write; }

  UniqueFd fd;
  std::unique_ptr<SSL, GateSslFree> ssl;  // null: plain
  bool handshaking = false;               // the TLS handshake is not done yet
  bool wants_write = false;               // TLS waits for room to write before it goes on
  std::string failure;                    // why TLS failed, for the log
  std::string address;                    // the peer's address, without its port
  std::string pending;  // received and not yet read; the worker leaves what it did not read
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point idle_until;
  bool started = false;  // a byte of the next request has arrived
  std::size_t served = 0;
};

class ConnectionGate {
 public:
  // Reads and answers one request of the connection; true to keep the connection for another.
  using Serve = std::function<bool(GateConnection& connection)>;
  // Receives one line for the log: a connection refused or closed for a limit.
  using Notice = std::function<void(const std::string&)>;

  // With `tls` (kept by the caller for as long as the gate lives) every connection speaks TLS.
  ConnectionGate(GateLimits limits, Serve serve, Notice notice, SSL_CTX* tls = nullptr);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes a connection just accepted (closed at once when its address holds too many).
  void Admit(int fd);
  // Closes the connections waiting here and, once the requests in progress are answered, the
  // others; no connection is admitted after it.
  void Shutdown();

  // How many connections are open (waiting or being served).
  std::size_t OpenConnections();

 private:
  void PollLoop();
  void WorkerLoop();
  // Reads what has arrived; false when the connection is to be closed.
  bool Receive(GateConnection& connection);
  // Whether the request at the start of the pending bytes has arrived as far as a worker needs.
  bool Ready(const GateConnection& connection) const;
  void Close(std::unique_ptr<GateConnection> connection);
  void Wake();

  const GateLimits limits_;
  const Serve serve_;
  const Notice notice_;
  SSL_CTX* const tls_;
  UniqueFd wake_;  // an eventfd that interrupts the poll

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<GateConnection>> incoming_;  // for the poll thread
  std::deque<std::unique_ptr<GateConnection>> ready_;      // for the workers
  std::map<std::string, std::size_t> per_address_;         // open connections by address
  std::size_t open_ = 0;

  std::thread poller_;
  std::vector<std::thread> workers_;
};

}  // namespace sarnol
