#include "server/corba/giop_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "client/kernel/codecs/openssl_failure.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/runtime/exceptions.h"
#include "server/base/peer_address.h"

namespace sarnol {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kChunk = 64 << 10;
// How long an idle connection that was sent CloseConnection waits for the client to close it.
constexpr std::chrono::seconds kLinger{5};
// GIOP 1.2's CloseConnection: the server closes an idle connection, the client opens a new one.
constexpr char kCloseConnection[kHeaderSize] = {'G', 'I', 'O', 'P', 1, 2, 0, 5, 0, 0, 0, 0};

// A stream of GIOP messages as it arrives: where the messages end, and whether the last one
// ended a request (a message without the "more fragments" flag).
class GiopReader {
 public:
  // From a client it counts the calls that expect an answer (requests but GIOP 1.2's oneway
  // ones, and locate requests); from the ORB their answers (replies and locate replies).
  explicit GiopReader(bool from_client) : from_client_(from_client) {}

  struct Step {
    bool ok = true;
    std::string failure;
    std::size_t whole_end = 0;  // the bytes up to here form whole requests
    int requests = 0;           // requests (or replies) that ended in them
  };

  // Reads on from where the last call stopped; `bytes` holds everything not yet consumed.
  Step Read(const std::string& bytes, std::size_t max_message) {
    Step step;
    std::size_t at = parsed_;
    while (at < bytes.size()) {
      if (left_ == 0) {
        if (bytes.size() - at < kHeaderSize) break;
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        if (std::memcmp(h, "GIOP", 4) != 0) return Fail("not a GIOP message");
        const bool little = (h[6] & 1) != 0;
        const std::uint32_t size =
            little ? h[8] | h[9] << 8 | h[10] << 16 | static_cast<std::uint32_t>(h[11]) << 24
                   : h[11] | h[10] << 8 | h[9] << 16 | static_cast<std::uint32_t>(h[8]) << 24;
        if (size > max_message) {
          return Fail("a message of " + std::to_string(size) + " bytes is over the limit");
        }
        more_ = h[4] == 1 && h[5] >= 1 && (h[6] & 2) != 0;
        if (!in_request_) {
          type_ = h[7];
          answered_ = true;
          // GIOP 1.2's request: the response flags follow the request number.
          flags_at_ = type_ == 0 && h[4] == 1 && h[5] == 2 ? at + kHeaderSize + 4 : 0;
        }
        in_request_ = true;
        left_ = kHeaderSize + size;
      }
      const std::size_t take = std::min(left_, bytes.size() - at);
      at += take;
      left_ -= take;
      if (flags_at_ != 0 && flags_at_ < at) {
        answered_ = (bytes[flags_at_] & 3) != 0;
        flags_at_ = 0;
      }
      if (left_ == 0 && !more_) {
        in_request_ = false;
        step.whole_end = at;
        const bool counted =
            from_client_ ? (type_ == 0 && answered_) || type_ == 3 : type_ == 1 || type_ == 4;
        if (counted) ++step.requests;
      }
    }
    parsed_ = at;
    if (step.whole_end < whole_) step.whole_end = whole_;
    whole_ = step.whole_end;
    return step;
  }

  // The front `count` bytes were taken away.
  void Consumed(std::size_t count) {
    parsed_ -= count;
    if (flags_at_ != 0) flags_at_ -= count;
    whole_ -= std::min(whole_, count);
  }
  // Whether a message has begun and not ended its request.
  bool InRequest(std::size_t buffered) const { return in_request_ || parsed_ < buffered; }

 private:
  Step Fail(std::string why) {
    Step step;
    step.ok = false;
    step.failure = std::move(why);
    return step;
  }

