/*
 * Drives the HTTP client library against loopback servers and checks both ends of an exchange:
 * what the caller gets back and what the server recorded. The parameterised tests run the same
 * calls through both back ends and branch where their behaviour differs, above all in how failures
 * surface. Two further fixtures pin down one client each: connection reuse and the cookie store
 * for the pooled one, a new connection per request for the other. The client's port as the server
 * sees it tells whether two requests shared a connection. The last tests call the URL and proxy
 * port parsers directly, with no server.
 */
#include "client/kernel/transports/http/http_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "client/kernel/base/strings.h"
#include "client/platform/runtime/hresult.h"
#include "client/platform/runtime/text_encoding.h"
#include "tests/support/expect_error.h"
#include "tests/support/http_back_ends.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scoped_trust.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wine.h"

namespace sarnol {
namespace {

using testing::CreateHttpLib;
using testing::ExpectError;
using ::testing::HasSubstr;
using testing::HttpBackEnd;
using testing::HttpBackEndName;
using testing::HttpTestServer;
using testing::kBothHttpBackEnds;
using testing::ReceivedRequest;
using testing::ResettingServer;
using testing::ScopedTrust;
using testing::ScratchFolder;
using testing::TempDir;
using testing::TestCertificateAuthority;
using testing::UnusedLoopbackPort;

// Whether the call's failure is marked as one of which no byte of the reply arrived.
bool FailsWithoutReply(const std::function<void()>& call) {
  // A call that returns normally gives false, just like a failure without the mark, so the result
  // alone does not show that the call threw. The callable is really run, which means one more
  // request when a test has already made the same call.
  try {
    call();
  } catch (const std::exception& e) {
    return IsNoReplyFailure(e);
  }
  return false;
}

// The items of the request's Cookie header; their order is the client's.
std::set<std::string> CookieSet(const ReceivedRequest& request) {
  // Splitting at ';' leaves the blank after each separator, hence the trim: "b=2; a=1" becomes
  // {"a=1", "b=2"}. Being a set, the result also hides duplicates, so it cannot show that a cookie
  // was sent twice.
  const std::vector<std::string> items = SplitDelimited(request.Header("Cookie"), ';');
  std::set<std::string> out;
  for (const std::string& item : items) out.insert(Trim(item));
  return out;
}

// The type expected on a form post when the caller has set none. It is compared as a whole, so the
// charset and the missing blank after the semicolon count.
constexpr const char* kFormType = "application/x-www-form-urlencoded;charset=utf-8";

class HttpBackEndTest : public ::testing::TestWithParam<HttpBackEnd> {
 protected:
  bool Indy() const { return GetParam() == HttpBackEnd::kIndy; }

