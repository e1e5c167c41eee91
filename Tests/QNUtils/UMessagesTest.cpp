#include "QNUtils/UMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace QNUtils;

namespace {

const std::string DataDir = std::string(QN_TEST_DATA_DIR) + "/QNUtils/";

// Sets the locale variables for one test and restores them after it.
class TLocaleEnv {
 public:
  TLocaleEnv() {
    for (const char* name : Names) {
      const char* value = std::getenv(name);
      FSaved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~TLocaleEnv() {
    for (std::size_t i = 0; i < FSaved.size(); ++i) {
      if (FSaved[i]) setenv(Names[i], FSaved[i]->c_str(), 1);
      else unsetenv(Names[i]);
    }
  }
  static constexpr const char* Names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::vector<std::optional<std::string>> FSaved;
};

}  // namespace

TEST(Messages, LanguageSectionOverridesDefault) {
  for (const char* name : {"Messages-utf16.txt", "Messages-utf8.txt", "Messages-ansi.txt"}) {
    EXPECT_EQ(LoadMessagesFromFile(DataDir + name, std::uint16_t{0x040C}), 0x040C);
    EXPECT_EQ(ResMsg("Greeting"), "Bonjour") << name;
    LoadMessagesFromFile(DataDir + name, std::uint16_t{0x0407});  // German: no section de
    EXPECT_EQ(ResMsg("Greeting"), "Hello") << name;
    EXPECT_EQ(ResMsg("Caf\xC3\xA9"), "Caf\xC3\xA9 \xE2\x82\xAC") << name;
  }
}

TEST(Messages, EscapesAreExpandedOnLoad) {
  LoadMessagesFromFile(DataDir + "Messages-utf8.txt", "en");
  EXPECT_EQ(ResMsg("Words"), "one\rtwo");
  EXPECT_EQ(ResMsg("Padded"), " inside ");
  EXPECT_EQ(ResMsg("Tabbed"), "a\tb");
}

TEST(Messages, Expand) {
  const struct {
    const char* Text;
    const char* Expected;
  } cases[] = {
      {"a\\nb", "a\rb"},     {"\\t", "\t"},          {"\\s\\s", "  "},        {"c:\\temp", "c:\temp"},
      {"back\\slash", "back lash"}, {"\\x stays", "\\x stays"}, {"end\\", "end\\"}, {"\\\\n", "\\\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.Text), c.Expected) << c.Text;
}

TEST(Messages, UnknownKeyAndCaseOfKeys) {
  LoadMessagesFromFile(DataDir + "Messages-utf8.txt", "en");
  EXPECT_EQ(ResMsg("NoSuchKey"), "<missing resource: NoSuchKey>");
  EXPECT_EQ(ResMsg("greeting"), "<missing resource: greeting>");  // keys compare exactly
}

TEST(Messages, LaterFileWinsForEqualKey) {
  LoadMessagesFromFile(DataDir + "ShellHelper.txt", "en");
  LoadMessagesFromFile(DataDir + "Client.txt", "en");
  EXPECT_EQ(ResMsg("Shared"), "client");
  EXPECT_EQ(ResMsg("ShellOnly"), "from shell");
}

TEST(Messages, ResMsgFmtNeverRaises) {
  LoadMessagesFromFile(DataDir + "Messages-utf8.txt", "en");
  EXPECT_EQ(ResMsgFmt("Count", 3), "3 files");
  EXPECT_EQ(ResMsgFmt("Count", "three"), "Error \"Count\" -->Format '%d files' invalid or incompatible with argument");
  EXPECT_EQ(ResMsgFmt("Count"), "Error \"Count\" -->No argument for format '%d files'");
  EXPECT_EQ(ResMsgFmt("NoSuchKey", 1), "<missing resource: NoSuchKey>");  // extra arguments are ignored
}

TEST(Messages, MissingOrMalformedFileLoadsWhatItCan) {
  LoadMessagesFromFile(DataDir + "no-such-file.txt", "fr");
  LoadMessagesFromFile(DataDir, "fr");  // a folder: logged, nothing loaded
  LoadMessagesFromFile(DataDir + "Malformed.txt", "fr");
  EXPECT_EQ(ResMsg("Good"), "kept");
}

TEST(Messages, LanguageIdentifiers) {
  const struct {
    std::uint16_t LangID;
    const char* Code;
  } toStr[] = {{0x041A, "hr"}, {0x081A, "hr"}, {0x0062, "en"}, {0x0436, "af"}, {0x040C, "fr"},
               {0x0C0C, "fr"}, {0x0407, "de"}, {0x0409, "en"}, {0x0465, "div"}, {0x0000, "en"}};
  for (const auto& c : toStr) EXPECT_EQ(LANGIDToStr(c.LangID), c.Code) << std::hex << c.LangID;
  const struct {
    const char* Code;
    std::uint16_t LangID;
  } toId[] = {{"sr", 0x1A}, {" FR ", 0x0C}, {"fr", 0x0C}, {"xx", 0x09}, {"", 0x09}, {"kok", 0x57}, {"f r", 0x09}};
  for (const auto& c : toId) EXPECT_EQ(StrToLANGID(c.Code), c.LangID) << "'" << c.Code << "'";
  EXPECT_EQ(LANGUAGES.front().Code, std::string("af"));
  EXPECT_EQ(LANGUAGES.back().Code, std::string("vi"));
}

TEST(Messages, UserDefaultLanguageFromLocale) {
  TLocaleEnv env;
  EXPECT_EQ(GetUserDefaultLangID(), 0x09);
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0C);
  setenv("LC_MESSAGES", "de_DE", 1);
  EXPECT_EQ(GetUserDefaultLangID(), 0x07);
  setenv("LC_ALL", "sv_SE@euro", 1);
  EXPECT_EQ(GetUserDefaultLangID(), 0x1D);
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(GetUserDefaultLangID(), 0x09);
}

TEST(Messages, ReloadWhileOtherThreadsRead) {
  const std::string file = DataDir + "Messages-utf8.txt";
  LoadMessagesFromFile(file, "fr");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string text = ResMsg("Greeting");
        if (text != "Hello" && text != "Bonjour") ++bad;
      }
    });
  }
  for (int round = 0; round < 200; ++round) LoadMessagesFromFile(file, round % 2 ? "fr" : "de");
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
}
