#include "client/platform/runtime/date_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/platform/runtime/exceptions.h"

namespace sarnol {
namespace {

// Day 0 of the day count: 1899-12-30.
constexpr std::chrono::sys_days kDayZero = std::chrono::year_month_day{
    std::chrono::year{1899}, std::chrono::December, std::chrono::day{30}};

}  // namespace

// The plain range checks come first because the chrono types do not keep out-of-range numbers
// reliably; ok() then rejects days that the month lacks, such as 30 February. On failure result is
// left as it was. 1899-12-30 gives 0 and 1900-01-01 gives 2.
bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return false;
  result = static_cast<double>((std::chrono::sys_days{date} - kDayZero).count());
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  // The arithmetic is in floating point from the first product on. 06:00 is 21,600,000 ms, a
  // quarter of a day, so it gives 0.25.
  result = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw ConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, msec, r))
    throw ConvertError("Invalid argument to time encode");
  return r;
}

// For -1.25 the whole part is -1 and the fraction 0.25, which gives day -1 and 21,600,000 ms:
// 06:00 on 1899-12-29.
void SplitDateTime(TDateTime value, std::int64_t& days, std::int64_t& msec_of_day) {
  // Negative values count days backwards with a positive time fraction, as the format defines.
  const double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  days = static_cast<std::int64_t>(whole);
  msec_of_day = static_cast<std::int64_t>(std::llround(frac * kMSecsPerDay));
  // Rounding can reach a full day: 1.9999999999 rounds to 86,400,000 ms and becomes day 2 at 0 ms.
  // DecodeTime relies on this carry to keep its hour at 23 or less.
  if (msec_of_day >= static_cast<std::int64_t>(kMSecsPerDay)) {
    msec_of_day -= static_cast<std::int64_t>(kMSecsPerDay);
    days += value < 0 ? -1 : 1;
  }
}

DateParts DecodeDate(TDateTime value) {
  std::int64_t days, ms;
  SplitDateTime(value, days, ms);
  const std::chrono::year_month_day date{kDayZero + std::chrono::days{days}};
  return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day()))};
}

TimeParts DecodeTime(TDateTime value) {
  std::int64_t days, ms;
  SplitDateTime(value, days, ms);
  TimeParts t;
  // Peels off the smallest unit first: 3,723,004 ms leaves 4 ms, then 3 s, 2 min and 1 h.
  t.msec = static_cast<int>(ms % 1000);
  ms /= 1000;
  t.second = static_cast<int>(ms % 60);
  ms /= 60;
  t.minute = static_cast<int>(ms % 60);
  t.hour = static_cast<int>(ms / 60);
  return t;
}

TDateTime Date() {
  return std::trunc(Now());
}

std::string FormatDate(TDateTime value) {
  const DateParts d = DecodeDate(value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d.day, d.month, d.year);
  return buf;
}

std::string FormatTime(TDateTime value) {
  const TimeParts t = DecodeTime(value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

std::string DateTimeToStr(TDateTime value) {
  std::int64_t days, ms;
  SplitDateTime(value, days, ms);
  // Day 0 with a time counts as a time alone, so 0.25 gives "06:00:00". Plain 0 falls through to
  // the next test and gives "30.12.1899", while 2.5 gives "01.01.1900 12:00:00".
  if (days == 0 && ms != 0) return FormatTime(value);
  if (ms == 0) return FormatDate(value);
  return FormatDate(value) + " " + FormatTime(value);
}

namespace {

[[noreturn]] void ThrowDateTimeError(std::string_view text) {
  throw ConvertError("\"" + std::string(text) + "\" не является датой и временем");
}

// The number written by `count` decimal digits starting at the 1-based position `from`.
int DigitsAt(std::string_view text, std::size_t from, std::size_t count) {
  // Signs and blanks are refused, since each character must be a digit. There is no bounds check
  // here: callers must have matched the text's length first, and they ask for at most four digits,
  // so value cannot overflow.
  int value = 0;
  for (std::size_t i = from - 1; i < from - 1 + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') ThrowDateTimeError(text);
    value = value * 10 + (c - '0');
  }
  return value;
}

// A date and a time of day joined into one value; before the day-count origin the time still
// runs forward within its day, so it is subtracted from the negative day number.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  // Day -1 at 06:00 becomes -1.25, which SplitDateTime takes apart again; adding would give -0.75,
  // read as 18:00 on day 0.
  return date < 0 ? date - time : date + time;
}

}  // namespace

// The parts are left out by comparing the formatted texts, so the choice follows the rounded
// value. The results are 0, 10, 12 or 23 characters long, the lengths by which IsoTextToDateTime
// tells the forms apart.
std::string DateTimeToIsoText(TDateTime value) {
  const DateParts d = DecodeDate(value);
  const TimeParts t = DecodeTime(value);
  char date[32];
  char time[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.msec);
  const bool no_date = std::strcmp(date, "1899-12-30") == 0;
  const bool no_time = std::strcmp(time, "00:00:00.000") == 0;
  if (no_date) return no_time ? std::string() : std::string(time);
  if (no_time) return date;
  return std::string(date) + "T" + time;
}

TDateTime IsoTextToDateTime(std::string_view text) {
  // Characters are counted from 1; separators are not checked, digits are.
  switch (text.size()) {
    case 0:
      return 0;
    case 10:
      return EncodeDate(DigitsAt(text, 1, 4), DigitsAt(text, 6, 2), DigitsAt(text, 9, 2));
    case 12:
      return EncodeTime(DigitsAt(text, 1, 2), DigitsAt(text, 4, 2), DigitsAt(text, 7, 2),
                        DigitsAt(text, 10, 3));
    case 21:
    case 22:
    case 23: {
      // The digits after the seconds are read as a plain count of milliseconds, one to three
      // digits: ".5" is 5 ms. The server's own texts always carry three digits.
      const std::size_t fraction_digits = text.size() - 20;
      const int msec = DigitsAt(text, 21, fraction_digits);
      const TDateTime date =
          EncodeDate(DigitsAt(text, 1, 4), DigitsAt(text, 6, 2), DigitsAt(text, 9, 2));
      const TDateTime time =
          EncodeTime(DigitsAt(text, 12, 2), DigitsAt(text, 15, 2), DigitsAt(text, 18, 2), msec);
      return ComposeDateTime(date, time);
    }
    default:
      ThrowDateTimeError(text);
  }
}

// Does not use SplitDateTime, whose carry would move a time just before midnight to the next day.
// 2 gives "1900-01-01", 0.5 gives "12:00:00.000" and 2.5 gives both joined by T; zero and negative
// values give an empty text, as neither part is above zero.
std::string DateTimeToHttpText(TDateTime value) {
  const double whole = std::trunc(value);
  const double fraction = value - whole;
  std::string out;
  if (whole > 0) {
    // Only the whole part is passed, so rounding of the fraction cannot change the date.
    const DateParts d = DecodeDate(whole);
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
    out = date;
  }
  if (fraction > 0) {
    // A fraction a hair below a whole day stays on its own day.
    long long msec = std::llround(fraction * kMSecsPerDay);
    if (msec >= static_cast<long long>(kMSecsPerDay))
      msec = static_cast<long long>(kMSecsPerDay) - 1;
    char time[32];
    std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%03lld", msec / 3600000,
                  msec / 60000 % 60, msec / 1000 % 60, msec % 1000);
    if (!out.empty()) out += 'T';
    out += time;
  }
  return out;
}

}  // namespace sarnol