  std::size_t parsed_ = 0;  // bytes of the buffer read through
  std::size_t whole_ = 0;   // bytes of the buffer that form whole requests
  std::size_t left_ = 0;    // bytes of the current message not yet read
  bool more_ = false;
  bool in_request_ = false;
  unsigned char type_ = 0;    // the type of the request's first message
  bool answered_ = true;      // the request expects an answer
  std::size_t flags_at_ = 0;  // where its response flags are, while they are not read yet
  const bool from_client_;
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct Listener {
  UniqueFd fd;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls;  // null: plain IIOP
};

// The context of an SSL port: TLS 1.2 at the least, the server's certificate and key, and the
// clients' certificates verified against the authority (a client without one is refused).
std::unique_ptr<SSL_CTX, SslCtxFree> MakeTlsContext(const GiopGateTls& files) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw Exception("OpenSSL cannot make a context");
  SSL_CTX* c = ctx.get();
  const bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate_chain_file(c, files.certificate_file.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(c, files.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(c) == 1 &&
                  SSL_CTX_load_verify_locations(c, files.authority_file.c_str(), nullptr) == 1;
  if (!ok) {
    ERR_clear_error();
    throw Exception("Cannot serve CORBA over SSL: cannot use " + files.certificate_file + ", " +
                    files.key_file + " and " + files.authority_file);
  }
  SSL_CTX_set_client_CA_list(c, SSL_load_client_CA_file(files.authority_file.c_str()));
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  static const unsigned char kContext[] = "appserver-corba";
  SSL_CTX_set_session_id_context(c, kContext, sizeof kContext - 1);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

struct Relay {
  UniqueFd client;
  UniqueFd orb;
  std::string address;
  std::unique_ptr<SSL, SslFree> ssl;  // over TLS
  bool handshaking = false;           // the TLS handshake is not done yet
  bool ssl_wants_write = false;       // TLS waits until the client's socket can take bytes
  bool connecting = true;             // the connection to the ORB is not made yet
  std::string in;                     // from the client, not yet sent to the ORB
  std::size_t sendable = 0;           // the front bytes of `in` that may go to the ORB
  std::string out;                    // from the ORB, not yet sent to the client
  GiopReader from_client{true};
  GiopReader from_orb{false};
  bool orb_ended = false;  // the ORB closed its end: the client gets what is left, then the end
  int outstanding = 0;     // requests sent to the ORB and not answered yet
  bool started = false;
  bool streaming = false;  // the request outgrew what is held: relayed as it comes
  Clock::time_point deadline;
  Clock::time_point idle_until;
  Clock::time_point write_deadline;
  Clock::time_point connect_until;  // the ORB must take the connection by then
  // Closed for being idle: CloseConnection is sent and the client's end is read until the client
  // closes it (or the time is up), so that a call it sends meanwhile finds the message, not a
  // reset connection.
  bool closing = false;
  Clock::time_point close_by;
};

// The gate's first message to the ORB on a client's connection (see kGatePeerContextId): a GIOP
// 1.2 request, little-endian, that asks for no answer and carries the client's address.
std::string PeerHello(const std::string& address) {
  std::string body;
  const auto align = [&body](std::size_t n) {
    while ((kHeaderSize + body.size()) % n != 0) body.push_back('\0');
  };
  const auto ulong = [&](std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto octets = [&](std::string_view bytes) {
    ulong(static_cast<std::uint32_t>(bytes.size()));
    body.append(bytes);
  };
  ulong(0xFFFFFFFF);       // the request's number: the client's own count from 0 never meets it
  body.append(4, '\0');    // response flags 0 (no answer), three reserved octets
  body.append("\0\0", 2);  // the target given by its object key
  octets(kGatePeerObjectKey);
  octets(std::string(kGatePeerOperation) + '\0');
  ulong(1);  // one service context
  ulong(kGatePeerContextId);
  octets(address);
  std::string message = {'G', 'I', 'O', 'P', 1, 2, 1, 0};
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  return message + body;
}

// A connection to the ORB's socket file; -1 with errno when it cannot be made (EAGAIN: the ORB's
// queue of connections to accept is full, to try again).
int ConnectOrb(const std::string& socket_file) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

struct GiopGate::Impl {
  GiopGateLimits limits;
  std::string orb_socket_file;
  Notice notice;
  UniqueFd wake;
  std::vector<Listener> listeners;
  std::list<Relay> relays;  // the poll thread's only
  std::map<std::string, std::size_t> per_address;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void Note(const std::string& line) {
    if (notice) notice(line);
  }

  void Accept(const Listener& listener) {
    for (int i = 0; i < 64; ++i) {
      UniqueFd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;
      const std::string address = PeerAddress(fd.get());
      if (open >= limits.max_connections) {
        Note(address + " CORBA connection refused: " + std::to_string(limits.max_connections) +
             " connections are open");
        continue;
      }
      if (limits.max_per_address > 0 && per_address[address] >= limits.max_per_address) {
        Note(address + " CORBA connection refused: " + std::to_string(limits.max_per_address) +
             " connections from it are open");
        continue;
      }
      std::unique_ptr<SSL, SslFree> ssl;
      if (listener.tls) {
        ssl.reset(SSL_new(listener.tls.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
          ERR_clear_error();
          Note(address + " CORBA connection refused: no TLS state for it");
          continue;
        }
      }
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ++per_address[address];
      ++open;
      const auto now = Clock::now();
      Relay& relay = relays.emplace_back();
      relay.client = std::move(fd);
      relay.address = address;
      relay.ssl = std::move(ssl);
      relay.handshaking = relay.ssl != nullptr;
      // The handshake counts as the first request: it has the request's time.
      relay.started = relay.handshaking;
      relay.deadline = now + limits.request_deadline;
      relay.idle_until = now + limits.idle_timeout;
      relay.connect_until = now + limits.request_deadline;
    }
  }

  void Close(std::list<Relay>::iterator it) {
    const auto count = per_address.find(it->address);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    --open;
    relays.erase(it);
  }

  // Bytes from the client, decrypted over TLS: > 0 bytes, 0 none for now, -1 the connection is
  // to be closed.
  ssize_t ReceiveClient(Relay& relay, char* buffer, std::size_t size) {
    if (!relay.ssl) {
      const ssize_t got = ::recv(relay.client.get(), buffer, size, 0);
      if (got == 0) return -1;
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
      return got;
    }
    relay.ssl_wants_write = false;
    if (relay.handshaking) {
      const int result = SSL_accept(relay.ssl.get());
      if (result != 1) {
        const int error = SSL_get_error(relay.ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ) return 0;
        if (error == SSL_ERROR_WANT_WRITE) {
          relay.ssl_wants_write = true;
          return 0;
        }
        Note(relay.address + " CORBA connection closed: TLS handshake failed: " +
             OpenSslFailure("the client ended it"));
        return -1;
      }
      relay.handshaking = false;
      relay.started = false;
      relay.idle_until = Clock::now() + limits.idle_timeout;
    }
    const int got = SSL_read(relay.ssl.get(), buffer, static_cast<int>(size));
    if (got > 0) return got;
    const int error = SSL_get_error(relay.ssl.get(), got);
    if (error == SSL_ERROR_WANT_READ) return 0;
    if (error == SSL_ERROR_WANT_WRITE) {
      relay.ssl_wants_write = true;
      return 0;
    }
    ERR_clear_error();
    return -1;
  }

  // Reads what the client sent; false when the connection is to be closed.
  bool FromClient(Relay& relay, Clock::time_point now) {
    char buffer[kChunk];
    const ssize_t got = ReceiveClient(relay, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    relay.in.append(buffer, static_cast<std::size_t>(got));
    const GiopReader::Step step = relay.from_client.Read(relay.in, limits.max_message);
    if (!step.ok) {
      Note(relay.address + " CORBA connection closed: " + step.failure);
      return false;
    }
    relay.outstanding += step.requests;
    if (step.requests > 0) relay.streaming = false;
    relay.sendable = std::max(relay.sendable, step.whole_end);
    const bool partial = relay.from_client.InRequest(relay.in.size());
    if (partial && !relay.started) {
      relay.started = true;
      relay.deadline = now + limits.request_deadline;
    } else if (!partial) {
      relay.started = false;
    }
    if (partial && (relay.streaming || relay.in.size() - relay.sendable > limits.max_held)) {
      relay.streaming = true;
      relay.sendable = relay.in.size();
    }
    return true;
  }

  bool ToOrb(Relay& relay) {
    const ssize_t sent = ::send(relay.orb.get(), relay.in.data(), relay.sendable, MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    relay.in.erase(0, static_cast<std::size_t>(sent));
    relay.sendable -= static_cast<std::size_t>(sent);
    relay.from_client.Consumed(static_cast<std::size_t>(sent));
    return true;
  }

  bool FromOrb(Relay& relay, Clock::time_point now) {
    char buffer[kChunk];
    const ssize_t got = ::recv(relay.orb.get(), buffer, sizeof buffer, 0);
    if (got == 0) {
      relay.orb_ended = true;
      return !relay.out.empty();
    }
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (relay.out.empty()) relay.write_deadline = now + limits.request_deadline;
    relay.out.append(buffer, static_cast<std::size_t>(got));
    relay.idle_until = now + limits.idle_timeout;
    const GiopReader::Step step = relay.from_orb.Read(relay.out, SIZE_MAX);
    relay.outstanding = std::max(0, relay.outstanding - step.requests);
    return true;
  }

  bool ToClient(Relay& relay, Clock::time_point now) {
    ssize_t sent = 0;
    if (relay.ssl) {
      relay.ssl_wants_write = false;
      const int result = SSL_write(relay.ssl.get(), relay.out.data(),
                                   static_cast<int>(std::min(relay.out.size(), kChunk)));
      if (result <= 0) {
        const int error = SSL_get_error(relay.ssl.get(), result);
        if (error == SSL_ERROR_WANT_WRITE) relay.ssl_wants_write = true;
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return true;
        ERR_clear_error();
        return false;
      }
      sent = result;
    } else {
      sent = ::send(relay.client.get(), relay.out.data(), relay.out.size(), MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    relay.out.erase(0, static_cast<std::size_t>(sent));
    relay.from_orb.Consumed(static_cast<std::size_t>(sent));
    if (relay.out.empty()) relay.idle_until = now + limits.idle_timeout;
    return !(relay.out.empty() && relay.orb_ended);
  }

  // The connection's time is up: the reason, or "" while it may go on.
  std::string Expired(Relay& relay, Clock::time_point now) const {
    const std::string seconds = std::to_string(limits.request_deadline.count() / 1000) + " s";
    if (!relay.out.empty() && now >= relay.write_deadline) {
      return "reply not taken within " + seconds;
    }
    if (relay.started && now >= relay.deadline) {
      return relay.handshaking ? "TLS handshake not done within " + seconds
                               : "request not received whole within " + seconds;
    }
    return {};
  }

  bool Idle(const Relay& relay, Clock::time_point now) const {
    return !relay.started && relay.out.empty() && relay.in.empty() && relay.outstanding == 0 &&
           now >= relay.idle_until;
  }

  // Reads and drops what a connection being closed sends; false once the client closed it.
  bool Drain(Relay& relay) {
    char buffer[kChunk];
    const ssize_t got = ::recv(relay.client.get(), buffer, sizeof buffer, 0);
    if (got == 0) return false;
    return got > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Whether the client's bytes wait for the ORB, so that no more are read.
  bool Full(const Relay& relay) const { return relay.in.size() >= limits.max_held + kChunk; }

  // Whether TLS holds decrypted bytes that the relay has room for.
  bool SslPending(const Relay& relay) const {
    return relay.ssl && !relay.handshaking && SSL_pending(relay.ssl.get()) > 0 && !Full(relay);
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<std::list<Relay>::iterator> order;
    auto pause_accept_until = Clock::now();
    while (!stopping) {
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      for (auto it = relays.begin(); it != relays.end();) {
        const auto current = it++;
        Relay& relay = *current;
        // While the ORB has not taken what the client sent, reading stops, and the rest of the
        // request gets its time once reading goes on.
        if (relay.started && Full(relay)) relay.deadline = now + limits.request_deadline;
        if (const std::string why = Expired(relay, now); !why.empty()) {
          Note(relay.address + " CORBA connection closed: " + why);
          Close(current);
          continue;
        }
        if (relay.closing) {
          if (now >= relay.close_by) {
            Close(current);
          } else {
            next = std::min(next, relay.close_by);
          }
          continue;
        }
        if (Idle(relay, now)) {
          if (relay.ssl) {
            [[maybe_unused]] const int sent =
                SSL_write(relay.ssl.get(), kCloseConnection, sizeof kCloseConnection);
            SSL_shutdown(relay.ssl.get());
            ERR_clear_error();
          } else {
            [[maybe_unused]] const ssize_t sent =
                ::send(relay.client.get(), kCloseConnection, sizeof kCloseConnection, MSG_NOSIGNAL);
          }
          ::shutdown(relay.client.get(), SHUT_WR);
          relay.orb.reset();
          relay.closing = true;
          relay.close_by = now + kLinger;
          next = std::min(next, relay.close_by);
          continue;
        }
        if (!relay.orb && !relay.handshaking) {
          relay.orb.reset(ConnectOrb(orb_socket_file));
          if (!relay.orb && (errno != EAGAIN || now >= relay.connect_until)) {
            Note(relay.address + " CORBA connection closed: the ORB does not take it");
            Close(current);
            continue;
          }
          // The client's address goes first; a new socket's buffer takes it whole.
          if (relay.orb) {
            const std::string hello = PeerHello(relay.address);
            if (::send(relay.orb.get(), hello.data(), hello.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(hello.size())) {
              Note(relay.address + " CORBA connection closed: the ORB does not take it");
              Close(current);
              continue;
            }
          }
          if (!relay.orb) next = std::min(next, now + std::chrono::milliseconds(10));
        }
        if (relay.started) next = std::min(next, relay.deadline);
        if (!relay.out.empty()) next = std::min(next, relay.write_deadline);
        if (SslPending(relay)) next = now;
        next = std::min(next, std::max(relay.idle_until, now + std::chrono::milliseconds(10)));
      }

      fds.assign(1, pollfd{wake.get(), POLLIN, 0});
      const bool accepting = now >= pause_accept_until;
      for (const Listener& listener : listeners) {
        fds.push_back(pollfd{listener.fd.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      }
      order.clear();
      for (auto it = relays.begin(); it != relays.end(); ++it) {
        short client_events = 0;
        short orb_events = 0;
        if (it->closing) {
          fds.push_back(pollfd{it->client.get(), POLLIN, 0});
          fds.push_back(pollfd{-1, 0, 0});
          order.push_back(it);
          continue;
        }
        if (!Full(*it)) client_events |= POLLIN;
        if (!it->out.empty() || it->ssl_wants_write) client_events |= POLLOUT;
        if (it->out.size() < limits.max_held && !it->orb_ended) orb_events |= POLLIN;
        if (it->connecting || it->sendable > 0) orb_events |= POLLOUT;
        fds.push_back(pollfd{it->client.get(), client_events, 0});
        fds.push_back(pollfd{it->orb && !it->orb_ended ? it->orb.get() : -1, orb_events, 0});
        order.push_back(it);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
      if (n < 0 && errno != EINTR) break;
      now = Clock::now();
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake.get(), &count, sizeof count);
      }
      const std::size_t first = 1 + listeners.size();
      for (std::size_t i = 0; n >= 0 && i < order.size(); ++i) {
        Relay& relay = *order[i];
        const short client = fds[first + 2 * i].revents;
        const short orb = fds[first + 2 * i + 1].revents;
        bool keep = true;
        if (relay.closing) {
          if (client != 0 && !Drain(relay)) Close(order[i]);
          continue;
        }
        if (orb & POLLOUT) relay.connecting = false;
        // TLS may need the client's socket writable to go on reading, or readable to go on
        // writing: both directions are tried on either event.
        const bool client_ready = (client & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
        if (keep && (client & (POLLIN | POLLHUP | POLLERR) || (relay.ssl && client_ready) ||
                     SslPending(relay))) {
          keep = FromClient(relay, now);
        }
        if (keep && relay.orb && (orb & (POLLIN | POLLHUP | POLLERR))) keep = FromOrb(relay, now);
        if (keep && relay.orb && (orb & POLLOUT) && relay.sendable > 0) keep = ToOrb(relay);
        if (keep && !relay.out.empty() && (client & POLLOUT || (relay.ssl && client_ready))) {
          keep = ToClient(relay, now);
        }
        if (!keep) Close(order[i]);
      }
      for (std::size_t i = 0; n > 0 && i < listeners.size(); ++i) {
        if (fds[1 + i].revents == 0) continue;
        Accept(listeners[i]);
        if (errno == EMFILE || errno == ENFILE) {
          pause_accept_until = now + std::chrono::milliseconds(100);
        }
      }
    }
    while (!relays.empty()) Close(relays.begin());
  }
};

GiopGate::GiopGate(GiopGateLimits limits, std::string orb_socket_file, Notice notice)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->orb_socket_file = std::move(orb_socket_file);
  impl_->notice = std::move(notice);
  impl_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl_->wake) throw Exception("No event descriptor for the CORBA gate");
}

GiopGate::~GiopGate() {
  Shutdown();
}

int GiopGate::Listen(const std::string& host, int port, const GiopGateTls* tls) {
  Listener listener;
  if (tls) listener.tls = MakeTlsContext(*tls);
  listener.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.fd) throw Exception("No socket for the CORBA front");
  const int fd = listener.fd.get();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    throw Exception(std::string("Cannot serve CORBA on ") + (tls ? "giop:ssl:" : "giop:tcp:") +
                    host + ":" + std::to_string(port) + ": " +
                    (error == EADDRINUSE ? "the port is in use" : std::strerror(error)));
  }
  impl_->listeners.push_back(std::move(listener));
  return ntohs(address.sin_port);
}

void GiopGate::Start() {
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

void GiopGate::Shutdown() {
  impl_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t GiopGate::OpenConnections() const {
  return impl_->open;
}

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace sarnol
