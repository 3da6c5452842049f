// The "WINHTTP" back end on Windows: the system's WinHTTP with a session of its own for every
// request. It hands over replies of every status and reports failures as COM errors with WinHTTP's
// codes.
// The project's status codes first: windows.h makes their names macros.
// clang-format off
#include "client/kernel/transports/http/http_lib.h"
#include "client/kernel/transports/http/http_lib_winhttp.h"
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library may have set it
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "client/kernel/codecs/compression.h"
#include "client/kernel/session/serv_intf.h"
#include "client/platform/os/wide_text.h"
#include "client/platform/runtime/system_error_text.h"

namespace sarnol {

namespace {

using namespace http_detail;
using platform::WideFromUtf8;

constexpr DWORD kReadChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct WinHttpHandleCloser {
  void operator()(HINTERNET handle) const noexcept { ::WinHttpCloseHandle(handle); }
};
using WinHttpHandle = std::unique_ptr<void, WinHttpHandleCloser>;

HRESULT WinHttpResult(DWORD error) {
  return static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// The COM error of a failed WinHTTP call: the code's text, a carriage return, "Error code: " and
// the HRESULT in signed decimal. A failure of the connection itself reads as the user's text of
// it. head_received: the reply's status and headers had arrived.
[[noreturn]] void RaiseSendError(DWORD error, bool head_received) {
  const HRESULT code = WinHttpResult(error);
  std::string text;
  switch (error) {
    // Wine's WinHTTP passes its socket's codes on for a refused, dropped or silent connection.
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      RaiseConnectionError(SystemFailure::kConnectionRefused,
                           "A connection with the server could not be established",
                           HRESULT_WINHTTP_CANNOT_CONNECT, true);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      RaiseConnectionError(SystemFailure::kHostNotFound,
                           "The server name or address could not be resolved", code, false);
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      RaiseConnectionError(SystemFailure::kTimedOut, "The operation timed out",
                           HRESULT_WINHTTP_TIMEOUT, false);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      RaiseConnectionError(SystemFailure::kConnectionReset,
                           "The connection with the server was terminated abnormally",
                           HRESULT_WINHTTP_CONNECTION_ERROR, !head_received);
    case ERROR_WINHTTP_REDIRECT_FAILED:
      text = "The redirection failed";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      text = "An error occurred in the secure channel support";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      text = "A security error occurred: the server's certificate is not trusted";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      text = "The URL is invalid";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      text = "The URL does not use a recognized protocol";
      break;
    default:
      text = platform::WindowsErrorText(error);
      break;
  }
  RaiseComError(text + kSendErrorSuffix + std::to_string(code), code);
}

// A header of that name is replaced; an empty value removes it.
void SetRequestHeader(HINTERNET request, const std::string& name, const std::string& value) {
  if (!IsHeaderName(name) || !IsHeaderValue(value)) RaiseInvalidParameter();
  const std::wstring line = WideFromUtf8(name + ": " + value);
  if (value.empty()) {
    // Fails when there is no such header, which is what was asked for.
    ::WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1L),
                               WINHTTP_ADDREQ_FLAG_REPLACE);
    return;
  }
  if (!::WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    RaiseSendError(::GetLastError(), false);
  }
}

void SetOption(HINTERNET handle, DWORD option, DWORD value) {
  if (!::WinHttpSetOption(handle, option, &value, sizeof(value))) {
    RaiseSendError(::GetLastError(), false);
  }
}

// The request's time limits: connecting at most the connect limit, and each wait for the peer
// the idle limit (none without one).
void SetLimits(HINTERNET request, const TfxHttpRequestParams& AParams) {
  const int connect_ms = ConnectTimeoutSec(AParams.IdleTimeoutSec) * 1000;
  const int idle_ms = AParams.IdleTimeoutSec > 0 ? AParams.IdleTimeoutSec * 1000 : 0;
  if (!::WinHttpSetTimeouts(request, connect_ms, connect_ms, idle_ms, idle_ms)) {
    RaiseSendError(::GetLastError(), false);
  }
  // The wait for the reply's head has a limit of its own, 90 seconds unless set.
  SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
            idle_ms > 0 ? static_cast<DWORD>(idle_ms) : INFINITE);
}

