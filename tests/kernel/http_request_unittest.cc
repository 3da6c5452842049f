/*
 * Checks the request layer without a network: the text helpers and the system proxy lookup by
 * tables of inputs and results, and the request object against a back end that only records. A
 * request test sets the canned status, body or cookies on the back end, calls the request object,
 * then compares the result and the recorded parameters. Settings stay on the request object from
 * call to call, so the order of the steps inside a test is part of what it checks.
 */
#include "client/kernel/transports/http/http_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "client/platform/os/registry_store.h"
#include "client/platform/runtime/date_time.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::ScratchFolder;

// Space and ASCII punctuation become "%" and two upper-case hex digits, so "-" (0x2D) gives "%2D"
// and a space gives "%20", not "+". Letters, digits, control characters and the bytes of Cyrillic
// text pass unchanged. The row with a NUL is built with its length of 5, so that "cd" really is in
// the input and the result "ab" shows that encoding ends at the NUL.
TEST(HttpEncodeTest, EncodesAsciiPunctuationOnly) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"a b&c=d%", "a%20b%26c%3Dd%25"},
      {"file-name_1.txt", "file%2Dname%5F1%2Etxt"},
      {"<x/>", "%3Cx%2F%3E"},
      // "@" (0x40) lies between the encoded ranges and stays.
      {"~{|}[\\]^`@?>;:+", "%7E%7B%7C%7D%5B%5C%5D%5E%60@%3F%3E%3B%3A%2B"},
      {"Az09", "Az09"},
      {"Привет мир", "Привет%20мир"},
      {"a\r\nb\x01\x7F", "a\r\nb\x01\x7F"},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpEncode(c.text), c.encoded);
  }
}

// The whole part of the value gives the date and the fraction the time; "T" appears only between
// the two. The row with 0.9999999999 is about 0.009 ms short of midnight: rounded to milliseconds
// it would be 24:00:00.000, so the time is held at 23:59:59.999 and the date does not move.
TEST(DateTimeToHttpTextTest, WritesTheNonZeroParts) {
  const struct {
    TDateTime value;
    std::string text;
  } cases[] = {
      {0, ""},
      {EncodeDate(2024, 3, 1), "2024-03-01"},
      {EncodeDate(2024, 3, 1) + EncodeTime(13, 5, 9, 250), "2024-03-01T13:05:09.250"},
      {EncodeTime(8, 0, 0, 0), "08:00:00.000"},
      {EncodeTime(23, 59, 59, 999), "23:59:59.999"},
      // A fraction that rounds up to a whole day stays on its own day.
      {EncodeDate(2024, 3, 1) + 0.9999999999, "2024-03-01T23:59:59.999"},
      // Days before the zero date have no whole part above 0 and no fraction above 0.
      {-1.5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeToHttpText(c.value), c.text);
  }
}

// Parameters are joined in the order they were added. A Null gives the bare name, "n", while an
// unassigned Variant gives the name with an empty value, "e=". Only text values are encoded: the
// "-" of "a-b" becomes "%2D", but the date keeps its dashes and colons, and the names "job_id" and
// "x.y" keep their punctuation.
TEST(TfxHttpParamsTest, GetURLStrEncodesValuesByKind) {
  TfxHttpParams params;
  EXPECT_EQ(params.GetURLStr(), "");
  params.AddParam("task", "x y");
  params.AddParam("n", Variant::Null());
  params.AddParam("job_id", 5);
  EXPECT_EQ(params.GetURLStr(), "task=x%20y&n&job_id=5");

  params.Clear();
  EXPECT_EQ(params.Count(), 0);
  params.AddParam("d", Variant::OfDate(EncodeDate(2024, 3, 1) + EncodeTime(13, 5, 9, 250)));
  params.AddParam("e", Variant());
  params.AddParam("x.y", "a-b");
  EXPECT_EQ(params.GetURLStr(), "d=2024-03-01T13:05:09.250&e=&x.y=a%2Db");
}

