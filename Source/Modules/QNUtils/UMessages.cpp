#include "QNUtils/UMessages.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UIniFile.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UUtils.h"

namespace QNUtils {

const std::array<TLangMatch, 67> LANGUAGES = {{
    {"af", 0x36},  {"sq", 0x1C}, {"ar", 0x01}, {"hy", 0x2B},  {"az", 0x2C}, {"eu", 0x2D},  {"be", 0x23},
    {"bg", 0x02},  {"ca", 0x03}, {"zh", 0x04}, {"hr", 0x1A},  {"cs", 0x05}, {"da", 0x06},  {"div", 0x65},
    {"nl", 0x13},  {"en", 0x09}, {"et", 0x25}, {"fo", 0x38},  {"fa", 0x29}, {"fi", 0x0B},  {"fr", 0x0C},
    {"gl", 0x56},  {"ka", 0x37}, {"de", 0x07}, {"el", 0x08},  {"gu", 0x47}, {"he", 0x0D},  {"hi", 0x39},
    {"hu", 0x0E},  {"is", 0x0F}, {"id", 0x21}, {"it", 0x10},  {"ja", 0x11}, {"kn", 0x4B},  {"kk", 0x3F},
    {"kok", 0x57}, {"ko", 0x12}, {"ky", 0x40}, {"lv", 0x26},  {"lt", 0x27}, {"mk", 0x2F},  {"ms", 0x3E},
    {"mr", 0x4E},  {"mn", 0x50}, {"no", 0x14}, {"pl", 0x15},  {"pt", 0x16}, {"pa", 0x46},  {"ro", 0x18},
    {"ru", 0x19},  {"sa", 0x4F}, {"sr", 0x1A}, {"sk", 0x1B},  {"sl", 0x24}, {"es", 0x0A},  {"sw", 0x41},
    {"sv", 0x1D},  {"syr", 0x5A}, {"ta", 0x49}, {"tt", 0x44}, {"te", 0x4A}, {"th", 0x1E},  {"tr", 0x1F},
    {"uk", 0x22},  {"ur", 0x20}, {"uz", 0x43}, {"vi", 0x2A},
}};

namespace {

// The process-wide table. Lookups share the lock; a load builds its entries first and then
// takes the lock exclusively only to store them, so a reload of the language while worker
// threads read texts is safe and short.
struct TMessageTable {
  std::shared_mutex Lock;
  std::unordered_map<std::string, std::string> Texts;
};

TMessageTable& Table() {
  static TMessageTable table;
  return table;
}

}  // namespace

void LoadMessagesFromFile(const std::string& FileName, const std::string& LanguageCode) {
  std::vector<TIniFile::TKeyValue> entries;
  try {
    const TIniFile file(FileName);
    // Keys are unique within a section, so the order of the entries of one section is free.
    entries = file.ReadSectionValues("default");
    auto language = file.ReadSectionValues(LanguageCode);
    entries.insert(entries.end(), std::make_move_iterator(language.begin()), std::make_move_iterator(language.end()));
  } catch (const Exception& E) {
    // A message file that cannot be read leaves the texts as they are; the keys it would have
    // brought show as missing, and the log says why.
    TLogger::Error("Message file not loaded: %s", E.Message());
    return;
  }
  TMessageTable& table = Table();
  std::unique_lock lock(table.Lock);
  for (auto& [key, value] : entries) table.Texts.insert_or_assign(std::move(key), Expand(value));
}

std::uint16_t LoadMessagesFromFile(const std::string& FileName, std::uint16_t LangID) {
  LoadMessagesFromFile(FileName, LANGIDToStr(LangID));
  return LangID;
}

void LoadModuleMessages(const std::string& Module) {
  LoadMessagesFromFile(ModuleBaseDir() + "Messages/" + Module + ".txt", GetUserDefaultLangID());
}

std::string ResMsg(std::string_view Key) {
  {
    TMessageTable& table = Table();
    std::shared_lock lock(table.Lock);
    const auto found = table.Texts.find(std::string(Key));
    if (found != table.Texts.end()) return found->second;
  }
  return Format(NO_MESSAGE, Key);
}

std::string ResMsgFmtArgs(std::string_view Key, std::span<const TFormatArg> Args) {
  try {
    return FormatArgs(ResMsg(Key), Args);
  } catch (const EConvertError& E) {
    return "Error \"" + std::string(Key) + "\" -->" + E.Message();
  }
}

std::string ResMsgSysError(std::string_view Key, int ErrorCode) {
  return ResMsgFmt(Key, SysErrorMessage(ErrorCode));
}

std::string Expand(std::string_view Text) {
  // One pass per escape, in this order, as the texts were always expanded: "\\n" therefore
  // gives a backslash and a carriage return.
  std::string text(Text);
  for (const auto& [escape, replacement] : {std::pair{"\\n", '\r'}, std::pair{"\\t", '\t'}, std::pair{"\\s", ' '}}) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == escape[0] && i + 1 < text.size() && text[i + 1] == escape[1]) {
        out += replacement;
        ++i;
      } else {
        out += text[i];
      }
    }
    text = std::move(out);
  }
  return text;
}

std::string LANGIDToStr(std::uint16_t LangID) {
  for (const auto& match : LANGUAGES) {
    if (match.LangID == (LangID & 0xFF)) return match.Code;
  }
  return "en";
}

std::uint16_t StrToLANGID(std::string_view Code) {
  const std::size_t first = Code.find_first_not_of(" \t\r\n");
  const std::size_t last = Code.find_last_not_of(" \t\r\n");
  std::string code(first == std::string_view::npos ? std::string_view() : Code.substr(first, last - first + 1));
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& match : LANGUAGES) {
    if (code == match.Code) return match.LangID;
  }
  return 0x09;
}

std::uint16_t GetUserDefaultLangID() {
  // The first of these that is set names the locale, as the C library decides LC_MESSAGES.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      const std::string_view locale(value);
      return StrToLANGID(locale.substr(0, locale.find_first_of("_.@")));
    }
  }
  return 0x09;
}

}  // namespace QNUtils
