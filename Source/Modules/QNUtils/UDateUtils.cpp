#include "QNUtils/UDateUtils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

#include "QNUtils/UExceptions.h"

namespace QNUtils {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& Year, int& Month, int& Day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  Year = static_cast<int>(y + (Month <= 2));
}

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int DaysInMonth(int Year, int Month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && IsLeapYear(Year) ? 29 : days[Month - 1];
}

std::int64_t FloorDiv(std::int64_t A, std::int64_t B) {
  std::int64_t q = A / B;
  if ((A % B != 0) && ((A < 0) != (B < 0))) --q;
  return q;
}

TDateTime FromTm(const std::tm& Tm, int MilliSecond) {
  TDateTime result;
  TryEncodeDateTime(Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min,
                    Tm.tm_sec > 59 ? 59 : Tm.tm_sec, MilliSecond, result);
  return result;
}

}  // namespace

std::int64_t DateTimeToMSecs(TDateTime DateTime) {
  // Values from files and peers may be anything: beyond some ten thousand million days (27 million
  // years, far past any calendar date) they are held there, and NaN counts as 0, so that no
  // conversion overflows.
  constexpr double Limit = 1e10;
  const double value = std::isnan(DateTime.Value) ? 0 : std::clamp(DateTime.Value, -Limit, Limit);
  const double days = std::trunc(value);
  const std::int64_t dayCount = static_cast<std::int64_t>(days);
  // A time that rounds up to 24:00 is the next midnight, which this sum gives for negative days
  // as well (day -1 at 24:00 is day 0 at 00:00).
  const std::int64_t time = std::llround(std::fabs(value - days) * MSecsPerDay);
  return dayCount * MSecsPerDay + time;
}

TDateTime MSecsToDateTime(std::int64_t MSecs) {
  const std::int64_t days = FloorDiv(MSecs, MSecsPerDay);
  const double fraction = static_cast<double>(MSecs - days * MSecsPerDay) / MSecsPerDay;
  return TDateTime(days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction);
}

std::int64_t DateTimeToUnixMSecs(TDateTime DateTime) {
  return DateTimeToMSecs(DateTime) - UnixDateDelta * MSecsPerDay;
}

TDateTime UnixMSecsToDateTime(std::int64_t UnixMSecs) {
  return MSecsToDateTime(UnixMSecs + UnixDateDelta * MSecsPerDay);
}

