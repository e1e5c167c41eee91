#include "QNUtils/UDateUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QNUtils/UExceptions.h"

using namespace QNUtils;

namespace {

TFormatSettings LogSettings() {
  TFormatSettings settings;
  settings.DateSeparator = '-';
  settings.TimeSeparator = ':';
  return settings;
}

}  // namespace

TEST(FormatDateTime, TableOfCases) {
  const TDateTime morning = EncodeDateTime(2026, 3, 5, 7, 8, 9, 45);  // a Thursday
  const TDateTime evening = EncodeDateTime(2026, 12, 25, 19, 30, 0, 5);
  TFormatSettings dots = LogSettings();
  dots.DateSeparator = '.';
  dots.TimeSeparator = 'h';
  const struct {
    const char* Format;
    TDateTime Time;
    const TFormatSettings& Settings;
    const char* Expected;
  } cases[] = {
      {"YYYY-MM-DD HH:NN:SS:ZZZ", morning, LogSettings(), "2026-03-05 07:08:09:045"},
      {"yyyy-mm-dd hh:nn:ss:zzz", evening, LogSettings(), "2026-12-25 19:30:00:005"},
      {"YYYY-MM-DD HH:NN:SS:ZZZ", morning, dots, "2026-03-05 07h08h09h045"},
      {"yyyy/mm/dd", morning, dots, "2026.03.05"},
      {"d/m/yy", morning, LogSettings(), "5-3-26"},
      {"hh:mm", morning, LogSettings(), "07:08"},        // m after an hour is the minute
      {"h:m:s", morning, LogSettings(), "7:8:9"},
      {"mm hh mm", morning, LogSettings(), "03 07 08"},  // only the m after the hour
      {"z", evening, LogSettings(), "5"},
      {"'at' hh \"o'clock\"", morning, LogSettings(), "at 07 o'clock"},
      {"'unclosed", morning, LogSettings(), "unclosed"},
      {"h:nn am/pm", evening, LogSettings(), "7:30 pm"},
      {"h:nn AM/PM", morning, LogSettings(), "7:08 AM"},
      {"hh a/p", EncodeDateTime(2026, 1, 1, 0, 15), LogSettings(), "12 a"},
      {"h ampm", EncodeDateTime(2026, 1, 1, 12, 0), LogSettings(), "12 PM"},
      {"ddd dddd mmm mmmm", morning, LogSettings(), "Thu Thursday Mar March"},
      {"yyyy", EncodeDateTime(33, 1, 1), LogSettings(), "0033"},
      // A run of one character is one specifier, however long; the case splits runs.
      {"zz", evening, LogSettings(), "05"},
      {"hhh:nnn", morning, LogSettings(), "07:08"},
      {"mmmmm", morning, LogSettings(), "March"},
      {"Mm", morning, LogSettings(), "33"},
      {"cc", EncodeDateTime(2026, 3, 5), LogSettings(), "2026-03-05"},
      // Milliseconds alone do not add the time to c.
      {"c", EncodeDateTime(2026, 3, 5, 0, 0, 0, 500), LogSettings(), "2026-03-05"},
      {"c", morning, LogSettings(), "2026-03-05 07:08:09"},
      // m after the last letter being an hour; a quoted text between does not count as a letter.
      {"hh'h'mm", morning, LogSettings(), "07h08"},
      // am/pm inside quotes is text and leaves the 24-hour clock; the written case is kept.
      {"hh 'am/pm'", evening, LogSettings(), "19 am/pm"},
      {"h Am/Pm", evening, LogSettings(), "7 Pm"},
      {"aaa aaaa", morning, LogSettings(), "Thu Thursday"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Format, c.Time, c.Settings), c.Expected) << c.Format;
}

TEST(FormatDateTime, NestedFormatsExpandOneLevelDeep) {
  TFormatSettings settings = LogSettings();
  settings.ShortDateFormat = "yy ddddd";
  EXPECT_EQ(FormatDateTime("ddddd", EncodeDateTime(2026, 3, 5), settings), "26 ");
  settings.ShortDateFormat = "c";
  settings.LongTimeFormat = "t";
  // Each level adds its blank before the time; the third level adds nothing.
  EXPECT_EQ(FormatDateTime("c", EncodeDateTime(2026, 3, 5, 1, 2, 3), settings), "  ");
}

TEST(DateTime, EncodeDecodeAndInvalidFields) {
  const TDateTime value = EncodeDateTime(2024, 2, 29, 23, 59, 59, 999);
  const TDateTimeParts p = DecodeDateTime(value);
  EXPECT_EQ(p.Year, 2024);
  EXPECT_EQ(p.Month, 2);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 23);
  EXPECT_EQ(p.Minute, 59);
  EXPECT_EQ(p.Second, 59);
  EXPECT_EQ(p.MilliSecond, 999);
  EXPECT_EQ(p.DayOfWeek, 5);  // Thursday
  TDateTime ignored;
  EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, ignored));
  EXPECT_FALSE(TryEncodeDateTime(2024, 13, 1, 0, 0, 0, 0, ignored));
  EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 24, 0, 0, 0, ignored));
  EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 0, 0, 0, 1000, ignored));
  EXPECT_THROW(EncodeDateTime(2024, 4, 31), EConvertError);
  EXPECT_EQ(EncodeDateTime(1899, 12, 30).Value, 0.0);
  EXPECT_EQ(EncodeDateTime(1970, 1, 1).Value, 25569.0);
  EXPECT_EQ(EncodeDateTime(1601, 1, 1).Value, -109205.0);
  EXPECT_EQ(DateOf(value), EncodeDateTime(2024, 2, 29));
}

