// A tinyproxy HTTP proxy started for one test on a free loopback port, with a configuration of its
// own in a temporary folder, and stopped when the object goes. Requests it forwards carry a "Via"
// header naming kTinyProxyVia. Raises std::runtime_error with a clear message when tinyproxy is
// not installed or does not start.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.h"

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
  bool TryStart(const Options& options, const std::string& program);
  void Stop();

  TempDir folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace sarnol::testing
