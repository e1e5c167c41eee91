#include "Cipher/LbProc.h"

#include <cstring>

namespace QNCore {

namespace {

constexpr const char* INVALID_FORMAT = "Invalid file format";

// The last block: the r remaining bytes, zeros, and r in its last byte.
void FillLastBlock(const std::uint8_t* Tail, std::size_t R, std::size_t BlockSize, std::uint8_t* Block) {
  std::memset(Block, 0, BlockSize);
  if (R) std::memcpy(Block, Tail, R);
  Block[BlockSize - 1] = static_cast<std::uint8_t>(R);
}

std::size_t LastBlockCount(const std::uint8_t* Block, std::size_t BlockSize) {
  const std::size_t r = Block[BlockSize - 1];
  if (r >= BlockSize) throw ECipherException(INVALID_FORMAT);
  return r;
}

std::size_t EncryptStreamCBC(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out) {
  const std::size_t b = Cipher.BlockSize();
  const std::size_t whole = InSize - InSize % b;
  std::uint8_t iv[16];
  RandomBytes(iv, b);
  std::memcpy(Out, iv, b);
  Cipher.EncryptCBC(In, Out + b, whole, iv);
  std::uint8_t last[16];
  FillLastBlock(In + whole, InSize - whole, b, last);
  Cipher.EncryptCBC(last, Out + b + whole, b, iv);
  return whole + 2 * b;
}

std::size_t EncryptStreamECB(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out) {
  const std::size_t b = Cipher.BlockSize();
  const std::size_t whole = InSize - InSize % b;
  Cipher.EncryptECB(In, Out, whole);
  std::uint8_t last[16];
  FillLastBlock(In + whole, InSize - whole, b, last);
  Cipher.EncryptECB(last, Out + whole, b);
  return whole + b;
}

std::size_t DecryptStreamCBC(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out) {
  const std::size_t b = Cipher.BlockSize();
  const std::size_t m = InSize / b;
  if (m < 2) throw ECipherException(INVALID_FORMAT);
  std::uint8_t iv[16];
  std::memcpy(iv, In, b);
  const std::size_t whole = (m - 2) * b;
  Cipher.DecryptCBC(In + b, Out, whole, iv);
  std::uint8_t last[16];
  Cipher.DecryptCBC(In + b + whole, last, b, iv);
  const std::size_t r = LastBlockCount(last, b);
  if (r) std::memcpy(Out + whole, last, r);
  return whole + r;
}

std::size_t DecryptStreamECB(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out) {
  const std::size_t b = Cipher.BlockSize();
  const std::size_t m = InSize / b;
  if (m < 1) throw ECipherException(INVALID_FORMAT);
  const std::size_t whole = (m - 1) * b;
  Cipher.DecryptECB(In, Out, whole);
  std::uint8_t last[16];
  Cipher.DecryptECB(In + whole, last, b);
  const std::size_t r = LastBlockCount(last, b);
  if (r) std::memcpy(Out + whole, last, r);
  return whole + r;
}

std::size_t StreamCBC(TLbCipherKind Kind, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out,
                      std::span<const std::uint8_t> Key, bool Encrypt) {
  const TLbBlockCipher cipher(Kind, Key);
  return Encrypt ? EncryptStreamCBC(cipher, In, InSize, Out) : DecryptStreamCBC(cipher, In, InSize, Out);
}

}  // namespace

std::size_t StreamSizeCBC(std::size_t Size, std::size_t BlockSize) noexcept { return (Size / BlockSize + 2) * BlockSize; }

std::size_t StreamSizeECB(std::size_t Size, std::size_t BlockSize) noexcept { return (Size / BlockSize + 1) * BlockSize; }

std::size_t RDLEncryptStreamCBC(const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out,
                                std::span<const std::uint8_t> Key, bool Encrypt) {
  return StreamCBC(TLbCipherKind::AES256, In, InSize, Out, Key, Encrypt);
}

std::size_t TripleDESEncryptStreamCBC(const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out,
                                      std::span<const std::uint8_t> Key, bool Encrypt) {
  return StreamCBC(TLbCipherKind::TripleDES2, In, InSize, Out, Key, Encrypt);
}

std::size_t DESEncryptStream(const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out,
                             std::span<const std::uint8_t> Key, bool Encrypt) {
  const TLbBlockCipher cipher(TLbCipherKind::DES, Key);
  return Encrypt ? EncryptStreamECB(cipher, In, InSize, Out) : DecryptStreamECB(cipher, In, InSize, Out);
}

}  // namespace QNCore