  // Declared first so that it goes last: the pooled connections close before it stops.
  HttpTestServer server_;
  // Members are initialised in the order of declaration, and request_ is built from lib_, so these
  // two cannot change places.
  ComPtr<IfxHttpLib> lib_ = CreateHttpLib(GetParam());
  ComPtr<IfxHttpRequest> request_ = CreateHttpRequest(lib_);
};

// Each TEST_P of the fixture runs once per entry of kBothHttpBackEnds, and GetParam() tells the
// test which client it has.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, HttpBackEndTest, kBothHttpBackEnds, HttpBackEndName);

TEST_P(HttpBackEndTest, PostFormSendsBodyHeadersAndCookies) {
  server_.Expect("POST", "/srv/job")
      .Reply(200, "answer", "text/xml")
      .ReplyHeader("Set-Cookie", "sid=77; Path=/");
  // Lines are written as name=value and arrive as headers of that name. The header says
  // job_process while the body below says job_cancel, so a value taken from the wrong place would
  // show.
  request_->GetCustomHeaders() = {"method=job_process", "sessionid=4052"};
  ComPtr<IfxHttpResponse> response;
  ASSERT_TRUE(request_->PostForm(server_.Url("/srv/job?x=1"),
                                 "method=job_cancel&sessionid=4052&job_id=17", "a=1; b=2",
                                 response));

  // The status text is specific to the client: the pooled one gives the whole status line, the
  // other the reason phrase alone. Code that compares this text has to know which back end it runs
  // on.
  EXPECT_EQ(response->GetStatusCode(), 200);
  EXPECT_EQ(response->GetStatusText(), Indy() ? "HTTP/1.1 200 OK" : "OK");
  EXPECT_EQ(ReadStreamBytes(response->GetDocument()), "answer");
  EXPECT_TRUE(response->GetReserved().IsNull());
  // The pooled client gives its whole cookie store; the other the reply's header.
  EXPECT_EQ(response->GetCookies(), Indy() ? "a=1; b=2; sid=77" : "sid=77; Path=/");

  // The expectation was registered for the path alone; the recorded target must still carry the
  // query string unchanged.
  const ReceivedRequest received = server_.Received().at(0);
  EXPECT_EQ(received.version, "HTTP/1.1");
  EXPECT_EQ(received.target, "/srv/job?x=1");
  EXPECT_EQ(received.body, "method=job_cancel&sessionid=4052&job_id=17");
  // Headers() gives the values of all headers of that name, so comparing with a one-element vector
  // also proves that the type was sent exactly once.
  EXPECT_EQ(received.Headers("Content-Type"), std::vector<std::string>{kFormType});
  EXPECT_EQ(received.Header("method"), "job_process");
  EXPECT_EQ(received.Header("sessionid"), "4052");
  EXPECT_EQ(CookieSet(received), (std::set<std::string>{"a=1", "b=2"}));
  // With an Expect header a client may hold back the body until the server sends an interim reply,
  // which costs a round trip on each post.
  EXPECT_FALSE(received.HasHeader("Expect"));
  if (Indy()) {
    EXPECT_EQ(received.Header("Accept"), "*/*");
  } else {
    EXPECT_EQ(received.Header("Accept-Encoding"), "identity");
  }
}

TEST_P(HttpBackEndTest, PostDataSendsBytesAndTheSetContentTypeWins) {
  std::string bytes(300000, '\0');
  // The values run through 0 to 250 and repeat after 251 bytes. A lost block would shift the
  // pattern: 4096 bytes, for instance, are 16 periods and 80 bytes more. The zero bytes, the first
  // at index 0, would cut the body short if it were handled as a C string.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  server_.Expect("POST", "/data").Reply(200, bytes, "application/octet-stream");
  server_.Expect("POST", "/form");
  ComPtr<IfxHttpResponse> response;
  ASSERT_TRUE(request_->PostData(server_.Url("/data"), bytes, "", response));
  EXPECT_EQ(ReadStreamBytes(response->GetDocument()), bytes);
  // A type set on the request replaces the form default in the PostForm that follows; the check on
  // the second request wants this one value and no second header with the default.
  request_->SetContentType("text/xml; charset=utf-8");
  ASSERT_TRUE(request_->PostForm(server_.Url("/form"), "<a/>", "", response));

  const std::vector<ReceivedRequest> received = server_.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, bytes);
  EXPECT_EQ(received[0].Header("Content-Type"), "application/octet-stream");
  // An empty cookie argument means no Cookie header at all, not an empty one.
  EXPECT_FALSE(received[0].HasHeader("Cookie"));
  EXPECT_EQ(received[1].Headers("Content-Type"),
            std::vector<std::string>{"text/xml; charset=utf-8"});
}

TEST_P(HttpBackEndTest, GetTextGetFileAndRedirects) {
  // The reply starts with the UTF-8 byte order mark, EF BB BF. GetText has to drop it, since the
  // expected text starts with the first letter.
  server_.Expect("GET", "/text").Reply(200, "\xEF\xBB\xBFПривет");
  server_.Expect("GET", "/moved").Reply(302, "").ReplyHeader("Location", "/file");
  // The length is given because the second byte is zero; built from the literal alone, the string
  // would end after one byte.
  server_.Expect("GET", "/file").Reply(200, std::string("\x01\x00\x02", 3));
  std::string text;
  ASSERT_TRUE(request_->GetText(server_.Url("/text"), text));
  EXPECT_EQ(text, "Привет");
  ScratchFolder folder;
  // The server answers /moved with a 302, so the file can only hold the three bytes if the client
  // followed the Location header, which is a bare path to be resolved against the first URL.
  ASSERT_TRUE(request_->GetFile(server_.Url("/moved"), folder.Win("got.bin")));
  EXPECT_EQ(folder.Read("got.bin"), std::string("\x01\x00\x02", 3));
  EXPECT_FALSE(server_.Received().at(0).HasHeader("Content-Type"));
}

// The clients report a failing status in different ways. The pooled one throws an error with the
// code and the reply's body and leaves the response null; the other returns false and still hands
// over the full response.
TEST_P(HttpBackEndTest, StatusOutsideSuccess) {
  server_.Expect("POST", "/fail").Reply(500, "boom");
  server_.Expect("GET", "/missing").Reply(404, "none");
  ScratchFolder folder;
  ComPtr<IfxHttpResponse> response;
  if (Indy()) {
    const auto error = ExpectError<HttpProtocolError>(
        [&] { request_->PostForm(server_.Url("/fail"), "", "", response); },
        "HTTP/1.1 500 Internal Server Error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), 500);
    EXPECT_EQ(error->ErrorMessage(), "boom");
    // A reply did arrive, so a status of 500 must not be taken for a missing connection.
    EXPECT_FALSE(request_->SameError(*error, kHttpErrorNoConnection));
    EXPECT_FALSE(response);
    ExpectError<HttpProtocolError>(
        [&] { request_->GetFile(server_.Url("/missing"), folder.Win("f")); }, ::testing::_);
  } else {
    EXPECT_FALSE(request_->PostForm(server_.Url("/fail"), "", "", response));
    EXPECT_EQ(response->GetStatusCode(), 500);
    EXPECT_EQ(response->GetStatusText(), "Internal Server Error");
    EXPECT_EQ(ReadStreamBytes(response->GetDocument()), "boom");
    EXPECT_FALSE(request_->GetFile(server_.Url("/missing"), folder.Win("f")));
  }
  // With either client a failed download leaves no file under the target name, so a caller will
  // not find the text of an error page there.
  EXPECT_FALSE(folder.Exists("f"));
}

TEST_P(HttpBackEndTest, RefusedConnectionIsNoConnection) {
  const std::string url = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/";
  ComPtr<IfxHttpResponse> response;
  // Kept as a lambda because it runs twice: once to examine the error, once for FailsWithoutReply.
  const auto post = [&] { request_->PostForm(url, "a=1", "", response); };
  // The user's text is the reason; the client's own text is kept for the boot log.
  if (Indy()) {
    const auto error = ExpectError<HttpSocketError>(post, "Сервер отказал в соединении");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->LastError(), 10061);
    // The first letter is left out so that both "Connect" and "connect" match.
    EXPECT_THAT(error->LogDetail(), HasSubstr("onnect"));
    EXPECT_TRUE(request_->SameError(*error, kHttpErrorNoConnection));
    EXPECT_FALSE(request_->SameError(*error, 902));
  } else {
    const auto error = ExpectError<OleSysError>(post, "Сервер отказал в соединении");
    ASSERT_TRUE(error);
    // The number in the log text is this HRESULT as a signed decimal. It wraps the Win32 code
    // 12029: 0x80070000 + 12029 is 2147954429, which as a signed 32-bit value is -2147012867.
    EXPECT_EQ(error->ErrorCode(), HRESULT_WINHTTP_CANNOT_CONNECT);
    EXPECT_EQ(error->LogDetail(),
              "A connection with the server could not be established\rError code: -2147012867");
    EXPECT_TRUE(request_->SameError(*error, kHttpErrorNoConnection));
    EXPECT_FALSE(request_->SameError(*error, 902));
  }
  EXPECT_TRUE(FailsWithoutReply(post));
  EXPECT_FALSE(response);
  // An exception that comes from neither client is simply not the same error; SameError answers
  // false for it instead of failing.
  EXPECT_FALSE(request_->SameError(std::runtime_error("other"), kHttpErrorNoConnection));
}

TEST_P(HttpBackEndTest, ResetConnection) {
  ResettingServer resetting;
  ComPtr<IfxHttpResponse> response;
  const auto post = [&] { request_->PostForm(resetting.Url(), "a=1", "", response); };
  // A reset counts as a lost connection with both clients.
  if (Indy()) {
    const auto error = ExpectError<HttpSocketError>(post, "Соединение с сервером прервано");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->LastError(), 10054);
    EXPECT_TRUE(request_->SameError(*error, kHttpErrorNoConnection));
  } else {
    const auto error = ExpectError<OleSysError>(post, "Соединение с сервером прервано");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), HRESULT_WINHTTP_CONNECTION_ERROR);
    EXPECT_EQ(error->LogDetail(),
              "The connection with the server was terminated abnormally\rError code: -2147012866");
    EXPECT_TRUE(request_->SameError(*error, kHttpErrorNoConnection));
  }
  // This has to come before the next line, which posts again and so opens a second connection.
  EXPECT_EQ(resetting.connections(), 1);  // no retry
  EXPECT_TRUE(FailsWithoutReply(post));
}

