// Chunk hashers: the 16-byte chunk id of a chunk's data, keyed by the chunk key (MD5 or XXH3-128
// over key followed by data). The libraries sit in UQNHash.cpp.
// A hasher is not thread-safe (it keeps state between reset and result); each configuration owns one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QNCore {

enum class TQNHashType : std::uint8_t { QNH_MD5 = 0, QNH_XXH3_128 = 1 };

using TBytes = std::vector<std::uint8_t>;

class TQNHasher {
 public:
  TQNHasher() = default;
  TQNHasher(const TQNHasher&) = delete;
  TQNHasher& operator=(const TQNHasher&) = delete;
  virtual ~TQNHasher() = default;

  // Empty, or the 32-byte chunk key.
  const TBytes& HashSecret() const noexcept { return FHashSecret; }
  void SetHashSecret(TBytes Secret) { FHashSecret = std::move(Secret); }
  // The 16-byte id of ALength bytes at AData under the secret.
  TBytes BlockHash(const void* AData, std::size_t ALength);
  // Upper-case hex, two characters per byte; empty for an empty digest.
  static std::string DigestToString(const TBytes& Digest);

 protected:
  virtual void Digest(const void* AData, std::size_t ALength, std::uint8_t (&Result)[16]) = 0;

 private:
  TBytes FHashSecret;
};

struct TQNHasherFactory {
  // Any value but the two hash types raises EArgumentException "Invalid hash type".
  static std::unique_ptr<TQNHasher> New(TQNHashType AType);
};

}  // namespace QNCore
