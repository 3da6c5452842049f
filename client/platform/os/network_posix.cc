/*
 * Both answers come straight from the C library on every call; nothing is cached.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include "client/platform/os/network.h"

namespace sarnol::platform {

bool HostNameResolves(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // The view may lack a terminating null, hence the copy; result is freed only after success.
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &result) != 0) return false;
  ::freeaddrinfo(result);
  return true;
}

std::string TrustedAuthoritiesFile() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file ? std::string(file) : std::string();
}

}  // namespace sarnol::platform