TDateTime FileTimeToDateTime(TFileTime FileTime) {
  const std::int64_t hundredNs = static_cast<std::int64_t>(FileTime) - FileTimeUnixDelta;
  return UnixMSecsToDateTime(FloorDiv(hundredNs, 10'000));
}

TFileTime DateTimeToFileTime(TDateTime Utc) {
  return static_cast<TFileTime>(DateTimeToUnixMSecs(Utc) * 10'000 + FileTimeUnixDelta);
}

TDateTime NowUTC() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return UnixMSecsToDateTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TDateTime Now() { return UTCToLocal(NowUTC()); }

TDateTime UTCToLocal(TDateTime Utc) {
  const std::int64_t unixMs = DateTimeToUnixMSecs(Utc);
  const std::time_t seconds = static_cast<std::time_t>(FloorDiv(unixMs, 1000));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return FromTm(tm, static_cast<int>(unixMs - FloorDiv(unixMs, 1000) * 1000));
}

namespace {

std::tm TmOf(const TDateTimeParts& p) {
  std::tm tm{};
  tm.tm_year = p.Year - 1900;
  tm.tm_mon = p.Month - 1;
  tm.tm_mday = p.Day;
  tm.tm_hour = p.Hour;
  tm.tm_min = p.Minute;
  tm.tm_sec = p.Second;
  tm.tm_wday = p.DayOfWeek - 1;
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace

std::tm DateTimeToTm(TDateTime DateTime) { return TmOf(DecodeDateTime(DateTime)); }

TDateTime LocalToUTC(TDateTime Local) {
  const TDateTimeParts p = DecodeDateTime(Local);
  std::tm tm = TmOf(p);
  const std::time_t seconds = mktime(&tm);
  return UnixMSecsToDateTime(static_cast<std::int64_t>(seconds) * 1000 + p.MilliSecond);
}

TDateTimeParts DecodeDateTime(TDateTime DateTime) {
  const std::int64_t ms = DateTimeToMSecs(DateTime);
  const std::int64_t days = FloorDiv(ms, MSecsPerDay);
  std::int64_t time = ms - days * MSecsPerDay;
  TDateTimeParts p;
  CivilFromDays(days - UnixDateDelta, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(time / 3'600'000);
  time %= 3'600'000;
  p.Minute = static_cast<int>(time / 60'000);
  time %= 60'000;
  p.Second = static_cast<int>(time / 1000);
  p.MilliSecond = static_cast<int>(time % 1000);
  // 1899-12-30 was a Saturday (7).
  p.DayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
  return p;
}

bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MilliSecond,
                       TDateTime& Result) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month)) return false;
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || MilliSecond < 0 ||
      MilliSecond > 999) {
    return false;
  }
  const std::int64_t days = DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) + UnixDateDelta;
  const std::int64_t time = ((static_cast<std::int64_t>(Hour) * 60 + Minute) * 60 + Second) * 1000 + MilliSecond;
  Result = MSecsToDateTime(days * MSecsPerDay + time);
  return true;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int MilliSecond) {
  TDateTime result;
  if (!TryEncodeDateTime(Year, Month, Day, Hour, Minute, Second, MilliSecond, result)) {
    throw EConvertError("Invalid argument to date encode");
  }
  return result;
}

TDateTime DateOf(TDateTime DateTime) {
  return MSecsToDateTime(FloorDiv(DateTimeToMSecs(DateTime), MSecsPerDay) * MSecsPerDay);
}

const TFormatSettings& DefaultFormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

namespace {

const char* const ShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const LongDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const ShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const LongMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};

std::string Pad(int Value, int Digits) {
  std::string text = std::to_string(Value);
  if (static_cast<int>(text.size()) < Digits) text.insert(0, static_cast<std::size_t>(Digits) - text.size(), '0');
  return text;
}

bool StartsWithNoCase(std::string_view Text, std::size_t Pos, std::string_view Word) {
  if (Text.size() - Pos < Word.size()) return false;
  for (std::size_t k = 0; k < Word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(Text[Pos + k])) != Word[k]) return false;
  }
  return true;
}

bool IsAmPm(std::string_view Text, std::size_t Pos) {
  return StartsWithNoCase(Text, Pos, "am/pm") || StartsWithNoCase(Text, Pos, "a/p") ||
         StartsWithNoCase(Text, Pos, "ampm");
}

// Whether the hour whose specifier ends at Pos is shown on the 12-hour clock: the format says so
// by an am/pm specifier after it, before the next hour (quoted text does not count).
bool AmPmFollows(std::string_view Fmt, std::size_t Pos) {
  bool quoted = false;
  for (; Pos < Fmt.size(); ++Pos) {
    const char c = Fmt[Pos];
    if (c == '\'' || c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == 'a' || c == 'A')) {
      return IsAmPm(Fmt, Pos);
    } else if (c == 'h' || c == 'H') {
      return false;
    }
  }
  return false;
}

