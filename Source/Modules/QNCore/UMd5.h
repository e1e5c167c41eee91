// MD5 digests (RFC 1321) and their upper-case hexadecimal texts: login password hashes,
// pass-phrase hash levels, the MD5 chunk hasher, block hashes. The library sits in UMd5.cpp.
// Thread-safe: every call keeps its own state; a TMd5Context belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QNCore {

// A 16-byte MD5 digest; Word32/Word64 read it as little-endian words (the block-hash set's
// bucket hash XORs the four 32-bit words).
struct TMd5Hash {
  std::array<std::uint8_t, 16> Bytes{};

  std::uint32_t Word32(int Index) const noexcept;
  std::uint64_t Word64(int Index) const noexcept;
  bool operator==(const TMd5Hash&) const = default;
};

bool Md5IsEqual(const TMd5Hash& A, const TMd5Hash& B) noexcept;

void QuickMD5(const void* Data, std::size_t Length, TMd5Hash& Hash);
// The 32-character hex text of the digest of Length bytes at Data.
std::string QuickMD5(const void* Data, std::size_t Length);
std::string MD5HashToAnsiHex(const TMd5Hash& Hash);
// Text is an 8-bit string: its bytes are hashed as they are (callers holding UTF-8 convert to
// the ANSI code page first where the hash is defined over an ANSI text).
std::string AnsiStrToMD5Hex(std::string_view Text);
// Hex text of the MD5 of the 16 binary bytes of the MD5 of Text (not of its 32 hex characters).
std::string AnsiStrToMD5MD5AnsiHex(std::string_view Text);
// Hex text of the MD5 of the UTF-8 form of Text (our texts are UTF-8 already).
std::string WideStrToUTFMD5AnsiHex(std::string_view Text);
// The next hash level of a hash given as hex: MD5 of the bytes HexText denotes. REQUIRES: valid
// hex (EAssertionFailed otherwise: callers pass only texts this unit or the server produced).
std::string WideHexToMD5Hex(std::string_view HexText);
// REQUIRES: exactly 32 hex characters (EAssertionFailed otherwise).
void WideStrHexToMD5(std::string_view HexText, TMd5Hash& Hash);


// An incremental MD5 state (the chunk hasher feeds key then data without joining them).
class TMd5Context {
 public:
  TMd5Context();
  ~TMd5Context();
  TMd5Context(const TMd5Context&) = delete;
  TMd5Context& operator=(const TMd5Context&) = delete;

  void Reset();
  void Update(const void* Data, std::size_t Length);
  // Ends the digest; Reset before the next one.
  void Final(TMd5Hash& Hash);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace QNCore