TEST_P(HttpBackEndTest, UnknownHostIsNotNoConnection) {
  std::string text;
  // The .invalid top-level domain is reserved and never resolves, so the failure comes from the
  // name lookup, before there is an address to connect to.
  const auto get = [&] { request_->GetText("http://no-such-host.invalid/", text); };
  if (Indy()) {
    const auto error = ExpectError<HttpSocketError>(get, ::testing::_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->LastError(), 11001);
    // A failed lookup also leaves the caller without a server, yet it is kept apart from a refused
    // or reset connection, for which SameError gives true.
    EXPECT_FALSE(request_->SameError(*error, kHttpErrorNoConnection));
  } else {
    const auto error = ExpectError<OleSysError>(get, ::testing::_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), HRESULT_WINHTTP_NAME_NOT_RESOLVED);
    EXPECT_FALSE(request_->SameError(*error, kHttpErrorNoConnection));
  }
}

TEST_P(HttpBackEndTest, HeaderTextThatWouldEndTheHeaderIsRefused) {
  // Three ways for a line to be unusable: a line break in the value, which would start a header of
  // its own, a blank in the name, and an empty name. The second field is the part before '=',
  // which the pooled client quotes in its message.
  const struct {
    std::string line;
    std::string name;
  } bad_lines[] = {{"name=value\r\nInjected: 1", "name"}, {"bad name=1", "bad name"}, {"=1", ""}};
  for (const auto& bad : bad_lines) {
    SCOPED_TRACE(bad.line);
    request_->GetCustomHeaders() = {bad.line};
    ComPtr<IfxHttpResponse> response;
    const auto post = [&] { request_->PostForm(server_.Url("/"), "", "", response); };
    if (Indy()) {
      ExpectError<HttpClientError>(post,
                                   "HTTP (INDY): invalid request header \"" + bad.name + "\"");
    } else {
      ExpectError<OleSysError>(post, "The parameter is incorrect");
    }
  }
  // The last bad header line is still set on the request. Without the clear, the next post would
  // fail because of it and prove nothing about the cookies.
  request_->GetCustomHeaders().clear();
  ComPtr<IfxHttpResponse> response;
  const auto post = [&] { request_->PostForm(server_.Url("/"), "", "a=1\r\nX: y", response); };
  if (Indy()) {
    ExpectError<HttpClientError>(post, "HTTP (INDY): invalid cookies");
  } else {
    ExpectError<OleSysError>(post, "The parameter is incorrect");
  }
  // Nothing was recorded during the whole test, so the refusal comes before a request goes out,
  // not from the server.
  EXPECT_TRUE(server_.Received().empty());
}

