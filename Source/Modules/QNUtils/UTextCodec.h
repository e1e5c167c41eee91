// Text is UTF-8 everywhere inside the suite; these convert at the boundaries where a format or
// a peer needs UTF-16 or the ANSI code page (Windows-1252, so that hashes over "Ansi" texts
// equal those other clients compute). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace QNUtils {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view Text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view Text);
// Characters without a Windows-1252 form become '?'.
std::string Utf8ToAnsi(std::string_view Text);
std::string AnsiToUtf8(std::string_view Text);
bool IsValidUtf8(std::string_view Text);
// Length in UTF-16 code units: what the suite counts as characters.
std::size_t Utf16Length(std::string_view Text);
// Every letter of the text in lower case, one character for one as Windows' CharLowerW does:
// Unicode's simple lower-case mapping of the Basic Multilingual Plane ("JÉRÔME" gives "jérôme",
// "İ" gives "i"); characters beyond it stay, invalid sequences become U+FFFD.
std::string WideLowerCase(std::string_view Text);

}  // namespace QNUtils
