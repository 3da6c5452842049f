#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>

#include "client/platform/os/environment.h"
#include "client/platform/os/network.h"
#include "client/platform/os/wide_text.h"

namespace sarnol::platform {

bool HostNameResolves(std::string_view host) {
  // The resolver needs Windows Sockets started in the process; each start is matched by a stop.
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* result = nullptr;
  const bool resolves = ::GetAddrInfoW(WideFromUtf8(host).c_str(), nullptr, &hints, &result) == 0;
  if (result) ::FreeAddrInfoW(result);
  ::WSACleanup();
  return resolves;
}

std::string TrustedAuthoritiesFile() {
  return EnvironmentVariable("SSL_CERT_FILE").value_or(std::string());
}

}  // namespace sarnol::platform
