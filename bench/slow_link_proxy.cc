// slow_link_proxy: a slow link on loopback for the benchmarks, as a WAN between a branch office and
// the server is. It listens on ports of 127.0.0.1 and forwards each connection to its target port
// of 127.0.0.1, holds every byte for the delay in each direction, and caps each direction of the
// whole link at one rate that all its connections share (one token bucket a direction).
//
//   slow_link_proxy --delay-ms D --rate-mbit R --forward LISTEN:TARGET [--forward ...]
//                   [--port-file FILE]
//
// LISTEN 0 takes a free port. Once every forward listens, a line "slow_link_proxy listening on
// 127.0.0.1:P for 127.0.0.1:T" is printed for each and, with --port-file, the listening ports are
// written to the file one a line in the order of the forwards (through a temporary file and a
// rename). R 0 leaves the rate uncapped. SIGTERM or SIGINT closes every connection and ends the
// program with status 0; a wrong command line ends it with status 2, a port that cannot be
// listened on with status 1. Each direction of a connection holds a bounded number of bytes: while
// one side does not read, the proxy stops reading from the other. A new connection costs one
// round trip before the client's first byte sets out, as TCP's handshake does over a real link;
// a target that refuses it closes the accepted connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarnol::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
// A read waits until the bucket lets at least this much pass, so that a capped link is not read a
// few bytes at a time.
constexpr double kLeastRead = 4096;
// What a direction of a connection may hold besides twice the bytes the link carries in one delay.
constexpr std::size_t kHeldBase = 1 << 20;
constexpr std::size_t kMaxConnections = 512;
constexpr char kUsage[] =
    "usage: slow_link_proxy --delay-ms D --rate-mbit R --forward LISTEN:TARGET [--forward ...] "
    "[--port-file FILE]\n";

volatile sig_atomic_t g_stop = 0;
void OnStop(int) {
  g_stop = 1;
}

// A socket descriptor, closed with its owner.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Settings {
  std::chrono::microseconds delay{0};
  double bytes_per_second = 0;                // 0: uncapped
  std::vector<std::pair<int, int>> forwards;  // the listening port and the target port
  std::string port_file;
};

// The rate of one direction of the link, shared by all its connections: bytes pass while the
// bucket holds tokens; it fills at the rate up to a burst of a few milliseconds' worth.
class TokenBucket {
 public:
  explicit TokenBucket(double bytes_per_second)
      : rate_(bytes_per_second),
        burst_(std::max(4 * kLeastRead, rate_ * 0.002)),
        tokens_(burst_),
        last_(Clock::now()) {}

  void Refill(Clock::time_point now) {
    if (rate_ <= 0) return;
    tokens_ =
        std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  // The bytes that may pass now, at most `wanted`; 0 until the bucket holds a read's worth.
  std::size_t Allowed(std::size_t wanted) const {
    if (rate_ <= 0) return wanted;
    return tokens_ < kLeastRead ? 0 : std::min(wanted, static_cast<std::size_t>(tokens_));
  }
  void Take(std::size_t bytes) {
    if (rate_ > 0) tokens_ = std::max(0.0, tokens_ - static_cast<double>(bytes));
  }
  // When the bucket next holds a read's worth.
  Clock::time_point NextRead() const {
    const double missing = std::max(0.0, kLeastRead - tokens_);
    return last_ + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(missing / rate_));
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

// One direction of a connection: what was read from one socket, each piece held until its time
// to be written to the other.
struct Direction {
  struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;
    std::size_t written = 0;
  };

  int from = -1;
  int to = -1;
  TokenBucket* bucket = nullptr;
  std::size_t limit = 0;
  // The first moment at which a byte may set out: the connection's handshake has crossed the link
  // by then.
  Clock::time_point opens;
  std::deque<Piece> pieces;
  std::size_t held = 0;
  bool source_ended = false;  // `from` has ended its sending
  bool shut = false;          // and `to` has been told so, after the last piece
  bool waiting_to_write = false;

  // Writes the pieces that are due, as far as the socket takes them; false when the socket
  // fails.
  bool Flush(Clock::time_point now) {
    waiting_to_write = false;
    while (!pieces.empty() && pieces.front().due <= now) {
      Piece& piece = pieces.front();
      const ssize_t n = ::send(to, piece.bytes.data() + piece.written,
                               piece.bytes.size() - piece.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          waiting_to_write = true;
          return true;
        }
        if (errno == EINTR) continue;
        return false;
      }
      piece.written += static_cast<std::size_t>(n);
      if (piece.written == piece.bytes.size()) {
        held -= piece.bytes.size();
        pieces.pop_front();
      }
    }
    if (pieces.empty() && source_ended && !shut) {
      ::shutdown(to, SHUT_WR);
      shut = true;
    }
    return true;
  }

