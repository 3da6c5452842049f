/*
 * Sends requests through each HTTP back end to a loopback server, straight or by way of a running
 * proxy, and tells the route from what the server received or, for a tunnel, from the proxy's log.
 * Proxy settings are put on the fixture's one request object and hold for its later calls, so the
 * direct or accepted call comes before the settings that would change its outcome. The server's
 * list of received requests is read only after the calls.
 */
#include <gtest/gtest.h>

#include <optional>

#include "client/kernel/transports/http/http_lib.h"
#include "client/kernel/transports/http/http_request.h"
#include "client/platform/os/registry_store.h"
#include "tests/support/http_back_ends.h"
#include "tests/support/http_test_server.h"
#include "tests/support/private_registry.h"
#include "tests/support/scoped_trust.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tiny_proxy.h"
#include "tests/support/wine.h"

namespace sarnol {
namespace {

using testing::CreateHttpLib;
using testing::HttpBackEnd;
using testing::HttpBackEndName;
using testing::HttpTestServer;
using testing::kBothHttpBackEnds;
using testing::kTinyProxyVia;
using testing::PrivateRegistry;
using testing::ReceivedRequest;
using testing::ScopedEnv;
using testing::ScopedTrust;
using testing::TempDir;
using testing::TestCertificateAuthority;
using testing::TinyProxy;

// The mark is searched for, not compared with the whole Via header, so a protocol version or other
// text around it does not matter.
bool CameThroughProxy(const ReceivedRequest& request) {
  return request.Header("Via").find(kTinyProxyVia) != std::string::npos;
}

class HttpProxyTest : public ::testing::TestWithParam<HttpBackEnd> {
 protected:
  bool Indy() const { return GetParam() == HttpBackEnd::kIndy; }
  void UseProxy(const TinyProxy& proxy) {
    request_->SetProxyServer("127.0.0.1");
    request_->SetProxyPort(std::to_string(proxy.port()));
  }
  // Posts (or gets) through the request object; the status, or 0 when the back end raised.
  int Post(const std::string& url, std::string* error = nullptr, bool get = false) {
    ComPtr<IfxHttpResponse> response;
    try {
      if (get) {
        request_->Get(url, "", response);
      } else {
        request_->PostForm(url, "a=1", "", response);
      }
      return response->GetStatusCode();
    } catch (const Exception& e) {
      // The 0 returned below cannot be mistaken for a reply, since HTTP statuses have three
      // digits.
      if (error) *error = e.Message();
      return 0;
    }
  }

