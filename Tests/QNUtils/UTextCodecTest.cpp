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

// One character for one, by Unicode's simple mapping: no final-sigma rule, "ß" stays, letters
// beyond the Basic Multilingual Plane stay as Windows leaves them.
TEST(TextCodec, WideLowerCaseMapsEveryLetter) {
  const struct {
    const char* Text;
    const char* Lower;
  } cases[] = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      {"J\xC3\x89R\xC3\x94ME", "j\xC3\xA9r\xC3\xB4me"},  // JÉRÔME
      {"J\xC3\xA9r\xC3\xB4me", "j\xC3\xA9r\xC3\xB4me"},  // Jérôme
      {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E\xC3\x97\xC3\x9F",
       "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE\xC3\x97\xC3\x9F"},  // ÀÖØÞ×ß: the sign and ß stay
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                 // capital sharp s
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},     // ĀāĂ: pairs in turn
      {"\xC4\xB0I", "ii"},                                          // İI: one character each
      {"\xC5\xB8", "\xC3\xBF"},                                     // Ÿ, far from its ÿ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},     // ΣΑΣ
      {"\xE2\x84\xA6\xE2\x84\xAA\xE2\x84\xAB", "\xCF\x89k\xC3\xA5"},  // ohm, kelvin, angstrom signs
      {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                     // ЖЁ
      {"\xE1\x82\xA0\xE1\x8E\xA0", "\xE2\xB4\x80\xEA\xAD\xB0"},     // Georgian, Cherokee
      {"\xE2\x85\xAB\xE2\x92\xB6\xEF\xBC\xA1", "\xE2\x85\xBB\xE2\x93\x90\xEF\xBD\x81"},  // Ⅻ Ⓐ Ａ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\x80"},                     // Deseret, beyond the plane
      {"a\xC3", "a\xEF\xBF\xBD"},                                   // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(WideLowerCase(c.Text), c.Lower) << c.Text;
}
