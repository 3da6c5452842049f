// Local time through the system's time zone and its rules for each year (the C library here reads
// TZ in a form of its own and knows no zone names).
#include <windows.h>

#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01 UTC.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The seconds from 1601-01-01 to 1970-01-01: 134,774 days of 86,400 seconds.
constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600;

// Splits the count into the two 32-bit halves of a FILETIME; TicksOf joins them again. The count
// must not be negative, since the cast to unsigned would make it huge.
FILETIME ToFileTime(std::int64_t ticks) {
  const auto u = static_cast<ULONGLONG>(ticks);
  return {static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

std::int64_t TicksOf(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

// The rules of the system's zone in force in the given year.
TIME_ZONE_INFORMATION ZoneInYear(int year) {
  // Zone rules can differ between years, so the zone's identity is read first and then its rules
  // for the asked year.
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION rules{};
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID ||
      !GetTimeZoneInformationForYear(static_cast<USHORT>(year), &zone, &rules))
    throw ConvertError("The system's time zone cannot be read");
  return rules;
}

}  // namespace

TDateTime UnixToLocalDateTime(std::int64_t seconds, std::int64_t nanoseconds) {
  // Must come before the sum is converted: an earlier point would give ToFileTime a negative
  // count. The limit itself is still accepted and gives tick 0.
  if (seconds < -kUnixEpochSeconds) throw ConvertError("Invalid argument to date encode");
  const FILETIME ft = ToFileTime((seconds + kUnixEpochSeconds) * kTicksPerSecond);
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc)) throw ConvertError("Invalid argument to date encode");
  const TIME_ZONE_INFORMATION zone = ZoneInYear(utc.wYear);
  if (!SystemTimeToTzSpecificLocalTime(&zone, &utc, &local))
    throw ConvertError("Invalid argument to date encode");
  return EncodeDate(local.wYear, local.wMonth, local.wDay) +
         EncodeTime(local.wHour, local.wMinute, local.wSecond,
                    static_cast<int>(nanoseconds / 1000000));
}

void LocalDateTimeToUnix(TDateTime value, std::int64_t& seconds, std::int64_t& nanoseconds) {
  const DateParts d = DecodeDate(value);
  const TimeParts t = DecodeTime(value);
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(d.year);
  local.wMonth = static_cast<WORD>(d.month);
  local.wDay = static_cast<WORD>(d.day);
  local.wHour = static_cast<WORD>(t.hour);
  local.wMinute = static_cast<WORD>(t.minute);
  local.wSecond = static_cast<WORD>(t.second);
  // A FILETIME starts at 1601, so an earlier year is refused before the zone is read for it.
  if (d.year < 1601) throw ConvertError("Invalid argument to date encode");
  const TIME_ZONE_INFORMATION zone = ZoneInYear(d.year);
  SYSTEMTIME utc{};
  FILETIME ft{};
  if (!TzSpecificLocalTimeToSystemTime(&zone, &local, &utc) || !SystemTimeToFileTime(&utc, &ft))
    throw ConvertError("Invalid argument to date encode");
  // wMilliseconds was left at zero, so this division has no remainder; the milliseconds are
  // carried separately, 250 giving 250,000,000 ns.
  seconds = TicksOf(ft) / kTicksPerSecond - kUnixEpochSeconds;
  nanoseconds = static_cast<std::int64_t>(t.msec) * 1000000;
}

TDateTime Now() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  const std::int64_t ticks = TicksOf(ft);
  // A remainder of 1,234,567 ticks becomes 123,456,700 ns, of which UnixToLocalDateTime keeps 123
  // ms.
  return UnixToLocalDateTime(ticks / kTicksPerSecond - kUnixEpochSeconds,
                             (ticks % kTicksPerSecond) * 100);
}

}  // namespace sarnol