class HttpsBackEndTest : public ::testing::TestWithParam<HttpBackEnd> {
 protected:
  // Both authorities are given this folder, so it is declared before them and destroyed after
  // them. The "other-" prefix sets the second authority's files apart from the first one's.
  TempDir folder_;
  TestCertificateAuthority authority_{folder_.str()};
  TestCertificateAuthority stranger_{folder_.str(), "other-"};
  ComPtr<IfxHttpLib> lib_ = CreateHttpLib(GetParam());
  ComPtr<IfxHttpRequest> request_ = CreateHttpRequest(lib_);
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, HttpsBackEndTest, kBothHttpBackEnds, HttpBackEndName);

TEST_P(HttpsBackEndTest, VerifiesTheServerAgainstTheTrustedAuthority) {
  if (GetParam() == HttpBackEnd::kWinHttp && testing::RunningUnderWine()) {
    GTEST_SKIP() << testing::kWineRootStoreReason;
  }
  // The server's certificate comes from authority_, so the same server is accepted or refused
  // depending on which authority is trusted at the moment of the call.
  HttpTestServer server(authority_.server_cert_file(), authority_.server_key_file());
  server.Expect("POST", "/secure").Reply(200, "secret reply");
  {
    const ScopedTrust trust(authority_.ca_file());
    std::string text;
    ASSERT_TRUE(request_->PostFormText(server.Url("/secure"), "a=1", text));
    EXPECT_EQ(text, "secret reply");
  }
  {
    // The same request object is used as in the first block, so its earlier success must not carry
    // over: once the trust changes, the certificate is checked against the new authority and
    // refused.
    const ScopedTrust trust(stranger_.ca_file());
    std::string text;
    const auto post = [&] { request_->PostFormText(server.Url("/secure"), "a=1", text); };
    if (GetParam() == HttpBackEnd::kIndy) {
      // A client error, not a socket error.
      if (const auto e = ExpectError<HttpClientError>(post, HasSubstr("certificate"))) {
        EXPECT_FALSE(request_->SameError(*e, kHttpErrorNoConnection));
      }
    } else {
      const auto error = ExpectError<OleSysError>(post, ::testing::_);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->ErrorCode(), HRESULT_WINHTTP_SECURE_FAILURE);
    }
    EXPECT_EQ(text, "");
  }
  // Only the first post was recorded. The second failed in the TLS handshake, which comes before
  // the request is sent, so the form data did not leave the client.
  EXPECT_EQ(server.Received().size(), 1u);
}

