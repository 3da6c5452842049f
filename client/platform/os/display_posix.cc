/*
 * Tests whether a display server answers by opening a socket to it and dropping the connection at
 * once. The Wayland name is tried first, and the X display only when that one is unset, empty or
 * does not open. Each text becomes a socket path or a host and port, and every route ends in the
 * same non-blocking connect with a bounded wait. Failures of any kind come back as plain false, so
 * the next candidate can be tried.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "client/platform/os/display.h"
#include "client/platform/os/environment.h"
#include "client/platform/os/unique_fd.h"

namespace sarnol::platform {
namespace {

constexpr int kConnectLimitMs = 2000;
constexpr int kFirstXPort = 6000;

// Waits at most the limit for a non-blocking connect under way to finish; true when it did.
bool ConnectFinished(int fd) {
  // The socket becomes writable when the attempt ends, well or badly, so readiness alone proves
  // nothing: SO_ERROR holds the outcome, and 0 there means connected.
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kConnectLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool Connects(int family, int type, int protocol, const sockaddr* address, socklen_t length) {
  const UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return false;
  if (::connect(fd.get(), address, length) == 0) return true;
  return errno == EINPROGRESS && ConnectFinished(fd.get());
}

// A Unix stream socket by path; an abstract one when `abstract` (the name after a NUL byte).
bool UnixSocketConnects(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  // The name must leave one zero byte of the cleared sun_path behind it, which ends a path that is
  // not abstract.
  if (path.empty() || path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name has no terminating NUL: its length is all there is of it.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return Connects(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&address), length);
}

bool TcpConnects(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (const addrinfo* a = found; a && !connected; a = a->ai_next) {
    connected = Connects(a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr, a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return connected;
}

bool WaylandOpens(const std::string& name) {
  if (name.starts_with("/")) return UnixSocketConnects(name, false);
  const std::optional<std::string> runtime = EnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  return UnixSocketConnects(*runtime + "/" + name, false);
}

bool XDisplayOpens(const std::string& display) {
  // "localhost:10.0" splits into the host "localhost" and the rest "10.0"; the number read is 10,
  // the screen after the dot is ignored, and the port is 6010.
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon);
  // "host::n" names a DECnet display, which no one serves here.
  if (host.ends_with(":")) return false;
  const std::string rest = display.substr(colon + 1);
  int number = -1;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // With nothing after the digits, `end` is one past the last character, where a std::string holds
  // a readable NUL.
  if (error != std::errc() || end == rest.data() || number < 0 || (*end != '\0' && *end != '.')) {
    return false;
  }
  // Here the whole text is the socket's path, colon and number included.
  if (host.starts_with("/")) return UnixSocketConnects(display, false);
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return UnixSocketConnects(path, true) || UnixSocketConnects(path, false);
  }
  return TcpConnects(host, kFirstXPort + number);
}

}  // namespace

bool DisplayCanBeOpened() {
  const std::optional<std::string> wayland = EnvironmentVariable("WAYLAND_DISPLAY");
  if (wayland && !wayland->empty() && WaylandOpens(*wayland)) return true;
  const std::optional<std::string> x = EnvironmentVariable("DISPLAY");
  return x && !x->empty() && XDisplayOpens(*x);
}

}  // namespace sarnol::platform
