// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) of the cipher component's
// string forms. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QNCore {

std::string Base64Encode(const std::uint8_t* Data, std::size_t Size);
// Reads groups of four characters; a character outside the alphabet and "=", or a group left
// incomplete, raises QNUtils::Exception "Invalid Base64 Character".
std::vector<std::uint8_t> Base64Decode(std::string_view Text);

}  // namespace QNCore