TEST(TfxHttpParamsTest, AddParamReplacesRegardlessOfCaseInPlace) {
  TfxHttpParams params;
  for (int i = 0; i < 20; ++i) params.AddParam("p" + std::to_string(i), i);
  // The twenty names before it take the indexes 0 to 19, so this one lands at 20. The two later
  // calls differ from existing names only in case, in Latin and in Cyrillic, and replace values
  // without adding entries: the count is 21.
  params.AddParam("Имя", "1");
  params.AddParam("P3", "three");
  params.AddParam("ИМЯ", "2");
  EXPECT_EQ(params.Count(), 21);
  EXPECT_EQ(params.IndexOfParam("p3"), 3);
  // The first spelling of the name is kept; only the value is replaced.
  EXPECT_EQ(params[3].Name, "p3");
  EXPECT_EQ(params[3].Value.ToString(), "three");
  EXPECT_EQ(params.IndexOfParam("имя"), 20);
  EXPECT_EQ(params[20].Value.ToString(), "2");
  EXPECT_EQ(params.IndexOfParam("missing"), -1);
}

// A byte order mark decides the encoding and is dropped from the text. Without one, bytes that
// form valid UTF-8 are taken as such and others as Windows-1251: in "\xCF\xF0" the first byte
// opens a two-byte sequence, but 0xF0 cannot continue it.
TEST(StreamToTextTest, HonoursByteOrderMarks) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBF\xD0\x9F\xD1\x80", "Пр"},
      {std::string("\xFF\xFE\x1F\x04\x40\x04", 6), "Пр"},
      {std::string("\xFE\xFF\x04\x1F\x04\x40", 6), "Пр"},
      {"\xD0\x9F\xD1\x80", "Пр"},  // valid UTF-8
      {"\xCF\xF0", "Пр"},          // Windows-1251
      {"plain\r\n", "plain\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream stream(c.bytes);
    // The remainder keeps the position inside the stream: 0 for an empty one, 2 (the end) for two
    // bytes, 2 for longer ones.
    stream.seekg(2 % (c.bytes.size() + 1));  // read from position 0 wherever the stream stands
    EXPECT_EQ(StreamToText(stream), c.text);
  }
}

constexpr const char* kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The value is split at its first colon and both halves are trimmed, so "http=a:1;https=b:2" gives
// the server "http=a" and all the rest as the port. The result depends on the server alone: " :
// 3128" fills in the port and still gives false. A number in place of text counts as no setting.
TEST(GetSystemProxyTest, SplitsTheProxyServerValue) {
  const struct {
    platform::RegistryValue value;
    bool found;
    std::string server;
    std::string port;
  } cases[] = {
      {platform::RegistryValue::Text(" proxy.local : 3128 "), true, "proxy.local", "3128"},
      {platform::RegistryValue::Text("proxy.local"), true, "proxy.local", ""},
      {platform::RegistryValue::Text("http=a:1;https=b:2"), true, "http=a", "1;https=b:2"},
      {platform::RegistryValue::Text("proxy:8080", platform::kRegExpandSz), true, "proxy", "8080"},
      {platform::RegistryValue::Text(""), false, "", ""},
      {platform::RegistryValue::Text(" : 3128"), false, "", "3128"},
      {platform::RegistryValue::Dword(3128), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.AsText());
    // Made anew for each row, so that no row finds the value written by the one before.
    testing::PrivateRegistry registry;
    platform::DefaultRegistryStore().WriteValue(platform::RegistryRoot::kCurrentUser,
                                                kInternetSettings, "ProxyServer", c.value);
    // The old texts show that both outputs are overwritten even when the result is false.
    std::string server = "old";
    std::string port = "old";
    EXPECT_EQ(GetSystemProxy(server, port), c.found);
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(port, c.port);
  }
}

TEST(GetSystemProxyTest, MissingKeyOrValueGivesFalse) {
  std::string server;
  std::string port;
  testing::PrivateRegistry registry;
  EXPECT_FALSE(GetSystemProxy(server, port));
  // Writing another value creates the key, so the second call meets a key without ProxyServer,
  // where the first met no key at all.
  platform::DefaultRegistryStore().WriteValue(platform::RegistryRoot::kCurrentUser,
                                              kInternetSettings, "ProxyEnable",
                                              platform::RegistryValue::Dword(1));
  EXPECT_FALSE(GetSystemProxy(server, port));
}

// A back end that records the requests it is given and answers with a canned reply.
class RecordingLib : public ComObject<IfxHttpLib> {
 public:
  class Response : public ComObject<IfxHttpResponse> {
   public:
    Response(int status, std::string body, std::string cookies)
        : status_(status), cookies_(std::move(cookies)), body_(std::move(body)) {}
    // The stream belongs to the response, so a caller must hold the response while it reads.
    std::istream& GetDocument() override { return body_; }
    Variant GetReserved() override { return Variant::Null(); }
    std::string GetCookies() override { return cookies_; }
    std::int32_t GetStatusCode() override { return status_; }
    std::string GetStatusText() override { return std::to_string(status_); }

