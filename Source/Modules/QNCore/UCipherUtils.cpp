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

namespace QNCore {

namespace {

void CheckAesKey(std::span<const std::uint8_t> Key) {
  QNUtils::QNAssert(Key.size() == 32, "The size of the AES encryption key must be 256");
}

// The legacy block key: MD5 of the 16 bytes of the level-1 hash (the level-2 bytes). Only a hash
// of exactly 32 hex digits passes: an empty or cut one would encrypt under the key of another text.
TMd5Hash LegacyBlockKey(std::string_view UTFMD5HexPassPhrase) {
  TMd5Hash level1, key;
  WideStrHexToMD5(UTFMD5HexPassPhrase, level1);
  QuickMD5(level1.Bytes.data(), level1.Bytes.size(), key);
  return key;
}

std::array<std::uint8_t, 8> PasswordKey(std::string_view Key) {
  std::array<std::uint8_t, 8> key{};
  GenerateLMDKey(key.data(), key.size(), Key);
  return key;
}

}  // namespace

std::size_t AES_DataSize(std::size_t Size) noexcept { return StreamSizeCBC(Size, 16); }

std::size_t AES_Encrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::span<const std::uint8_t> Key) {
  CheckAesKey(Key);
  return RDLEncryptStreamCBC(static_cast<const std::uint8_t*>(InBuf), InBufSize, static_cast<std::uint8_t*>(OutBuf), Key,
                             true);
}

std::size_t AES_Decrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::span<const std::uint8_t> Key) {
  CheckAesKey(Key);
  return RDLEncryptStreamCBC(static_cast<const std::uint8_t*>(InBuf), InBufSize, static_cast<std::uint8_t*>(OutBuf), Key,
                             false);
}

std::size_t DES_DataSize(std::size_t Size, bool Encrypted) noexcept { return Encrypted ? StreamSizeCBC(Size, 8) : Size; }

std::size_t DES_Encrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::string_view UTFMD5HexPassPhrase) {
  return TripleDESEncryptStreamCBC(static_cast<const std::uint8_t*>(InBuf), InBufSize, static_cast<std::uint8_t*>(OutBuf),
                                   LegacyBlockKey(UTFMD5HexPassPhrase).Bytes, true);
}

std::size_t DES_Decrypt(const void* InBuf, void* OutBuf, std::size_t InBufSize, std::string_view UTFMD5HexPassPhrase) {
  return TripleDESEncryptStreamCBC(static_cast<const std::uint8_t*>(InBuf), InBufSize, static_cast<std::uint8_t*>(OutBuf),
                                   LegacyBlockKey(UTFMD5HexPassPhrase).Bytes, false);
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
      DESEncryptStream(reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size(), out.data(), PasswordKey(Key), true);
  return Base64Encode(out.data(), n);
}

std::string DESToAnsiStr(std::string_view Key, std::string_view Data) {
  const std::vector<std::uint8_t> in = Base64Decode(Data);
  std::string out(in.size(), '\0');
  out.resize(DESEncryptStream(in.data(), in.size(), reinterpret_cast<std::uint8_t*>(out.data()), PasswordKey(Key), false));
  return out;
}

std::string UTFDESToWideStr(std::string_view Key, std::string_view Data) {
  return QNUtils::Utf16ToUtf8(QNUtils::Utf8ToUtf16(DESToAnsiStr(Key, Data)));
}

}  // namespace QNCore
