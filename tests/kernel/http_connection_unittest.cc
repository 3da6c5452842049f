#include "client/kernel/transports/http/http_connection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/config/connection_file.h"
#include "client/platform/os/registry_store.h"
#include "tests/support/expect_error.h"
#include "tests/support/http_back_ends.h"
#include "tests/support/http_test_server.h"
#include "tests/support/private_registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_proxy.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::HttpBackEnd;
using testing::HttpBackEndName;
using testing::HttpTestServer;
using testing::kBothHttpBackEnds;
using testing::Raised;
using testing::ReceivedRequest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TinyProxy;

constexpr char kFormType[] = "application/x-www-form-urlencoded;charset=utf-8";

std::string LibName(HttpBackEnd back_end) {
  return back_end == HttpBackEnd::kIndy ? "INDY" : "WINHTTP";
}

// A transport on the given back end whose endpoint is url, with more lines of section HTTP.
ComPtr<TfxHTTPConnection> Connection(HttpBackEnd back_end, const std::string& url,
                                     const std::string& more = "") {
  const IniFile ini =
      IniFile::FromText("[HTTP]\nHttpLib=" + LibName(back_end) + "\nURL=" + url + "\n" + more);
  return MakeComObject<TfxHTTPConnection>(&ini);
}

// http_ is initialised from the address of server_, so server_ has to be declared before it. The
// reverse order of destruction then releases the transport while the server still exists. GetParam
// can be used in the initialiser because the parameter is set before the fixture is built.
class HttpConnectionTest : public ::testing::TestWithParam<HttpBackEnd> {
 protected:
  // Expects one POST to the endpoint answered with the body.
  testing::ExpectedRequest& Expect(std::string reply = "<R/>") {
    return server_.Expect("POST", "/ep").Reply(200, std::move(reply));
  }
  ReceivedRequest LastRequest() {
    const std::vector<ReceivedRequest> received = server_.Received();
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the next line keeps back() away from an empty vector.
    EXPECT_FALSE(received.empty());
    return received.empty() ? ReceivedRequest{} : received.back();
  }

  HttpTestServer server_;
  ComPtr<TfxHTTPConnection> http_ = Connection(GetParam(), server_.Url("/ep"));
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, HttpConnectionTest, kBothHttpBackEnds, HttpBackEndName);

// Numbers and names are percent-encoded like the task: CancelJob(-3) sends job_id=%2D3, and the
// dot in the provider name becomes %2E. The number results come from attributes of the reply:
// job_id="25" gives 25, ok="1" gives -1 and ok="0" gives 0.
TEST_P(HttpConnectionTest, FormRequestsByteForByte) {
  struct Case {
    const char* name;
    std::function<std::string(IServIntf&)> call;  // gives the result as text
    std::string body;
    std::string reply;
    std::string result;
  } cases[] = {
      {"ProcessJob",
       [](IServIntf& s) {
         std::string reply;
         s.ProcessJob("<SESSIONPROVIDER action=\"login\" LOGIN=\"Иванов\"/>", false, reply);
         return reply;
       },
       // The letters stay raw UTF-8; the XML punctuation is percent-encoded.
       "method=job_process&sessionid=4052&task=%3CSESSIONPROVIDER%20action%3D%22login%22%20"
       "LOGIN%3D%22Иванов%22%2F%3E",
       "<R a=\"Ж\"/>\r\n", "<R a=\"Ж\"/>\r\n"},
      {"StartJob", [](IServIntf& s) { return std::to_string(s.StartJob("<T n='1'/>")); },
       "method=job_start&sessionid=4052&task=%3CT%20n%3D%271%27%2F%3E",
       "<JOB state=\"1\" job_id=\"25\" x=\"3\"/>", "25"},
      {"CancelJob", [](IServIntf& s) { return std::to_string(s.CancelJob(17)); },
       "method=job_cancel&sessionid=4052&job_id=17", "<R ok=\"1\"/>", "-1"},
      {"CancelJob refused", [](IServIntf& s) { return std::to_string(s.CancelJob(-3)); },
       "method=job_cancel&sessionid=4052&job_id=%2D3", "<R ok=\"0\"/>", "0"},
      {"GetJobStatus",
       [](IServIntf& s) {
         Variant status;
         s.GetJobStatus(9, status);
         return status.ToString();
       },
       "method=job_get_status&sessionid=4052&job_id=9", "<STATUS state=\"2\"/>",
       "<STATUS state=\"2\"/>"},
      {"FetchJob",
       [](IServIntf& s) {
         std::string result;
         s.FetchJob(9, result);
         return result;
       },
       "method=job_fetch&sessionid=4052&job_id=9", "<RESULT/>", "<RESULT/>"},
      {"GetMetadata",
       [](IServIntf& s) {
         Variant metadata;
         s.GetMetadata("Справочник.Банки", metadata);
         return metadata.ToString();
       },
       "method=get_metadata&sessionid=4052&provider_name=Справочник%2EБанки", "<FIELDS/>",
       "<FIELDS/>"},
  };
  http_->SetSessionID(4052);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(c.reply);
    EXPECT_EQ(c.call(*http_), c.result);
    const ReceivedRequest request = LastRequest();
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.Header("Content-Type"), kFormType);
    // A form request carries the method and session number in the body alone; the headers of these
    // names belong to the data request.
    EXPECT_FALSE(request.HasHeader("method"));
    EXPECT_FALSE(request.HasHeader("sessionid"));
    EXPECT_FALSE(request.HasHeader("Cookie"));
  }
}

