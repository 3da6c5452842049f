// The "INDY" back end: a pool of libcurl easy handles. Each handle is one client with one
// keep-alive connection and a cookie store of its own, serving one request at a time.
// The project's status codes first: on Windows curl.h brings windows.h, which makes their names
// macros.
// clang-format off
#include "client/kernel/transports/http/http_lib.h"
#include <curl/curl.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "client/kernel/codecs/compression.h"
#include "client/platform/os/network.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/system_error_text.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {

namespace {

using namespace http_detail;

// CurlEasy owns its handle through this deleter, so resetting FHttp ends the client together with
// its open connection and its cookies.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Frees the whole chain from the node it is given, so a CurlSlist must hold the head of a list and
// not a later node.
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// Going past this limit ends the transfer with a code that IsSocketFailure does not list, so it
// surfaces as a plain EHttpClientError.
constexpr long kMaxRedirects = 15;
constexpr long kReceiveBuffer = 512L * 1024;  // within what every libcurl allows
// RaiseTransferError gives this code to the time limits kept by OnProgress, and
// TfxHttpLib::SameError compares against it, so both places must agree.
constexpr int kWinsockTimedOut = 10060;

using Clock = std::chrono::steady_clock;

// The Windows socket error code of a failed transfer, from the system's error number.
int WinsockCode(long os_errno, CURLcode code) {
  // On Windows libcurl reports the socket error code itself.
  if (os_errno >= 10000 && os_errno < 12000) return static_cast<int>(os_errno);
  switch (os_errno) {
    case ECONNREFUSED:
      return 10061;
    case ECONNRESET:
    case EPIPE:
      return 10054;
    case ECONNABORTED:
      return 10053;
    case ETIMEDOUT:
      return 10060;
    case EHOSTUNREACH:
      return 10065;
    case ENETUNREACH:
      return 10051;
    case ENETDOWN:
      return 10050;
    case EADDRNOTAVAIL:
      return 10049;
    default:
      break;
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return 11001;
  if (code == CURLE_OPERATION_TIMEDOUT) return 10060;
  // The server closed the connection without a byte of reply.
  if (code == CURLE_GOT_NOTHING) return 10054;
  // The server closed the connection before the reply's announced end.
  if (code == CURLE_PARTIAL_FILE) return 10054;
  return 0;
}

// The kind of failure a Windows socket error code stands for.
SystemFailure SocketFailure(int winsock_code) {
  switch (winsock_code) {
    case 10061:
      return SystemFailure::kConnectionRefused;
    case 10054:
    case 10053:
      return SystemFailure::kConnectionReset;
    case 10060:
      return SystemFailure::kTimedOut;
    case 11001:
      return SystemFailure::kHostNotFound;
    default:
      return SystemFailure::kOther;
  }
}

// The socket error with the user's text of its kind as the message and libcurl's own text as the
// log detail (libcurl's text alone when the kind has none); marked when no byte of the reply had
// arrived and the server refused, reset or closed the connection.
[[noreturn]] void RaiseSocketError(const std::string& detail, int winsock_code, bool received) {
  const SystemFailure failure = SocketFailure(winsock_code);
  const std::string text = SystemFailureText(failure);
  HttpSocketError error(text.empty() ? detail : text, winsock_code);
  if (!text.empty()) error.SetLogDetail(detail);
  if (!received && (failure == SystemFailure::kConnectionRefused ||
                    failure == SystemFailure::kConnectionReset)) {
    throw NoReplyError<HttpSocketError>(std::move(error));
  }
  throw error;
}

bool IsSocketFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The host a URL names, as libcurl reads it; empty when it reads none.
std::string UrlHost(const std::string& url) {
  // Parsing with libcurl's own URL code makes the cookie host agree with the host the transfer
  // will use. A null handle is caught by the test below.
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return {};
  }
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
  std::string out(host);
  curl_free(host);
  return out;
}

bool HasControlCharacter(std::string_view text) {
  for (const char ch : text) {
    // Without the cast, bytes above 0x7F would be negative where char is signed and count as
    // control characters: 0xC3 would be -61, below 0x20, instead of 195.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

class TfxHttpConnection {
 public:
  TfxHttpConnection() = default;
  // libcurl keeps the address of this object for the callbacks and of FErrorBuffer for its
  // messages, so a copied connection would share a handle that points at the original.
  TfxHttpConnection(const TfxHttpConnection&) = delete;
  TfxHttpConnection& operator=(const TfxHttpConnection&) = delete;

  // True while a request runs or the pool has reserved the connection.
  bool RequestState() const noexcept { return FRequestState.load(); }
  // Called by TfxHttpLib::DoRequest under the pool's lock, before the request starts, so that a
  // second thread cannot choose the same connection in between.
  void Reserve() noexcept { FRequestState.store(true); }

  ComPtr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& AParams);

 private:
  template <typename T>
  void Set(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(FHttp.get(), option, value);
    if (code != CURLE_OK) throw HttpClientError(curl_easy_strerror(code));
  }
  // A new client: HTTP/1.1, redirects followed, a cookie store of its own.
  void CreateClient();
  void SetProxy(const TfxHttpRequestParams& AParams);
  CurlSlist BuildHeaders(const TfxHttpRequestParams& AParams) const;
  void LoadCookies(const TfxHttpRequestParams& AParams);
  // The file of SSL_CERT_FILE alone when it is set, otherwise libcurl's own file and folder.
  void SetTrustedAuthorities();
  std::string StoredCookies();
  [[noreturn]] void RaiseTransferError(CURLcode code);

  static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) noexcept;
  // Ends the transfer when nothing has moved for the idle limit, or the whole limit has passed.
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) noexcept;
  // Sets the time and size limits of the request that follows.
  void SetLimits(const TfxHttpRequestParams& AParams);

