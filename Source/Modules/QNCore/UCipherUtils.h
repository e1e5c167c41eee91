// The suite's three encrypted forms: AES-256 block-stream form of stored chunks, two-key triple
// DES block-stream form of legacy blocks, and the DES/Base64 form of stored passwords.
// Reentrant: every call has its own cipher state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Cipher/LbCipher.h"

namespace QNCore {

// (Size div 16 + 2) * 16.
std::size_t AES_DataSize(std::size_t Size) noexcept;
// OutBuf has room for AES_DataSize(InBufSize) bytes; returns that size. A key other than 32
// bytes fails the check "The size of the AES encryption key must be 256".
std::size_t AES_Encrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::span<const std::uint8_t> Key);
// OutBuf has room for InBufSize bytes; returns the plain length. Damaged input raises
// ECipherException "Invalid file format".
std::size_t AES_Decrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::span<const std::uint8_t> Key);

// (Size div 8 + 2) * 8 when Encrypted, else Size.
std::size_t DES_DataSize(std::size_t Size, bool Encrypted) noexcept;
// Two-key triple DES block-stream form; the key is the MD5 of the 16 bytes the level-1
// pass-phrase hash denotes (the level-2 bytes). REQUIRES: exactly 32 hex digits (EAssertionFailed
// otherwise, the empty text included). InBuf may be OutBuf + 8: the form is then made in place
// over plain bytes put one cipher block in.
std::size_t DES_Encrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::string_view UTFMD5HexPassPhrase);
std::size_t DES_Decrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::string_view UTFMD5HexPassPhrase);

// HMAC (RFC 2104) with SHA-256: the chunk-key derivation.
std::array<std::uint8_t, 32> HMAC_SHA256(std::span<const std::uint8_t> Key, std::span<const std::uint8_t> Message);

// Stored passwords: Base64 of the DES ECB form of the UTF-8 text, keyed by the first 8 bytes of
// the LMD digest of the key text's bytes (a user name, for instance).
std::string WideStrToUTFDES(std::string_view Key, std::string_view Text);
// The inverse; bytes that are not UTF-8 (a wrong key) become U+FFFD. Damaged data raise
// ECipherException "Invalid file format" or "Invalid Base64 Character".
std::string UTFDESToWideStr(std::string_view Key, std::string_view Data);
// The same without the final UTF-8 decoding: the plain bytes.
std::string DESToAnsiStr(std::string_view Key, std::string_view Data);

}  // namespace QNCore
