// The "WINHTTP" back end over the system's WinHTTP, against a loopback server of the test's own.
#include "client/kernel/transports/http/http_lib.h"
// After the status codes: it brings windows.h.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client/kernel/codecs/compression.h"
#include "client/kernel/session/serv_intf.h"
#include "client/platform/runtime/text_encoding.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;

// A request as the server received it.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  // The client's end of the connection; two requests with different values came over different
  // connections.
  int remote_port = 0;

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  // A missing header and an empty one both give an empty string; Has tells them apart. For a
  // repeated header this gives one of the values.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// cpp-httplib on 127.0.0.1, answering every request with the handler and recording it.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    // The request is recorded before the handler runs, so it is in Seen() by the time the client
    // has its reply. The inner block frees the lock first; otherwise a handler that sleeps would
    // hold up Seen() and other requests.
    const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(
            {request.method, request.target, request.body, request.headers, request.remote_port});
      }
      handler_(request, response);
    };
    // The pattern matches every path, but these three methods are the ones that reach the handler.
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    server_.Put(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server cannot listen");
    // listen_after_bind blocks until the server stops, hence the thread. It starts in the
    // constructor's body, when mutex_ and seen_, though declared after it, already exist. The loop
    // below holds the caller back until the server is running, for at most 30 seconds.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackServer() {
    // Stopping makes the listening call return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  // Gives a copy made under the lock, so a test can go through it while the server goes on
  // recording.
  std::vector<SeenRequest> Seen() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A loopback port that refuses connections: one a socket was bound to and let go.
int RefusingPort() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Windows Sockets");
  const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Zero-initialised, so the port is 0 and the system picks a free one at the bind; getsockname
  // then writes the chosen port back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  const bool bound =
      probe != INVALID_SOCKET &&
      ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (probe != INVALID_SOCKET) ::closesocket(probe);
  ::WSACleanup();
  // Thrown only after the socket is closed and the library released, so the failing path cleans up
  // like the good one. The port is not reserved afterwards: it refuses connections as long as no
  // one else binds it.
  if (!bound) throw std::runtime_error("no loopback port");
  return ntohs(address.sin_port);
}