// The request's logon to its proxy: the user's own, or the credentials given when asked.
void SetProxyLogon(HINTERNET request, const TfxHttpRequestParams& AParams) {
  if (AParams.ProxyServer.empty()) return;
  SetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY,
            AParams.ProxyAutoAuth ? WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW
                                  : WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
}

// Answers a proxy's challenge with the request's credentials; false when there are none to give
// or the proxy offers no scheme that takes them.
bool AnswerProxyChallenge(HINTERNET request, const TfxHttpRequestParams& AParams) {
  if (AParams.ProxyServer.empty() || AParams.ProxyAutoAuth) return false;
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!::WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
  if (target != WINHTTP_AUTH_TARGET_PROXY || (supported & WINHTTP_AUTH_SCHEME_BASIC) == 0) {
    return false;
  }
  const std::wstring user = WideFromUtf8(AParams.ProxyUserName);
  const std::wstring password = WideFromUtf8(AParams.ProxyPassword);
  return ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                 user.c_str(), password.c_str(), nullptr) != FALSE;
}

// A header of the reply as text; empty when the reply has none.
std::string QueryHeaderText(HINTERNET request, DWORD info) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return platform::Utf8FromWide(text);
}

DWORD QueryStatusCode(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    RaiseSendError(::GetLastError(), true);
  }
  return status;
}

// The body, refused as soon as it is known to exceed the limit; the whole request ends when its
// time has passed.
std::string ReadBody(HINTERNET request, const TfxHttpRequestParams& AParams,
                     Clock::time_point start) {
  const std::uint64_t limit = AParams.MaxReplySize;
  // The announced length as text: Wine's WinHTTP gives no 64-bit number.
  const std::string length_text = QueryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH);
  std::uint64_t announced = 0;
  const bool has_length =
      !length_text.empty() &&
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), announced).ec ==
          std::errc();
  if (limit != 0 && has_length && announced > limit) throw ReplyTooLargeError(limit);
  const auto whole_limit = std::chrono::seconds(AParams.IdleTimeoutSec) * kWholeRequestFactor;
  std::string body;
  char chunk[kReadChunk];
  for (;;) {
    DWORD read = 0;
    if (!::WinHttpReadData(request, chunk, sizeof(chunk), &read)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT) {
        RaiseTimeout("nothing received for " + std::to_string(AParams.IdleTimeoutSec) + " seconds");
      }
      RaiseSendError(error, true);
    }
    if (read == 0) {
      // WinHTTP ends a body quietly when the server closes before the announced length.
      if (has_length && body.size() < announced && AParams.Method != "HEAD") {
        RaiseSendError(ERROR_WINHTTP_CONNECTION_ERROR, true);
      }
      return body;
    }
    if (limit != 0 && read > limit - body.size()) throw ReplyTooLargeError(limit);
    body.append(chunk, read);
    if (AParams.IdleTimeoutSec > 0 && Clock::now() - start >= whole_limit) {
      RaiseTimeout("the reply took longer than " +
                   std::to_string(AParams.IdleTimeoutSec * kWholeRequestFactor) + " seconds");
    }
  }
}

