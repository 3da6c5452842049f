// What the HTTP back ends ask of the system beside their libraries: whether a host name resolves,
// and which file of trusted certificate authorities to verify servers with.
#pragma once

#include <string>
#include <string_view>

namespace sarnol::platform {

// Whether the resolver gives at least one address for the host name (or literal address).
bool HostNameResolves(std::string_view host);

// The file named by SSL_CERT_FILE, or empty for the system's own authorities.
std::string TrustedAuthoritiesFile();

}  // namespace sarnol::platform
