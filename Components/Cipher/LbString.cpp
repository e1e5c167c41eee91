#include "Cipher/LbString.h"

#include "QNUtils/UExceptions.h"

namespace QNCore {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char C) noexcept {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

[[noreturn]] void InvalidCharacter() { throw QNUtils::Exception("Invalid Base64 Character"); }

}  // namespace

std::string Base64Encode(const std::uint8_t* Data, std::size_t Size) {
  std::string text;
  text.reserve((Size + 2) / 3 * 4);
  for (std::size_t i = 0; i < Size; i += 3) {
    const std::size_t n = Size - i < 3 ? Size - i : 3;
    std::uint32_t v = static_cast<std::uint32_t>(Data[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(Data[i + 1]) << 8;
    if (n > 2) v |= Data[i + 2];
    text += ALPHABET[(v >> 18) & 63];
    text += ALPHABET[(v >> 12) & 63];
    text += n > 1 ? ALPHABET[(v >> 6) & 63] : '=';
    text += n > 2 ? ALPHABET[v & 63] : '=';
  }
  return text;
}

std::vector<std::uint8_t> Base64Decode(std::string_view Text) {
  if (Text.size() % 4) InvalidCharacter();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(Text.size() / 4 * 3);
  for (std::size_t i = 0; i < Text.size(); i += 4) {
    std::uint32_t v = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = Text[i + j];
      int value = 0;
      if (c == '=') {
        // Padding only at the end of the last group, and at most two characters of it.
        if (i + 4 != Text.size() || j < 2) InvalidCharacter();
        ++padding;
      } else {
        if (padding) InvalidCharacter();
        value = Base64Value(c);
        if (value < 0) InvalidCharacter();
      }
      v = (v << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

}  // namespace QNCore
