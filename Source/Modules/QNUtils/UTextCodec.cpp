#include "QNUtils/UTextCodec.h"

#include <cstdint>

namespace QNUtils {
namespace {

constexpr char32_t Replacement = 0xFFFD;

// Code points of Windows-1252 bytes 0x80..0x9F (0 where the code page leaves a byte undefined;
// such bytes map to the C1 control of the same value, as Windows does).
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes one code point at Pos, advancing it; invalid input gives Replacement and one byte.
char32_t DecodeUtf8(std::string_view Text, std::size_t& Pos) {
  const unsigned char lead = static_cast<unsigned char>(Text[Pos]);
  if (lead < 0x80) {
    ++Pos;
    return lead;
  }
  int length;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++Pos;
    return Replacement;
  }
  if (Pos + static_cast<std::size_t>(length) > Text.size()) {
    ++Pos;
    return Replacement;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(Text[Pos + static_cast<std::size_t>(k)]);
    if ((next & 0xC0) != 0x80) {
      ++Pos;
      return Replacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are invalid.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++Pos;
    return Replacement;
  }
  Pos += static_cast<std::size_t>(length);
  return cp;
}

void AppendUtf8(std::string& Out, char32_t Cp) {
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Cp >> 18));
    Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view Text) {
  std::u16string out;
  out.reserve(Text.size());
  for (std::size_t pos = 0; pos < Text.size();) {
    const char32_t cp = DecodeUtf8(Text, pos);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char16_t unit = Text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (Text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, Replacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t pos = 0; pos < Text.size();) {
    const char32_t cp = DecodeUtf8(Text, pos);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      const char32_t target = Cp1252High[k] ? Cp1252High[k] : static_cast<char32_t>(0x80 + k);
      if (target == cp) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out += mapped;
  }
  return out;
}

std::string AnsiToUtf8(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() + Text.size() / 4);
  for (const char c : Text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b <= 0x9F && Cp1252High[b - 0x80]) {
      AppendUtf8(out, Cp1252High[b - 0x80]);
    } else {
      AppendUtf8(out, b);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view Text) {
  for (std::size_t pos = 0; pos < Text.size();) {
    const std::size_t before = pos;
    if (DecodeUtf8(Text, pos) == Replacement) {
      // A literal U+FFFD is valid; a replacement produced for bad input advanced one byte.
      if (pos - before != 3) return false;
    }
  }
  return true;
}

std::size_t Utf16Length(std::string_view Text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < Text.size();) {
    units += DecodeUtf8(Text, pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

}  // namespace QNUtils
