// Placeholder until the message files land: every key is missing.
#include "QNUtils/UMessages.h"

#include "QNUtils/UExceptions.h"

namespace QNUtils {

const std::array<TLangMatch, 67> LANGUAGES = {};

void LoadMessagesFromFile(const std::string&, const std::string&) {}
std::uint16_t LoadMessagesFromFile(const std::string&, std::uint16_t LangID) { return LangID; }
void LoadModuleMessages(const std::string&) {}
std::string ResMsg(std::string_view Key) { return Format(NO_MESSAGE, Key); }
std::string ResMsgFmtArgs(std::string_view Key, std::span<const TFormatArg> Args) {
  try {
    return FormatArgs(ResMsg(Key), Args);
  } catch (const EConvertError& E) {
    return "Error \"" + std::string(Key) + "\" -->" + E.Message();
  }
}
std::string ResMsgSysError(std::string_view Key, int ErrorCode) { return ResMsgFmt(Key, SysErrorMessage(ErrorCode)); }
std::string Expand(std::string_view Text) { return std::string(Text); }
std::string LANGIDToStr(std::uint16_t) { return "en"; }
std::uint16_t StrToLANGID(std::string_view) { return 9; }
std::uint16_t GetUserDefaultLangID() { return 9; }

}  // namespace QNUtils
