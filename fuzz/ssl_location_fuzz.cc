// A location of the connection file -> its SSL form in servintf.dll. A location that converts
// keeps everything after its protocol, names a host it holds, and converts again to itself; one
// that does not convert is never used (the service refuses it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/servintf/ssl_location.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarnol::servintf::SslLocation;
  const std::string_view location(reinterpret_cast<const char*>(data), size);
  std::string host;
  const auto secure = SslLocation(location, host);
  if (!secure) return 0;
  constexpr std::string_view kSsl = "corbaloc:ssliop:";
  if (!secure->starts_with(kSsl) || host.empty() || location.find(host) == std::string_view::npos ||
      !location.ends_with(secure->substr(kSsl.size())) || secure->find('/') == std::string::npos) {
    std::abort();
  }
  std::string again_host;
  const auto again = SslLocation(*secure, again_host);
  if (!again || *again != *secure || again_host != host) std::abort();
  return 0;
}