// Reads each request's head on 127.0.0.1 and resets the connection.
class ResettingServer {
 public:
  ResettingServer() {
    if (::WSAStartup(MAKEWORD(2, 2), &data_) != 0) throw std::runtime_error("no Windows Sockets");
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    if (listener_ == INVALID_SOCKET ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("the resetting server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // The socket is already listening and port_ is set, so a client may connect as soon as the
    // constructor returns, even before the thread reaches its accept.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ResettingServer() {
    ::closesocket(listener_);  // ends the accept
    // The thread may still be busy with a peer. It has to end before the sockets library is
    // released below, as its remaining calls depend on it.
    thread_.join();
    ::WSACleanup();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Connections() const { return connections_.load(); }

 private:
  // Handles one connection at a time until accept fails.
  void Serve() {
    for (;;) {
      const SOCKET peer = ::accept(listener_, nullptr, nullptr);
      if (peer == INVALID_SOCKET) return;
      // Counted before the head is read, so a client that has seen its reset is already included
      // when the test reads the count from its own thread.
      ++connections_;
      // The head, then a reset (a linger of zero) instead of a reply; each wait is bounded.
      DWORD limit_ms = 10000;
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms),
                   sizeof(limit_ms));
      std::string head;
      char buffer[1024];
      // The search covers everything gathered so far, so a blank line split between two reads is
      // still found. Reading stops as well at 64 KB, or when the peer closes, fails or stays
      // silent for the ten seconds.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int got = ::recv(peer, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      // Lingering is on with a time of zero, which makes closesocket drop the connection with a
      // reset. An ordinary close would end it in an orderly way, and the client would report a
      // different failure.
      const linger reset{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                   sizeof(reset));
      ::closesocket(peer);
    }
  }

  WSADATA data_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string Body(const ComPtr<IfxHttpResponse>& response) {
  return ReadStreamBytes(response->GetDocument());
}

// Set by hand in the test below, since DoRequest is called directly and sends no type of its own.
constexpr const char* kFormType = "application/x-www-form-urlencoded;charset=utf-8";

TEST(WinHttpBackEndTest, SendsWhatIsSetOnANewConnectionEachTimeAndHandsOverTheReply) {
  LoopbackServer server([](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/srv/job") response.set_header("Set-Cookie", "sid=77; Path=/");
    response.set_content(request.path == "/srv/job" ? "answer" : "plain", "text/xml");
  });
  const ComPtr<IfxHttpLib> lib = CreateWinHttpLib();
  const HttpHeaderLines custom = {"method=job_process", "sessionid=4052"};
  TfxHttpRequestParams params;
  params.Init("POST", server.Url("/srv/job?x=1"));
  params.URLData = "method=job_cancel&job_id=17";
  params.ContentType = kFormType;
  params.Cookies = "a=1; b=2";
  // Passed by address, so the lines have to outlive the DoRequest call.
  params.CustomHeaders = &custom;
  const ComPtr<IfxHttpResponse> response = lib->DoRequest(params);
  EXPECT_EQ(response->GetStatusCode(), 200);
  EXPECT_EQ(response->GetStatusText(), "OK");
  EXPECT_EQ(Body(response), "answer");
  EXPECT_EQ(response->GetCookies(), "sid=77; Path=/");
  EXPECT_TRUE(response->GetReserved().IsNull());
  // Nothing set, nothing sent: no type, no cookies of an earlier reply.
  params.Init("GET", server.Url("/plain"));
  EXPECT_EQ(Body(lib->DoRequest(params)), "plain");

  const std::vector<SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/srv/job?x=1");
  EXPECT_EQ(seen[0].body, "method=job_cancel&job_id=17");
  EXPECT_EQ(seen[0].Header("Content-Type"), kFormType);
  // The cookie text arrives just as it was given, order included, so a plain comparison is enough.
  EXPECT_EQ(seen[0].Header("Cookie"), "a=1; b=2");
  EXPECT_EQ(seen[0].Header("method"), "job_process");
  EXPECT_EQ(seen[0].Header("sessionid"), "4052");
  // Asks the server not to compress the reply.
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "identity");
  EXPECT_FALSE(seen[0].Has("Expect"));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_FALSE(seen[1].Has("Content-Type"));
  EXPECT_FALSE(seen[1].Has("Cookie"));
  // The same library object made both requests, so the differing ports show that it keeps no
  // connection for the next one.
  EXPECT_NE(seen[1].remote_port, seen[0].remote_port);
}

TEST(WinHttpBackEndTest, RepliesOfEveryStatusAreHandedOver) {
  LoopbackServer server([](const httplib::Request& request, httplib::Response& response) {
    // The path is the status to give: "/404" without its slash becomes 404. A path that is not a
    // number would make stoi throw inside the handler.
    response.status = std::stoi(request.path.substr(1));
    response.set_content("body " + request.path, "text/plain");
  });
  const struct {
    int status;
    std::string text;
  } cases[] = {{201, "Created"}, {404, "Not Found"}, {500, "Internal Server Error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TfxHttpRequestParams params;
    params.Init("POST", server.Url("/" + std::to_string(c.status)));
    // The call returns normally for 404 and 500 too. At this level a status is data, and an
    // exception means that no usable reply came.
    const ComPtr<IfxHttpResponse> response = CreateWinHttpLib()->DoRequest(params);
    EXPECT_EQ(response->GetStatusCode(), c.status);
    EXPECT_EQ(response->GetStatusText(), c.text);
    EXPECT_EQ(Body(response), "body /" + std::to_string(c.status));
  }
}

TEST(WinHttpBackEndTest, ARefusedOrResetConnectionIsLostBeforeAnyReply) {
  // Created before the table, so its port is already taken when RefusingPort looks for one, and
  // the two cases cannot end up on the same port.
  ResettingServer resetting;
  const struct {
    std::string url;
    HRESULT code;
    std::string message;
    std::string detail;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(RefusingPort()) + "/", HRESULT_WINHTTP_CANNOT_CONNECT,
       "Сервер отказал в соединении",
       "A connection with the server could not be established\rError code: -2147012867"},
      {resetting.Url(), HRESULT_WINHTTP_CONNECTION_ERROR, "Соединение с сервером прервано",
       "The connection with the server was terminated abnormally\rError code: -2147012866"},
  };
  const ComPtr<IfxHttpLib> lib = CreateWinHttpLib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TfxHttpRequestParams params;
    params.Init("POST", c.url);
    params.URLData = "a=1";
    const auto error = ExpectError<OleSysError>([&] { lib->DoRequest(params); }, c.message);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), c.code);
    EXPECT_EQ(error->LogDetail(), c.detail);
    EXPECT_TRUE(IsNoReplyFailure(*error));
    EXPECT_TRUE(lib->SameError(*error, kHttpErrorNoConnection));
    // A lost connection and a timeout are separate answers of SameError; the test of silent
    // servers checks the opposite pair.
    EXPECT_FALSE(lib->SameError(*error, kHttpErrorTimeout));
  }
  // The refused case never reaches this server, so the count belongs to the second case alone.
  EXPECT_EQ(resetting.Connections(), 1);  // no retry
}

