// Loopback ports for the tests' and the benchmarks' own servers: a listener bound to a port the
// system hands out, a port on which nothing listens, and whether something accepts on a port. The
// sockets are the system's own: descriptors on POSIX, Winsock sockets on Windows (Winsock is
// started once, on first use), with the few calls that differ between the two named here.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace sarnol::testing {

#ifdef _WIN32
using LoopbackSocket = SOCKET;
inline constexpr LoopbackSocket kNoSocket = INVALID_SOCKET;
#else
using LoopbackSocket = int;
inline constexpr LoopbackSocket kNoSocket = -1;
#endif

// Starts Winsock for the process, once; nothing on POSIX.
inline void StartSockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup() failed");
    return true;
  }();
  (void)started;
#endif
}

// A new TCP socket, not inherited by child processes; kNoSocket when the system refuses.
inline LoopbackSocket NewTcpSocket() {
  StartSockets();
#ifdef _WIN32
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void CloseSocket(LoopbackSocket socket) {
#ifdef _WIN32
  ::closesocket(socket);
#else
  ::close(socket);
#endif
}

// Accepts the next connection, not inherited by child processes; kNoSocket when none came.
inline LoopbackSocket AcceptConnection(LoopbackSocket listener) {
#ifdef _WIN32
  return ::accept(listener, nullptr, nullptr);
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// Waits at most `milliseconds` for the events (POLLIN, POLLOUT) on the socket: above 0 when they
// came, 0 when the time passed, below 0 on an error.
inline int PollSocket(LoopbackSocket socket, short events, int milliseconds) {
#ifdef _WIN32
  WSAPOLLFD wait{socket, events, 0};
  return ::WSAPoll(&wait, 1, milliseconds);
#else
  pollfd wait{socket, events, 0};
  return ::poll(&wait, 1, milliseconds);
#endif
}

// Makes the calls on the socket return at once rather than wait (ioctlsocket on Windows, where
// send() has no flag of its own for it).
inline void SetNonBlocking(LoopbackSocket socket) {
#ifdef _WIN32
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
#else
  (void)socket;  // MSG_DONTWAIT on each call does it
#endif
}

// Sends without waiting (after SetNonBlocking on Windows) and without a signal when the peer is
// gone: the bytes sent, 0 when the socket takes none now, below 0 when the connection is broken.
inline long SendSome(LoopbackSocket socket, const char* data, std::size_t size) {
#ifdef _WIN32
  const int n = ::send(socket, data, static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return n;
#else
  const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return n;
#endif
}

// Reads what has come: the bytes read, 0 when the peer closed, below 0 on an error.
inline long ReceiveSome(LoopbackSocket socket, char* data, std::size_t size) {
#ifdef _WIN32
  return ::recv(socket, data, static_cast<int>(size), 0);
#else
  return ::recv(socket, data, size, 0);
#endif
}

// Makes the socket's close send a reset, with the unread data discarded, rather than an orderly
// end: a zero linger time.
inline void ResetOnClose(LoopbackSocket socket) {
  const linger abort{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
}

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket bound to a free port of 127.0.0.1 (not listening yet); the port is set.
inline LoopbackSocket BindLoopbackListener(int& port) {
  const LoopbackSocket socket = NewTcpSocket();
  if (socket == kNoSocket) throw std::runtime_error("socket() failed");
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseSocket(socket);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port = ntohs(address.sin_port);
  return socket;
}

// A loopback port on which nothing listens, so that connecting to it is refused.
inline int UnusedLoopbackPort() {
  int port = 0;
  CloseSocket(BindLoopbackListener(port));
  return port;
}

// A connection to the loopback port; kNoSocket when it is refused.
inline LoopbackSocket ConnectLoopback(int port) {
  const LoopbackSocket socket = NewTcpSocket();
  if (socket == kNoSocket) return kNoSocket;
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    CloseSocket(socket);
    return kNoSocket;
  }
  return socket;
}

// Whether something accepts connections on the loopback port.
inline bool LoopbackPortAccepts(int port) {
  const LoopbackSocket socket = ConnectLoopback(port);
  if (socket == kNoSocket) return false;
  CloseSocket(socket);
  return true;
}

}  // namespace sarnol::testing
