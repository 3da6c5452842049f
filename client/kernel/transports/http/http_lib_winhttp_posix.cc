// The "WINHTTP" back end: a new cpp-httplib client for every request, which hands over replies of
// every status and reports failures as COM errors with WinHTTP's codes.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/kernel/codecs/compression.h"
#include "client/kernel/transports/http/http_lib.h"
#include "client/kernel/transports/http/http_lib_winhttp.h"
#include "client/platform/os/network.h"
#include "client/platform/runtime/system_error_text.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {

namespace {

using namespace http_detail;

// "Without a time limit": the longest wait the client's poll() can express.
constexpr auto kNoTimeLimit = std::chrono::seconds(2'000'000);

using Clock = std::chrono::steady_clock;

// Stops a client's request in flight (from a thread of its own) once the time limit has passed.
class RequestWatchdog {
 public:
  RequestWatchdog(httplib::ClientImpl& client, Clock::duration limit)
      : thread_([this, &client, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_signal_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            client.stop();
          }
        }) {}
  ~RequestWatchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_signal_.notify_all();
    thread_.join();
  }
  RequestWatchdog(const RequestWatchdog&) = delete;
  RequestWatchdog& operator=(const RequestWatchdog&) = delete;
  bool Fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts once the rest is ready
};

// The COM error of a failed send: WinHTTP's code for the condition and its text, then a carriage
// return, "Error code: " and the code in signed decimal. A failure of the connection itself reads
// as the user's text of it, with that text as the log detail. head_received: the reply's status
// and headers had arrived.
[[noreturn]] void RaiseSendError(httplib::Error error, const std::string& connect_host,
                                 bool head_received) {
  HRESULT code = HRESULT_WINHTTP_CONNECTION_ERROR;
  std::string text = "The connection with the server was terminated abnormally";
  switch (error) {
    case httplib::Error::Connection:
      if (platform::HostNameResolves(connect_host)) {
        RaiseConnectionError(SystemFailure::kConnectionRefused,
                             "A connection with the server could not be established",
                             HRESULT_WINHTTP_CANNOT_CONNECT, true);
      }
      RaiseConnectionError(SystemFailure::kHostNotFound,
                           "The server name or address could not be resolved",
                           HRESULT_WINHTTP_NAME_NOT_RESOLVED, false);
    case httplib::Error::ConnectionTimeout:
      RaiseConnectionError(SystemFailure::kTimedOut, "The operation timed out",
                           HRESULT_WINHTTP_TIMEOUT, false);
    case httplib::Error::Read:
    case httplib::Error::Write:
    // The body's provider stops when its write fails: the library reports that as cancelled.
    case httplib::Error::Canceled:
      RaiseConnectionError(SystemFailure::kConnectionReset, text, code, !head_received);
    case httplib::Error::ExceedRedirectCount:
      code = HRESULT_WINHTTP_REDIRECT_FAILED;
      text = "The redirection failed";
      break;
    case httplib::Error::SSLConnection:
      code = HRESULT_WINHTTP_SECURE_CHANNEL_ERROR;
      text = "An error occurred in the secure channel support";
      break;
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      code = HRESULT_WINHTTP_SECURE_FAILURE;
      text = "A security error occurred: the server's certificate is not trusted";
      break;
    default:
      break;
  }
  RaiseComError(text + kSendErrorSuffix + std::to_string(code), code);
}

// SetRequestHeader: a header of that name is replaced; an empty value removes it.
void SetRequestHeader(httplib::Request& request, const std::string& name,
                      const std::string& value) {
  if (!IsHeaderName(name) || !IsHeaderValue(value)) RaiseInvalidParameter();
  request.headers.erase(name);
  if (!value.empty()) request.headers.emplace(name, value);
}