// A session of its own for every request, as a new request object has: nothing but the response
// outlives the request. It sends through the request's proxy when it names one, otherwise through
// the system's proxy settings, discovered automatically where the system can (older systems
// refuse that access type and take the configured ones).
WinHttpHandle OpenSession(const TfxHttpRequestParams& AParams) {
  WinHttpHandle session;
  if (!AParams.ProxyServer.empty()) {
    const std::wstring proxy = WideFromUtf8(AParams.ProxyServer + ":" +
                                            std::to_string(ProxyPortNumber(AParams.ProxyPort)));
    session.reset(
        ::WinHttpOpen(L"ClientUpdater", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"", 0));
  } else {
    session.reset(::WinHttpOpen(L"ClientUpdater", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
      session.reset(::WinHttpOpen(L"ClientUpdater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
  }
  if (!session) RaiseSendError(::GetLastError(), false);
  return session;
}

class TfxHttpLib : public ComObject<IfxHttpLib> {
 public:
  ComPtr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& AParams) override;
  bool SameError(const std::exception& E, std::int32_t AErrCode) override;
};

ComPtr<IfxHttpResponse> TfxHttpLib::DoRequest(const TfxHttpRequestParams& AParams) {
  const Clock::time_point start = Clock::now();
  const HttpUrl url = RequestUrl(AParams);
  if (AParams.URLData.size() > MAXDWORD) RaiseInvalidParameter();
  const WinHttpHandle session = OpenSession(AParams);
  const WinHttpHandle connection(::WinHttpConnect(session.get(), WideFromUtf8(url.host).c_str(),
                                                  static_cast<INTERNET_PORT>(url.port), 0));
  if (!connection) RaiseSendError(::GetLastError(), false);
  const WinHttpHandle request(::WinHttpOpenRequest(
      connection.get(), WideFromUtf8(AParams.Method).c_str(), WideFromUtf8(url.target).c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!request) RaiseSendError(::GetLastError(), false);

  SetRequestHeader(request.get(), "Accept-Encoding", "identity");
  SetLimits(request.get(), AParams);
  // The cookies are the caller's: none of the system's own are stored or sent. And the connection
  // ends with the request, which the system would otherwise keep for a later one.
  SetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
            WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE);
  SetProxyLogon(request.get(), AParams);
  if (!AParams.ContentType.empty()) {
    SetRequestHeader(request.get(), "Content-Type", AParams.ContentType);
  }
  if (!AParams.Cookies.empty()) SetRequestHeader(request.get(), "Cookie", AParams.Cookies);
  if (AParams.CustomHeaders) {
    for (const std::string& line : *AParams.CustomHeaders) {
      const auto [name, value] = SplitHeaderLine(line);
      SetRequestHeader(request.get(), name, value);
    }
  }

  const auto body_size = static_cast<DWORD>(AParams.URLData.size());
  void* body = body_size == 0 ? WINHTTP_NO_REQUEST_DATA
                              : const_cast<char*>(AParams.URLData.data());  // only read
  // At most one more send, with the credentials a proxy asked for.
  for (int send = 0;; ++send) {
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size,
                              body_size, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
      RaiseSendError(::GetLastError(), false);
    }
    if (send > 0 || QueryStatusCode(request.get()) != HTTP_STATUS_PROXY_AUTH_REQ ||
        !AnswerProxyChallenge(request.get(), AParams)) {
      break;
    }
  }
  const auto status = static_cast<std::int32_t>(QueryStatusCode(request.get()));
  std::string status_text = QueryHeaderText(request.get(), WINHTTP_QUERY_STATUS_TEXT);
  // The cookie text is the reply's first "Set-Cookie" header, empty without one.
  std::string cookies = QueryHeaderText(request.get(), WINHTTP_QUERY_SET_COOKIE);
  std::string document = ReadBody(request.get(), AParams, start);
  return MakeComObject<BufferedHttpResponse>(status, std::move(status_text), std::move(cookies),
                                             std::move(document));
}

bool TfxHttpLib::SameError(const std::exception& E, std::int32_t AErrCode) {
  return IsSameWinHttpError(E, AErrCode);
}

}  // namespace

ComPtr<IfxHttpLib> CreateWinHttpLib() {
  return MakeComObject<TfxHttpLib>();
}

}  // namespace sarnol
