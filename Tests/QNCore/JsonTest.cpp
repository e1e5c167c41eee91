// The exact JSON writer: escapes, null forms, tuples and their joining.
#include <gtest/gtest.h>

#include <vector>

#include "QNCore/UQNJson.h"

using namespace QNCore;
using QNUtils::TDateTime;

namespace {

TEST(JsonTest, EncodeString) {
  struct TRow {
    std::string Source;
    bool EmptyAsNull;
    std::string Expected;
  };
  const TRow rows[] = {
      {"", true, "null"},
      {"", false, "\"\""},
      {"plain text", true, "\"plain text\""},
      {"a\"b/c\\", false, "\"a\\\"b\\/c\\\\\""},
      {"x\ty", false, "\"x\\ty\""},
      {"\b\n\f\r", false, "\"\\b\\n\\f\\r\""},
      // Every other control character is escaped too, so the text stays valid JSON.
      {std::string("a\x01z", 3), false, "\"a\\u0001z\""},
      {std::string("\x00", 1), false, "\"\\u0000\""},
      {"\x1f\x7f", false, "\"\\u001F\\u007F\""},
      {"nel\xC2\x85", false, "\"nel\\u0085\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", false, "\"ls\\u2028ps\\u2029\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", false, "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xE2\x80", false, "\"\xE2\x80\""},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(TQNJson::EncodeString(row.Source, row.EmptyAsNull), row.Expected) << row.Source;
  }
}

TEST(JsonTest, IntegersAndNull) {
  EXPECT_EQ(TQNJson::Null(), "null");
  EXPECT_EQ(TQNJson::EncodeInteger(0, true, 0), "null");
  EXPECT_EQ(TQNJson::EncodeInteger(0, false, 0), "0");
  EXPECT_EQ(TQNJson::EncodeInteger(-1, true, -1), "null");
  EXPECT_EQ(TQNJson::EncodeInteger(9223372036854775807LL, true, 0), "9223372036854775807");
  EXPECT_EQ(TQNJson::IntTuple("n", -5), "\"n\":-5");
  EXPECT_EQ(TQNJson::IntegerTuple("buffer_size", 1048576), "\"buffer_size\":1048576");
  EXPECT_EQ(TQNJson::Int64Tuple("id", 1234567890123LL), "\"id\":1234567890123");
}

TEST(JsonTest, TuplesLeaveEmptyMembersOut) {
  EXPECT_EQ(TQNJson::StringTuple("data", ""), "");
  EXPECT_EQ(TQNJson::StringTuple("data", "x\"y"), "\"data\":\"x\\\"y\"");
  EXPECT_EQ(TQNJson::NewObject({TQNJson::StringTuple("data", ""), TQNJson::IntTuple("n", 5)}), "{\"n\":5}");
  EXPECT_EQ(TQNJson::NewObject({}), "{}");
  EXPECT_EQ(TQNJson::NewArray({}), "[]");
  EXPECT_EQ(TQNJson::NewArray({"{}", "", "{\"a\":1}"}), "[{},{\"a\":1}]");
  EXPECT_EQ(TQNJson::Members({"", "", ""}), "");
  const std::vector<std::string> built = {"1", "", "2"};
  EXPECT_EQ(TQNJson::MembersOf(built), "1,2");
}

TEST(JsonTest, DateTimeToUnixUtcTuple) {
  EXPECT_EQ(TQNJson::DateTimeToUnixUtcTuple("time", TDateTime(0), true), "");
  EXPECT_EQ(TQNJson::DateTimeToUnixUtcTuple("time", TDateTime(-1), false), "");
  // 2001-09-09 01:46:40 UTC is Unix time 1000000000: day 37143 + 6400 s.
  const TDateTime utc(37143.0 + 6400.0 / 86400.0);
  EXPECT_EQ(TQNJson::DateTimeToUnixUtcTuple("time", utc, true), "\"time\":1000000000");
  EXPECT_EQ(TQNJson::DateTimeToUnixUtcTuple("time", QNUtils::UTCToLocal(utc), false), "\"time\":1000000000");
}

}  // namespace
