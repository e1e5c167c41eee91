#include "QNUtils/UTextCodec.h"

#include <gtest/gtest.h>

using namespace QNUtils;

TEST(TextCodec, Utf8AndUtf16) {
  const struct {
    const char* Utf8;
    std::u16string Utf16;
  } cases[] = {
      {"", u""},
      {"A", u"A"},
      {"\xC3\xA9", {0x00E9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // U+1F600 as a surrogate pair
      {"\xEF\xBF\xBD", {0xFFFD}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.Utf8), c.Utf16) << c.Utf8;
    EXPECT_EQ(Utf16ToUtf8(c.Utf16), c.Utf8) << c.Utf8;
  }
}

TEST(TextCodec, InvalidInputBecomesReplacement) {
  const struct {
    std::string Utf8;
    std::u16string Utf16;
  } cases[] = {
      {"\xC3", {0xFFFD}},                           // cut sequence
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},               // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},   // an encoded surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"a\x80z", {u'a', 0xFFFD, u'z'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.Utf8), c.Utf16);
    EXPECT_FALSE(IsValidUtf8(c.Utf8));
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");  // unpaired surrogate
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDE00}), "\xEF\xBF\xBD");
  EXPECT_TRUE(IsValidUtf8("plain \xC3\xA9 \xEF\xBF\xBD \xF0\x9F\x98\x80"));
}

TEST(TextCodec, Windows1252) {
  const struct {
    const char* Utf8;
    const char* Ansi;
  } cases[] = {
      {"abc", "abc"},
      {"\xE2\x82\xAC", "\x80"},      // euro sign
      {"\xC5\xA0", "\x8A"},          // S caron
      {"\xC5\xB8", "\x9F"},          // Y diaeresis
      {"\xC3\xA9\xC3\xBF", "\xE9\xFF"},
      {"\xC2\xA0", "\xA0"},
      {"\xC2\x81", "\x81"},          // undefined in the code page: the C1 control of that value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToAnsi(c.Utf8), c.Ansi) << c.Utf8;
    EXPECT_EQ(AnsiToUtf8(c.Ansi), c.Utf8) << c.Utf8;
  }
  // Characters outside the code page, and a C1 control the code page uses for a letter.
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD \xF0\x9F\x98\x80 \xC2\x80"), "? ? ?");
}

TEST(TextCodec, Utf16LengthCountsCodeUnits) {
  EXPECT_EQ(Utf16Length(""), 0u);
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("\xC3\xA9\xE2\x82\xAC"), 2u);
  EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2u);
}
