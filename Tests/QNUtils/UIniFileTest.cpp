#include "QNUtils/UIniFile.h"

#include <gtest/gtest.h>

#include "QNUtils/UExceptions.h"

using namespace QNUtils;

namespace {
const std::string DataDir = std::string(QN_TEST_DATA_DIR) + "/QNUtils/";
}

TEST(IniFile, ProfileRulesForValues) {
  struct TCase {
    const char* Line;
    const char* Expected;
  } cases[] = {
      {"Key=plain", "plain"},
      {"Key =  blanks around  ", "blanks around"},
      {"Key=\"quoted\"", "quoted"},
      {"Key='single'", "single"},
      {"Key=\" kept blanks \"", " kept blanks "},
      {"Key=\"\"twice\"\"", "\"twice\""},
      {"Key=\"unbalanced", "\"unbalanced"},
      {"Key=a=b", "a=b"},
      {"Key=", ""},
  };
  for (const auto& c : cases) {
    const TIniFile file = TIniFile::FromBytes(std::string("[S]\r\n") + c.Line + "\r\n");
    EXPECT_EQ(file.ReadString("S", "Key", "<default>"), c.Expected) << c.Line;
  }
}

TEST(IniFile, NamesIgnoreCaseAndTheFirstKeyWins) {
  const TIniFile file = TIniFile::FromBytes(
      "; comment\nIgnored=before any section\n[Default]\nKey=first\nKEY=second\nnoequals\n[other]\nKey=o\n"
      "[DEFAULT]\nKey=third\nLate=added\n");
  EXPECT_EQ(file.ReadString("default", "key", ""), "first");
  EXPECT_EQ(file.ReadString("OTHER", "kEy", ""), "o");
  EXPECT_EQ(file.ReadString("default", "Missing", "dflt"), "dflt");
  EXPECT_EQ(file.ReadString("nosection", "Key", "dflt"), "dflt");
  EXPECT_EQ(file.ReadSections(), (std::vector<std::string>{"Default", "other"}));
  const auto values = file.ReadSectionValues("default");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], (TIniFile::TKeyValue{"Key", "first"}));
  EXPECT_EQ(values[1], (TIniFile::TKeyValue{"Late", "added"}));
  EXPECT_FALSE(file.SectionExists("Ignored"));
}

TEST(IniFile, EncodingsByByteOrderMark) {
  // "Café €" in each encoding, written out by hand.
  const std::string expected = "Caf\xC3\xA9 \xE2\x82\xAC";
  EXPECT_EQ(DecodeProfileText("Caf\xE9 \x80"), expected);  // Windows-1252
  EXPECT_EQ(DecodeProfileText("\xEF\xBB\xBF" "Caf\xC3\xA9 \xE2\x82\xAC"), expected);
  EXPECT_EQ(DecodeProfileText(std::string("\xFF\xFE" "C\0a\0f\0\xE9\0 \0\xAC\x20", 14)), expected);
  // An odd trailing byte of UTF-16 text is dropped; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(DecodeProfileText(std::string("\xFF\xFE" "A\0\x00\xD8" "B", 7)), "A\xEF\xBF\xBD");
  for (const char* name : {"Messages-utf16.txt", "Messages-utf8.txt", "Messages-ansi.txt"}) {
    const TIniFile file(DataDir + name);
    EXPECT_EQ(file.ReadString("default", "Caf\xC3\xA9", ""), expected) << name;
    EXPECT_EQ(file.ReadString("fr", "Greeting", ""), "Bonjour") << name;
  }
}

TEST(IniFile, MissingFileIsEmptyAndUnreadableFileIsAnError) {
  const TIniFile missing(DataDir + "does-not-exist.txt");
  EXPECT_TRUE(missing.ReadSections().empty());
  EXPECT_THROW(TIniFile{DataDir}, EInOutError);  // a folder
}

TEST(IniFile, MalformedFileKeepsItsGoodLines) {
  const TIniFile file(DataDir + "Malformed.txt");
  EXPECT_EQ(file.ReadString("default", "Good", ""), "kept");
}

TEST(IniFile, LargeFileOfManySectionsAndKeysIsIndexedByName) {
  // 80000 keys in one section and 2000 small sections, the big one opened again at the end:
  // every lookup goes by name, whatever the case, and the first occurrence keeps counting.
  constexpr int Keys = 80000, Sections = 2000;
  std::string text = "[Big]\n";
  for (int i = 0; i < Keys; ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  for (int s = 0; s < Sections; ++s) text += "[S" + std::to_string(s) + "]\nName=s" + std::to_string(s) + "\n";
  text += "[BIG]\nkey7=again\nLate=added\n";
  const TIniFile file = TIniFile::FromBytes(text);
  EXPECT_EQ(file.ReadSections().size(), static_cast<std::size_t>(Sections + 1));
  EXPECT_EQ(file.ReadString("big", "KEY79999", ""), "79999");
  EXPECT_EQ(file.ReadString("Big", "Key7", ""), "7");
  EXPECT_EQ(file.ReadString("s1999", "name", ""), "s1999");
  EXPECT_EQ(file.ReadString("S2000", "Name", "none"), "none");
  const auto values = file.ReadSectionValues("bIG");
  ASSERT_EQ(values.size(), static_cast<std::size_t>(Keys + 1));
  EXPECT_EQ(values[7], (TIniFile::TKeyValue{"Key7", "7"}));
  EXPECT_EQ(values.back(), (TIniFile::TKeyValue{"Late", "added"}));
}
