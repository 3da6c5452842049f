// A hostile server of the CORBA transport: a small GIOP 1.2 server written out here (plain or
// over TLS) that answers the built servintf.dll's calls with forwards elsewhere, forwards in a
// loop, or a reply far larger than the call's limit, sent in fragments. Each test runs in a
// process of its own, so that the peak memory it reads is its own.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/transports/corba/corba_intf.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;

const std::string kLibrary = std::string(CU_BINARY_DIR) + "/servintf.dll";
const std::string kProviderLibrary = std::string(CU_BINARY_DIR) + "/tests/ssl_test_provider.ocx";
constexpr char kProviderClass[] = "SarnolTestSSL.CertificateProvider";
constexpr char kTask[] = "<SESSIONPROVIDER action=\"check_sessions_count\"/>";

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
  const std::string& str() const { return out_; }

 private:
  std::size_t origin_;
  std::string out_;
};

// An object reference with one IIOP 1.2 profile; an SSL one carries the SSL port as its
// component and no plain port.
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

std::string Message(std::uint8_t type, const std::string& body, bool more_fragments = false) {
  std::string header = "GIOP";
  header += '\1';
  header += '\2';
  header += static_cast<char>(1 | (more_fragments ? 2 : 0));  // little-endian
  header += static_cast<char>(type);
  const auto size = static_cast<std::uint32_t>(body.size());
  header.append(reinterpret_cast<const char*>(&size), 4);
  return header + body;
}

// The start of a reply of this status: the header, and the body's alignment after it.
Cdr ReplyStart(std::uint32_t request_id, std::uint32_t status) {
  Cdr reply(12);
  reply.ULong(request_id).ULong(status).ULong(0 /* no service contexts */).Align(8);
  return reply;
}

// A connection of the server, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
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

struct Request {
  std::uint32_t id = 0;
  std::string operation;
};

// What the server does with a request: writes its reply (or several messages) to the connection.
using Answer = std::function<void(const Request&, Connection&)>;

// Listens on a port of 127.0.0.1, counts the connections it accepts and the requests it reads,
// and answers each request with `answer`.
class HostileServer {
 public:
  HostileServer(Answer answer, const TestCertificateAuthority* tls = nullptr)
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
  ~HostileServer() {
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

  int port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void Accept() {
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

  void Serve(int fd) {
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
  std::optional<Request> ReadRequest(Connection& connection) {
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
    connection.Write(Message(1, reply.str()));
  };
}

// A reply of `total` bytes in fragments of 64 KiB, stopped when the client goes away.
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
      if (!connection.Write(Message(7, id + chunk.substr(0, size), sent < total))) return;
    }
  };
}

// The peak resident memory of this process, in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The test authority (whose "ca.pem" the client trusts), its server certificate for 127.0.0.1
// and localhost, and the client "nobody", made once for the process.
struct Certificates {
  TempDir folder;
  TestCertificateAuthority authority{folder.str()};
  Certificates() { authority.IssueClientCertificate("nobody", ""); }
};
const Certificates& TestCertificates() {
  static const Certificates certificates;
  return certificates;
}
const TestCertificateAuthority& Authority() {
  return TestCertificates().authority;
}

class CorbaHostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClearComRegistry();
    RegisterComLibrary(kLibrary);
    RegisterComLibrary(kProviderLibrary);
  }

  static ComPtr<TCorbaIntf> Transport(bool use_ssl, const std::string& host, int port) {
    const TIniFile ini = TIniFile::FromText("[CORBA]\nServer=" + host + ":" + std::to_string(port) +
                                            "\nUseSSL=" + (use_ssl ? "TRUE" : "FALSE") +
                                            "\nSSLProvider=" + kProviderClass + "\n");
    auto intf = MakeComObject<TCorbaIntf>(&ini);
    intf->SetRequestLimits({60, 0});
    return intf;
  }

  // The reply of one task, or the error it raised.
  struct Outcome {
    std::string reply;
    std::string error;
    std::string detail;
    HRESULT code = S_OK;
  };
  static Outcome Run(TCorbaIntf& intf) {
    Outcome out;
    try {
      intf.Connect("nobody", false);
      intf.ProcessJob(kTask, false, out.reply);
    } catch (const EOleSysError& e) {
      out.error = e.Message();
      out.detail = e.LogDetail();
      out.code = e.ErrorCode();
    }
    intf.Disconnect();
    return out;
  }

  ScopedEnv provider_folder_{"SARNOL_TEST_SSL_FOLDER", TestCertificates().folder.str()};
};