// The pooled client alone.
class IndyHttpLibTest : public ::testing::Test {
 protected:
  HttpTestServer server_;
  ComPtr<IfxHttpLib> lib_ = CreateIndyHttpLib();
  ComPtr<IfxHttpRequest> request_ = CreateHttpRequest(lib_);

  // Returns the client's port of the latest recorded request: equal ports mean a reused
  // connection, different ones a new connection. The result is this call's own only if no other
  // request was recorded meanwhile. When PostForm throws, no port is read.
  int Post(const std::string& path) {
    ComPtr<IfxHttpResponse> response;
    request_->PostForm(server_.Url(path), "", "", response);
    return server_.Received().back().remote_port;
  }
};

TEST_F(IndyHttpLibTest, ABusyConnectionMakesANewOneAndTheNewestIsTriedFirst) {
  std::promise<void> second_arrived;
  // The handler of /slow keeps its own copy of the future and replies once /fast has arrived,
  // which forces both requests to be open at the same time. The wait ends after ten seconds, so a
  // client that cannot open a second connection makes the test fail, not hang.
  std::shared_future<void> arrived = second_arrived.get_future().share();
  server_.Expect("POST", "/slow").Handle([arrived](const httplib::Request&, httplib::Response& r) {
    arrived.wait_for(std::chrono::seconds(10));
    r.set_content("slow", "text/plain");
  });
  server_.Expect("POST", "/fast").Handle([&](const httplib::Request&, httplib::Response& r) {
    second_arrived.set_value();
    r.set_content("fast", "text/plain");
  });
  server_.Expect("POST", "/third");
  server_.Expect("POST", "/fourth");

  // The loop after this waits until the server has recorded /slow. From then on the first
  // connection is surely busy, and entry 0 of the records is surely the slow request.
  std::thread slow([&] { Post("/slow"); });
  while (server_.Received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int fast_port = Post("/fast");
  // Both connections must be free before the order in which they are taken can be tested, hence
  // the join before the next posts.
  slow.join();
  const int slow_port = server_.Received().at(0).remote_port;
  EXPECT_NE(slow_port, fast_port);
  // Both connections stay pooled; the later one is taken first while both are free.
  EXPECT_EQ(Post("/third"), fast_port);
  // Using a connection does not move it behind the other one: the same one is taken again.
  EXPECT_EQ(Post("/fourth"), fast_port);
}

TEST_F(IndyHttpLibTest, AFailedRequestClosesTheConnection) {
  server_.Expect("POST", "/a");
  server_.Expect("POST", "/b");
  server_.Expect("POST", "/missing").Reply(404, "");
  server_.Expect("POST", "/c");
  server_.Expect("POST", "/d");
  const int first = Post("/a");
  EXPECT_EQ(Post("/b"), first);  // kept alive between requests
  // The server did reply here, but a status error still costs the pooled connection, so /c comes
  // in from another port.
  ExpectError<HttpProtocolError>([&] { Post("/missing"); }, ::testing::_);
  const int after_protocol_error = Post("/c");
  EXPECT_NE(after_protocol_error, first);
  ComPtr<IfxHttpResponse> response;
  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/";
  ExpectError<HttpSocketError>([&] { request_->PostForm(refused, "", "", response); },
                               ::testing::_);
  // The refused request went to a different port, yet the connection that served /c is not used
  // again either.
  EXPECT_NE(Post("/d"), after_protocol_error);
}

TEST_F(IndyHttpLibTest, MethodsAndCookieItems) {
  server_.Expect("POST", "/lower");
  TfxHttpRequestParams params;
  params.Init("post", server_.Url("/lower"));
  // The quotes keep the blank in the last item together, while the blank in "b=x y" splits it, so
  // three items separated by semicolons arrive as four cookies.
  params.Cookies = "a=1; b=x y; \"q=r s\"";
  const auto response = lib_->DoRequest(params);
  EXPECT_EQ(response->GetStatusCode(), 200);
  const ReceivedRequest received = server_.Received().at(0);
  EXPECT_EQ(received.method, "POST");
  // Items split at blanks outside quotes; "y" alone is a cookie without a value.
  EXPECT_EQ(CookieSet(received), (std::set<std::string>{"a=1", "b=x", "y=", "\"q=r s\""}));

  // This client refuses PUT, and below it a GET with a body. Both fail before sending, as the
  // single recorded request at the end shows.
  params.Init("PUT", server_.Url("/put"));
  ExpectError<Exception>([&] { lib_->DoRequest(params); },
                         "HTTP (INDY): invalid request method \"PUT\"");
  params.Init("GET", server_.Url("/get"));
  params.URLData = "body";
  ExpectError<Exception>([&] { lib_->DoRequest(params); }, "not impemented");
  EXPECT_EQ(server_.Received().size(), 1u);
}

TEST_F(IndyHttpLibTest, EveryRequestStartsWithAnEmptyCookieStore) {
  server_.Expect("GET", "/login").ReplyHeader("Set-Cookie", "sid=77");
  server_.Expect("GET", "/next");
  std::string text;
  ASSERT_TRUE(request_->GetText(server_.Url("/login"), "a=1", text));
  ASSERT_TRUE(request_->GetText(server_.Url("/next"), text));
  const std::vector<ReceivedRequest> received = server_.Received();
  ASSERT_EQ(received.size(), 2u);
  // The equal port shows that the connection was reused. Without this check, the missing cookies
  // could be explained by a new connection instead of an emptied store.
  EXPECT_EQ(received[1].remote_port, received[0].remote_port);
  EXPECT_FALSE(received[1].HasHeader("Cookie"));
}

// The per-request client alone.
class WinHttpLibTest : public ::testing::Test {
 protected:
  HttpTestServer server_;
  ComPtr<IfxHttpLib> lib_ = CreateWinHttpLib();
};

TEST_F(WinHttpLibTest, SendsOnlyWhatIsSetOnANewConnectionEachTime) {
  server_.Expect("PUT", "/a").Reply(201, "made");
  server_.Expect("GET", "/b");
  TfxHttpRequestParams params;
  params.Init("PUT", server_.Url("/a"));
  params.URLData = "data";
  // A body without a content type is sent as it is; unlike PostForm, DoRequest adds no default
  // type, as the checks on the first request show.
  const auto made = lib_->DoRequest(params);
  EXPECT_EQ(made->GetStatusCode(), 201);
  EXPECT_EQ(made->GetStatusText(), "Created");
  EXPECT_EQ(made->GetCookies(), "");
  params.Init("GET", server_.Url("/b"));
  lib_->DoRequest(params);

  const std::vector<ReceivedRequest> received = server_.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, "data");
  EXPECT_FALSE(received[0].HasHeader("Content-Type"));
  EXPECT_FALSE(received[0].HasHeader("Cookie"));
  EXPECT_NE(received[0].remote_port, received[1].remote_port);
}

