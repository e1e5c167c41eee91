// The cipher component's block-stream forms, on which stored chunks, legacy blocks and stored
// passwords depend byte for byte. With block size b and n input bytes:
//   CBC form: a random IV block, the whole blocks CBC-encrypted, then a last block holding the
//             n mod b remaining bytes, zeros, and n mod b in its last byte: (n div b + 2) * b bytes.
//   ECB form: no IV, every block on its own, same last block: (n div b + 1) * b bytes.
// Each routine encrypts, or with Encrypt false decrypts. Encrypting, Out has room for
// StreamSize*(InSize) bytes; decrypting, for InSize bytes. Encrypting in the CBC form, In may be
// Out + b: the IV goes before the plain bytes and each block is encrypted where it lies. They
// return the bytes written.
// Decrypting input shorter than the form's minimum, or with a last-block count of b or more,
// raises ECipherException "Invalid file format"; bytes after the last whole block are ignored and
// nothing is written past the plain length. A key of another length fails the check of
// TLbBlockCipher. Reentrant: every call keeps its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Cipher/LbCipher.h"

namespace QNCore {

std::size_t StreamSizeCBC(std::size_t Size, std::size_t BlockSize) noexcept;
std::size_t StreamSizeECB(std::size_t Size, std::size_t BlockSize) noexcept;

// AES-256 (Rijndael, 32-byte key), CBC form, b = 16.
std::size_t RDLEncryptStreamCBC(const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out,
                                std::span<const std::uint8_t> Key, bool Encrypt);
// Two-key triple DES (16-byte key K1 || K2), CBC form, b = 8.
std::size_t TripleDESEncryptStreamCBC(const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out,
                                      std::span<const std::uint8_t> Key, bool Encrypt);
// DES (8-byte key), ECB form, b = 8.
std::size_t DESEncryptStream(const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out,
                             std::span<const std::uint8_t> Key, bool Encrypt);

}  // namespace QNCore
