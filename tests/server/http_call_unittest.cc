// Reading HTTP requests into calls: form requests with their percent-encoded fields, and data
// requests, plain or packed, with the errors of those that cannot be read.
#include "server/dispatch/http_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/kernel/codecs/compression.h"
#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

// Fields are found by name in whatever order they come. A missing sessionid reads as 0, a missing
// or empty job_id as an empty string, and a name without "=" is passed over. A bare "+" is a space
// while %2B is a plus, so "a+b%2Bc" gives "a b+c".
TEST(HttpCallTest, FormRequests) {
  const struct {
    std::string body;
    std::string method;
    std::int64_t session;
    std::string task;
    std::string job_id;
  } cases[] = {
      {"method=job_cancel&sessionid=4052&job_id=17", "job_cancel", 4052, "", "17"},
      {"method=job_process&sessionid=-7&task=%3CA%20b%3D%22%D0%AF%22%2F%3E", "job_process", -7,
       "<A b=\"Я\"/>", ""},
      {"method=job_process&task=a+b%2Bc", "job_process", 0, "a b+c", ""},
      {"task&method=job_fetch&job_id=&sessionid=1", "job_fetch", 1, "", ""},
      // Windows-1251 bytes that are not UTF-8 are read as that code page.
      {"method=job_process&sessionid=1&task=%DF", "job_process", 1, "Я", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Both optional values stay empty because a form names its method and session in the body; the
    // charset after the media type must not hide that it is a form.
    const ServerCall call = ParseHttpCall(
        {"application/x-www-form-urlencoded;charset=utf-8", std::nullopt, std::nullopt, c.body},
        1 << 20);
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.session_id, c.session);
    EXPECT_EQ(call.task, c.task);
    EXPECT_EQ(call.job_id, c.job_id);
  }
}

TEST(HttpCallTest, DataRequests) {
  std::string packed = "<T a=\"" + std::string(9000, 'z') + "\"/>";
  // Copied first, since CompressData packs the string in place.
  const std::string task = packed;
  CompressData(packed);
  const ServerCall call = ParseHttpCall(
      {"application/octet-stream", std::string("job_process"), std::string("99"), packed}, 1 << 20);
  EXPECT_EQ(call.method, "job_process");
  EXPECT_EQ(call.session_id, 99);
  EXPECT_EQ(call.task, task);

  ExpectError<ENError>(
      [] {
        ParseHttpCall({"application/octet-stream", std::nullopt, std::string("1"), "<T/>"}, 100);
      },
      "В запросе данных нет заголовка method.");
  // The limit holds for the unpacked text: 6 + 9000 + 3 = 9009 bytes against 9000, though the
  // packed body itself is far smaller.
  ExpectError<ENError>(
      [&] {
        ParseHttpCall(
            {"application/octet-stream", std::string("job_process"), std::nullopt, packed}, 9000);
      },
      "Запрос не распакован: insufficient memory");
}

}  // namespace
}  // namespace sarnol::testing