struct ForwardCase {
  const char* name;
  const char* host;  // where the forward points
  bool ssl;          // an SSL profile
  bool followed;
};

class CorbaSslForwardTest : public CorbaHostileServerTest,
                            public ::testing::WithParamInterface<ForwardCase> {};

// The SSL server forwards the service's call; only a forward to SSL on the host it was reached
// at is followed, and the target of a refused one sees no connection.
TEST_P(CorbaSslForwardTest, ForwardLeavesSslHostOnlyWhenRefused) {
  const ForwardCase& c = GetParam();
  // The target speaks the protocol the forward names and answers the call.
  const HostileServer target(Object(Octets("answered")), c.ssl ? &Authority() : nullptr);
  const HostileServer server(Object(Forward(Reference(c.host, target.port(), c.ssl))),
                             &Authority());
  const auto intf = Transport(true, "127.0.0.1", server.port());
  const Outcome out = Run(*intf);
  EXPECT_GE(server.requests(), 1);
  if (c.followed) {
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.reply, "answered");
    return;
  }
  EXPECT_EQ(out.code, E_ABORT);
  EXPECT_EQ(out.error,
            "Нет соединения с сервером приложений.\r\rСервер перенаправил вызов на адрес без SSL "
            "или на другой узел.");
  EXPECT_THAT(out.detail, HasSubstr(std::string(c.host) + ":" + std::to_string(target.port())));
  EXPECT_EQ(target.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CorbaSslForwardTest,
    ::testing::Values(ForwardCase{"PlainOnSameHost", "127.0.0.1", false, false},
                      ForwardCase{"SslOnAnotherHost", "localhost", true, false},
                      ForwardCase{"SslOnSameHost", "127.0.0.1", true, true}),
    [](const auto& test) { return std::string(test.param.name); });

// A server that forwards every call, the ORB's own included, back to itself: the call fails after
// a few forwards, at once, rather than follow them for ever.
TEST_F(CorbaHostileServerTest, ForwardLoopEndsTheCallAfterABoundedNumberOfHops) {
  int port = 0;
  std::unique_ptr<HostileServer> server;
  server = std::make_unique<HostileServer>([&](const Request& request, Connection& connection) {
    Forward(Reference("127.0.0.1", port, false))(request, connection);
  });
  port = server->port();
  const auto intf = Transport(false, "127.0.0.1", port);
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = Run(*intf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(out.code, E_ABORT);
  EXPECT_EQ(out.error,
            "Нет соединения с сервером приложений.\r\rСервер перенаправил вызов более 8 раз.");
  EXPECT_THAT(out.detail, HasSubstr("forwarded more than 8 times"));
  EXPECT_LE(server->requests(), 10);
}

// A reply of 250 MiB in fragments to a call allowed 200 KB, after the ORB started with calls
// allowed any size: refused as it arrives, the memory of the process staying far below the
// reply's size.
TEST_F(CorbaHostileServerTest, FragmentedReplyOverTheCallsLimitIsRefusedAsItArrives) {
  const HostileServer small(Object(Fragmented(150 * 1024)));
  const Outcome unlimited = Run(*Transport(false, "127.0.0.1", small.port()));
  EXPECT_EQ(unlimited.error, "");
  EXPECT_EQ(unlimited.reply, std::string(150 * 1024, 'x'));

  const HostileServer server(Object(Fragmented(250u << 20)));
  const auto intf = Transport(false, "127.0.0.1", server.port());
  intf->SetRequestLimits({60, 200 * 1024});
  const long before = PeakResidentKiB();
  const Outcome out = Run(*intf);
  const long growth = PeakResidentKiB() - before;
  EXPECT_EQ(out.code, E_FAIL);
  EXPECT_EQ(out.error, "Ответ сервера больше допустимого: более 204800 байт");
  EXPECT_LT(growth, 32 * 1024) << "peak memory grew by " << growth << " KiB";
}

}  // namespace
}  // namespace sarnol::testing
