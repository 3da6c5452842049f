// The proxy of tests/support/tiny_proxy.h on Windows: a listener on loopback served by a thread,
// each connection by a thread of its own, until the object goes.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "tests/support/tiny_proxy.h"

namespace sarnol::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a connection waits on either peer, and the largest request head it reads.
constexpr auto kPeerLimit = std::chrono::seconds(60);
constexpr std::size_t kHeadLimit = 64 * 1024;
// One poll lasts at most this long, so ReadHead and Relay notice the stop flag soon and the
// destructor's joins stay short.
constexpr int kSliceMs = 50;

// Each three bytes form a 24-bit group that is cut into four 6-bit digits: "a:b" is 0x613A62,
// digits 24, 19, 41 and 34, so "YTpi". Bytes missing at the end count as zero bits and their
// digits become '=': "a" alone gives "YQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from being sign-extended over the rest of the group.
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return text;
}

// One send may take only a part, so the rest is offered again until nothing is left. Empty input
// succeeds without a send.
bool SendAll(LoopbackSocket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = SendSome(socket, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the end of the request head; false when the client went, stalled or sent too much.
bool ReadHead(LoopbackSocket socket, std::string& data, std::size_t& head_end,
              const std::atomic<bool>& stopping) {
  char buffer[4096];
  // The limit covers the whole head and is not renewed by arriving bytes, unlike the idle limit in
  // Relay.
  for (const Clock::time_point end = Clock::now() + kPeerLimit; !stopping && Clock::now() < end;) {
    // The search runs over all the data so far, so an end mark split between two reads is still
    // found. head_end then points just past the blank line, and data may hold the start of a body
    // after it.
    head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      head_end += 4;
      return true;
    }
    // Tested before the next read, so data can grow to 65536 + 4096 bytes at most.
    if (data.size() > kHeadLimit) return false;
    const int ready = PollSocket(socket, POLLIN, kSliceMs);
    if (ready < 0) return false;
    if (ready == 0) continue;
    const long n = ReceiveSome(socket, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

// Carries bytes both ways until either peer closes, nothing moves for the time limit, or the
// proxy stops.
void Relay(LoopbackSocket client, LoopbackSocket server, const std::atomic<bool>& stopping) {
  char buffer[65536];
  Clock::time_point idle_end = Clock::now() + kPeerLimit;
  while (!stopping && Clock::now() < idle_end) {
    WSAPOLLFD wait[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    const int ready = ::WSAPoll(wait, 2, kSliceMs);
    if (ready < 0) return;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // WSAPoll also reports hang-ups and errors, which were not asked for; the read below then
      // ends the relay.
      if (wait[i].revents == 0) continue;
      const long n = ReceiveSome(wait[i].fd, buffer, sizeof buffer);
      // 1 - i is the other peer. The test of n comes first, so a negative count is never turned
      // into a size.
      if (n <= 0 || !SendAll(wait[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n))))
        return;
      idle_end = Clock::now() + kPeerLimit;
    }
  }
}

// A connection to the host and port, through the system's resolver; kNoSocket when refused.
LoopbackSocket ConnectTo(const std::string& host, const std::string& port) {
  // Only IPv4 is asked for, and only the first address found is tried. The caller owns the socket
  // returned.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNoSocket;
  LoopbackSocket socket = NewTcpSocket();
  if (socket != kNoSocket &&
      ::connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    CloseSocket(socket);
    socket = kNoSocket;
  }
  ::freeaddrinfo(found);
  return socket;
}

// The value of the request head's header (the first one), or empty; names match in any case.
std::string HeaderValue(std::string_view head, std::string_view name) {
  // The search starts at the end of the request line, which is therefore never taken for a header.
  // At each turn, line stands on the line break before the next header.
  for (std::size_t line = head.find("\r\n"); line != std::string_view::npos;) {
    line += 2;
    const std::size_t next = head.find("\r\n", line);
    const std::string_view text = head.substr(line, next - line);
    const std::size_t colon = text.find(':');
    // The colon's place is compared first, which also ensures that the text is long enough for
    // std::equal.
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      // Only leading spaces are dropped; trailing ones stay part of the value.
      std::string_view value = text.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    line = next;
  }
  return {};
}

// A refusal of the proxy's own, as tinyproxy words it.
std::string Refusal(int status, std::string_view reason, std::string_view extra_header = {}) {
  // extra_header must bring its own line break, since it is placed directly before the next
  // header.
  const std::string body = "<html><body><h1>" + std::string(reason) + "</h1></body></html>\n";
  return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra_header) +
         "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The request head to send on to the server: the request line with the path alone, the client's
// headers but those of the proxy and the connection, and "Via".
std::string ForwardedHead(std::string_view head, std::string_view method, std::string_view path,
                          std::string_view version) {
  std::string forwarded =
      std::string(method) + " " + std::string(path) + " " + std::string(version) + "\r\n";
  // Stops at the blank line that ends the head, leaving it out, because the headers added below
  // must come before it.
  for (std::size_t line = head.find("\r\n") + 2; line + 2 < head.size();) {
    const std::size_t next = head.find("\r\n", line);
    const std::string_view text = head.substr(line, next - line);
    std::string name(text.substr(0, text.find(':')));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The proxy's credentials stay here, and the client's wishes about the connection give way to
    // the "close" set below.
    if (name != "proxy-authorization" && name != "proxy-connection" && name != "connection" &&
        name != "keep-alive") {
      forwarded.append(text).append("\r\n");
    }
    line = next + 2;
  }
  // "close" asks the server to end the connection after its response, which in turn ends Relay.
  // This matters because only the first request of a connection is parsed; later bytes are relayed
  // as they are.
  return forwarded + "Via: 1.1 " + kTinyProxyVia + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

TinyProxy::TinyProxy() : TinyProxy(Options{}) {}

TinyProxy::TinyProxy(const Options& options) {
  // Without a user credentials_ stays empty, and ServeConnection then asks for none.
  if (!options.user.empty())
    credentials_ = "Basic " + Base64(options.user + ":" + options.password);
  listener_ = BindLoopbackListener(port_);
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns. On failure the socket is closed here, as the destructor does not run for an object
  // whose constructor throws.
  if (::listen(listener_, 16) != 0) {
    CloseSocket(listener_);
    throw std::runtime_error("the test proxy cannot listen");
  }
  thread_ = std::thread([this] { Serve(); });
}

TinyProxy::~TinyProxy() {
  // The order matters: the flag ends the loops, then the accepting thread is joined first because
  // it alone adds to connections_. Only then can the list be walked, and the listener closed once
  // nothing polls it.
  stopping_ = true;
  thread_.join();
  for (std::thread& connection : connections_) connection.join();
  CloseSocket(listener_);
}

std::string TinyProxy::Log() const {
  // Connection threads append while a test reads, so the text is copied under the lock.
  const std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void TinyProxy::AddToLog(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  log_ += line + "\n";
}

void TinyProxy::Serve() {
  while (!stopping_) {
    // The short wait lets the loop see stopping_ even when no client comes.
    if (PollSocket(listener_, POLLIN, 200) <= 0) continue;
    const LoopbackSocket client = AcceptConnection(listener_);
    if (client == kNoSocket) continue;
    // The new thread owns the client socket and closes it here, whichever way ServeConnection
    // returns. Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, client] {
      ServeConnection(client);
      CloseSocket(client);
    });
  }
}

void TinyProxy::ServeConnection(LoopbackSocket client) {
  std::string data;
  std::size_t head_end = 0;
  if (!ReadHead(client, data, head_end, stopping_)) return;
  // The head and the parts cut from it below are views into data, which must not change from here
  // on.
  const std::string_view head(data.data(), head_end);
  const std::string_view request_line = head.substr(0, head.find("\r\n"));
  const std::size_t first_space = request_line.find(' ');
  const std::size_t last_space = request_line.rfind(' ');
  // Two separate spaces are needed: "GET /x" has one, so both searches find the same place and the
  // request is refused.
  if (first_space == std::string_view::npos || last_space == first_space) {
    SendAll(client, Refusal(400, "Bad Request"));
    return;
  }
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target =
      request_line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = request_line.substr(last_space + 1);
  // Logged before the credentials are checked, so a request refused for them appears too.
  AddToLog(std::string(request_line));

  if (!credentials_.empty()) {
    const std::string given = HeaderValue(head, "Proxy-Authorization");
    if (given.empty()) {
      SendAll(client, Refusal(407, "Proxy Authentication Required",
                              "Proxy-Authenticate: Basic realm=\"tinyproxy\"\r\n"));
      return;
    }
    // The whole value is compared exactly, the word "Basic" included. Wrong credentials get 401
    // without a challenge, missing ones 407 with one.
    if (given != credentials_) {
      SendAll(client, Refusal(401, "Unauthorized"));
      return;
    }
  }

  std::string host;
  std::string port = "80";
  std::string path = "/";
  // For CONNECT the target already is host and port, so it is used whole.
  std::string_view authority = target;
  // Declared out here because authority may become a view of it and is still read after the
  // branches.
  std::string host_header;
  if (method != "CONNECT") {
    constexpr std::string_view kScheme = "http://";
    if (target.substr(0, kScheme.size()) == kScheme) {
      authority = target.substr(kScheme.size());
      // "server:8080/a/b" splits into the authority "server:8080" and the path "/a/b"; without a
      // slash the path stays "/".
      const std::size_t slash = authority.find('/');
      if (slash != std::string_view::npos) {
        path = std::string(authority.substr(slash));
        authority = authority.substr(0, slash);
      }
    } else if (target.substr(0, 1) == "/" && !(host_header = HeaderValue(head, "Host")).empty()) {
      // Wine's WinHTTP sends the path alone, and the server in "Host", when the proxy's host
      // name is the server's (both 127.0.0.1 here), as if it spoke to the server itself.
      path = std::string(target);
      authority = host_header;
    } else {
      SendAll(client, Refusal(400, "Bad Request"));
      return;
    }
  }
  // "server:8080" gives host "server" and port "8080". Without a colon the whole text is the host
  // and the port keeps its default of 80.
  const std::size_t colon = authority.rfind(':');
  host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));

  const LoopbackSocket server = ConnectTo(host, port);
  if (server == kNoSocket) {
    SendAll(client, Refusal(502, "Unable to connect"));
    return;
  }
  // A CONNECT client is told that the tunnel is open. For other methods the server gets the
  // rewritten head together with any body bytes ReadHead had already taken in, which Relay would
  // never see.
  const bool sent =
      method == "CONNECT"
          ? SendAll(client, "HTTP/1.0 200 Connection established\r\n\r\n")
          : SendAll(server, ForwardedHead(head, method, path, version) + data.substr(head_end));
  if (sent) Relay(client, server, stopping_);
  CloseSocket(server);
}

}  // namespace sarnol::testing
