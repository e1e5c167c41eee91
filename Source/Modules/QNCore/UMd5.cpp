#include "QNCore/UMd5.h"

#include <openssl/evp.h>

#include <cstring>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

namespace {

[[noreturn]] void RaiseCryptoError(const char* Operation) {
  throw QNUtils::EOSError(std::string("MD5: ") + Operation + " failed", 0);
}

std::vector<std::uint8_t> HexToBytesChecked(std::string_view HexText) {
  std::vector<std::uint8_t> bytes;
  QNUtils::QNAssert(QNUtils::TryHexToBytes(HexText, bytes), "UMd5: invalid hexadecimal text");
  return bytes;
}

}  // namespace

std::uint32_t TMd5Hash::Word32(int Index) const noexcept {
  std::uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | Bytes[static_cast<std::size_t>(Index * 4 + i)];
  return w;
}

std::uint64_t TMd5Hash::Word64(int Index) const noexcept {
  return static_cast<std::uint64_t>(Word32(Index * 2)) | (static_cast<std::uint64_t>(Word32(Index * 2 + 1)) << 32);
}

bool Md5IsEqual(const TMd5Hash& A, const TMd5Hash& B) noexcept { return A.Bytes == B.Bytes; }

struct TMd5Context::TImpl {
  EVP_MD_CTX* Ctx = nullptr;
};

TMd5Context::TMd5Context() : FImpl(std::make_unique<TImpl>()) {
  FImpl->Ctx = EVP_MD_CTX_new();
  if (!FImpl->Ctx) RaiseCryptoError("EVP_MD_CTX_new");
  Reset();
}

TMd5Context::~TMd5Context() { EVP_MD_CTX_free(FImpl->Ctx); }

void TMd5Context::Reset() {
  if (EVP_DigestInit_ex(FImpl->Ctx, EVP_md5(), nullptr) != 1) RaiseCryptoError("EVP_DigestInit_ex");
}

void TMd5Context::Update(const void* Data, std::size_t Length) {
  if (Length && EVP_DigestUpdate(FImpl->Ctx, Data, Length) != 1) RaiseCryptoError("EVP_DigestUpdate");
}

void TMd5Context::Final(TMd5Hash& Hash) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(FImpl->Ctx, Hash.Bytes.data(), &len) != 1 || len != Hash.Bytes.size())
    RaiseCryptoError("EVP_DigestFinal_ex");
}

void QuickMD5(const void* Data, std::size_t Length, TMd5Hash& Hash) {
  unsigned int len = 0;
  if (EVP_Digest(Data, Length, Hash.Bytes.data(), &len, EVP_md5(), nullptr) != 1 || len != Hash.Bytes.size())
    RaiseCryptoError("EVP_Digest");
}

std::string QuickMD5(const void* Data, std::size_t Length) {
  TMd5Hash hash;
  QuickMD5(Data, Length, hash);
  return MD5HashToAnsiHex(hash);
}

std::string MD5HashToAnsiHex(const TMd5Hash& Hash) { return QNUtils::BytesToAnsiHex(Hash.Bytes.data(), Hash.Bytes.size()); }

std::string AnsiStrToMD5Hex(std::string_view Text) { return QuickMD5(Text.data(), Text.size()); }

std::string AnsiStrToMD5MD5AnsiHex(std::string_view Text) {
  TMd5Hash first;
  QuickMD5(Text.data(), Text.size(), first);
  return QuickMD5(first.Bytes.data(), first.Bytes.size());
}

std::string WideStrToUTFMD5AnsiHex(std::string_view Text) { return QuickMD5(Text.data(), Text.size()); }

std::string WideHexToMD5Hex(std::string_view HexText) {
  const std::vector<std::uint8_t> bytes = HexToBytesChecked(HexText);
  return QuickMD5(bytes.data(), bytes.size());
}

void WideStrHexToMD5(std::string_view HexText, TMd5Hash& Hash) {
  QNUtils::QNAssert(HexText.size() == 32, "UMd5: an MD5 hex text has 32 characters");
  const std::vector<std::uint8_t> bytes = HexToBytesChecked(HexText);
  std::memcpy(Hash.Bytes.data(), bytes.data(), Hash.Bytes.size());
}


}  // namespace QNCore