  // Why the transfer was ended from a callback.
  enum class AbortReason { kNone, kTooLarge, kIdle, kWhole };

  CurlEasy FHttp;
  std::atomic<bool> FRequestState{false};
  std::string default_authorities_file_;
  std::string default_authorities_folder_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string body_;
  std::string status_line_;
  bool received_ = false;       // a byte of the reply (head or body) has arrived
  std::uint64_t max_body_ = 0;  // 0: no limit
  Clock::duration idle_limit_{};
  Clock::time_point start_;
  Clock::time_point last_activity_;
  curl_off_t last_down_ = 0;
  curl_off_t last_up_ = 0;
  AbortReason abort_ = AbortReason::kNone;
};

void TfxHttpConnection::CreateClient() {
  FHttp.reset(curl_easy_init());
  if (!FHttp) throw HttpClientError("HTTP (INDY): cannot create the HTTP client");
  char* default_path = nullptr;
  if (curl_easy_getinfo(FHttp.get(), CURLINFO_CAINFO, &default_path) == CURLE_OK && default_path) {
    default_authorities_file_ = default_path;
  }
  default_path = nullptr;
  if (curl_easy_getinfo(FHttp.get(), CURLINFO_CAPATH, &default_path) == CURLE_OK && default_path) {
    default_authorities_folder_ = default_path;
  }
  Set(CURLOPT_NOSIGNAL, 1L);
  // Replies of file parts run to hundreds of kilobytes: a larger receive buffer takes one in a few
  // reads instead of dozens.
  Set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  Set(CURLOPT_ERRORBUFFER, error_buffer_);
  Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(CURLOPT_PROTOCOLS_STR, "http,https");
  Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Set(CURLOPT_FOLLOWLOCATION, 1L);
  Set(CURLOPT_MAXREDIRS, kMaxRedirects);
  Set(CURLOPT_COOKIEFILE, "");  // the cookie engine on, with a store in memory
  Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Set(CURLOPT_WRITEFUNCTION, &TfxHttpConnection::OnBody);
  Set(CURLOPT_WRITEDATA, this);
  Set(CURLOPT_HEADERFUNCTION, &TfxHttpConnection::OnHeader);
  Set(CURLOPT_HEADERDATA, this);
  // The environment's proxy variables are not this client's settings.
  Set(CURLOPT_NOPROXY, "");
}