// -9007199254740993 is one beyond 2 to the 53rd in size, so a double cannot hold it, and a number
// passed through one would arrive ending in 992.
TEST_P(HttpConnectionTest, SessionNumberFollowsTheSession) {
  std::string reply;
  const struct {
    // The steps build on one another through http_: the first sees a transport with no session
    // set, and the last one undoes the second.
    std::function<void()> step;
    const char* sessionid;
  } steps[] = {
      {[] {}, "0"},
      {[&] { http_->SetSessionID(-9007199254740993); }, "-9007199254740993"},
      {[&] { http_->Disconnect(); }, "0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sessionid);
    step.step();
    Expect();
    http_->ProcessJob("<T/>", false, reply);
    EXPECT_EQ(LastRequest().body,
              std::string("method=job_process&sessionid=") + step.sessionid + "&task=%3CT%2F%3E");
    Expect();
    http_->ProcessJob("<T/>", true, reply);
    EXPECT_EQ(LastRequest().Header("sessionid"), step.sessionid);
  }
}

// A task of 8192 bytes goes out as it is and one of 8193 goes out packed, so the limit itself
// still counts as small.
TEST_P(HttpConnectionTest, DataRequestPacksTasksOver8192Bytes) {
  http_->SetSessionID(77);
  // Two-byte letters, so that the limit counts bytes, not characters.
  const auto task_of = [](std::size_t bytes) {
    // The tags take 7 bytes, and the second loop fills the odd byte that a two-byte letter cannot.
    // For 8192 that is 4092 letters and one z; for 8193 it is 4093 letters and no z.
    std::string task = "<T>";
    while (task.size() + 4 + 2 <= bytes) task += "Ю";
    while (task.size() + 4 < bytes) task += "z";
    return task + "</T>";
  };
  for (const std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(size);
    const std::string task = task_of(size);
    ASSERT_EQ(task.size(), size);
    Expect("<OK/>\n");
    std::string reply;
    http_->ProcessJob(task, true, reply);
    EXPECT_EQ(reply, "<OK/>\n");
    const ReceivedRequest request = LastRequest();
    EXPECT_EQ(request.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.Headers("method"), std::vector<std::string>{"job_process"});
    EXPECT_EQ(request.Headers("sessionid"), std::vector<std::string>{"77"});
    if (size == kCompressThreshold) {
      EXPECT_EQ(request.body, task);
    } else {
      EXPECT_TRUE(request.body.starts_with(kContainerMagic));
      EXPECT_LT(request.body.size(), task.size());
      const std::vector<std::uint8_t> unpacked = ReadResponseData(std::span(
          reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()));
      EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), task);
    }
  }
  // The next form request goes without the data request's headers.
  Expect();
  std::string result;
  http_->FetchJob(1, result);
  EXPECT_FALSE(LastRequest().HasHeader("method"));
  EXPECT_FALSE(LastRequest().HasHeader("sessionid"));
}

