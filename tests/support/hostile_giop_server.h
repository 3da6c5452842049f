// A small GIOP 1.2 server written out by hand (plain or over TLS), for tests of a hostile server
// of the CORBA transport: it answers each request as the test tells it, with forwards elsewhere,
// forwards in a loop or replies in fragments, and counts the connections and requests it gets.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_certificates.h"

namespace sarnol::testing {

// CDR, little-endian, aligned from the start of what it writes (a message or an encapsulation).
class Cdr {
 public:
  explicit Cdr(std::size_t origin = 0) : origin_(origin) {}
  Cdr& Align(std::size_t n) {
    while ((origin_ + out_.size()) % n != 0) out_.push_back('\0');
    return *this;
  }
  Cdr& Octet(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Cdr& UShort(std::uint16_t v) {
    Align(2);
    out_.append(reinterpret_cast<const char*>(&v), 2);
    return *this;
  }
  Cdr& ULong(std::uint32_t v) {
    Align(4);
    out_.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Cdr& Bytes(const std::string& bytes) {
    ULong(static_cast<std::uint32_t>(bytes.size()));
    out_ += bytes;
    return *this;
  }
  Cdr& String(const std::string& text) { return Bytes(text + '\0'); }
  // The out parameter of ProcessRequest, the session its login opened: none (zeros).
  Cdr& NoSessionKey() {
    Align(8);
    out_.append(24, '\0');
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  std::size_t origin_;
  std::string out_;
};

// An object reference with one IIOP 1.2 profile; an SSL one carries the SSL port as its
// component and no plain port.
std::string Reference(const std::string& host, int port, bool ssl);

// A GIOP 1.2 message of this type, little-endian.
std::string Message(std::uint8_t type, const std::string& body, bool more_fragments = false);

// The start of a reply of this status: the header, and the body's alignment after it.
Cdr ReplyStart(std::uint32_t request_id, std::uint32_t status);

// A connection of the server, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  bool Read(char* data, std::size_t size) {
    while (size > 0) {
      const long got =
          ssl_ ? SSL_read(ssl_, data, static_cast<int>(size)) : ::recv(fd_, data, size, 0);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long sent =
          ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
               : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }
  void Shut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  SSL* ssl_;
};

// A request as the server reads it: its id and operation, and the whole message as it came.
struct Request {
  std::uint32_t id = 0;
  std::string operation;
  std::string message;
};

// What the server does with a request: writes its reply (or several messages) to the connection.
using Answer = std::function<void(const Request&, Connection&)>;

// Listens on a port of 127.0.0.1, counts the connections it accepts and the requests it reads,
// and answers each request with `answer`; over TLS with the authority's server certificate when
// one is given.
class HostileServer {
 public:
  explicit HostileServer(Answer answer, const TestCertificateAuthority* tls = nullptr);
  ~HostileServer();

  int port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void Accept();
  void Serve(int fd);
  std::optional<Request> ReadRequest(Connection& connection);

  Answer answer_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<Connection*> open_;
};

// The ORB's own questions are answered as an object of the right type would; the service's
// operations by `operation`.
Answer Object(Answer operation);
// A forward to the object reference.
Answer Forward(const std::string& reference);
// A reply of these bytes (an octet sequence).
Answer Octets(const std::string& bytes);
// A reply of `total` bytes in fragments of 64 KiB, stopped when the client goes away.
Answer Fragmented(std::uint32_t total);
// The request passed on as it came to the server on the port of 127.0.0.1 (over a connection of
// its own), and its reply passed back.
Answer Relay(int port);

}  // namespace sarnol::testing