  HttpTestServer server_;
  // The request object is built on this library object, so lib_ must stay declared first: members
  // are initialised in the order of their declaration.
  ComPtr<IfxHttpLib> lib_ = CreateHttpLib(GetParam());
  ComPtr<IfxHttpRequest> request_ = CreateHttpRequest(lib_);
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, HttpProxyTest, kBothHttpBackEnds, HttpBackEndName);

TEST_P(HttpProxyTest, NamedProxyCarriesTheRequestAndNoneMeansDirect) {
  TinyProxy proxy;
  // The environment's proxy settings are not the client's.
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The variables name a live proxy, so a back end that obeyed them would still get 200 for
  // "/direct"; only the missing Via mark shows that they were ignored.
  const ScopedEnv http_proxy("http_proxy", proxy_url);
  const ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  server_.Expect("POST", "/direct");
  server_.Expect("POST", "/proxied").Reply(200, "via proxy");
  EXPECT_EQ(Post(server_.Url("/direct")), 200);
  UseProxy(proxy);
  EXPECT_EQ(Post(server_.Url("/proxied")), 200);

  const std::vector<ReceivedRequest> received = server_.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(CameThroughProxy(received[0]));
  EXPECT_TRUE(CameThroughProxy(received[1])) << proxy.Log();
  EXPECT_EQ(received[1].body, "a=1");
}

TEST_P(HttpProxyTest, SystemProxyFromTheRegistry) {
  const PrivateRegistry registry;
  TinyProxy proxy;
  // The blanks around the address and the port must be trimmed for the request to get through.
  platform::DefaultRegistryStore().WriteValue(
      platform::RegistryRoot::kCurrentUser,
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ProxyServer",
      platform::RegistryValue::Text(" 127.0.0.1 : " + std::to_string(proxy.port())));
  server_.Expect("POST", "/system");
  request_->UseSystemProxy();
  EXPECT_EQ(Post(server_.Url("/system")), 200);
  ASSERT_EQ(server_.Received().size(), 1u);
  EXPECT_TRUE(CameThroughProxy(server_.Received()[0]));
}

TEST_P(HttpProxyTest, BasicAuthentication) {
  TinyProxy proxy(TinyProxy::Options{"updater", "pr0xy-secret"});
  UseProxy(proxy);
  server_.Expect("POST", "/with-credentials");

  request_->SetProxyUserName("updater");
  request_->SetProxyPassword("pr0xy-secret");
  EXPECT_EQ(Post(server_.Url("/with-credentials")), 200);
  ASSERT_EQ(server_.Received().size(), 1u);
  EXPECT_TRUE(CameThroughProxy(server_.Received()[0]));

  // A wrong password, and the user's own logon (which the proxy does not take), are refused by
  // the proxy (tinyproxy answers 401 to wrong credentials and 407 to none): the pooled client
  // raises its protocol error with the status line, the other hands the reply over.
  const struct {
    // With automatic logon the named password does not count: the second row gives the right one
    // and still expects 407, the answer to no credentials, instead of 200.
    bool auto_auth;
    std::string password;
    int status;
    std::string reason;
  } refused[] = {{false, "wrong", 401, "Unauthorized"},
                 {true, "pr0xy-secret", 407, "Proxy Authentication Required"}};
  for (const auto& attempt : refused) {
    SCOPED_TRACE(attempt.auto_auth ? "automatic logon" : "wrong password");
    request_->SetProxyAutoAuth(attempt.auto_auth);
    request_->SetProxyPassword(attempt.password);
    // A GET: the proxy refuses without reading a body, and closing on an unread body would
    // reset the connection before the client reads the reply.
    std::string error;
    const int status = Post(server_.Url("/refused"), &error, true);
    if (Indy()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(error, "HTTP/1.0 " + std::to_string(attempt.status) + " " + attempt.reason);
    } else {
      EXPECT_EQ(status, attempt.status);
    }
  }
  // Still the one accepted request: a refused one ends at the proxy, which is why "/refused" was
  // never announced to the server.
  EXPECT_EQ(server_.Received().size(), 1u);
}

TEST_P(HttpProxyTest, HttpsThroughAnAuthenticatingProxy) {
  if (!Indy() && testing::RunningUnderWine()) GTEST_SKIP() << testing::kWineRootStoreReason;
  TempDir folder;
  TestCertificateAuthority authority(folder.str());
  // The test authority has to be trusted before the client connects, or the handshake with the
  // secure server fails. The folder with the certificate files is declared first and so is
  // destroyed last.
  const ScopedTrust trust(authority.ca_file());
  HttpTestServer secure(authority.server_cert_file(), authority.server_key_file());
  secure.Expect("POST", "/tunnel").Reply(200, "tunnelled");
  TinyProxy proxy(TinyProxy::Options{"updater", "pr0xy-secret"});
  UseProxy(proxy);
  request_->SetProxyUserName("updater");
  request_->SetProxyPassword("pr0xy-secret");
  std::string text;
  EXPECT_TRUE(request_->PostFormText(secure.Url("/tunnel"), "a=1", text)) << proxy.Log();
  EXPECT_EQ(text, "tunnelled");
  // Inside the tunnel the proxy sees only encrypted bytes and cannot add a Via header, so its log
  // has to show the route instead.
  EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos);
}

}  // namespace
}  // namespace sarnol