// In the malformed row C0 cannot start a character and E9 lacks the bytes it needs before the
// quote, so each of the two becomes its own replacement character.
TEST_P(HttpConnectionTest, RepliesAreUnpackedAndDecodedAsUtf8) {
  const std::string text = "<R name=\"Отчёт\"/>\r\n";
  std::string packed = text + std::string(9000, ' ') + "\r\n";
  CompressData(packed);
  ASSERT_TRUE(packed.starts_with(kContainerMagic));
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      // The container's trailing blanks and line breaks are dropped; a plain reply keeps them.
      {"packed", packed, "<R name=\"Отчёт\"/>"},
      {"plain", text, text},
      // A byte-order mark is a character like any other; malformed bytes become U+FFFD.
      {"bom", "\xEF\xBB\xBF<R/>", "\xEF\xBB\xBF<R/>"},
      {"malformed", "<R a=\"\xC0\xE9\"/>", "<R a=\"\xEF\xBF\xBD\xEF\xBF\xBD\"/>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool compress : {false, true}) {
      Expect(c.body);
      // The old content shows that reply is replaced even when the server sends an empty body.
      std::string reply = "stale";
      http_->ProcessJob("<T/>", compress, reply);
      EXPECT_EQ(reply, c.text);
    }
  }
  // A container that does not unpack, or unpacks to more than the transport holds, is the
  // decompression error.
  std::string large(64 * 1024 + 1, 'x');
  // 65537 equal bytes pack to far less than the limit, so it is the unpacked size that goes over
  // it.
  CompressData(large);
  // The second number is the largest reply in bytes, the 65536 quoted in the error. It is set
  // after the loop above, so those replies are read under the limits the transport started with.
  http_->SetRequestLimits({0, 64 * 1024});
  const struct {
    std::string body;
    std::string error;
  } faults[] = {{std::string(kContainerMagic) + "not gzip", "EZDecompressionError: data error"},
                {large,
                 "EReplyTooLarge: Ответ сервера приложений больше допустимого размера (65536 "
                 "байт)."}};
  for (const auto& fault : faults) {
    Expect(fault.body);
    std::string reply;
    EXPECT_EQ(Raised([&] { http_->ProcessJob("<T/>", false, reply); }), fault.error);
  }
}