size_t TfxHttpConnection::OnBody(char* data, size_t size, size_t count, void* self) noexcept {
  auto* connection = static_cast<TfxHttpConnection*>(self);
  connection->received_ = true;
  try {
    if (connection->max_body_ != 0 &&
        size * count > connection->max_body_ - connection->body_.size()) {
      connection->abort_ = AbortReason::kTooLarge;
      return 0;
    }
    connection->body_.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // aborts the transfer
  }
}

size_t TfxHttpConnection::OnHeader(char* data, size_t size, size_t count, void* self) noexcept {
  static_cast<TfxHttpConnection*>(self)->received_ = true;
  try {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      static_cast<TfxHttpConnection*>(self)->status_line_ = line;
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

int TfxHttpConnection::OnProgress(void* self, curl_off_t /*dltotal*/, curl_off_t dlnow,
                                  curl_off_t /*ultotal*/, curl_off_t ulnow) noexcept {
  auto* connection = static_cast<TfxHttpConnection*>(self);
  const Clock::time_point now = Clock::now();
  if (dlnow != connection->last_down_ || ulnow != connection->last_up_) {
    connection->last_down_ = dlnow;
    connection->last_up_ = ulnow;
    connection->last_activity_ = now;
  }
  if (now - connection->last_activity_ >= connection->idle_limit_) {
    connection->abort_ = AbortReason::kIdle;
    return 1;
  }
  if (now - connection->start_ >= connection->idle_limit_ * kWholeRequestFactor) {
    connection->abort_ = AbortReason::kWhole;
    return 1;
  }
  return 0;
}

void TfxHttpConnection::SetLimits(const TfxHttpRequestParams& AParams) {
  abort_ = AbortReason::kNone;
  max_body_ = AParams.MaxReplySize;
  Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectTimeoutSec(AParams.IdleTimeoutSec)));
  // A body announced larger than the limit is refused before any of it arrives.
  Set(CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(std::min<std::uint64_t>(max_body_, INT64_MAX)));
  if (AParams.IdleTimeoutSec <= 0) {
    Set(CURLOPT_NOPROGRESS, 1L);
    return;
  }
  idle_limit_ = std::chrono::seconds(AParams.IdleTimeoutSec);
  start_ = last_activity_ = Clock::now();
  last_down_ = last_up_ = 0;
  Set(CURLOPT_XFERINFOFUNCTION, &TfxHttpConnection::OnProgress);
  Set(CURLOPT_XFERINFODATA, this);
  Set(CURLOPT_NOPROGRESS, 0L);
}

void TfxHttpConnection::SetProxy(const TfxHttpRequestParams& AParams) {
  Set(CURLOPT_PROXY, AParams.ProxyServer.c_str());  // empty: no proxy at all
  // Proxy options left from an earlier request have no effect while the proxy name is empty.
  if (AParams.ProxyServer.empty()) return;
  Set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  Set(CURLOPT_PROXYPORT, static_cast<long>(ProxyPortNumber(AParams.ProxyPort)));
  if (AParams.ProxyAutoAuth) {
    // The user's own logon: Negotiate with the credentials the system holds, and no basic.
    Set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE));
    // An empty name and password tell libcurl to use the current logon for Negotiate. They also
    // replace the credentials an earlier request may have left on this handle.
    Set(CURLOPT_PROXYUSERNAME, "");
    Set(CURLOPT_PROXYPASSWORD, "");
  } else {
    Set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    Set(CURLOPT_PROXYUSERNAME, AParams.ProxyUserName.c_str());
    Set(CURLOPT_PROXYPASSWORD, AParams.ProxyPassword.c_str());
  }
}

