// Cipher primitives of the cipher component: the LMD digest and LBC block cipher (given in full
// here since no standard names them; LMD derives the DES key of stored passwords), and one small
// block-cipher facade over the standard ciphers (AES-256, DES, two-key triple DES) whose library
// stays in the .cpp. Every object is used by one thread at a time; separate objects run in parallel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "QNUtils/UExceptions.h"

namespace QNCore {

QN_DECLARE_EXCEPTION(ECipherException, QNUtils::Exception);

// ---- LBC: 128-bit blocks, 128-bit key, 4 to 16 rounds (encryption is all the suite uses).
struct TLBCContext {
  std::array<std::uint32_t, 32> SubKeys{};
  int Rounds = 0;
  bool Encrypt = true;
};
void InitEncryptLBC(const std::array<std::uint8_t, 16>& Key, TLBCContext& Context, int Rounds, bool Encrypt);
// Encrypts (or decrypts) the 16-byte block in place.
void EncryptLBC(const TLBCContext& Context, std::uint8_t* Block);

// ---- LMD digest: up to 256 bytes.
struct TLMDContext {
  std::array<std::uint8_t, 256> Digest{};
  std::size_t DigestIndex = 0;
  std::array<std::uint8_t, 16> Key{};
  std::size_t KeyIndex = 0;
};
void InitLMD(TLMDContext& Context);
void UpdateLMD(TLMDContext& Context, const void* Buf, std::size_t BufSize);
// Writes min(256, DigestSize) bytes to Digest.
void FinalizeLMD(TLMDContext& Context, std::uint8_t* Digest, std::size_t DigestSize);
void HashLMD(std::uint8_t* Digest, std::size_t DigestSize, const void* Buf, std::size_t BufSize);
// A key of KeySize bytes (at most 256) from a text: the first KeySize bytes of the LMD digest of
// its bytes. Stored passwords are DES-encrypted under the 8-byte key of a text such as a user name.
void GenerateLMDKey(std::uint8_t* Key, std::size_t KeySize, std::string_view Str);

// ---- Standard block ciphers.
enum class TLbCipherKind {
  AES256,      // 32-byte key, 16-byte blocks
  DES,         // 8-byte key (parity bits ignored), 8-byte blocks
  TripleDES2,  // 16-byte key K1 || K2: E(K1) D(K2) E(K1), 8-byte blocks
};

class TLbBlockCipher {
 public:
  // Key must have the kind's length (EAssertionFailed otherwise).
  TLbBlockCipher(TLbCipherKind Kind, std::span<const std::uint8_t> Key);
  ~TLbBlockCipher();
  TLbBlockCipher(const TLbBlockCipher&) = delete;
  TLbBlockCipher& operator=(const TLbBlockCipher&) = delete;

  std::size_t BlockSize() const noexcept;
  // Whole blocks only (Size a multiple of the block size); In and Out may be the same buffer.
  // Iv (one block) is updated to the last cipher block, so calls chain.
  void EncryptCBC(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size, std::uint8_t* Iv) const;
  void DecryptCBC(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size, std::uint8_t* Iv) const;
  void EncryptECB(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size) const;
  void DecryptECB(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Cryptographically strong random bytes.
void RandomBytes(std::uint8_t* Out, std::size_t Size);

}  // namespace QNCore
