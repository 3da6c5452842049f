#include "client/kernel/transports/http/http_lib.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "client/platform/runtime/text_encoding.h"

namespace sarnol::http_detail {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
  // above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    if (!IsTokenChar(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

// Splits at the first '=' only, so "a=b=c" gives "a" and "b=c"; a line without '=' is a name with
// an empty value.
std::pair<std::string, std::string> SplitHeaderLine(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {std::string(line), std::string()};
  return {std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))};
}

bool IsHeaderName(std::string_view name) {
  return IsToken(name);
}

bool IsHeaderValue(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // A CR or LF in a value would end the header line and begin another. Tab and bytes from 0x80
    // up pass, as does an empty value.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool IsMethodToken(std::string_view method) {
  return IsToken(method);
}

int ProxyPortNumber(std::string_view text) {
  int port = 0;
  // Text that is no number, and numbers outside 1 to 65535 such as 70000, give 80.
  return TryStrToInt(text, port) && port > 0 && port <= 65535 ? port : 80;
}

std::vector<std::string> SplitCookieText(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (const char ch : text) {
    // Separators inside quotes do not split, and the quotes stay in the item: a=1; b="x; y" gives
    // a=1 and b="x; y". An unclosed quote takes the rest of the text.
    if (ch == '"') quoted = !quoted;
    if (!quoted && (ch == ';' || ch == ' ')) {
      if (!item.empty()) items.push_back(std::move(item));
      // A moved-from string has no guaranteed content, so it is emptied before reuse.
      item.clear();
      continue;
    }
    item += ch;
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url, bool* unknown_scheme) {
  if (unknown_scheme) *unknown_scheme = false;
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || url.find('\0') != std::string_view::npos) return std::nullopt;
  // Any scheme is taken apart, so that an unknown one can be told from a broken URL; the path
  // stays as written and user information is refused.
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_DISALLOW_USER) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&handle](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  HttpUrl out;
  out.scheme = part(CURLUPART_SCHEME).value_or("");
  if (out.scheme != "http" && out.scheme != "https") {
    if (unknown_scheme) *unknown_scheme = true;
    return std::nullopt;
  }
  // libcurl also takes "http:/host" and "http:///host"; the host must follow the two slashes.
  const std::string_view after_scheme = url.substr(out.scheme.size());
  if (!after_scheme.starts_with("://") || after_scheme.substr(3).starts_with('/')) {
    return std::nullopt;
  }
  out.host = part(CURLUPART_HOST).value_or("");
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (out.host.empty() || error != std::errc() || end != port.data() + port.size() ||
      out.port <= 0 || out.port > 65535) {
    return std::nullopt;
  }
  out.target = part(CURLUPART_PATH).value_or("/");
  if (!out.target.starts_with('/')) out.target = "/" + out.target;
  if (const std::optional<std::string> query = part(CURLUPART_QUERY)) out.target += "?" + *query;
  return out;
}
}  // namespace sarnol::http_detail
