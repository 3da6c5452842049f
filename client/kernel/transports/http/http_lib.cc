#include "client/kernel/transports/http/http_lib.h"

#include "client/platform/runtime/text_encoding.h"

namespace sarnol::http_detail {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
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
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool IsMethodToken(std::string_view method) {
  return IsToken(method);
}

int ProxyPortNumber(std::string_view text) {
  int port = 0;
  return TryStrToInt(text, port) && port > 0 && port <= 65535 ? port : 80;
}

std::vector<std::string> SplitCookieText(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (const char ch : text) {
    if (ch == '"') quoted = !quoted;
    if (!quoted && (ch == ';' || ch == ' ')) {
      if (!item.empty()) items.push_back(std::move(item));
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
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  HttpUrl out;
  out.scheme = AsciiLowerCase(url.substr(0, colon));
  if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  } else {
    if (unknown_scheme) *unknown_scheme = true;
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  // User information is not supported in a URL here.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t port_colon = authority.find(':');
    out.host = std::string(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (out.host.empty() || !IsHeaderValue(out.host) || out.host.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  if (!port_text.empty()) {
    int port = 0;
    for (const char ch : port_text) {
      if (ch < '0' || ch > '9') return std::nullopt;
      port = port * 10 + (ch - '0');
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    out.port = port;
  }
  out.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return out;
}

}  // namespace sarnol::http_detail