// Appends Fmt to Out, as Delphi's FormatDateTime reads a format: a run of one character (case
// included) is one specifier; an m right after an hour specifier (the last letter seen) is the
// minute. The c, t, ddddd and dddddd expansions are followed one level deep only, so that a
// format naming itself ends.
void AppendFormatted(std::string& Out, std::string_view Fmt, const TDateTimeParts& P, const TFormatSettings& S,
                     int Depth) {
  if (Depth >= 2) return;
  char lastToken = ' ';
  bool twelveHour = false;  // once an am/pm specifier was seen, later hours follow it too
  std::size_t i = 0;
  while (i < Fmt.size()) {
    const char starter = Fmt[i];
    char token = static_cast<char>(std::toupper(static_cast<unsigned char>(starter)));
    if (token >= 'A' && token <= 'Z') {
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    std::size_t count = 1;
    const auto takeRun = [&] {
      while (i + count < Fmt.size() && Fmt[i + count] == starter) ++count;
    };
    switch (token) {
      case '"':
      case '\'': {
        const std::size_t close = Fmt.find(starter, i + 1);
        const std::size_t end = close == std::string_view::npos ? Fmt.size() : close;
        Out.append(Fmt.substr(i + 1, end - i - 1));
        count = (close == std::string_view::npos ? Fmt.size() : close + 1) - i;
        break;
      }
      case 'Y':
        takeRun();
        Out += count <= 2 ? Pad(P.Year % 100, 2) : Pad(P.Year, 4);
        break;
      case 'M':
        takeRun();
        if (count <= 2) {
          Out += Pad(P.Month, static_cast<int>(count));
        } else {
          Out += count == 3 ? ShortMonthNames[P.Month - 1] : LongMonthNames[P.Month - 1];
        }
        break;
      case 'D':
        takeRun();
        if (count <= 2) {
          Out += Pad(P.Day, static_cast<int>(count));
        } else if (count == 3) {
          Out += ShortDayNames[P.DayOfWeek - 1];
        } else if (count == 4) {
          Out += LongDayNames[P.DayOfWeek - 1];
        } else {
          AppendFormatted(Out, count == 5 ? S.ShortDateFormat : S.LongDateFormat, P, S, Depth + 1);
        }
        break;
      case 'H': {
        takeRun();
        twelveHour = twelveHour || AmPmFollows(Fmt, i + count);
        int hour = P.Hour;
        if (twelveHour) {
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        Out += Pad(hour, static_cast<int>(std::min<std::size_t>(count, 2)));
        break;
      }
      case 'N':
        takeRun();
        Out += Pad(P.Minute, static_cast<int>(std::min<std::size_t>(count, 2)));
        break;
      case 'S':
        takeRun();
        Out += Pad(P.Second, static_cast<int>(std::min<std::size_t>(count, 2)));
        break;
      case 'Z':
        takeRun();
        Out += Pad(P.MilliSecond, static_cast<int>(std::min<std::size_t>(count, 3)));
        break;
      case 'T':
        takeRun();
        AppendFormatted(Out, count == 1 ? S.ShortTimeFormat : S.LongTimeFormat, P, S, Depth + 1);
        break;
      case 'C':
        takeRun();
        AppendFormatted(Out, S.ShortDateFormat, P, S, Depth + 1);
        // Milliseconds alone do not make a time worth showing.
        if (P.Hour || P.Minute || P.Second) {
          Out += ' ';
          AppendFormatted(Out, S.LongTimeFormat, P, S, Depth + 1);
        }
        break;
      case 'A': {
        // am/pm and a/p keep the case they are written in.
        const bool pm = P.Hour >= 12;
        if (StartsWithNoCase(Fmt, i, "am/pm")) {
          Out.append(Fmt.substr(i + (pm ? 3 : 0), 2));
          count = 5;
          twelveHour = true;
        } else if (StartsWithNoCase(Fmt, i, "a/p")) {
          Out.append(Fmt.substr(i + (pm ? 2 : 0), 1));
          count = 3;
          twelveHour = true;
        } else if (StartsWithNoCase(Fmt, i, "ampm")) {
          Out += pm ? S.TimePMString : S.TimeAMString;
          count = 4;
          twelveHour = true;
        } else if (StartsWithNoCase(Fmt, i, "aaaa")) {
          Out += LongDayNames[P.DayOfWeek - 1];
          count = 4;
        } else if (StartsWithNoCase(Fmt, i, "aaa")) {
          Out += ShortDayNames[P.DayOfWeek - 1];
          count = 3;
        } else {
          Out += starter;
        }
        break;
      }
      case '/':
        Out += S.DateSeparator;
        break;
      case ':':
        Out += S.TimeSeparator;
        break;
      default:
        Out += starter;
        break;
    }
    i += count;
  }
}

}  // namespace

std::string FormatDateTime(std::string_view Format, TDateTime DateTime, const TFormatSettings& Settings) {
  std::string out;
  const TDateTimeParts parts = DecodeDateTime(DateTime);
  AppendFormatted(out, Format.empty() ? std::string_view("c") : Format, parts, Settings, 0);
  return out;
}

}  // namespace QNUtils