TEST_F(WinHttpLibTest, BadUrlsAndMethodsFailBeforeSending) {
  const struct {
    std::string method;
    std::string url;
    HRESULT code;
    std::string message;
  } cases[] = {
      {"GET", "ftp://127.0.0.1/", HRESULT_WINHTTP_UNRECOGNIZED_SCHEME,
       "The URL does not use a recognized protocol"},
      {"GET", "http:///path", HRESULT_WINHTTP_INVALID_URL, "The URL is invalid"},
      {"GET", "no scheme", HRESULT_WINHTTP_INVALID_URL, "The URL is invalid"},
      {"GET", "http://127.0.0.1:99999/", HRESULT_WINHTTP_INVALID_URL, "The URL is invalid"},
      {"GET /x HTTP/1.1\r\n", server_.Url("/"), E_INVALIDARG, "The parameter is incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TfxHttpRequestParams params;
    params.Init(c.method, c.url);
    const auto error = ExpectError<OleSysError>([&] { lib_->DoRequest(params); }, c.message);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), c.code);
  }
}

TEST(HttpUrlTest, ParsesHttpAndHttpsUrls) {
  // The rules behind the cases: the fragment is dropped, the scheme is lower-cased, IPv6 brackets
  // are removed, and an absent or empty port means the scheme's default. The target always starts
  // with '/', so "?q" becomes "/?q", but "/a/../b?" is passed on without being simplified.
  const struct {
    std::string url;
    std::string scheme;
    std::string host;
    int port;
    std::string target;
  } cases[] = {
      {"http://host/path?q=1#frag", "http", "host", 80, "/path?q=1"},
      {"HTTPS://host:8443", "https", "host", 8443, "/"},
      {"http://[::1]:81/x", "http", "::1", 81, "/x"},
      {"http://host?q", "http", "host", 80, "/?q"},
      {"http://host:/a/../b?", "http", "host", 80, "/a/../b?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = http_detail::ParseHttpUrl(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
  for (const std::string& bad : std::vector<std::string>{
           "host/path", "http://", "http://h:0/", "http://h:x/", "http://u:p@h/", "http://[::1/",
           "http://[::1]x/", "http:///h/", "http:/h/", "http://h:65536/", "http://h/a b",
           std::string("http://h\0x/", 11)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(http_detail::ParseHttpUrl(bad).has_value());
  }
}

TEST(ProxyPortNumberTest, AnythingButAPortNumberIsTheHttpDefault) {
  // Blanks around the number are accepted. Text that is empty, not a number or outside 1 to 65535
  // gives 80 without an error, so a mistyped port shows up later, as a proxy that cannot be
  // reached.
  const std::pair<std::string, int> cases[] = {{"3128", 3128}, {" 8080 ", 8080}, {"65535", 65535},
                                               {"", 80},       {"port", 80},     {"0", 80},
                                               {"-1", 80},     {"65536", 80}};
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(http_detail::ProxyPortNumber(text), port);
  }
}

}  // namespace
}  // namespace sarnol
