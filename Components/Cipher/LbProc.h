// The cipher component's block-stream forms, on which stored chunks, legacy blocks and stored
// passwords depend byte for byte. With block size b and n input bytes:
//   CBC form: a random IV block, the whole blocks CBC-encrypted, then a last block holding the
//             n mod b remaining bytes, zeros, and n mod b in its last byte: (n div b + 2) * b bytes.
//   ECB form: no IV, every block on its own, same last block: (n div b + 1) * b bytes.
// Reentrant: every call keeps its own state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Cipher/LbCipher.h"

namespace QNCore {

std::size_t StreamSizeCBC(std::size_t Size, std::size_t BlockSize) noexcept;
std::size_t StreamSizeECB(std::size_t Size, std::size_t BlockSize) noexcept;

// Out has room for StreamSize*(InSize) bytes; returns the bytes written.
std::size_t EncryptStreamCBC(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out);
std::size_t EncryptStreamECB(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out);
// Out has room for InSize bytes; returns the plain length. Input shorter than the form's
// minimum, or a last-block count of b or more, raises ECipherException "Invalid file format";
// bytes after the last whole block are ignored; nothing is written past the plain length.
std::size_t DecryptStreamCBC(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out);
std::size_t DecryptStreamECB(const TLbBlockCipher& Cipher, const std::uint8_t* In, std::size_t InSize, std::uint8_t* Out);

}  // namespace QNCore
