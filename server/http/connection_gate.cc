/*
 * Owns every open connection through a `unique_ptr` that moves in a circle: `Admit` puts it in
 * `incoming_`, the poll thread takes it into its own list, a complete request goes to `ready_`,
 * and the worker that served it puts it back in `incoming_` or closes it. Whoever holds the
 * pointer uses the connection without a lock; `mutex_` guards only the queues, the counts and
 * `stopping_`. A push to `incoming_` is followed by `Wake`, since the poll thread may be asleep.
 * `Admit` raises the counts and `Close` lowers them, so a counted connection has to end in
 * `Close`.
 */
#include "server/http/connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "client/kernel/codecs/openssl_failure.h"
#include "client/platform/runtime/exceptions.h"
#include "server/base/peer_address.h"

namespace sarnol {
namespace {

using Clock = std::chrono::steady_clock;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of the Content-Length header in the head; -1 when there is none or it is no number.
long long ContentLength(std::string_view head) {
  // The leading line break makes a match possible only at the start of a header line, so the name
  // inside another header's value is not taken. The first match decides.
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t i = 0; i + kName.size() <= head.size(); ++i) {
    std::size_t k = 0;
    while (k < kName.size() && Lower(head[i + k]) == kName[k]) ++k;
    if (k < kName.size()) continue;
    std::size_t at = i + kName.size();
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
    long long value = 0;
    std::size_t digits = 0;
    // At most 18 digits are taken, which keeps the value below 10^18, within a `long long`.
    // "Content-Length: 42" gives 42; a value that starts with no digit gives -1.
    for (; at < head.size() && head[at] >= '0' && head[at] <= '9' && digits < 18; ++at, ++digits) {
      value = value * 10 + (head[at] - '0');
    }
    return digits > 0 ? value : -1;
  }
  return -1;
}

// Sets errno for a TLS call that did not go through; -1.
ssize_t SslShortfall(GateConnection& connection, int result) {
  // Has to follow the failed TLS call directly on the same thread, because the answer also depends
  // on that thread's OpenSSL error queue.
  const int error = SSL_get_error(connection.ssl.get(), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    // TLS may need to write during a read, or read during a write, so the direction to poll for is
    // kept from the error and not from the method called.
    connection.wants_write = error == SSL_ERROR_WANT_WRITE;
    errno = EAGAIN;
    return -1;
  }
  connection.failure = OpenSslFailure("the client ended it");
  errno = ECONNRESET;
  return -1;
}

}  // namespace

