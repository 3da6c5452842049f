// The "WINHTTP" back end: a new cpp-httplib client for every request, which hands over replies of
// every status and reports failures as COM errors with WinHTTP's codes.
#include <httplib.h>

#include <chrono>

#include "client/kernel/transports/http/http_lib.h"
#include "client/platform/os/network.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {

namespace {

using namespace http_detail;

// "Without a time limit": the longest wait the client's poll() can express.
constexpr auto kNoTimeLimit = std::chrono::seconds(2'000'000);

constexpr const char* kSendErrorSuffix = "\rError code: ";

[[noreturn]] void RaiseComError(std::string message, HRESULT code) {
  throw EOleSysError(std::move(message), code);
}

// The COM error of a failed send: WinHTTP's code for the condition and its text, then a carriage
// return, "Error code: " and the code in signed decimal.
[[noreturn]] void RaiseSendError(httplib::Error error, const std::string& connect_host) {
  HRESULT code = HRESULT_WINHTTP_CONNECTION_ERROR;
  std::string text = "The connection with the server was terminated abnormally";
  switch (error) {
    case httplib::Error::Connection:
      if (platform::HostNameResolves(connect_host)) {
        code = HRESULT_WINHTTP_CANNOT_CONNECT;
        text = "A connection with the server could not be established";
      } else {
        code = HRESULT_WINHTTP_NAME_NOT_RESOLVED;
        text = "The server name or address could not be resolved";
      }
      break;
    case httplib::Error::ConnectionTimeout:
      code = HRESULT_WINHTTP_TIMEOUT;
      text = "The operation timed out";
      break;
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

[[noreturn]] void RaiseInvalidParameter() {
  RaiseComError("The parameter is incorrect", E_INVALIDARG);
}

// SetRequestHeader: a header of that name is replaced; an empty value removes it.
void SetRequestHeader(httplib::Request& request, const std::string& name,
                      const std::string& value) {
  if (!IsHeaderName(name) || !IsHeaderValue(value)) RaiseInvalidParameter();
  request.headers.erase(name);
  if (!value.empty()) request.headers.emplace(name, value);
}

class TfxHttpLib : public ComObject<IfxHttpLib> {
 public:
  ComPtr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& AParams) override;
  bool SameError(const std::exception& E, std::int32_t AErrCode) override;
};

ComPtr<IfxHttpResponse> TfxHttpLib::DoRequest(const TfxHttpRequestParams& AParams) {
  // Open: synchronous, any method that is a token.
  bool unknown_scheme = false;
  const std::optional<HttpUrl> url = ParseHttpUrl(AParams.URL, &unknown_scheme);
  if (!url) {
    if (unknown_scheme) {
      RaiseComError("The URL does not use a recognized protocol",
                    HRESULT_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    RaiseComError("The URL is invalid", HRESULT_WINHTTP_INVALID_URL);
  }
  if (!IsMethodToken(AParams.Method)) RaiseInvalidParameter();
  std::unique_ptr<httplib::ClientImpl> client;
  if (url->scheme == "https") {
    client = std::make_unique<httplib::SSLClient>(url->host, url->port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url->host, url->port);
  }
  if (const std::string authorities = platform::TrustedAuthoritiesFile(); !authorities.empty()) {
    client->set_ca_cert_path(authorities);
  }
  client->enable_server_certificate_verification(true);
  client->set_follow_location(true);
  client->set_decompress(false);  // the body is handed over as it came
  client->set_keep_alive(false);
  client->set_tcp_nodelay(true);

  httplib::Request request;
  request.method = AParams.Method;
  request.path = url->target;
  SetRequestHeader(request, "Accept-Encoding", "identity");
  client->set_connection_timeout(kNoTimeLimit);
  client->set_read_timeout(kNoTimeLimit);
  client->set_write_timeout(kNoTimeLimit);

  std::string connect_host = url->host;
  if (!AParams.ProxyServer.empty()) {
    client->set_proxy(AParams.ProxyServer, ProxyPortNumber(AParams.ProxyPort));
    connect_host = AParams.ProxyServer;
    // With automatic logon the user's own credentials would be offered; this client holds none,
    // so nothing is sent and a proxy that asks for credentials answers 407.
    if (!AParams.ProxyAutoAuth) {
      client->set_proxy_basic_auth(AParams.ProxyUserName, AParams.ProxyPassword);
    }
  }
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

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  if (!client->send(request, response, error)) RaiseSendError(error, connect_host);
  // The cookie text is the reply's first "Set-Cookie" header, empty without one.
  std::string cookies = response.get_header_value("Set-Cookie");
  return MakeComObject<TfxHttpBufferedResponse>(response.status, std::move(response.reason),
                                                std::move(cookies), std::move(response.body));
}

bool TfxHttpLib::SameError(const std::exception& E, std::int32_t AErrCode) {
  const auto* com_error = dynamic_cast<const EOleSysError*>(&E);
  return com_error && AErrCode == kHttpErrorNoConnection &&
         com_error->ErrorCode() == HRESULT_WINHTTP_CANNOT_CONNECT;
}

}  // namespace

ComPtr<IfxHttpLib> CreateWinHttpLib() {
  return MakeComObject<TfxHttpLib>();
}

}  // namespace sarnol
