// The HTTP layer's readers of outside text: reply bodies decoded by their byte-order mark, cookie
// texts split into items, URLs taken apart, header lines split and checked, and the form encoding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "client/kernel/transports/http/http_lib.h"
#include "client/kernel/transports/http/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::istringstream body(input);
  const std::string text = sarnol::StreamToText(body);
  const std::string encoded = sarnol::HttpEncode(text);
  // Encoding only ever turns one byte into three, and never leaves a blank.
  if (encoded.size() > 3 * text.size() || encoded.find(' ') != std::string::npos) __builtin_trap();

  for (const std::string& item : sarnol::http_detail::SplitCookieText(input)) {
    if (item.empty()) __builtin_trap();
    const auto [name, value] = sarnol::http_detail::SplitHeaderLine(item);
    sarnol::http_detail::IsHeaderName(name);
    sarnol::http_detail::IsHeaderValue(value);
  }

  if (const auto url = sarnol::http_detail::ParseHttpUrl(input)) {
    if (url->host.empty() || url->port <= 0 || url->port > 65535 || url->target.empty() ||
        url->target.front() != '/') {
      __builtin_trap();
    }
  }
  return 0;
}
