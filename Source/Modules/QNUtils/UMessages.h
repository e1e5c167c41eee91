// The process-wide message table: user-visible texts by key, loaded from the INI message files
// beside the programs ("Messages/<Module>.txt"), section "default" then the language's section.
// Lookups may run on any thread; loads are guarded against concurrent lookups.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "QNUtils/UFormat.h"

namespace QNUtils {

// The text of an unknown key, formatted with the key.
inline constexpr const char* NO_MESSAGE = "<missing resource: %s>";

struct TLangMatch {
  const char* Code;
  std::uint16_t LangID;
};
extern const std::array<TLangMatch, 67> LANGUAGES;

// Loads section "default", then section LanguageCode, of FileName into the table (later loads
// win for equal keys). A missing file or section loads nothing and raises nothing.
void LoadMessagesFromFile(const std::string& FileName, const std::string& LanguageCode);
std::uint16_t LoadMessagesFromFile(const std::string& FileName, std::uint16_t LangID);
// Loads "Messages/<Module>.txt" beside the programs for the user's default language: what each
// library's initialization does for its own message file.
void LoadModuleMessages(const std::string& Module);

// The text of Key, or NO_MESSAGE formatted with Key.
std::string ResMsg(std::string_view Key);

// ResMsg(Key) formatted with Args; a text that does not fit its arguments never raises: it gives
// 'Error "Key" -->' followed by the reason.
std::string ResMsgFmtArgs(std::string_view Key, std::span<const TFormatArg> Args);
template <class... A>
std::string ResMsgFmt(std::string_view Key, const A&... Args) {
  if constexpr (sizeof...(A) == 0) {
    return ResMsgFmtArgs(Key, {});
  } else {
    const TFormatArg list[] = {TFormatArg(Args)...};
    return ResMsgFmtArgs(Key, list);
  }
}
// ResMsgFmt(Key, [the system's text for ErrorCode]) (errno, taken by the caller on entry).
std::string ResMsgSysError(std::string_view Key, int ErrorCode);

// "\n" to a carriage return (character 13), "\t" to a tab, "\s" to a blank; other backslashes stay.
std::string Expand(std::string_view Text);

std::string LANGIDToStr(std::uint16_t LangID);
std::uint16_t StrToLANGID(std::string_view Code);
// The user's default language identifier, from the locale environment (LC_ALL, LC_MESSAGES, LANG).
std::uint16_t GetUserDefaultLangID();

}  // namespace QNUtils
