// The day-count date-time: days since 30 December 1899 with the time of day as the fraction,
// in local time. Conversions to and from calendar fields and the file system's clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace sarnol {

using TDateTime = double;

inline constexpr double kMSecsPerDay = 86400000.0;

struct DateParts {
  int year = 1899, month = 12, day = 30;
};
struct TimeParts {
  int hour = 0, minute = 0, second = 0, msec = 0;
};

// Raise ConvertError on an impossible date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);

// Calendar fields of a date-time; the time is rounded to the nearest millisecond.
DateParts DecodeDate(TDateTime value);
TimeParts DecodeTime(TDateTime value);
// Splits a date-time into whole days and milliseconds of the day, rounding to the millisecond.
void SplitDateTime(TDateTime value, std::int64_t& days, std::int64_t& msec_of_day);

// Local clock.
TDateTime Now();
TDateTime Date();

// Local date-time of a point of the system clock, to the millisecond, and back.
TDateTime UnixToLocalDateTime(std::int64_t seconds, std::int64_t nanoseconds = 0);
// The system clock point (seconds, nanoseconds) of a local date-time.
void LocalDateTimeToUnix(TDateTime value, std::int64_t& seconds, std::int64_t& nanoseconds);

// The process's fixed formats: "dd.mm.yyyy", "hh:mm:ss"; a date-time with no time part prints the
// date alone, and one with no date part the time alone.
std::string FormatDate(TDateTime value);
std::string FormatTime(TDateTime value);
std::string DateTimeToStr(TDateTime value);

// The ISO-like date-time texts of the server's file lists.
// "YYYY-MM-DD", "HH:MM:SS.ZZZ" or both joined by "T"; a zero part is left out, so the zero
// date-time gives the empty text.
std::string DateTimeToIsoText(TDateTime value);
// Reads the texts written by DateTimeToIsoText (the empty text gives 0). A date and time may carry
// one to three fraction digits. Raises ConvertError on any other form or an impossible value.
TDateTime IsoTextToDateTime(std::string_view text);
// "YYYY-MM-DD" for a whole part above 0, "HH:MM:SS.ZZZ" for a fraction above 0, joined by "T"
// when both are there; otherwise the empty text.
std::string DateTimeToHttpText(TDateTime value);

}  // namespace sarnol