   private:
    int status_;
    std::string cookies_;
    std::istringstream body_;
  };

  // The request is recorded before the failure is thrown, so a failed call leaves its entry too.
  // The header lines are copied because the parameters hold only a pointer to a list that the
  // tests change between calls; a null pointer is recorded as an empty list.
  ComPtr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& AParams) override {
    requests.push_back(AParams);
    header_lines.push_back(AParams.CustomHeaders ? *AParams.CustomHeaders : HttpHeaderLines{});
    if (fail) throw std::runtime_error("back end failed");
    return MakeComObject<Response>(status, body, cookies);
  }
  // True for just one pair of text and code, so a wrong answer shows if either argument is lost on
  // the way.
  bool SameError(const std::exception& E, std::int32_t AErrCode) override {
    return AErrCode == 901 && std::string(E.what()) == "unreachable";
  }

  int status = 200;
  std::string body = "reply";
  std::string cookies;
  bool fail = false;
  // The two lists grow together: the same index in both means the same request.
  std::vector<TfxHttpRequestParams> requests;
  std::vector<HttpHeaderLines> header_lines;
};

class TfxHttpRequestTest : public ::testing::Test {
 protected:
  // Kept by its own class, not as the interface, so that the tests can reach the canned answer and
  // the recordings behind request_.
  ComPtr<RecordingLib> lib_ = MakeComObject<RecordingLib>();
  ComPtr<IfxHttpRequest> request_ = CreateHttpRequest(lib_);
};

TEST_F(TfxHttpRequestTest, RequestsCarryTheObjectsSettings) {
  request_->SetProxyServer("proxy");
  request_->SetProxyPort("3128");
  request_->SetProxyAutoAuth(true);
  request_->SetProxyUserName("user");
  request_->SetProxyPassword("secret");
  request_->GetCustomHeaders().push_back("method=job_process");
  ComPtr<IfxHttpResponse> response;

  EXPECT_TRUE(request_->PostForm("http://h/a", "x=Пр", "c=1", response));
  EXPECT_EQ(StreamToText(response->GetDocument()), "reply");
  request_->GetCustomHeaders().clear();
  // No content type has been set yet, so the form post above and this data post each send their
  // own default. The one set below then applies to the Get. The explicit length keeps the leading
  // NUL in the body.
  EXPECT_TRUE(request_->PostData("http://h/b", std::string("\0\1", 2), "", response));
  request_->SetContentType("text/xml");
  EXPECT_TRUE(request_->Get("http://h/c", "", response));

  ASSERT_EQ(lib_->requests.size(), 3u);
  const TfxHttpRequestParams& form = lib_->requests[0];
  EXPECT_EQ(form.Method, "POST");
  EXPECT_EQ(form.URL, "http://h/a");
  EXPECT_EQ(form.URLData, "x=\xD0\x9F\xD1\x80");
  EXPECT_EQ(form.ContentType, "application/x-www-form-urlencoded;charset=utf-8");
  EXPECT_EQ(form.Cookies, "c=1");
  EXPECT_EQ(form.ProxyServer, "proxy");
  EXPECT_EQ(form.ProxyPort, "3128");
  EXPECT_TRUE(form.ProxyAutoAuth);
  EXPECT_EQ(form.ProxyUserName, "user");
  EXPECT_EQ(form.ProxyPassword, "secret");
  // The list was cleared after the first call, yet its recorded copy still holds the line.
  EXPECT_EQ(lib_->header_lines[0], HttpHeaderLines{"method=job_process"});

  EXPECT_EQ(lib_->requests[1].URLData, std::string("\0\1", 2));
  EXPECT_EQ(lib_->requests[1].ContentType, "application/octet-stream");
  // The list goes along even when empty.
  EXPECT_NE(lib_->requests[1].CustomHeaders, nullptr);
  EXPECT_TRUE(lib_->header_lines[1].empty());

  EXPECT_EQ(lib_->requests[2].Method, "GET");
  EXPECT_EQ(lib_->requests[2].URLData, "");
  EXPECT_EQ(lib_->requests[2].ContentType, "text/xml");
}