TEST_P(HttpConnectionTest, JobMarkerErrors) {
  const struct {
    std::string reply;
    bool cancel;
    std::string error;
  } cases[] = {
      {"<JOB/>", false, "Exception: XMLPr.ExtractVal:\rXML format error!"},
      {"<JOB job_id=\"\"/>", false, "EConvertError: \"\" не является целым числом"},
      {"<JOB job_id=\"x1\"/>", false, "EConvertError: \"x1\" не является целым числом"},
      {"<R ok='1'/>", true, "Exception: XMLPr.ExtractVal:\rXML format error!"},
      {"<R ok=\"yes\"/>", true, "EConvertError: \"yes\" не является целым числом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Expect(c.reply);
    EXPECT_EQ(Raised([&] { c.cancel ? http_->CancelJob(1) : http_->StartJob("<T/>"); }), c.error);
  }
}

// 201 is a success in HTTP, yet the transport raises an error for it as well as for 500.
TEST_P(HttpConnectionTest, StatusOtherThan200) {
  const bool indy = GetParam() == HttpBackEnd::kIndy;
  const struct {
    int status;
    std::string error;
  } cases[] = {
      // Handed over by both back ends: a plain error with the status text as each gives it.
      {201, indy ? "Exception: HTTP/1.1 201 Created" : "Exception: Created"},
      // The pooled client raises its own protocol error; the other hands the reply over.
      {500, indy ? "EHttpProtocolError: HTTP/1.1 500 Internal Server Error"
                 : "Exception: Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Expect("POST", "/ep").Reply(c.status, "error body");
    std::string reply;
    EXPECT_EQ(Raised([&] { http_->ProcessJob("<T/>", false, reply); }), c.error);
    server_.Expect("POST", "/ep").Reply(c.status, "error body");
    // The body has no job_id, so the same error here shows that the status is checked before the
    // reply is searched for the marker.
    EXPECT_EQ(Raised([&] { http_->StartJob("<T/>"); }), c.error);
  }
}

// An endpoint no back end can send to is refused before anything is sent, in the user's words:
// the back ends' own texts ("The URL is invalid", libcurl's) name neither the key nor the file.
TEST_P(HttpConnectionTest, AnEndpointThatIsNoHttpUrlIsRefusedInTheUsersWords) {
  struct Case {
    std::string url;
    bool indy_sends;  // libcurl takes http:// for a URL without a scheme
  };
  const Case cases[] = {{"", false},
                        {"ftp://127.0.0.1/ep", false},
                        {"file:///etc/passwd", false},
                        {"127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ComPtr<TfxHTTPConnection> http = Connection(GetParam(), c.url);
    std::string reply;
    if (GetParam() == HttpBackEnd::kIndy && c.indy_sends) {
      // Sent, and refused by the port: a lost connection.
      ExpectError<ENError>([&] { http->ProcessJob("<T/>", false, reply); }, ::testing::_);
      continue;
    }
    const std::string expected =
        c.url.empty() ? "Не задан адрес сервера приложений: в файле соединения пуст ключ URL "
                        "раздела [HTTP]."
                      : "Адрес сервера приложений \"" + c.url +
                            "\" (ключ URL раздела [HTTP] файла соединения) не начинается с "
                            "http:// или https://.";
    ExpectError<Exception>([&] { http->ProcessJob("<T/>", false, reply); }, expected);
  }
}

TEST_P(HttpConnectionTest, RefusedConnectionIsALostConnection) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/";
  // The back end's own message for the same request.
  std::string back_end_message;
  try {
    ComPtr<IfxHttpResponse> response;
    CreateHttpRequest(testing::CreateHttpLib(GetParam()))->PostForm(url, "a", "", response);
  } catch (const Exception& e) {
    back_end_message = e.Message();
  }
  ASSERT_FALSE(back_end_message.empty());

  const ComPtr<TfxHTTPConnection> http = Connection(GetParam(), url);
  http->SetSessionID(5);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    if (const auto e = ExpectError<ENError>(
            [&] {
              std::string reply;
              http->ProcessJob("<T/>", compress, reply);
            },
            ::testing::_)) {
      // libcurl names the milliseconds it tried, which differ from one attempt to the next.
      const std::regex elapsed("after [0-9]+ ms");
      EXPECT_EQ(std::regex_replace(e->Message(), elapsed, "after ms"),
                std::regex_replace("Нет соединения с сервером приложений.\r\r" + back_end_message,
                                   elapsed, "after ms"));
      EXPECT_EQ(e->Code(), E_ABORT);
      EXPECT_TRUE(e->IsServerConnectionInvalid());
    }
  }
  // A failed call leaves the session number as it was.
  EXPECT_EQ(http->SessionID(), 5);
}

TEST(HttpConnectionSettingsTest, HttpLibChoosesTheBackEnd) {
  HttpTestServer server;
  // The back ends tell themselves apart by a 500 reply: the pooled client raises its protocol
  // error, the other hands the reply over.
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "EHttpProtocolError: HTTP/1.1 500 Internal Server Error"},
      {"HttpLib=\n", "EHttpProtocolError: HTTP/1.1 500 Internal Server Error"},
      {"HttpLib=indy\n", "EHttpProtocolError: HTTP/1.1 500 Internal Server Error"},
      {"HttpLib=CURL\n", "EHttpProtocolError: HTTP/1.1 500 Internal Server Error"},
      {"HttpLib=winhttp\n", "Exception: Internal Server Error"},
      {"HttpLib=WinHttp\n", "Exception: Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    server.Expect("POST", "/").Reply(500, "");
    const IniFile ini =
        IniFile::FromText(std::string("[HTTP]\nURL=") + server.Url() + "\n" + c.line);
    TfxHTTPConnection http(&ini);
    std::string reply;
    EXPECT_EQ(Raised([&] { http.ProcessJob("<T/>", false, reply); }), c.error);
    EXPECT_EQ(http.GetConnectionMode(), "HTTP");
  }
}