CurlSlist TfxHttpConnection::BuildHeaders(const TfxHttpRequestParams& AParams) const {
  CurlSlist list;
  const auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw HttpClientError("HTTP (INDY): out of memory");
    static_cast<void>(list.release());
    list.reset(grown);
  };
  if (AParams.CustomHeaders) {
    for (const std::string& line : *AParams.CustomHeaders) {
      auto [name, value] = SplitHeaderLine(line);
      if (!IsHeaderName(name) || !IsHeaderValue(value)) {
        throw HttpClientError("HTTP (INDY): invalid request header \"" + name + "\"");
      }
      // "Name;" is libcurl's form for a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  if (!IsHeaderValue(AParams.ContentType)) {
    throw HttpClientError("HTTP (INDY): invalid request header \"Content-Type\"");
  }
  add(AParams.ContentType.empty() ? "Content-Type:" : "Content-Type: " + AParams.ContentType);
  add("Expect:");  // the body goes at once, without waiting for "100 Continue"
  return list;
}

void TfxHttpConnection::LoadCookies(const TfxHttpRequestParams& AParams) {
  Set(CURLOPT_COOKIELIST, "ALL");
  if (AParams.Cookies.empty()) return;
  if (HasControlCharacter(AParams.Cookies)) throw HttpClientError("HTTP (INDY): invalid cookies");
  // Cookies received from the request's own host, for every path of it.
  const std::string host = UrlHost(AParams.URL);
  if (host.empty()) return;  // the transfer reports the bad URL
  for (const std::string& item : SplitCookieText(AParams.Cookies)) {
    auto [name, value] = SplitHeaderLine(item);
    const std::string line = host + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
    Set(CURLOPT_COOKIELIST, line.c_str());
  }
}

void TfxHttpConnection::SetTrustedAuthorities() {
  const std::string file = platform::TrustedAuthoritiesFile();
  const auto or_null = [](const std::string& path) {
    return path.empty() ? nullptr : path.c_str();
  };
  if (!file.empty()) {
    Set(CURLOPT_CAINFO, file.c_str());
    Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    Set(CURLOPT_CAINFO, or_null(default_authorities_file_));
    Set(CURLOPT_CAPATH, or_null(default_authorities_folder_));
  }
}

std::string TfxHttpConnection::StoredCookies() {
  curl_slist* raw = nullptr;
  if (curl_easy_getinfo(FHttp.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) return {};
  // The list is a copy made for the caller, so it is owned here and freed on return.
  CurlSlist lines(raw);
  std::string out;
  for (const curl_slist* line = lines.get(); line; line = line->next) {
    // domain, subdomains, path, secure, expiry, name, value
    std::vector<std::string_view> fields;
    std::string_view rest(line->data);
    for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    fields.push_back(rest);
    // Seven fields are expected. With six the value is taken as empty, and a shorter line has no
    // name to report. The result reads like "a=1; b=2" and holds the cookies sent as well as those
    // received.
    if (fields.size() < 6) continue;
    if (!out.empty()) out += "; ";
    out.append(fields[5]).append("=").append(fields.size() > 6 ? fields[6] : "");
  }
  return out;
}

void TfxHttpConnection::RaiseTransferError(CURLcode code) {
  if (abort_ == AbortReason::kTooLarge || code == CURLE_FILESIZE_EXCEEDED)
    throw ReplyTooLargeError(max_body_);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle_limit_).count();
  if (abort_ == AbortReason::kIdle) {
    RaiseSocketError(
        "Operation timed out: nothing received for " + std::to_string(seconds) + " seconds",
        kWinsockTimedOut, received_);
  }
  if (abort_ == AbortReason::kWhole) {
    RaiseSocketError("Operation timed out: the reply took longer than " +
                         std::to_string(seconds * kWholeRequestFactor) + " seconds",
                     kWinsockTimedOut, received_);
  }
  const std::string message = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
  if (IsSocketFailure(code)) {
    long os_errno = 0;
    curl_easy_getinfo(FHttp.get(), CURLINFO_OS_ERRNO, &os_errno);
    RaiseSocketError(message, WinsockCode(os_errno, code), received_);
  }
  throw HttpClientError(message);
}