TEST_F(TfxHttpRequestTest, StatusOtherThan200IsFalseAndKeepsTheResponse) {
  // 204 is a success in HTTP, but here only 200 gives true.
  lib_->status = 204;
  ComPtr<IfxHttpResponse> response;
  EXPECT_FALSE(request_->Get("http://h/", "", response));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->GetStatusCode(), 204);
  EXPECT_FALSE(request_->PostData("http://h/", "d", "", response));
  ASSERT_TRUE(response);

  // The text versions hand over no response. On failure they empty the caller's strings, although
  // the back end did send the body "reply".
  std::string text = "old";
  std::string cookies = "old";
  EXPECT_FALSE(request_->GetText("http://h/", text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(request_->PostFormText("http://h/", "a=1", text, cookies));
  EXPECT_EQ(text, "");
  EXPECT_EQ(cookies, "");
}

TEST_F(TfxHttpRequestTest, TextOperationsDecodeTheBodyAndGiveCookies) {
  lib_->body = "\xEF\xBB\xBF\xD0\x9F";
  lib_->cookies = "a=1; b=2";
  std::string text;
  std::string cookies;
  EXPECT_TRUE(request_->GetText("http://h/", "s=1", text));
  EXPECT_EQ(text, "П");
  EXPECT_EQ(lib_->requests.back().Cookies, "s=1");
  EXPECT_TRUE(request_->PostFormText("http://h/", "a=1", text, cookies));
  EXPECT_EQ(text, "П");
  EXPECT_EQ(cookies, "a=1; b=2");
  // Neither the "s=1" of the earlier call nor the cookies received with its reply are sent again:
  // cookies go out only when the caller passes them.
  EXPECT_EQ(lib_->requests.back().Cookies, "");
}

TEST_F(TfxHttpRequestTest, GetFileWritesOnlyOnSuccess) {
  ScratchFolder folder;
  folder.Write("old.bin", "old content");
  lib_->body = std::string("new\0bytes", 9);
  // The name differs from the existing file in case only, and that file is replaced, not joined by
  // a second one. The body is written byte for byte, its NUL included.
  EXPECT_TRUE(request_->GetFile("http://h/f", folder.Win("OLD.bin")));
  EXPECT_EQ(folder.Read("old.bin"), std::string("new\0bytes", 9));

  lib_->status = 404;
  EXPECT_FALSE(request_->GetFile("http://h/f", folder.Win("missing.bin")));
  EXPECT_FALSE(folder.Exists("missing.bin"));

  lib_->status = 200;
  if (const auto e = ExpectError<FileOpenError>(
          [&] { request_->GetFile("http://h/f", folder.Win("no-such-folder\\x.bin")); },
          ::testing::_)) {
    // A search backwards from position 0 can match only at the start. The rest of the message is
    // left out of the comparison.
    EXPECT_EQ(e->Message().rfind(
                  "Cannot create file \"" + folder.Win("no-such-folder\\x.bin") + "\". ", 0),
              0u)
        << e->Message();
  }
}

TEST_F(TfxHttpRequestTest, BackEndErrorsPassThroughAndSameErrorForwards) {
  lib_->fail = true;
  ComPtr<IfxHttpResponse> response;
  ExpectError<std::runtime_error>([&] { request_->PostForm("http://h/", "", "", response); },
                                  ::testing::_);
  // The exception leaves before a response is assigned, so the caller's pointer stays empty.
  EXPECT_FALSE(response);
  EXPECT_TRUE(request_->SameError(std::runtime_error("unreachable"), 901));
  EXPECT_FALSE(request_->SameError(std::runtime_error("unreachable"), 902));
}

TEST_F(TfxHttpRequestTest, UseSystemProxyTakesServerAndPortOnly) {
  testing::PrivateRegistry registry;
  request_->SetProxyServer("named");
  request_->SetProxyPort("1");
  request_->SetProxyAutoAuth(true);
  request_->UseSystemProxy();  // no system proxy: nothing changes
  EXPECT_EQ(request_->GetProxyServer(), "named");
  EXPECT_EQ(request_->GetProxyPort(), "1");

  platform::DefaultRegistryStore().WriteValue(platform::RegistryRoot::kCurrentUser,
                                              kInternetSettings, "ProxyServer",
                                              platform::RegistryValue::Text("sys:3128"));
  request_->UseSystemProxy();
  EXPECT_EQ(request_->GetProxyServer(), "sys");
  EXPECT_EQ(request_->GetProxyPort(), "3128");
  // The registry value names only a server and a port, so the logon setting made earlier stays.
  EXPECT_TRUE(request_->GetProxyAutoAuth());
}

}  // namespace
}  // namespace sarnol
