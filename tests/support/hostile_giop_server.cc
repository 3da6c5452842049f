#include "tests/support/hostile_giop_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstring>

#include "tests/support/loopback_port.h"

namespace sarnol::testing {

std::string Reference(const std::string& host, int port, bool ssl) {
  Cdr profile;
  profile.Octet(1).Octet(1).Octet(2).String(host).UShort(ssl ? 0
                                                             : static_cast<std::uint16_t>(port));
  profile.Bytes("TransactEngine");
  if (ssl) {
    Cdr component;
    component.Octet(1).UShort(0x66).UShort(0x06).UShort(static_cast<std::uint16_t>(port));
    profile.ULong(1).ULong(20 /* TAG_SSL_SEC_TRANS */).Bytes(component.str());
  } else {
    profile.ULong(0);
  }
  Cdr ior;
  ior.String("IDL:Sarnol/TransactEngine:1.0").ULong(1).ULong(0 /* TAG_INTERNET_IOP */);
  ior.Bytes(profile.str());
  return ior.str();
}

std::string Message(std::uint8_t type, const std::string& body, bool more_fragments) {
  std::string header = "GIOP";
  header += '\1';
  header += '\2';
  header += static_cast<char>(1 | (more_fragments ? 2 : 0));  // little-endian
  header += static_cast<char>(type);
  const auto size = static_cast<std::uint32_t>(body.size());
  header.append(reinterpret_cast<const char*>(&size), 4);
  return header + body;
}

Cdr ReplyStart(std::uint32_t request_id, std::uint32_t status) {
  Cdr reply(12);
  reply.ULong(request_id).ULong(status).ULong(0 /* no service contexts */).Align(8);
  return reply;
}

HostileServer::HostileServer(Answer answer, const TestCertificateAuthority* tls)
    : answer_(std::move(answer)) {
  fd_ = BindLoopbackListener(port_);
  EXPECT_EQ(::listen(fd_, 16), 0);
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, tls->server_cert_file().c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, tls->server_key_file().c_str(), SSL_FILETYPE_PEM),
              1);
  }
  acceptor_ = std::thread([this] { Accept(); });
}

HostileServer::~HostileServer() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (Connection* c : open_) c->Shut();
  }
  for (std::thread& t : workers_) t.join();
  ::close(fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void HostileServer::Accept() {
  while (!stopping_) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++connections_;
    timeval wait{60, 0};  // a stuck client ends the connection, never the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HostileServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
  }
  Connection connection(fd, ssl);
  {
    std::lock_guard lock(mutex_);
    open_.push_back(&connection);
  }
  if (!ssl || SSL_accept(ssl) == 1) {
    while (const auto request = ReadRequest(connection)) answer_(*request, connection);
  }
  std::lock_guard lock(mutex_);
  std::erase(open_, &connection);
}

// The next request of the connection; other messages are skipped. Nothing at its end.
std::optional<Request> HostileServer::ReadRequest(Connection& connection) {
  while (true) {
    char header[12];
    if (!connection.Read(header, sizeof header) || std::memcmp(header, "GIOP", 4) != 0) {
      return std::nullopt;
    }
    const bool little = (header[6] & 1) != 0;
    std::uint32_t size = 0;
    std::memcpy(&size, header + 8, 4);
    if (!little) size = ntohl(size);
    if (size > (1u << 20)) return std::nullopt;
    std::string body(size, '\0');
    if (!connection.Read(body.data(), size)) return std::nullopt;
    if (header[7] != 0 || size < 16) continue;  // not a request
    ++requests_;
    const auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      if (at + 4 <= body.size()) std::memcpy(&v, body.data() + at, 4);
      return little ? v : ntohl(v);
    };
    // Offsets from the body's start (12 bytes into the message): the id, the flags, the
    // target's kind and its object key, then the operation's name.
    Request request;
    request.message = std::string(header, sizeof header) + body;
    request.id = u32(0);
    std::size_t at = 12;
    at += 4 + u32(at);
    at = (at + 12 + 3) / 4 * 4 - 12;
    const std::uint32_t length = u32(at);
    if (length > 0 && at + 4 + length <= body.size()) {
      request.operation = body.substr(at + 4, length - 1);
    }
    return request;
  }
}

Answer Object(Answer operation) {
  return [operation](const Request& request, Connection& connection) {
    if (request.operation == "_is_a" || request.operation == "_non_existent") {
      Cdr reply = ReplyStart(request.id, 0);
      reply.Octet(request.operation == "_is_a" ? 1 : 0);
      connection.Write(Message(1, reply.str()));
      return;
    }
    operation(request, connection);
  };
}

Answer Forward(const std::string& reference) {
  return [reference](const Request& request, Connection& connection) {
    Cdr reply = ReplyStart(request.id, 3 /* LOCATION_FORWARD */);
    connection.Write(Message(1, reply.str() + reference));
  };
}

Answer Octets(const std::string& bytes) {
  return [bytes](const Request& request, Connection& connection) {
    Cdr reply = ReplyStart(request.id, 0);
    reply.Bytes(bytes);
    if (request.operation == "ProcessRequest") reply.NoSessionKey();
    connection.Write(Message(1, reply.str()));
  };
}

Answer Fragmented(std::uint32_t total) {
  return [total](const Request& request, Connection& connection) {
    Cdr reply = ReplyStart(request.id, 0);
    reply.ULong(total);
    if (!connection.Write(Message(1, reply.str(), true))) return;
    const std::string chunk(64 * 1024, 'x');
    std::string id(reinterpret_cast<const char*>(&request.id), 4);
    for (std::uint32_t sent = 0; sent < total;) {
      const std::uint32_t size = std::min<std::uint32_t>(chunk.size(), total - sent);
      sent += size;
      std::string body = id + chunk.substr(0, size);
      // ProcessRequest's out parameter ends the last fragment, aligned as from the fragment's
      // start (its 12-byte header and the request id).
      if (sent == total && request.operation == "ProcessRequest") {
        body.append((8 - (12 + body.size()) % 8) % 8, '\0');
        body.append(24, '\0');
      }
      if (!connection.Write(Message(7, body, sent < total))) return;
    }
  };
}

Answer Relay(int port) {
  return [port](const Request& request, Connection& client) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    Connection upstream(fd, nullptr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !upstream.Write(request.message)) {
      return;
    }
    // The reply's messages up to the one that ends it.
    while (true) {
      char header[12];
      if (!upstream.Read(header, sizeof header)) return;
      std::uint32_t size = 0;
      std::memcpy(&size, header + 8, 4);
      if ((header[6] & 1) == 0) size = ntohl(size);
      if (size > (64u << 20)) return;
      std::string message(header, sizeof header);
      message.resize(sizeof header + size);
      if (!upstream.Read(message.data() + sizeof header, size) || !client.Write(message)) return;
      if ((header[6] & 2) == 0 && (header[7] == 1 || header[7] == 7)) return;
    }
  };
}

}  // namespace sarnol::testing
