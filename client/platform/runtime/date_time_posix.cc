// Local time through the C library: the TZ variable is honoured.
#include <sys/time.h>

#include <ctime>

#include "client/platform/runtime/date_time.h"

namespace sarnol {

// The division cuts rather than rounds: 999,999,999 ns gives 999 ms, so a part under one second
// never reaches 1000.
TDateTime UnixToLocalDateTime(std::int64_t seconds, std::int64_t nanoseconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
         EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nanoseconds / 1000000));
}

void LocalDateTimeToUnix(TDateTime value, std::int64_t& seconds, std::int64_t& nanoseconds) {
  const DateParts d = DecodeDate(value);
  const TimeParts t = DecodeTime(value);
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // Minus one lets mktime decide from the zone's rules whether summer time applies; a plain 0
  // would move summer times by the daylight shift.
  tm.tm_isdst = -1;
  seconds = static_cast<std::int64_t>(mktime(&tm));
  // struct tm has no field for milliseconds, so they go round mktime.
  nanoseconds = static_cast<std::int64_t>(t.msec) * 1000000;
}

TDateTime Now() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return UnixToLocalDateTime(tv.tv_sec, static_cast<std::int64_t>(tv.tv_usec) * 1000);
}

}  // namespace sarnol
