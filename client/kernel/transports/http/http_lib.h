// The two HTTP back ends and their errors. "INDY" keeps a pool of libcurl clients, one per
// connection, raises HttpSocketError and HttpProtocolError (any status outside 2xx) and may be
// used from several threads; "WINHTTP" makes a new client per request (the system's WinHTTP on
// Windows, cpp-httplib elsewhere), hands over replies of every status and raises OleSysError with
// the WinHTTP codes. Both verify https servers against the system's authorities; libcurl and
// cpp-httplib take those of the file named by SSL_CERT_FILE in their place. A failed
// connection (refused, reset, closed, timed out, host not found) reads as the user's text of it,
// the client's own text kept as the log detail; when the server refused or dropped it before any
// byte of the reply, the error is a NoReplyError (serv_intf.h).
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/kernel/transports/http/http_request.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/hresult.h"

namespace sarnol {

ComPtr<IfxHttpLib> CreateIndyHttpLib();
ComPtr<IfxHttpLib> CreateWinHttpLib();

// A failure of the pooled HTTP client that is neither a socket nor a protocol error (a bad URL, a
// certificate that does not verify, a reply that ends early, too many redirects).
class HttpClientError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EHttpClientError"; }
};

// A failed network operation of the pooled client, with the Windows socket error code of the
// condition (10061 refused, 10054 reset or closed unanswered, 10053 aborted, 10060 timed out, 11001
// host not found, ...; 0 unknown). For those five the message is the user's text of the condition
// and libcurl's own text is the log detail.
class HttpSocketError : public HttpClientError {
 public:
  HttpSocketError(std::string message, int last_error)
      : HttpClientError(std::move(message)), last_error_(last_error) {}
  int LastError() const noexcept { return last_error_; }
  std::string ClassName() const override { return "EHttpSocketError"; }

 private:
  int last_error_;
};

// A reply of the pooled client whose status lies outside 2xx. The message is the status line;
// ErrorMessage holds the reply body.
class HttpProtocolError : public HttpClientError {
 public:
  HttpProtocolError(std::string status_line, int error_code, std::string error_message)
      : HttpClientError(std::move(status_line)),
        error_code_(error_code),
        error_message_(std::move(error_message)) {}
  int ErrorCode() const noexcept { return error_code_; }
  const std::string& ErrorMessage() const noexcept { return error_message_; }
  std::string ClassName() const override { return "EHttpProtocolError"; }

 private:
  int error_code_;
  std::string error_message_;
};

// WinHTTP's codes for the failures the second back end reports.
inline constexpr HRESULT HRESULT_WINHTTP_TIMEOUT = static_cast<HRESULT>(0x80072EE2u);
inline constexpr HRESULT HRESULT_WINHTTP_INVALID_URL = static_cast<HRESULT>(0x80072EE5u);
inline constexpr HRESULT HRESULT_WINHTTP_UNRECOGNIZED_SCHEME = static_cast<HRESULT>(0x80072EE6u);
inline constexpr HRESULT HRESULT_WINHTTP_NAME_NOT_RESOLVED = static_cast<HRESULT>(0x80072EE7u);
inline constexpr HRESULT HRESULT_WINHTTP_CONNECTION_ERROR = static_cast<HRESULT>(0x80072EFEu);
inline constexpr HRESULT HRESULT_WINHTTP_REDIRECT_FAILED = static_cast<HRESULT>(0x80072F7Cu);
inline constexpr HRESULT HRESULT_WINHTTP_SECURE_CHANNEL_ERROR = static_cast<HRESULT>(0x80072F7Du);
inline constexpr HRESULT HRESULT_WINHTTP_SECURE_FAILURE = static_cast<HRESULT>(0x80072F8Fu);

// Pieces both back ends share, open to the tests and the fuzz target.
namespace http_detail {

// A reply held in memory, as both back ends give it.
class BufferedHttpResponse : public ComObject<IfxHttpResponse> {
 public:
  BufferedHttpResponse(std::int32_t status_code, std::string status_text, std::string ACookies,
                       std::string body)
      : FStatusCode(status_code),
        FStatusText(std::move(status_text)),
        FCookies(std::move(ACookies)),
        FDocument(std::move(body)) {}

  std::istream& GetDocument() override { return FDocument; }
  Variant GetReserved() override { return Variant::Null(); }
  std::string GetCookies() override { return FCookies; }
  std::int32_t GetStatusCode() override { return FStatusCode; }
  std::string GetStatusText() override { return FStatusText; }

 private:
  std::int32_t FStatusCode;
  std::string FStatusText;
  std::string FCookies;
  std::istringstream FDocument;
};

// A header line "name=value" split at its first "="; a line without one is all name.
std::pair<std::string, std::string> SplitHeaderLine(std::string_view line);
// Whether a header name is an HTTP token and a value holds no control character but the tab, so
// that neither can end the header early or start another.
bool IsHeaderName(std::string_view name);
bool IsHeaderValue(std::string_view value);
// The proxy port of the text; 80 when it is no port number (empty, not an integer, out of range).
int ProxyPortNumber(std::string_view text);

// Whether a method is an HTTP token.
bool IsMethodToken(std::string_view method);

// The items of a cookie text: split at every ";" and blank outside double quotes; empty items
// are dropped.
std::vector<std::string> SplitCookieText(std::string_view text);

// An http or https URL taken apart; the scheme is lower case, the target at least "/".
struct HttpUrl {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
  std::string target;  // path and query, no fragment
};
// Nothing when the text is not an absolute http or https URL with a host and a valid port;
// `unknown_scheme` tells whether the scheme alone was the fault.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url, bool* unknown_scheme = nullptr);

}  // namespace http_detail

}  // namespace sarnol