  bool Ended() const { return shut; }
  bool MayRead() const { return !source_ended && held < limit && bucket->Allowed(1) > 0; }
  // Reads what the bucket and the limit allow, to be written after the delay; false when the
  // socket fails.
  bool Read(Clock::time_point now, std::chrono::microseconds delay) {
    const std::size_t size = bucket->Allowed(std::min(kReadSize, limit - held));
    if (size == 0) return true;
    // One buffer for every read, and a piece of the size read: the small reads of a capped link
    // do not each keep a whole buffer.
    static char buffer[kReadSize];
    const ssize_t n = ::recv(from, buffer, size, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) {
      source_ended = true;
      return true;
    }
    bucket->Take(static_cast<std::size_t>(n));
    held += static_cast<std::size_t>(n);
    pieces.push_back({std::max(now, opens) + delay, std::vector<char>(buffer, buffer + n)});
    return true;
  }
  // The next moment this direction has something to do without a socket event, if any: its
  // first piece falls due, or the bucket lets its next read pass.
  std::optional<Clock::time_point> Deadline() const {
    std::optional<Clock::time_point> at;
    if (!pieces.empty() && !waiting_to_write) at = pieces.front().due;
    if (!source_ended && held < limit && bucket->Allowed(1) == 0) {
      const Clock::time_point read = bucket->NextRead();
      if (!at || read < *at) at = read;
    }
    return at;
  }
};

struct Connection {
  Connection(Socket c, Socket s) : client(std::move(c)), server(std::move(s)) {}
  Socket client;
  Socket server;
  Direction up;    // client to server
  Direction down;  // server to client
};

