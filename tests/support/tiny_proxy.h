// A tinyproxy HTTP proxy started for one test on a free loopback port, with a configuration of its
// own in a temporary folder, and stopped when the object goes. Requests it forwards carry a "Via"
// header naming kTinyProxyVia. Raises std::runtime_error with a clear message when tinyproxy is
// not installed or does not start. On Windows, where tinyproxy does not run, a proxy of the test's
// own serves in threads of the test and answers as tinyproxy does: forwarded requests and CONNECT
// tunnels, HTTP/1.0 refusals (407 without credentials, 401 with wrong ones), a log of the
// requests.
#pragma once

#ifdef _WIN32
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"
#else
#include <sys/types.h>

#include "tests/support/temp_dir.h"
#endif

#include <string>

namespace sarnol::testing {

inline constexpr const char* kTinyProxyVia = "loopback-test-proxy";

class TinyProxy {
 public:
  struct Options {
    std::string user;  // basic authentication is required when set
    std::string password;
  };
  TinyProxy();
  explicit TinyProxy(const Options& options);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // The proxy's log so far.
  std::string Log() const;

 private:
#ifdef _WIN32
  void Serve();
  void ServeConnection(LoopbackSocket client);
  void AddToLog(const std::string& line);

  std::string credentials_;  // "Basic <base64 of user:password>", or empty
  LoopbackSocket listener_ = kNoSocket;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // of the serving thread alone
  mutable std::mutex mutex_;
  std::string log_;
#else
  bool TryStart(const Options& options, const std::string& program);
  void Stop();

  TempDir folder_;
  pid_t pid_ = -1;
#endif
  int port_ = 0;
};

}  // namespace sarnol::testing
