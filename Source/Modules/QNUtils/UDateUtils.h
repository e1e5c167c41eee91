// TDateTime: the Delphi date-time value (days since 1899-12-30 as a double, the fraction being
// the time of day), as files and the protocol carry it; local time unless a caller says UTC.
// Conversions go through integer milliseconds so that comparisons at exact boundaries are exact.
// Thread-safe (no shared state; local-time conversions use the reentrant C functions).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace QNUtils {

struct TDateTime {
  double Value = 0;

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double V) : Value(V) {}
  friend constexpr bool operator==(TDateTime A, TDateTime B) = default;
};

constexpr std::int64_t MSecsPerDay = 86'400'000;
// Days from 1899-12-30 to 1970-01-01.
constexpr std::int64_t UnixDateDelta = 25'569;

// The calendar value as whole milliseconds since 1899-12-30 00:00 (for negative values, as
// Delphi, the integral part is the day and the absolute fraction the time of that day). Values
// beyond 1e10 days either way count as 1e10 (or -1e10), NaN as 0.
std::int64_t DateTimeToMSecs(TDateTime DateTime);
TDateTime MSecsToDateTime(std::int64_t MSecs);

// Unix time in milliseconds, reading the value as UTC (no zone conversion).
std::int64_t DateTimeToUnixMSecs(TDateTime DateTime);
TDateTime UnixMSecsToDateTime(std::int64_t UnixMSecs);

// Windows FILETIME, as stored data and the protocol carry file times: 100-nanosecond units
// since 1601-01-01 UTC.
using TFileTime = std::uint64_t;
constexpr std::int64_t FileTimeUnixDelta = 116'444'736'000'000'000;  // 1601 to 1970 in 100 ns
constexpr TFileTime UnixNSecsToFileTime(std::int64_t UnixNSecs) {
  return static_cast<TFileTime>(UnixNSecs / 100 + FileTimeUnixDelta);
}
constexpr std::int64_t FileTimeToUnixNSecs(TFileTime FileTime) {
  return (static_cast<std::int64_t>(FileTime) - FileTimeUnixDelta) * 100;
}
// The UTC date-time of a FILETIME (millisecond precision) and back.
TDateTime FileTimeToDateTime(TFileTime FileTime);
TFileTime DateTimeToFileTime(TDateTime Utc);

TDateTime Now();     // local time
TDateTime NowUTC();  // UTC

TDateTime LocalToUTC(TDateTime Local);
TDateTime UTCToLocal(TDateTime Utc);

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
  int DayOfWeek = 7;  // 1 = Sunday ... 7 = Saturday, as Delphi's DayOfWeek
};

TDateTimeParts DecodeDateTime(TDateTime DateTime);
// DateTime's fields as the C library's calendar time (local time, daylight saving unknown: -1),
// for mktime and strftime.
std::tm DateTimeToTm(TDateTime DateTime);
// False when a field is out of its range (month 13, 30 February, hour 24 ...).
bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MilliSecond,
                       TDateTime& Result);
// Raises EConvertError on an invalid date or time.
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0,
                         int MilliSecond = 0);
TDateTime DateOf(TDateTime DateTime);  // midnight of that day

// Texts of FormatDateTime that depend on settings.
struct TFormatSettings {
  char DateSeparator = '-';
  char TimeSeparator = ':';
  std::string ShortDateFormat = "yyyy/mm/dd";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
};
const TFormatSettings& DefaultFormatSettings();

// Delphi's FormatDateTime: c d dd ddd dddd ddddd dddddd m mm mmm mmmm (minutes right after an
// hour) yy yyyy h hh n nn s ss z zz zzz t tt am/pm a/p ampm aaa aaaa / : and quoted literals;
// specifiers in either case, a run of one character as written being one specifier.
std::string FormatDateTime(std::string_view Format, TDateTime DateTime,
                           const TFormatSettings& Settings = DefaultFormatSettings());

}  // namespace QNUtils