ComPtr<IfxHttpResponse> TfxHttpConnection::DoRequest(const TfxHttpRequestParams& AParams) {
  FRequestState.store(true);
  const ScopeExit clear_state([this] { FRequestState.store(false); });

  if (!FHttp) CreateClient();
  body_.clear();
  status_line_.clear();
  received_ = false;
  error_buffer_[0] = '\0';
  try {
    SetProxy(AParams);
    SetLimits(AParams);
    const CurlSlist headers = BuildHeaders(AParams);
    Set(CURLOPT_HTTPHEADER, headers.get());
    LoadCookies(AParams);
    SetTrustedAuthorities();
    Set(CURLOPT_URL, AParams.URL.c_str());

    if (SameText(AParams.Method, "POST")) {
      Set(CURLOPT_POST, 1L);
      Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(AParams.URLData.size()));
      Set(CURLOPT_POSTFIELDS, AParams.URLData.data());
    } else if (SameText(AParams.Method, "GET")) {
      if (!AParams.URLData.empty()) throw Exception("not impemented");
      Set(CURLOPT_HTTPGET, 1L);
    } else {
      throw Exception("HTTP (INDY): invalid request method \"" + AParams.Method + "\"");
    }

    const CURLcode code = curl_easy_perform(FHttp.get());
    Set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (code != CURLE_OK) RaiseTransferError(code);
    long status = 0;
    curl_easy_getinfo(FHttp.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      throw HttpProtocolError(status_line_, static_cast<int>(status), std::move(body_));
    }
    return MakeComObject<BufferedHttpResponse>(static_cast<std::int32_t>(status), status_line_,
                                               StoredCookies(), std::move(body_));
  } catch (...) {
    // The next request on this client opens a new connection.
    FHttp.reset();
    body_.clear();
    throw;
  }
}

class TfxHttpLib : public ComObject<IfxHttpLib> {
 public:
  ComPtr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& AParams) override;
  bool SameError(const std::exception& E, std::int32_t AErrCode) override;

 private:
  std::mutex lock_;
  // Held by pointer, so a connection in use keeps its address when the vector grows. A connection
  // is added when the others are busy, so the size follows the highest number of simultaneous
  // requests.
  std::vector<std::unique_ptr<TfxHttpConnection>> FConnections;  // only grows
};

ComPtr<IfxHttpResponse> TfxHttpLib::DoRequest(const TfxHttpRequestParams& AParams) {
  TfxHttpConnection* connection = nullptr;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    // The most recently created idle connection first.
    for (auto it = FConnections.rbegin(); it != FConnections.rend(); ++it) {
      if (!(*it)->RequestState()) {
        connection = it->get();
        break;
      }
    }
    if (!connection) {
      FConnections.push_back(std::make_unique<TfxHttpConnection>());
      connection = FConnections.back().get();
    }
    connection->Reserve();
  }
  return connection->DoRequest(AParams);
}

bool TfxHttpLib::SameError(const std::exception& E, std::int32_t AErrCode) {
  const auto* socket_error = dynamic_cast<const HttpSocketError*>(&E);
  if (!socket_error) return false;
  const int code = socket_error->LastError();
  if (AErrCode == kHttpErrorTimeout) return code == kWinsockTimedOut;
  if (AErrCode != kHttpErrorNoConnection) return false;
  return code == 10053 || code == 10054 || code == 10061;
}

}  // namespace

// libcurl's global setup has to be finished before handles are created, and call_once makes
// simultaneous first callers wait for it. Each call returns a library with a pool of its own.
ComPtr<IfxHttpLib> CreateIndyHttpLib() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return MakeComObject<TfxHttpLib>();
}

}  // namespace sarnol