TEST(WinHttpBackEndTest, ANamedProxyGetsTheRequestAndTheCredentialsItAsksFor) {
  LoopbackServer proxy([](const httplib::Request& request, httplib::Response& response) {
    // The first request without credentials gets a challenge; the reply with content is given once
    // the header is present, whatever its value.
    if (!request.has_header("Proxy-Authorization")) {
      response.status = 407;
      response.set_header("Proxy-Authenticate", "Basic realm=\"proxy\"");
      return;
    }
    response.set_content("via proxy", "text/plain");
  });
  const ComPtr<IfxHttpLib> lib = CreateWinHttpLib();
  TfxHttpRequestParams params;
  // The .invalid domain never resolves, so a reply can only have come through the proxy.
  params.Init("POST", "http://origin.invalid:8080/srv?x=1");
  params.ProxyServer = "127.0.0.1";
  params.ProxyPort = std::to_string(proxy.Port());
  params.ProxyUserName = "user";
  params.ProxyPassword = "secret";
  EXPECT_EQ(Body(lib->DoRequest(params)), "via proxy");
  // How often the system tries without credentials first is its own; the last try has them.
  const std::vector<SeenRequest> asked = proxy.Seen();
  ASSERT_GE(asked.size(), 2u);
  // A request to a proxy names the whole URL, not just the path, so that the proxy knows where to
  // pass it on.
  EXPECT_EQ(asked.front().target, "http://origin.invalid:8080/srv?x=1");
  EXPECT_FALSE(asked.front().Has("Proxy-Authorization"));
  EXPECT_EQ(asked.back().Header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");

  // With the user's own logon there are no credentials to give: the challenge is the reply.
  params.ProxyAutoAuth = true;
  // The user name and password are still set in params, but ProxyAutoAuth takes precedence over
  // them, and the 407 comes back as an ordinary response.
  EXPECT_EQ(lib->DoRequest(params)->GetStatusCode(), 407);
  const std::vector<SeenRequest> seen = proxy.Seen();
  // Makes sure the second call added at least one request; otherwise the loop below would check
  // nothing and still pass. The loop starts at the first new record: with two earlier requests, at
  // index 2.
  ASSERT_GT(seen.size(), asked.size());
  for (std::size_t i = asked.size(); i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].Has("Proxy-Authorization"));
  }
}

TEST(WinHttpBackEndTest, RepliesOverTheLimitAndSilentServersFail) {
  LoopbackServer server([](const httplib::Request& request, httplib::Response& response) {
    // Longer than the one-second idle limit set below, so the client gives up well before this
    // reply is sent.
    if (request.path == "/silent") std::this_thread::sleep_for(std::chrono::seconds(4));
    if (request.path == "/chunked") {
      // A chunked reply carries no length in advance, so the limit can only be enforced by
      // counting the bytes as they come in. The other reply announces its 600 bytes, and both ways
      // have to fail at a limit of 500.
      response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write(std::string(600, 'c').data(), 600);
        sink.done();
        return true;
      });
      return;
    }
    response.set_content(std::string(600, 'x'), "text/plain");
  });
  const ComPtr<IfxHttpLib> lib = CreateWinHttpLib();
  TfxHttpRequestParams params;
  for (const char* target : {"/announced", "/chunked"}) {
    SCOPED_TRACE(target);
    params.Init("GET", server.Url(target));
    params.MaxReplySize = 500;
    ExpectError<ReplyTooLargeError>(
        [&] { lib->DoRequest(params); },
        "Ответ сервера приложений больше допустимого размера (500 байт).");
  }
  // The parameters still point at /chunked, the last target of the loop, which is why the body
  // consists of 'c'. Exactly 600 bytes pass a limit of 600.
  params.MaxReplySize = 600;  // the limit itself is allowed
  EXPECT_EQ(Body(lib->DoRequest(params)), std::string(600, 'c'));

  params.Init("GET", server.Url("/silent"));
  params.IdleTimeoutSec = 1;
  const auto error = ExpectError<OleSysError>([&] { lib->DoRequest(params); }, ::testing::_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->ErrorCode(), HRESULT_WINHTTP_TIMEOUT);
  EXPECT_TRUE(lib->SameError(*error, kHttpErrorTimeout));
  // A server that accepts the request and stays silent is not a missing connection, so code that
  // reacts to a lost one will not react here.
  EXPECT_FALSE(lib->SameError(*error, kHttpErrorNoConnection));
}

TEST(WinHttpBackEndTest, BadUrlsHeadersAndMethodsFailBeforeSending) {
  const HttpHeaderLines bad_header = {"name=value\r\nInjected: 1"};
  const struct {
    std::string method;
    std::string url;
    // Null stands for no custom headers; just the last case supplies any.
    const HttpHeaderLines* headers;
    HRESULT code;
    std::string message;
  } cases[] = {
      {"GET", "ftp://127.0.0.1/", nullptr, HRESULT_WINHTTP_UNRECOGNIZED_SCHEME,
       "The URL does not use a recognized protocol"},
      {"GET", "http:///path", nullptr, HRESULT_WINHTTP_INVALID_URL, "The URL is invalid"},
      {"GET", "http://127.0.0.1:99999/", nullptr, HRESULT_WINHTTP_INVALID_URL,
       "The URL is invalid"},
      {"GET /x HTTP/1.1\r\n", "http://127.0.0.1:1/", nullptr, E_INVALIDARG,
       "The parameter is incorrect"},
      {"POST", "http://127.0.0.1:1/", &bad_header, E_INVALIDARG, "The parameter is incorrect"},
  };
  // The cases with a bad method or header use port 1 and a valid URL. If the client tried to
  // connect first, a connection error would come back, so E_INVALIDARG shows that the check comes
  // earlier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TfxHttpRequestParams params;
    params.Init(c.method, c.url);
    params.CustomHeaders = c.headers;
    const auto error =
        ExpectError<OleSysError>([&] { CreateWinHttpLib()->DoRequest(params); }, c.message);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), c.code);
  }
}

}  // namespace
}  // namespace sarnol