ssize_t GateConnection::Read(char* buffer, std::size_t size) {
  if (!ssl) return ::recv(fd.get(), buffer, size, MSG_DONTWAIT);
  wants_write = false;
  if (handshaking) {
    // Once the handshake is done, control goes on to `SSL_read` in the same call, so a request
    // that came along with the last handshake bytes is not left waiting for another poll.
    const int result = SSL_accept(ssl.get());
    if (result != 1) return SslShortfall(*this, result);
    handshaking = false;
  }
  const int got =
      SSL_read(ssl.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (got > 0) return got;
  // The peer's TLS close notice is reported as 0, just as `recv` reports the end of a plain
  // connection.
  if (SSL_get_error(ssl.get(), got) == SSL_ERROR_ZERO_RETURN) return 0;
  return SslShortfall(*this, got);
}

// After EAGAIN over TLS the caller has to repeat the call with the same bytes, as OpenSSL requires
// for an unfinished write. On a plain socket MSG_NOSIGNAL turns a write to a closed peer into an
// error instead of a SIGPIPE.
ssize_t GateConnection::Write(const char* buffer, std::size_t size) {
  if (!ssl) return ::send(fd.get(), buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  wants_write = false;
  if (size == 0) return 0;
  const int sent =
      SSL_write(ssl.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (sent > 0) return sent;
  return SslShortfall(*this, sent);
}

bool GateConnection::Buffered() const {
  return ssl && !handshaking && SSL_pending(ssl.get()) > 0;
}

ConnectionGate::ConnectionGate(GateLimits limits, Serve serve, Notice notice, SSL_CTX* tls)
    : limits_(limits), serve_(std::move(serve)), notice_(std::move(notice)), tls_(tls) {
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Checked before the first thread starts, so the exception leaves no thread to join.
  if (!wake_) throw Exception("No event descriptor for the connection gate");
  poller_ = std::thread([this] { PollLoop(); });
  for (int i = 0; i < std::max(1, limits_.workers); ++i) {
    workers_.emplace_back([this] { WorkerLoop(); });
  }
}

ConnectionGate::~ConnectionGate() {
  Shutdown();
}

// The eventfd stays readable until it is read, so a wake sent before the poll begins is not lost,
// and several wakes merge into one. A write that fails because the counter is full changes
// nothing: the descriptor is readable already.
void ConnectionGate::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void ConnectionGate::Admit(int fd) {
  auto connection = std::make_unique<GateConnection>();
  connection->fd.reset(fd);
  connection->address = PeerAddress(fd);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto now = Clock::now();
  connection->deadline = now + limits_.request_deadline;
  connection->idle_until = now + limits_.idle_timeout;
  if (tls_) {
    // TLS reads and writes of its own never wait: the poll and the worker's stream do.
    const int flags = ::fcntl(fd, F_GETFL);
    connection->ssl.reset(SSL_new(tls_));
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || !connection->ssl ||
        SSL_set_fd(connection->ssl.get(), fd) != 1) {
      // Errors left in this thread's queue could be taken for the result of a later TLS call.
      ERR_clear_error();
      if (notice_) notice_(connection->address + " connection refused: no TLS state for it");
      return;
    }
    SSL_set_accept_state(connection->ssl.get());
    // The handshake counts as the first request: it has the request's time.
    connection->handshaking = true;
    connection->started = true;
  }
  {
    // The limit is checked and the count raised under one lock, so simultaneous calls cannot both
    // take an address's last place. With a limit of 2, a count of 1 becomes 2 and the next
    // connection is refused. The returns in this block bypass `Close`, as the connection is not
    // counted yet.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    std::size_t& count = per_address_[connection->address];
    if (limits_.max_per_address > 0 && count >= limits_.max_per_address) {
      if (count == 0) per_address_.erase(connection->address);
      // Called with `mutex_` held, so the notice must not call back into methods that lock it,
      // such as `OpenConnections`.
      if (notice_) {
        notice_(connection->address + " connection refused: " +
                std::to_string(limits_.max_per_address) + " connections from it are open");
      }
      return;
    }
    ++count;
    ++open_;
    incoming_.push_back(std::move(connection));
  }
  Wake();
}

void ConnectionGate::Close(std::unique_ptr<GateConnection> connection) {
  if (!connection) return;
  // OpenSSL allows no shutdown during a handshake or after a fatal error; text in `failure` marks
  // the latter. This runs before the lock is taken, so socket work does not hold up the other
  // threads.
  if (connection->ssl && !connection->handshaking && connection->failure.empty()) {
    SSL_shutdown(connection->ssl.get());  // the close notice, if it fits; never waited for
    ERR_clear_error();
  }
  std::lock_guard lock(mutex_);
  const auto it = per_address_.find(connection->address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  --open_;
  // Released while the lock is held, so a thread that sees the lower count finds the connection
  // already gone.
  connection.reset();
}

std::size_t ConnectionGate::OpenConnections() {
  std::lock_guard lock(mutex_);
  return open_;
}

// Reads until the socket has nothing more. The connection stays open on EAGAIN; the peer's end or
// another error gives false, and the caller then has to call `Close`.
bool ConnectionGate::Receive(GateConnection& connection) {
  char buffer[16 << 10];
  for (;;) {
    const bool handshaking = connection.handshaking;
    const ssize_t got = connection.Read(buffer, sizeof buffer);
    if (handshaking && !connection.handshaking) {
      // The handshake is done; the first request has its own time.
      connection.started = false;
      connection.idle_until = Clock::now() + limits_.idle_timeout;
    }
    if (got > 0) {
      if (!connection.started) {
        connection.started = true;
        connection.deadline = Clock::now() + limits_.request_deadline;
      }
      connection.pending.append(buffer, static_cast<std::size_t>(got));
      // Bounds the memory and time one sender can take: with the default limits reading stops once
      // more than 131072 bytes (65536 + 65536) are pending, and the rest stays in the socket.
      if (connection.pending.size() > limits_.max_head_bytes + limits_.max_early_body) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (handshaking && notice_) {
      notice_(connection.address + " connection closed: TLS handshake failed: " +
              (connection.failure.empty() ? "the client ended it" : connection.failure));
    }
    return false;
  }
}

bool ConnectionGate::Ready(const GateConnection& connection) const {
  const std::string_view pending = connection.pending;
  const std::size_t head_end = pending.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const long long length = ContentLength(pending.substr(0, head_end + 2));
  // With no length, a zero length or a body over the limit, the head alone is enough, and the
  // worker waits for any body itself.
  if (length <= 0 || static_cast<unsigned long long>(length) > limits_.max_early_body) return true;
  // For "POST / HTTP/1.1", "Content-Length: 5" and the blank line, `head_end` is 34, so the
  // request is whole at 34 + 4 + 5 = 43 bytes.
  return pending.size() >= head_end + 4 + static_cast<std::size_t>(length);
}

// Each pass takes in new connections, sorts all of them by state, then polls and receives. Bytes
// received at the end of a pass are judged at the start of the next.
void ConnectionGate::PollLoop() {
  std::vector<std::unique_ptr<GateConnection>> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (auto& c : incoming_) waiting.push_back(std::move(c));
      incoming_.clear();
    }
    // Connections whose request has arrived (a worker left the next one's bytes) go on at once;
    // those past their time are closed.
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    std::vector<std::unique_ptr<GateConnection>> kept;
    for (auto& c : waiting) {
      // Bytes that TLS decrypted already (a worker read less than a record) wake no poll.
      if (c->Buffered() && !Receive(*c)) {
        Close(std::move(c));
        continue;
      }
      if (c->started && !c->handshaking && Ready(*c)) {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(c));
        ready_cv_.notify_one();
      } else if (c->started && c->pending.size() > limits_.max_head_bytes &&
                 c->pending.find("\r\n\r\n") == std::string::npos) {
        if (notice_) notice_(c->address + " connection closed: request head too long");
        Close(std::move(c));
      } else if (c->started ? now >= c->deadline : now >= c->idle_until) {
        if (c->handshaking && notice_) {
          notice_(c->address + " connection closed: TLS handshake not done within " +
                  std::to_string(limits_.request_deadline.count() / 1000) + " s");
        } else if (c->started && notice_) {
          notice_(c->address + " connection closed: request not received whole within " +
                  std::to_string(limits_.request_deadline.count() / 1000) + " s");
        }
        Close(std::move(c));
      } else {
        next = std::min(next, c->started ? c->deadline : c->idle_until);
        kept.push_back(std::move(c));
      }
    }
    waiting = std::move(kept);

    // Slot 0 is the wake descriptor, so the connection at `waiting[i]` has slot i + 1.
    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    for (const auto& c : waiting) {
      fds.push_back(pollfd{c->fd.get(), static_cast<short>(c->WantsWrite() ? POLLOUT : POLLIN), 0});
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // The conversion rounds down, so 0.4 ms left would become 0 and make the loop spin until the
    // time is reached; the wait is therefore at least 1 ms.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 1)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      // Resets the counter to zero; otherwise every later poll would return at once.
      [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto& c = waiting[i - 1];
      // A closed connection leaves a null pointer in its place, which keeps slots and connections
      // aligned until the loop is over; the nulls are removed afterwards.
      if (!Receive(*c)) Close(std::move(c));
    }
    std::erase_if(waiting, [](const auto& c) { return !c; });
  }
  for (auto& c : waiting) Close(std::move(c));
}

void ConnectionGate::WorkerLoop() {
  for (;;) {
    std::unique_ptr<GateConnection> connection;
    {
      std::unique_lock lock(mutex_);
      ready_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      // A stop alone does not end the worker: requests it still finds in the queue are served
      // first.
      if (ready_.empty()) return;
      connection = std::move(ready_.front());
      ready_.pop_front();
    }
    bool keep = false;
    try {
      keep = serve_(*connection);
    } catch (const std::exception&) {
      keep = false;
    }
    // Raised after the call, so `serve_` sees 0 during the first request.
    ++connection->served;
    {
      std::lock_guard lock(mutex_);
      keep = keep && !stopping_;
    }
    if (!keep) {
      Close(std::move(connection));
      continue;
    }
    const auto now = Clock::now();
    // Bytes of a next request that are already here count as its start, so it gets the request
    // deadline, counted from now, instead of the shorter default idle time.
    connection->started = !connection->pending.empty();
    connection->deadline = now + limits_.request_deadline;
    connection->idle_until = now + limits_.idle_timeout;
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(connection));
    }
    Wake();
  }
}

// Must not be called from `serve_` or `notice_` on one of the gate's own threads, which would then
// have to join itself. A later call, such as the destructor's, returns early once the poll thread
// is joined.
void ConnectionGate::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !poller_.joinable()) return;
    stopping_ = true;
    ready_cv_.notify_all();
  }
  Wake();
  if (poller_.joinable()) poller_.join();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  std::vector<std::unique_ptr<GateConnection>> left;
  {
    // A worker may have checked `stopping_` just before it was set and handed its connection back
    // after the poll thread ended. With all threads joined, nothing more can arrive here.
    std::lock_guard lock(mutex_);
    for (auto& c : incoming_) left.push_back(std::move(c));
    incoming_.clear();
  }
  // Outside the lock, because `Close` takes `mutex_` itself.
  for (auto& c : left) Close(std::move(c));
}

}  // namespace sarnol
