#include "client/platform/runtime/date_time.h"

#include <gtest/gtest.h>

#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

using testing::ExpectError;

TEST(DateTime, DayCountFrom30December1899) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(2024, 3, 5), 45356.0);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
  for (int m : {0, 13}) ExpectError<ConvertError>([&] { EncodeDate(2023, m, 1); }, ::testing::_);
  ExpectError<ConvertError>([&] { EncodeDate(2023, 2, 29); }, ::testing::_);
  EXPECT_NO_THROW(EncodeDate(2024, 2, 29));
  ExpectError<ConvertError>([&] { EncodeTime(24, 0, 0, 0); }, ::testing::_);
  ExpectError<ConvertError>([&] { EncodeTime(0, 0, 0, 1000); }, ::testing::_);
}

TEST(DateTime, DayNumbersOfFarDatesLeapDaysAndDaysBeforeDayZero) {
  // 1900 is no leap year, so 28 February is day 60 and 1 March is day 61.
  const struct {
    int year, month, day;
    double number;
  } cases[] = {
      {1, 1, 1, -693593},   {1600, 2, 29, -109512}, {1899, 12, 29, -1},
      {1899, 12, 30, 0},    {1900, 2, 28, 60},      {1900, 3, 1, 61},
      {2000, 2, 29, 36585}, {2100, 3, 1, 73110},    {9999, 12, 31, 2958465},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.number);
    const DateParts d = DecodeDate(c.number);
    EXPECT_EQ((std::tuple{d.year, d.month, d.day}), (std::tuple{c.year, c.month, c.day}));
  }
  // A negative number counts its days backwards and its time forwards: -1.25 is 1899-12-29 06:00.
  EXPECT_EQ(DecodeDate(-1.25).day, 29);
  EXPECT_EQ(DecodeTime(-1.25).hour, 6);
  TDateTime unused;
  // Parts out of range have to be refused, not carried over or cut down: month -11 would count
  // back to a January, and 257 would turn into 1 if stored in a byte.
  for (const auto& [y, m, d] : {std::tuple{1900, 2, 29},
                                {2100, 2, 29},
                                {2023, 4, 31},
                                {0, 12, 31},
                                {10000, 1, 1},
                                {2023, 1, 0},
                                {2023, 1, 32},
                                {2023, -11, 1},
                                {2023, 257, 1},
                                {2023, 1, 257}}) {
    EXPECT_FALSE(TryEncodeDate(y, m, d, unused)) << y << "-" << m << "-" << d;
  }
}

TEST(DateTime, DecodeRoundsToTheMillisecond) {
  const TDateTime v = EncodeDate(2023, 5, 5) + EncodeTime(23, 59, 59, 999);
  const DateParts d = DecodeDate(v);
  const TimeParts t = DecodeTime(v);
  EXPECT_EQ((std::tuple{d.year, d.month, d.day}), (std::tuple{2023, 5, 5}));
  EXPECT_EQ((std::tuple{t.hour, t.minute, t.second, t.msec}), (std::tuple{23, 59, 59, 999}));
  // Half a millisecond short of midnight rounds into the next day.
  const TDateTime almost = EncodeDate(2023, 5, 5) + (kMSecsPerDay - 0.4) / kMSecsPerDay;
  // 0.4 ms short of midnight is nearer to midnight than to 23:59:59.999. Date and time must round
  // alike, or the result would be the 5th at 00:00, a day early.
  EXPECT_EQ(DecodeDate(almost).day, 6);
  EXPECT_EQ(DecodeTime(almost).hour, 0);
}

TEST(DateTime, FixedFormatsLeaveOutTheTimeAtMidnight) {
  // One millisecond after midnight the time is printed, though it reads 00:00:00, so the value
  // decides and not the rounded text. A time on day zero is shown without a date.
  struct Case {
    TDateTime value;
    const char* text;
  } cases[] = {
      {EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0), "05.03.2024 14:07:09"},
      {EncodeDate(2024, 3, 5), "05.03.2024"},
      {EncodeDate(2024, 3, 5) + EncodeTime(0, 0, 0, 1), "05.03.2024 00:00:00"},
      {EncodeTime(9, 5, 0, 0), "09:05:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToStr(c.value), c.text);
}

// Each year with the rules of its own. On Windows the zone is the system's: under Wine the one TZ
// names when Wine starts, which the tests' environment fixes to the same zone.
TEST(DateTime, LocalTimeFollowsTz) {
  testing::ScopedEnv tz("TZ", "Europe/Moscow");
  tzset();
  struct Case {
    std::int64_t secs;
    const char* local;
  };
  const Case cases[] = {
      {1683284587, "05.05.2023 14:03:07"},  // 11:03:07 UTC; UTC+3 all year since 2014
#ifndef _WIN32
      // Wine takes the host's zone for the Windows zone of the same rules this year, which has no
      // summer time in its history: the older rules are checked where the zone data has them.
      {1278000000, "01.07.2010 20:00:00"},  // 16:00 UTC; summer time, UTC+4, in 2010
      {1263556800, "15.01.2010 15:00:00"},  // 12:00 UTC; winter time, UTC+3, in 2010
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    const TDateTime local = UnixToLocalDateTime(c.secs, 45'000'000);
    EXPECT_EQ(DateTimeToStr(local), c.local);
    EXPECT_EQ(DecodeTime(local).msec, 45);
    std::int64_t s = 0, ns = 0;
    LocalDateTimeToUnix(local, s, ns);
    EXPECT_EQ(s, c.secs);
    EXPECT_EQ(ns, 45'000'000);
  }
}

}  // namespace
}  // namespace sarnol
