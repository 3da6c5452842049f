// The SSL form of a service's location in servintf.dll: header-only, so that its fuzz target
// builds without the ORB.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarnol::servintf {

// "corbaloc:ssliop:..." for a location "corbaloc:iiop:..." or "corbaloc:ssliop:..." of one
// address (version, host and port as given, the host in `host`); nothing for any other form (an
// IOR, several addresses, no host, no "/" before the object key), which could not be held to
// SSL. An IPv6
// host is written in brackets; `host` is without them.
inline std::optional<std::string> SslLocation(std::string_view location, std::string& host) {
  std::string_view rest;
  for (const std::string_view prefix : {"corbaloc:iiop:", "corbaloc:ssliop:"}) {
    if (location.starts_with(prefix)) rest = location.substr(prefix.size());
  }
  if (rest.empty()) return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = rest.substr(0, slash);
  if (address.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t at = address.find('@');
  std::string_view host_port = at == std::string_view::npos ? address : address.substr(at + 1);
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(host_port.substr(1, close - 1));
  } else {
    host = std::string(host_port.substr(0, host_port.find(':')));
  }
  if (host.empty()) return std::nullopt;
  return "corbaloc:ssliop:" + std::string(rest);
}

}  // namespace sarnol::servintf
