#include "QNCore/UCipherUtils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>

#include "Cipher/LbProc.h"
#include "Cipher/LbString.h"
#include "QNCore/UMd5.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

namespace {

void CheckAesKey(std::span<const std::uint8_t> Key) {
  QNUtils::QNAssert(Key.size() == 32, "The size of the AES encryption key must be 256");
}

// The legacy block key: MD5 of the bytes of the level-1 hash (the level-2 bytes).
TLbBlockCipher LegacyBlockCipher(std::string_view UTFMD5HexPassPhrase) {
  std::vector<std::uint8_t> level1;
  QNUtils::QNAssert(QNUtils::TryHexToBytes(UTFMD5HexPassPhrase, level1), "UCipherUtils: the pass-phrase hash is not hexadecimal");
  TMd5Hash key;
  QuickMD5(level1.data(), level1.size(), key);
  return TLbBlockCipher(TLbCipherKind::TripleDES2, key.Bytes);
}

TLbBlockCipher PasswordCipher(std::string_view Key) {
  std::array<std::uint8_t, 8> key{};
  HashLMD(key.data(), key.size(), Key.data(), Key.size());
  return TLbBlockCipher(TLbCipherKind::DES, key);
}

}  // namespace

std::size_t AES_DataSize(std::size_t Size) noexcept { return StreamSizeCBC(Size, 16); }

std::size_t AES_Encrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::span<const std::uint8_t> Key) {
  CheckAesKey(Key);
  return EncryptStreamCBC(TLbBlockCipher(TLbCipherKind::AES256, Key), static_cast<const std::uint8_t*>(InBuf), InBufSize,
                          static_cast<std::uint8_t*>(OutBuf));
}

std::size_t AES_Decrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::span<const std::uint8_t> Key) {
  CheckAesKey(Key);
  return DecryptStreamCBC(TLbBlockCipher(TLbCipherKind::AES256, Key), static_cast<const std::uint8_t*>(InBuf), InBufSize,
                          static_cast<std::uint8_t*>(OutBuf));
}

std::size_t DES_DataSize(std::size_t Size, bool Encrypted) noexcept { return Encrypted ? StreamSizeCBC(Size, 8) : Size; }

std::size_t DES_Encrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::string_view UTFMD5HexPassPhrase) {
  return EncryptStreamCBC(LegacyBlockCipher(UTFMD5HexPassPhrase), static_cast<const std::uint8_t*>(InBuf), InBufSize,
                          static_cast<std::uint8_t*>(OutBuf));
}

std::size_t DES_Decrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::string_view UTFMD5HexPassPhrase) {
  return DecryptStreamCBC(LegacyBlockCipher(UTFMD5HexPassPhrase), static_cast<const std::uint8_t*>(InBuf), InBufSize,
                          static_cast<std::uint8_t*>(OutBuf));
}

std::array<std::uint8_t, 32> HMAC_SHA256(std::span<const std::uint8_t> Key, std::span<const std::uint8_t> Message) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()), Message.data(), Message.size(), mac.data(), &length) ||
      length != mac.size())
    throw ECipherException("HMAC-SHA256 failed");
  return mac;
}

std::string WideStrToUTFDES(std::string_view Key, std::string_view Text) {
  std::vector<std::uint8_t> out(StreamSizeECB(Text.size(), 8));
  const std::size_t n =
      EncryptStreamECB(PasswordCipher(Key), reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size(), out.data());
  return Base64Encode(out.data(), n);
}

std::string DESToAnsiStr(std::string_view Key, std::string_view Data) {
  const std::vector<std::uint8_t> in = Base64Decode(Data);
  std::string out(in.size(), '\0');
  out.resize(DecryptStreamECB(PasswordCipher(Key), in.data(), in.size(), reinterpret_cast<std::uint8_t*>(out.data())));
  return out;
}

std::string UTFDESToWideStr(std::string_view Key, std::string_view Data) {
  return QNUtils::Utf16ToUtf8(QNUtils::Utf8ToUtf16(DESToAnsiStr(Key, Data)));
}

}  // namespace QNCore