TEST(HttpConnectionSettingsTest, ProxySettings) {
  const testing::PrivateRegistry own_registry;
  struct Case {
    const char* lines;
    bool system_proxy;  // the user has one
    const char* server;
    const char* port;
    bool auto_auth;
    const char* user;
    const char* password;
  } cases[] = {
      // Nothing set, or a proxy switched off: direct, nothing set on the request object.
      {"", false, "", "", false, "", ""},
      {"ProxyEnable=FALSE\nProxyServer=px\nProxyPort=3128\n", false, "", "", false, "", ""},
      {"ProxyEnable=yes\nProxyServer=px\nProxyPort=3128\n", false, "", "", false, "", ""},
      {"ProxyPort=3128\nProxyAuthentication=MANUAL\nProxyUser=u\n", false, "", "", false, "", ""},
      // A server without the switch is used, with the user's own logon.
      {"ProxyServer=px\nProxyPort=3128\n", false, "px", "3128", true, "", ""},
      {"ProxyEnable=true\nProxyServer=px\nProxyPort=8080\nProxyAuthentication=auto\n", false, "px",
       "8080", true, "", ""},
      {"ProxyServer=px\nProxyAuthentication=Manual\nProxyUser=u\nProxyPassword=p\n", false, "px",
       "", false, "u", "p"},
      {"ProxyServer=px\nProxyAuthentication=TRUE\nProxyUser=u\nProxyPassword=p\n", false, "px", "",
       false, "u", "p"},
      // An unknown way of authentication gives neither the logon nor the credentials.
      {"ProxyServer=px\nProxyAuthentication=NTLM\nProxyUser=u\nProxyPassword=p\n", false, "px", "",
       false, "", ""},
      // Switched on without a server: the user's system proxy, or none.
      {"ProxyEnable=TRUE\nProxyPort=1\n", true, "sys.proxy", "8888", true, "", ""},
      {"ProxyEnable=True\nProxyPort=1\n", false, "", "", true, "", ""},
  };
  auto& registry = platform::DefaultRegistryStore();
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    if (c.system_proxy) {
      registry.WriteValue(platform::RegistryRoot::kCurrentUser, key, "ProxyServer",
                          platform::RegistryValue::Text("sys.proxy:8888"));
    } else {
      registry.DeleteValue(platform::RegistryRoot::kCurrentUser, key, "ProxyServer");
    }
    const IniFile ini = IniFile::FromText(std::string("[HTTP]\nURL=http://h/\n") + c.lines);
    TfxHTTPConnection http(&ini);
    const ComPtr<IfxHttpRequest>& request = http.Request();
    EXPECT_EQ(request->GetProxyServer(), c.server);
    EXPECT_EQ(request->GetProxyPort(), c.port);
    EXPECT_EQ(request->GetProxyAutoAuth(), c.auto_auth);
    EXPECT_EQ(request->GetProxyUserName(), c.user);
    EXPECT_EQ(request->GetProxyPassword(), c.password);
    EXPECT_EQ(http.URL(), "http://h/");
  }
}

TEST(HttpConnectionSettingsTest, WithoutParameterObjectTheConnectionFileIsRead) {
  TempDir home;
  const auto path = home / "Qel2Clnt.ini";
  // Values outside section HTTP reach the transport too: it reads the merged list.
  std::ofstream(path, std::ios::binary)
      << "[SERVER]\nServerMode=HTTP\nProxyUser=u\n[HTTP]\nURL=http://app:8080/srv\n"
         "ProxyServer=px\nProxyPort=3128\nProxyAuthentication=MANUAL\nProxyPassword=p\n";
  const std::string old_name = IniFileName;
  IniFileName = path.string();
  // Needed after the name changes, so that parameters read under the former name are not used
  // again.
  ResetClientIniParams();
  // The null pointer sends the transport to the connection file. It has to take the values while
  // it is built, because the name is put back before they are checked.
  TfxHTTPConnection http(nullptr);
  IniFileName = old_name;
  ResetClientIniParams();
  EXPECT_EQ(http.URL(), "http://app:8080/srv");
  EXPECT_EQ(http.Request()->GetProxyServer(), "px");
  EXPECT_EQ(http.Request()->GetProxyPort(), "3128");
  EXPECT_EQ(http.Request()->GetProxyUserName(), "u");
  EXPECT_EQ(http.Request()->GetProxyPassword(), "p");
}

TEST_P(HttpConnectionTest, RequestsGoThroughTheConfiguredProxy) {
  const struct {
    const char* name;
    TinyProxy::Options options;
    std::string lines;
  } cases[] = {
      {"open proxy", {}, ""},
      {"manual credentials",
       {"updater", "pr0xy-secret"},
       "ProxyAuthentication=MANUAL\nProxyUser=updater\nProxyPassword=pr0xy-secret\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProxy proxy(c.options);
    // The endpoint is the address of server_ as before; the added lines are what sends the request
    // by way of the proxy.
    const ComPtr<TfxHTTPConnection> http = Connection(
        GetParam(), server_.Url("/ep"),
        "ProxyServer=127.0.0.1\nProxyPort=" + std::to_string(proxy.port()) + "\n" + c.lines);
    Expect("<PROXIED/>");
    std::string reply;
    http->ProcessJob("<T/>", false, reply);
    EXPECT_EQ(reply, "<PROXIED/>");
    // The reply alone would look the same without a proxy. The Via header is added on the way, so
    // its text shows the route taken; the proxy's log is printed if it is missing.
    EXPECT_NE(LastRequest().Header("Via").find(testing::kTinyProxyVia), std::string::npos)
        << proxy.Log();
  }
}

}  // namespace
}  // namespace sarnol