bool SetNoDelayNonBlocking(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A connection to the target port; an empty socket when it is refused or does not come within
// five seconds.
Socket ConnectTo(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return s;
  const timeval limit{5, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in address = Loopback(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !SetNoDelayNonBlocking(s.fd())) {
    return Socket();
  }
  return s;
}

class Link {
 public:
  explicit Link(const Settings& settings)
      : settings_(settings),
        up_(settings.bytes_per_second),
        down_(settings.bytes_per_second),
        limit_(kHeldBase + static_cast<std::size_t>(2 * settings.bytes_per_second *
                                                    settings.delay.count() / 1e6)) {}

  // Listens on every forward's port; false (after saying why) when one cannot be listened on.
  bool Listen() {
    for (const auto& [listen_port, target] : settings_.forwards) {
      Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const int one = 1;
      sockaddr_in address = Loopback(listen_port);
      socklen_t length = sizeof address;
      if (s.fd() < 0 || ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          ::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(s.fd(), 128) != 0 ||
          ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "slow_link_proxy: cannot listen on 127.0.0.1:%d: %s\n", listen_port,
                     std::strerror(errno));
        return false;
      }
      ports_.push_back(ntohs(address.sin_port));
      listeners_.push_back(std::move(s));
    }
    return true;
  }

  const std::vector<int>& ports() const { return ports_; }

  // Serves until SIGTERM or SIGINT, which are blocked outside the wait for events.
  void Run(const sigset_t& waiting_mask) {
    std::vector<pollfd> fds;
    while (!g_stop) {
      Clock::time_point now = Clock::now();
      up_.Refill(now);
      down_.Refill(now);
      // Each pass starts at another connection, so that no connection gets the buckets first.
      if (!connections_.empty()) {
        std::rotate(connections_.begin(), connections_.begin() + 1, connections_.end());
      }
      std::optional<Clock::time_point> wake;
      fds.clear();
      for (const Socket& listener : listeners_) fds.push_back({listener.fd(), POLLIN, 0});
      for (const auto& c : connections_) {
        for (const Direction* d : {&c->up, &c->down}) {
          if (const auto at = d->Deadline(); at && (!wake || *at < *wake)) wake = at;
        }
        fds.push_back(Waited(c->client.fd(), Events(c->up, c->down)));
        fds.push_back(Waited(c->server.fd(), Events(c->down, c->up)));
      }
      timespec timeout{};
      if (wake) {
        const auto wait = std::max(Clock::duration::zero(), *wake - now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      }
      const int ready = ::ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, &waiting_mask);
      if (ready < 0 && errno != EINTR) {
        std::fprintf(stderr, "slow_link_proxy: poll failed: %s\n", std::strerror(errno));
        return;
      }
      if (g_stop) return;
      now = Clock::now();
      up_.Refill(now);
      down_.Refill(now);
      const std::size_t listening = listeners_.size();
      const std::size_t served = connections_.size();
      for (std::size_t i = 0; i < served; ++i) {
        Connection& c = *connections_[i];
        const short client_events = fds[listening + 2 * i].revents;
        const short server_events = fds[listening + 2 * i + 1].revents;
        bool ok = true;
        if (client_events & (POLLIN | POLLHUP | POLLERR))
          ok = ok && c.up.Read(now, settings_.delay);
        if (server_events & (POLLIN | POLLHUP | POLLERR)) {
          ok = ok && c.down.Read(now, settings_.delay);
        }
        ok = ok && c.up.Flush(now) && c.down.Flush(now);
        if (!ok || (c.up.Ended() && c.down.Ended())) connections_[i].reset();
      }
      std::erase(connections_, nullptr);
      for (std::size_t i = 0; i < listening; ++i) {
        if (fds[i].revents & POLLIN) Accept(i);
      }
    }
  }

 private:
  // The events to wait for on a socket that `reading` reads from and `writing` writes to.
  static short Events(const Direction& reading, const Direction& writing) {
    return static_cast<short>((reading.MayRead() ? POLLIN : 0) |
                              (writing.waiting_to_write ? POLLOUT : 0));
  }

  // A socket with nothing to wait for is left out of the wait: a hung-up socket would otherwise
  // wake it at once, again and again, while its last bytes are still held.
  static pollfd Waited(int fd, short events) { return {events == 0 ? -1 : fd, events, 0}; }

  void Accept(std::size_t listener) {
    for (;;) {
      Socket client(
          ::accept4(listeners_[listener].fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (client.fd() < 0) return;
      if (connections_.size() >= kMaxConnections || !SetNoDelayNonBlocking(client.fd())) continue;
      Socket server = ConnectTo(settings_.forwards[listener].second);
      if (server.fd() < 0) continue;
      auto c = std::make_unique<Connection>(std::move(client), std::move(server));
      // Over a real link the server learns of the connection one delay after the client asked
      // for it, and the client may send one delay after that: the bytes of each side set out no
      // earlier, so that a new connection costs its round trip here too.
      const Clock::time_point now = Clock::now();
      c->up = Direction{c->client.fd(), c->server.fd(), &up_, limit_, now + 2 * settings_.delay};
      c->down = Direction{c->server.fd(), c->client.fd(), &down_, limit_, now + settings_.delay};
      connections_.push_back(std::move(c));
    }
  }

  const Settings& settings_;
  TokenBucket up_;
  TokenBucket down_;
  std::size_t limit_;
  std::vector<Socket> listeners_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// A whole number in [low, high], or nothing.
std::optional<long> Number(const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) return {};
  return value;
}

// The settings of the command line, or nothing after saying what is wrong.
std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  bool delay = false;
  bool rate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "slow_link_proxy: %s needs a value\n%s", name.c_str(), kUsage);
      return {};
    }
    const std::string value = argv[++i];
    bool good = true;
    if (name == "--delay-ms") {
      const auto ms = Number(value, 0, 60000);
      good = delay = ms.has_value();
      if (ms) settings.delay = std::chrono::milliseconds(*ms);
    } else if (name == "--rate-mbit") {
      char* end = nullptr;
      const double mbit = std::strtod(value.c_str(), &end);
      good = rate = !value.empty() && *end == '\0' && mbit >= 0 && mbit <= 100000;
      settings.bytes_per_second = mbit * 1e6 / 8;
    } else if (name == "--forward") {
      const std::size_t colon = value.find(':');
      const auto listen = Number(value.substr(0, colon), 0, 65535);
      const auto target =
          colon == std::string::npos ? std::nullopt : Number(value.substr(colon + 1), 1, 65535);
      good = listen && target;
      if (good) settings.forwards.emplace_back(*listen, *target);
    } else if (name == "--port-file") {
      settings.port_file = value;
    } else {
      std::fprintf(stderr, "slow_link_proxy: unknown argument %s\n%s", name.c_str(), kUsage);
      return {};
    }
    if (!good) {
      std::fprintf(stderr, "slow_link_proxy: %s %s is not valid\n%s", name.c_str(), value.c_str(),
                   kUsage);
      return {};
    }
  }
  if (!delay || !rate || settings.forwards.empty()) {
    std::fprintf(stderr, "slow_link_proxy: --delay-ms, --rate-mbit and --forward are needed\n%s",
                 kUsage);
    return {};
  }
  return settings;
}

int Main(int argc, char** argv) {
  const std::optional<Settings> settings = ParseArguments(argc, argv);
  if (!settings) return 2;
  // SIGTERM and SIGINT come in only while the link waits for events, so that a stop is never
  // missed between the check and the wait.
  sigset_t stopping, waiting;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  sigprocmask(SIG_BLOCK, &stopping, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Link link(*settings);
  if (!link.Listen()) return 1;
  for (std::size_t i = 0; i < link.ports().size(); ++i) {
    std::printf("slow_link_proxy listening on 127.0.0.1:%d for 127.0.0.1:%d\n", link.ports()[i],
                settings->forwards[i].second);
  }
  std::fflush(stdout);
  if (!settings->port_file.empty()) {
    const std::string partial = settings->port_file + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      for (const int port : link.ports()) out << port << '\n';
    }
    if (std::rename(partial.c_str(), settings->port_file.c_str()) != 0) {
      std::fprintf(stderr, "slow_link_proxy: cannot write %s: %s\n", settings->port_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  link.Run(waiting);
  return 0;
}

}  // namespace
}  // namespace sarnol::bench

int main(int argc, char** argv) {
  return sarnol::bench::Main(argc, argv);
}
