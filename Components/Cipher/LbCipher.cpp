#include "Cipher/LbCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace QNCore {

namespace {

std::uint32_t LoadLE32(const std::uint8_t* P) noexcept {
  return static_cast<std::uint32_t>(P[0]) | (static_cast<std::uint32_t>(P[1]) << 8) |
         (static_cast<std::uint32_t>(P[2]) << 16) | (static_cast<std::uint32_t>(P[3]) << 24);
}

void StoreLE32(std::uint8_t* P, std::uint32_t V) noexcept {
  P[0] = static_cast<std::uint8_t>(V);
  P[1] = static_cast<std::uint8_t>(V >> 8);
  P[2] = static_cast<std::uint8_t>(V >> 16);
  P[3] = static_cast<std::uint8_t>(V >> 24);
}

// Step 7 shifts DD, not CC: the component's mix has it so, and its digests depend on it.
void Mix(std::uint32_t& AA, std::uint32_t& BB, std::uint32_t& CC, std::uint32_t& DD) noexcept {
  AA += DD; DD += AA; AA ^= AA >> 7;
  BB += AA; AA += BB; BB ^= BB << 13;
  CC += BB; BB += CC; CC ^= CC >> 17;
  DD += CC; CC += DD; DD ^= DD << 9;
  AA += DD; DD += AA; AA ^= AA >> 3;
  BB += AA; AA += BB; BB ^= BB << 7;
  CC += BB; BB += CC; CC ^= DD >> 15;
  DD += CC; CC += DD; DD ^= DD << 11;
}

// The first 2048 bits of the fractional part of pi, big-endian.
constexpr std::array<std::uint8_t, 256> PI_BYTES = {
    0x24, 0x3F, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13, 0x19, 0x8A, 0x2E, 0x03, 0x70, 0x73, 0x44,
    0xA4, 0x09, 0x38, 0x22, 0x29, 0x9F, 0x31, 0xD0, 0x08, 0x2E, 0xFA, 0x98, 0xEC, 0x4E, 0x6C, 0x89,
    0x45, 0x28, 0x21, 0xE6, 0x38, 0xD0, 0x13, 0x77, 0xBE, 0x54, 0x66, 0xCF, 0x34, 0xE9, 0x0C, 0x6C,
    0xC0, 0xAC, 0x29, 0xB7, 0xC9, 0x7C, 0x50, 0xDD, 0x3F, 0x84, 0xD5, 0xB5, 0xB5, 0x47, 0x09, 0x17,
    0x92, 0x16, 0xD5, 0xD9, 0x89, 0x79, 0xFB, 0x1B, 0xD1, 0x31, 0x0B, 0xA6, 0x98, 0xDF, 0xB5, 0xAC,
    0x2F, 0xFD, 0x72, 0xDB, 0xD0, 0x1A, 0xDF, 0xB7, 0xB8, 0xE1, 0xAF, 0xED, 0x6A, 0x26, 0x7E, 0x96,
    0xBA, 0x7C, 0x90, 0x45, 0xF1, 0x2C, 0x7F, 0x99, 0x24, 0xA1, 0x99, 0x47, 0xB3, 0x91, 0x6C, 0xF7,
    0x08, 0x01, 0xF2, 0xE2, 0x85, 0x8E, 0xFC, 0x16, 0x63, 0x69, 0x20, 0xD8, 0x71, 0x57, 0x4E, 0x69,
    0xA4, 0x58, 0xFE, 0xA3, 0xF4, 0x93, 0x3D, 0x7E, 0x0D, 0x95, 0x74, 0x8F, 0x72, 0x8E, 0xB6, 0x58,
    0x71, 0x8B, 0xCD, 0x58, 0x82, 0x15, 0x4A, 0xEE, 0x7B, 0x54, 0xA4, 0x1D, 0xC2, 0x5A, 0x59, 0xB5,
    0x9C, 0x30, 0xD5, 0x39, 0x2A, 0xF2, 0x60, 0x13, 0xC5, 0xD1, 0xB0, 0x23, 0x28, 0x60, 0x85, 0xF0,
    0xCA, 0x41, 0x79, 0x18, 0xB8, 0xDB, 0x38, 0xEF, 0x8E, 0x79, 0xDC, 0xB0, 0x60, 0x3A, 0x18, 0x0E,
    0x6C, 0x9E, 0x0E, 0x8B, 0xB0, 0x1E, 0x8A, 0x3E, 0xD7, 0x15, 0x77, 0xC1, 0xBD, 0x31, 0x4B, 0x27,
    0x78, 0xAF, 0x2F, 0xDA, 0x55, 0x60, 0x5C, 0x60, 0xE6, 0x55, 0x25, 0xF3, 0xAA, 0x55, 0xAB, 0x94,
    0x57, 0x48, 0x98, 0x62, 0x63, 0xE8, 0x14, 0x40, 0x55, 0xCA, 0x39, 0x6A, 0x2A, 0xAB, 0x10, 0xB6,
    0xB4, 0xCC, 0x5C, 0x34, 0x11, 0x41, 0xE8, 0xCE, 0xA1, 0x54, 0x86, 0xAF, 0x7C, 0x72, 0xE9, 0x93,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// LBC

void InitEncryptLBC(const std::array<std::uint8_t, 16>& Key, TLBCContext& Context, int Rounds, bool Encrypt) {
  static constexpr std::uint32_t C[4] = {0x55555555, 0xAAAAAAAA, 0x33333333, 0xCCCCCCCC};
  const std::uint32_t k[4] = {LoadLE32(&Key[0]), LoadLE32(&Key[4]), LoadLE32(&Key[8]), LoadLE32(&Key[12])};
  std::array<std::uint32_t, 32> words{};
  for (int group = 0; group < 4; ++group) {
    std::uint32_t a = k[0], b = C[group], c = k[1], d = C[group], e = k[2], f = C[group], g = k[3], h = C[group];
    for (int i = 0; i < 8; ++i) {
      a ^= b << 11; d += a; b += c;
      b ^= c >> 2;  e += b; c += d;
      c ^= d << 8;  f += c; d += e;
      d ^= e >> 16; g += d; e += f;
      e ^= f << 10; h += e; f += g;
      f ^= g >> 4;  a += f; g += h;
      g ^= h << 8;  b += g; h += a;
      h ^= a >> 9;  c += h; a += b;
    }
    const std::uint32_t out[8] = {a, b, c, d, e, f, g, h};
    std::copy(std::begin(out), std::end(out), words.begin() + 8 * group);
  }
  Context.Rounds = std::clamp(Rounds, 4, 16);
  Context.Encrypt = Encrypt;
  Context.SubKeys = words;
  if (!Encrypt) {
    // Decryption runs the first Rounds subkeys (word pairs) in reverse order.
    for (int r = 0; r < Context.Rounds; ++r) {
      const int from = Context.Rounds - 1 - r;
      Context.SubKeys[static_cast<std::size_t>(2 * r)] = words[static_cast<std::size_t>(2 * from)];
      Context.SubKeys[static_cast<std::size_t>(2 * r + 1)] = words[static_cast<std::size_t>(2 * from + 1)];
    }
  }
}

void EncryptLBC(const TLBCContext& Context, std::uint8_t* Block) {
  std::uint32_t right0 = LoadLE32(Block), right1 = LoadLE32(Block + 4);
  std::uint32_t left0 = LoadLE32(Block + 8), left1 = LoadLE32(Block + 12);
  for (int r = 0; r < Context.Rounds; ++r) {
    std::uint32_t aa = right0, bb = Context.SubKeys[static_cast<std::size_t>(2 * r)], cc = right1,
                  dd = Context.SubKeys[static_cast<std::size_t>(2 * r + 1)];
    Mix(aa, bb, cc, dd);
    std::swap(aa, cc);
    std::swap(bb, dd);
    Mix(aa, bb, cc, dd);
    const std::uint32_t newRight0 = left0 ^ aa ^ bb, newRight1 = left1 ^ cc ^ dd;
    left0 = right0;
    left1 = right1;
    right0 = newRight0;
    right1 = newRight1;
  }
  StoreLE32(Block, left0);
  StoreLE32(Block + 4, left1);
  StoreLE32(Block + 8, right0);
  StoreLE32(Block + 12, right1);
}

// ---------------------------------------------------------------------------------------------
// LMD

void InitLMD(TLMDContext& Context) {
  Context.Digest = PI_BYTES;
  Context.DigestIndex = 0;
  for (std::size_t i = 0; i < 16; i += 4) StoreLE32(&Context.Key[i], 0x55555555);
  Context.KeyIndex = 0;
}

void UpdateLMD(TLMDContext& Context, const void* Buf, std::size_t BufSize) {
  const auto* p = static_cast<const std::uint8_t*>(Buf);
  for (std::size_t i = 0; i < BufSize; ++i) {
    Context.Digest[Context.DigestIndex] ^= p[i];
    Context.DigestIndex = (Context.DigestIndex + 1) % Context.Digest.size();
    Context.Key[Context.KeyIndex] ^= p[i];
    if (++Context.KeyIndex == 8) {
      std::uint32_t aa = LoadLE32(&Context.Key[12]), bb = LoadLE32(&Context.Key[8]), cc = LoadLE32(&Context.Key[4]),
                    dd = LoadLE32(&Context.Key[0]);
      for (int j = 0; j < 4; ++j) Mix(aa, bb, cc, dd);
      StoreLE32(&Context.Key[0], aa);
      StoreLE32(&Context.Key[4], bb);
      StoreLE32(&Context.Key[8], cc);
      StoreLE32(&Context.Key[12], dd);
      Context.KeyIndex = 0;
    }
  }
}

void FinalizeLMD(TLMDContext& Context, std::uint8_t* Digest, std::size_t DigestSize) {
  static constexpr std::uint8_t PAD[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  UpdateLMD(Context, PAD, 8 - Context.KeyIndex);
  TLBCContext lbc;
  InitEncryptLBC(Context.Key, lbc, 8, true);
  for (std::size_t i = 0; i < Context.Digest.size(); i += 16) EncryptLBC(lbc, &Context.Digest[i]);
  std::memcpy(Digest, Context.Digest.data(), std::min<std::size_t>(Context.Digest.size(), DigestSize));
}

void HashLMD(std::uint8_t* Digest, std::size_t DigestSize, const void* Buf, std::size_t BufSize) {
  TLMDContext context;
  InitLMD(context);
  UpdateLMD(context, Buf, BufSize);
  FinalizeLMD(context, Digest, DigestSize);
}

void GenerateLMDKey(std::uint8_t* Key, std::size_t KeySize, std::string_view Str) {
  HashLMD(Key, KeySize, Str.data(), Str.size());
}

// ---------------------------------------------------------------------------------------------
// Standard block ciphers

struct TLbBlockCipher::TImpl {
  const EVP_CIPHER* Cbc = nullptr;
  const EVP_CIPHER* Ecb = nullptr;
  std::size_t BlockSize = 0;
  std::vector<std::uint8_t> Key;
};

TLbBlockCipher::TLbBlockCipher(TLbCipherKind Kind, std::span<const std::uint8_t> Key) : FImpl(std::make_unique<TImpl>()) {
  std::size_t keySize = 0;
  switch (Kind) {
    case TLbCipherKind::AES256:
      FImpl->Cbc = EVP_aes_256_cbc();
      FImpl->Ecb = EVP_aes_256_ecb();
      FImpl->BlockSize = 16;
      keySize = 32;
      break;
    case TLbCipherKind::DES:
    case TLbCipherKind::TripleDES2:
      // Two-key triple DES with K1 = K2 is single DES, which spares OpenSSL's legacy provider.
      FImpl->Cbc = EVP_des_ede_cbc();
      FImpl->Ecb = EVP_des_ede_ecb();
      FImpl->BlockSize = 8;
      keySize = Kind == TLbCipherKind::DES ? 8 : 16;
      break;
  }
  QNUtils::QNAssert(Key.size() == keySize, "LbCipher: wrong key size");
  FImpl->Key.assign(Key.begin(), Key.end());
  if (Kind == TLbCipherKind::DES) FImpl->Key.insert(FImpl->Key.end(), Key.begin(), Key.end());
}

TLbBlockCipher::~TLbBlockCipher() { OPENSSL_cleanse(FImpl->Key.data(), FImpl->Key.size()); }

std::size_t TLbBlockCipher::BlockSize() const noexcept { return FImpl->BlockSize; }

namespace {

void RunCipher(const EVP_CIPHER* Cipher, const std::uint8_t* Key, std::uint8_t* Iv, bool Encrypt,
               const std::uint8_t* In, std::uint8_t* Out, std::size_t Size, std::size_t BlockSize) {
  QNUtils::QNAssert(Size % BlockSize == 0, "LbCipher: not a whole number of blocks");
  if (Size == 0) return;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), Cipher, nullptr, Key, Iv, Encrypt ? 1 : 0) != 1)
    throw ECipherException("Cipher initialisation failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The next IV is the last cipher block: of the output when encrypting, of the input when
  // decrypting (saved first, since In and Out may be the same buffer).
  std::uint8_t lastIn[16];
  if (Iv && !Encrypt) std::memcpy(lastIn, In + Size - BlockSize, BlockSize);
  std::size_t done = 0;
  while (done < Size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(Size - done, std::size_t{1} << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), Out + done, &written, In + done, chunk) != 1 || written != chunk)
      throw ECipherException("Cipher operation failed");
    done += static_cast<std::size_t>(chunk);
  }
  if (Iv) std::memcpy(Iv, Encrypt ? Out + Size - BlockSize : lastIn, BlockSize);
}

}  // namespace

void TLbBlockCipher::EncryptCBC(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size, std::uint8_t* Iv) const {
  RunCipher(FImpl->Cbc, FImpl->Key.data(), Iv, true, In, Out, Size, FImpl->BlockSize);
}

void TLbBlockCipher::DecryptCBC(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size, std::uint8_t* Iv) const {
  RunCipher(FImpl->Cbc, FImpl->Key.data(), Iv, false, In, Out, Size, FImpl->BlockSize);
}

void TLbBlockCipher::EncryptECB(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size) const {
  RunCipher(FImpl->Ecb, FImpl->Key.data(), nullptr, true, In, Out, Size, FImpl->BlockSize);
}

void TLbBlockCipher::DecryptECB(const std::uint8_t* In, std::uint8_t* Out, std::size_t Size) const {
  RunCipher(FImpl->Ecb, FImpl->Key.data(), nullptr, false, In, Out, Size, FImpl->BlockSize);
}

void RandomBytes(std::uint8_t* Out, std::size_t Size) {
  if (RAND_bytes(Out, static_cast<int>(Size)) != 1) throw ECipherException("No random bytes available");
}

}  // namespace QNCore