TEST(DateTime, NegativeValuesCountTheFractionAsTimeOfTheDay) {
  // -1.25 is 1899-12-29 06:00: the integral part is the day, the absolute fraction the time.
  const struct {
    double Value;
    std::int64_t MSecs;
  } cases[] = {
      {0.0, 0},
      {0.5, 43'200'000},
      {-0.5, 43'200'000},  // the same moment as 0.5
      {-1.0, -86'400'000},
      {-1.25, -86'400'000 + 21'600'000},
      {-1.75, -86'400'000 + 64'800'000},
      {1.25, 86'400'000 + 21'600'000},
      // Rounding to the next midnight gives the next day, for negative days too.
      {0.99999999999, 86'400'000},
      {-1.99999999999, 0},
      {-2.99999999999, -86'400'000},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToMSecs(TDateTime(c.Value)), c.MSecs) << c.Value;
  EXPECT_EQ(MSecsToDateTime(-86'400'000 + 21'600'000).Value, -1.25);
  EXPECT_EQ(MSecsToDateTime(-21'600'000).Value, -1.75);
  EXPECT_EQ(MSecsToDateTime(-86'400'000).Value, -1.0);
  const TDateTimeParts p = DecodeDateTime(TDateTime(-1.25));
  EXPECT_EQ(p.Year, 1899);
  EXPECT_EQ(p.Month, 12);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 6);
  EXPECT_EQ(p.DayOfWeek, 6);  // Friday
}

TEST(DateTime, BoundariesInWholeMilliseconds) {
  // A millisecond before and at midnight stay on their own days, whatever the double holds.
  for (std::int64_t day : {-700'000, -1, 0, 1, 46'000, 2'958'465}) {
    for (std::int64_t ms : {std::int64_t{0}, std::int64_t{1}, MSecsPerDay - 1}) {
      const std::int64_t total = day * MSecsPerDay + ms;
      EXPECT_EQ(DateTimeToMSecs(MSecsToDateTime(total)), total) << day << " " << ms;
    }
  }
  EXPECT_EQ(DateTimeToUnixMSecs(EncodeDateTime(1970, 1, 1, 0, 0, 0, 1)), 1);
  EXPECT_EQ(UnixMSecsToDateTime(-1), EncodeDateTime(1969, 12, 31, 23, 59, 59, 999));
}

TEST(DateTime, FileTime) {
  EXPECT_EQ(FileTimeToDateTime(0).Value, -109205.0);  // 1601-01-01
  EXPECT_EQ(FileTimeToDateTime(116'444'736'000'000'000).Value, 25569.0);
  EXPECT_EQ(DateTimeToFileTime(TDateTime(25569.0)), 116'444'736'000'000'000u);
  // 2026-03-05 07:08:09.045 UTC; the 100-ns units below a millisecond are cut.
  const TFileTime time = 116'444'736'000'000'000u + 1'772'694'489'045ull * 10'000u + 9'999u;
  EXPECT_EQ(FileTimeToDateTime(time), EncodeDateTime(2026, 3, 5, 7, 8, 9, 45));
  EXPECT_EQ(DateTimeToFileTime(EncodeDateTime(2026, 3, 5, 7, 8, 9, 45)), time - 9'999u);
  EXPECT_EQ(UnixNSecsToFileTime(0), 116'444'736'000'000'000u);
  EXPECT_EQ(FileTimeToUnixNSecs(116'444'736'000'000'001u), 100);
}

TEST(DateTime, LocalAndUtcRoundTrip) {
  const TDateTime utc = EncodeDateTime(2026, 7, 1, 12, 0, 0, 250);
  EXPECT_EQ(LocalToUTC(UTCToLocal(utc)), utc);
  const std::int64_t difference = DateTimeToMSecs(Now()) - DateTimeToMSecs(UTCToLocal(NowUTC()));
  EXPECT_LE(std::abs(difference), 60'000);  // the same clock, read twice
}

TEST(DateTime, ValuesFarOutsideTheCalendarAreHeldAtALimit) {
  // Such values come from damaged files or peers: they must format, never overflow.
  const char* const Format = "yyyy-mm-dd hh:nn:ss.zzz";
  EXPECT_EQ(FormatDateTime(Format, TDateTime(std::nan(""))), "1899-12-30 00:00:00.000");
  const double infinity = std::numeric_limits<double>::infinity();
  for (const double value : {1e300, -1e300, infinity, -infinity}) {
    const double limit = value > 0 ? 1e10 : -1e10;
    EXPECT_EQ(DateTimeToMSecs(TDateTime(value)), DateTimeToMSecs(TDateTime(limit))) << value;
    EXPECT_EQ(FormatDateTime(Format, TDateTime(value)), FormatDateTime(Format, TDateTime(limit))) << value;
    const TDateTimeParts parts = DecodeDateTime(TDateTime(value));
    EXPECT_TRUE(parts.Month >= 1 && parts.Month <= 12 && parts.Day >= 1 && parts.Day <= 31) << value;
  }
}
