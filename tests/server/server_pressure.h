// Pressure on a server over loopback, for the tests and the load benchmark: connections from a
// chosen loopback address (any of 127.0.0.0/8), requests written by hand, slow clients that send a
// request's head one line at a time, and deep tasks (a small packed request of millions of nested
// elements). Every wait has a time limit and every read a size limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kernel/codecs/compression.h"

namespace sarnol::testing {

// A TCP connection from the source address to 127.0.0.1:port; -1 when it cannot be made.
inline int ConnectFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer closes the connection, at most `limit` bytes and for at most `wait`;
// `closed` tells whether the peer did close it (or reset it).
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds wait, bool* closed = nullptr,
                                   std::size_t limit = 16 << 20) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + wait;
  if (closed) *closed = false;
  while (text.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16384];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      if (closed) *closed = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The head of a POST to "/" with the headers given (each ending in CR LF) and a body's length.
inline std::string PostHead(const std::string& headers, std::size_t body_size) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

// One request written by hand from the source address, with "Connection: close"; the whole reply
// (head and body), empty when there was none within the wait.
inline std::string RawPost(const std::string& source, int port, const std::string& headers,
                           const std::string& body, std::chrono::milliseconds wait) {
  const int fd = ConnectFrom(source, port);
  if (fd < 0) return {};
  std::string reply;
  if (SendAll(fd, PostHead(headers + "Connection: close\r\n", body.size()) + body)) {
    reply = ReadUntilClosed(fd, wait);
  }
  ::close(fd);
  return reply;
}

// The body of a data request whose task nests `depth` elements, packed in the container: some
// 3 bytes a level unpacked, a few kilobytes packed.
inline std::string DeepTaskBody(std::size_t depth) {
  std::string task;
  task.reserve(depth * 3);
  for (std::size_t i = 0; i < depth; ++i) task += "<a>";
  CompressData(task);
  return task;
}
inline const char kDataHeaders[] =
    "Content-Type: application/octet-stream\r\nmethod: job_process\r\n"
    "sessionid: 0\r\n";

// Slow clients: `per_source` connections from each source address, each sending a request's head
// one header line per interval and never its end. Connections the server closes are counted.
class SlowClients {
 public:
  SlowClients(int port, const std::vector<std::string>& sources, int per_source,
              std::chrono::milliseconds interval)
      : interval_(interval) {
    for (const std::string& source : sources) {
      for (int i = 0; i < per_source; ++i) {
        const int fd = ConnectFrom(source, port);
        if (fd < 0 || !SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
          if (fd >= 0) ::close(fd);
          ++failed_;
          continue;
        }
        fds_.push_back(fd);
      }
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections that could not be made.
  int Failed() const { return failed_; }
  // Connections made that the server has closed (or reset) so far.
  int Closed() const { return closed_.load(); }
  int Made() const { return static_cast<int>(fds_.size()); }

 private:
  void Run() {
    std::vector<bool> gone(fds_.size(), false);
    for (int line = 0;; ++line) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
      }
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (gone[i]) continue;
        char byte = 0;
        const ssize_t got = ::recv(fds_[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        const bool closed_by_peer =
            got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (closed_by_peer ||
            !SendAll(fds_[i], "X-Slow-" + std::to_string(line) + ": still sending\r\n")) {
          gone[i] = true;
          ++closed_;
        }
      }
    }
  }

  const std::chrono::milliseconds interval_;
  std::vector<int> fds_;
  int failed_ = 0;
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Sources 127.0.0.<first> to 127.0.0.<first + count - 1>.
inline std::vector<std::string> LoopbackSources(int first, int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) sources.push_back("127.0.0." + std::to_string(first + i));
  return sources;
}

}  // namespace sarnol::testing