// A client for the URL's server, TLS for "https", that checks the server's certificate, follows
// redirections, hands the body over as it came and waits as the request's limits say.
std::unique_ptr<httplib::ClientImpl> OpenClient(const HttpUrl& url,
                                                const TfxHttpRequestParams& AParams) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.scheme == "https") {
    client = std::make_unique<httplib::SSLClient>(url.host, url.port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  if (const std::string authorities = platform::TrustedAuthoritiesFile(); !authorities.empty()) {
    client->set_ca_cert_path(authorities);
  }
  client->enable_server_certificate_verification(true);
  client->set_follow_location(true);
  client->set_decompress(false);  // the body is handed over as it came
  client->set_keep_alive(false);
  client->set_tcp_nodelay(true);
  client->set_connection_timeout(std::chrono::seconds(ConnectTimeoutSec(AParams.IdleTimeoutSec)));
  if (AParams.IdleTimeoutSec > 0) {
    const auto idle_limit = std::chrono::seconds(AParams.IdleTimeoutSec);
    client->set_read_timeout(idle_limit);
    client->set_write_timeout(idle_limit);
  } else {
    client->set_read_timeout(kNoTimeLimit);
    client->set_write_timeout(kNoTimeLimit);
  }
  return client;
}

// Sends through the request's proxy, if it names one; gives the host that the client connects to.
std::string UseProxy(httplib::ClientImpl& client, const HttpUrl& url,
                     const TfxHttpRequestParams& AParams) {
  if (AParams.ProxyServer.empty()) return url.host;
  client.set_proxy(AParams.ProxyServer, ProxyPortNumber(AParams.ProxyPort));
  // With automatic logon the user's own credentials would be offered; this client holds none, so
  // nothing is sent and a proxy that asks for credentials answers 407.
  if (!AParams.ProxyAutoAuth) {
    client.set_proxy_basic_auth(AParams.ProxyUserName, AParams.ProxyPassword);
  }
  return AParams.ProxyServer;
}

// What has come of the reply so far, as the request's handlers see it.
struct ReplyReceipt {
  std::string body;
  bool too_large = false;
  bool head_received = false;
  Clock::time_point last_activity = Clock::now();
};

// The body is taken here, so that a reply larger than the limit ends before it is held.
void ReceiveInto(httplib::Request& request, ReplyReceipt& receipt, std::uint64_t limit) {
  request.response_handler = [&receipt](const httplib::Response&) {
    receipt.head_received = true;
    return true;
  };
  request.content_receiver = [&receipt, limit](const char* data, size_t length, uint64_t /*offset*/,
                                               uint64_t total_length) {
    receipt.last_activity = Clock::now();
    if (limit != 0 && (total_length > limit || length > limit - receipt.body.size())) {
      receipt.too_large = true;
      return false;
    }
    receipt.body.append(data, length);
    return true;
  };
}

// The request's headers, the client's own and those of the parameters, and its body.
void AddHeadersAndBody(httplib::Request& request, const TfxHttpRequestParams& AParams) {
  if (!AParams.ContentType.empty()) SetRequestHeader(request, "Content-Type", AParams.ContentType);
  if (!AParams.Cookies.empty()) SetRequestHeader(request, "Cookie", AParams.Cookies);
  if (AParams.CustomHeaders) {
    for (const std::string& line : *AParams.CustomHeaders) {
      const auto [name, value] = SplitHeaderLine(line);
      SetRequestHeader(request, name, value);
    }
  }
  if (!AParams.URLData.empty()) {
    // A body handed over by a provider goes without a Content-Type of the client's own choice.
    const std::string& body = AParams.URLData;
    request.content_length_ = body.size();
    request.content_provider_ = [&body](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(body.data() + offset, length);
    };
  }
}

// Raises the error of a request that was not carried through: a reply over the limit, the whole
// request's time run out, a wait for the peer run out, or what the client reports.
[[noreturn]] void RaiseRequestFailure(const TfxHttpRequestParams& AParams,
                                      const ReplyReceipt& receipt, httplib::Error error,
                                      bool stopped, const std::string& connect_host) {
  if (receipt.too_large) throw ReplyTooLargeError(AParams.MaxReplySize);
  if (stopped) {
    RaiseTimeout("the reply took longer than " +
                 std::to_string(AParams.IdleTimeoutSec * kWholeRequestFactor) + " seconds");
  }
  // The client reports a wait that ran out as a failed read or write.
  const auto idle_limit = std::chrono::seconds(AParams.IdleTimeoutSec);
  if (AParams.IdleTimeoutSec > 0 &&
      (error == httplib::Error::Read || error == httplib::Error::Write ||
       error == httplib::Error::Canceled) &&
      Clock::now() - receipt.last_activity >= idle_limit - std::chrono::milliseconds(100)) {
    RaiseTimeout("nothing received for " + std::to_string(AParams.IdleTimeoutSec) + " seconds");
  }
  RaiseSendError(error, connect_host, receipt.head_received);
}

class TfxHttpLib : public ComObject<IfxHttpLib> {
 public:
  ComPtr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& AParams) override;
  bool SameError(const std::exception& E, std::int32_t AErrCode) override;
};
ComPtr<IfxHttpResponse> TfxHttpLib::DoRequest(const TfxHttpRequestParams& AParams) {
  const HttpUrl url = RequestUrl(AParams);
  const std::unique_ptr<httplib::ClientImpl> client = OpenClient(url, AParams);
  httplib::Request request;
  request.method = AParams.Method;
  request.path = url.target;
  SetRequestHeader(request, "Accept-Encoding", "identity");
  ReplyReceipt receipt;
  ReceiveInto(request, receipt, AParams.MaxReplySize);
  const std::string connect_host = UseProxy(*client, url, AParams);
  AddHeadersAndBody(request, AParams);

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool sent = false;
  bool stopped = false;
  if (AParams.IdleTimeoutSec > 0) {
    const RequestWatchdog watchdog(
        *client, std::chrono::seconds(AParams.IdleTimeoutSec) * kWholeRequestFactor);
    sent = client->send(request, response, error);
    stopped = watchdog.Fired();
  } else {
    sent = client->send(request, response, error);
  }
  if (!sent) RaiseRequestFailure(AParams, receipt, error, stopped, connect_host);
  // The cookie text is the reply's first "Set-Cookie" header, empty without one.
  std::string cookies = response.get_header_value("Set-Cookie");
  return MakeComObject<BufferedHttpResponse>(response.status, std::move(response.reason),
                                             std::move(cookies), std::move(receipt.body));
}

bool TfxHttpLib::SameError(const std::exception& E, std::int32_t AErrCode) {
  return IsSameWinHttpError(E, AErrCode);
}

}  // namespace

ComPtr<IfxHttpLib> CreateWinHttpLib() {
  return MakeComObject<TfxHttpLib>();
}

}  // namespace sarnol
