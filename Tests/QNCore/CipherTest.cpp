#include <gtest/gtest.h>

#include "Cipher/LbCipher.h"
#include "Cipher/LbProc.h"
#include "Cipher/LbString.h"
#include "ChunkerTestUtils.h"
#include "QNCore/UMd5.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;

namespace {

std::vector<std::uint8_t> Hex(std::string_view Text) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(QNUtils::TryHexToBytes(Text, bytes)) << Text;
  return bytes;
}

std::string HexOf(const std::vector<std::uint8_t>& Bytes) { return QNUtils::BytesToAnsiHex(Bytes.data(), Bytes.size()); }

std::vector<std::uint8_t> Ecb(const TLbBlockCipher& Cipher, std::vector<std::uint8_t> Block, bool Encrypt) {
  if (Encrypt) Cipher.EncryptECB(Block.data(), Block.data(), Block.size());
  else Cipher.DecryptECB(Block.data(), Block.data(), Block.size());
  return Block;
}

}  // namespace

// FIPS-197 appendix C.3.
TEST(CipherTest, Aes256PublishedBlock) {
  const TLbBlockCipher aes(TLbCipherKind::AES256, Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"));
  EXPECT_EQ(HexOf(Ecb(aes, Hex("00112233445566778899AABBCCDDEEFF"), true)), "8EA2B7CA516745BFEAFC49904B496089");
  EXPECT_EQ(HexOf(Ecb(aes, Hex("8EA2B7CA516745BFEAFC49904B496089"), false)), "00112233445566778899AABBCCDDEEFF");
}

// SP 800-38A F.2.5 (CBC-AES256.Encrypt), first two blocks; chained over two calls.
TEST(CipherTest, Aes256CbcPublishedBlocks) {
  const TLbBlockCipher aes(TLbCipherKind::AES256, Hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4"));
  auto iv = Hex("000102030405060708090A0B0C0D0E0F");
  auto block1 = Hex("6BC1BEE22E409F96E93D7E117393172A"), block2 = Hex("AE2D8A571E03AC9C9EB76FAC45AF8E51");
  aes.EncryptCBC(block1.data(), block1.data(), 16, iv.data());
  aes.EncryptCBC(block2.data(), block2.data(), 16, iv.data());
  EXPECT_EQ(HexOf(block1), "F58C4C04D6E5F1BA779EABFB5F7BFBD6");
  EXPECT_EQ(HexOf(block2), "9CFC4E967EDB808D679F777BC6702C7D");
  iv = Hex("000102030405060708090A0B0C0D0E0F");
  std::vector<std::uint8_t> both = block1;
  both.insert(both.end(), block2.begin(), block2.end());
  aes.DecryptCBC(both.data(), both.data(), 32, iv.data());
  EXPECT_EQ(HexOf(both), "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51");
}

// The classic worked DES example (key 133457799BBCDFF1); parity bits are ignored.
TEST(CipherTest, DesPublishedBlock) {
  const TLbBlockCipher des(TLbCipherKind::DES, Hex("133457799BBCDFF1"));
  EXPECT_EQ(HexOf(Ecb(des, Hex("0123456789ABCDEF"), true)), "85E813540F0AB405");
  const TLbBlockCipher parity(TLbCipherKind::DES, Hex("123456789ABCDEF0"));  // low bits flipped
  EXPECT_EQ(HexOf(Ecb(parity, Hex("0123456789ABCDEF"), true)), "85E813540F0AB405");
  EXPECT_EQ(HexOf(Ecb(des, Hex("85E813540F0AB405"), false)), "0123456789ABCDEF");
}

TEST(CipherTest, TwoKeyTripleDesIsEncryptDecryptEncrypt) {
  const auto k1 = Hex("0123456789ABCDEF"), k2 = Hex("FEDCBA9876543210");
  auto key = k1;
  key.insert(key.end(), k2.begin(), k2.end());
  const TLbBlockCipher tdes(TLbCipherKind::TripleDES2, key), des1(TLbCipherKind::DES, k1), des2(TLbCipherKind::DES, k2);
  const auto plain = Hex("4E6F772069732074");
  EXPECT_EQ(Ecb(tdes, plain, true), Ecb(des1, Ecb(des2, Ecb(des1, plain, true), false), true));
  EXPECT_EQ(Ecb(tdes, Ecb(tdes, plain, true), false), plain);
}

TEST(CipherTest, WrongKeySizeFailsTheCheck) {
  EXPECT_THROW(TLbBlockCipher(TLbCipherKind::AES256, Hex("00")), QNUtils::EAssertionFailed);
  EXPECT_THROW(TLbBlockCipher(TLbCipherKind::TripleDES2, Hex("0123456789ABCDEF")), QNUtils::EAssertionFailed);
}

// RFC 4648 section 10.
TEST(CipherTest, Base64PublishedVectors) {
  const struct {
    const char* Plain;
    const char* Encoded;
  } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& row : rows) {
    const std::string plain = row.Plain;
    EXPECT_EQ(Base64Encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), row.Encoded);
    const auto decoded = Base64Decode(row.Encoded);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
  }
  for (const char* bad : {"Zm9v!A==", "Zg=", "Z===", "Zg==Zg==", "Zm=v"}) {
    try {
      Base64Decode(bad);
      ADD_FAILURE() << bad;
    } catch (const QNUtils::Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid Base64 Character") << bad;
    }
  }
}

// Expected digests from Tests/Data/Chunks/lmd_reference.py, written apart from this code.
TEST(CipherTest, LmdDigests) {
  const struct {
    std::string Text;
    const char* Digest;
  } rows[] = {
      {"", "0BD132AA831C56AC1F92E61084A342D2"},
      {"abc", "2AA17BAA76A4C4CD4B73A5F934B4CC1A"},
      {"administrator", "2E737031ACB562CBD53CB0B3E04BDFA2"},
      {"J\xC3\xA9r\xC3\xB4me", "A47C574144298CE77725433C0ADF7D8E"},
  };
  for (const auto& row : rows) {
    std::vector<std::uint8_t> digest(16);
    HashLMD(digest.data(), digest.size(), row.Text.data(), row.Text.size());
    EXPECT_EQ(HexOf(digest), row.Digest) << row.Text;
  }
  // The DES key of a stored password is the digest's first 8 bytes.
  std::vector<std::uint8_t> key(8);
  GenerateLMDKey(key.data(), key.size(), "administrator");
  EXPECT_EQ(HexOf(key), "2E737031ACB562CB");
  // Empty input still mixes once: the digest is not the initial pi bytes (24 3F 6A 88 ...).
  TLMDContext context;
  InitLMD(context);
  EXPECT_EQ(context.Digest[0], 0x24);
  EXPECT_EQ(context.Digest[7], 0xD3);
  std::vector<std::uint8_t> digest(300);
  FinalizeLMD(context, digest.data(), digest.size());
  EXPECT_NE(context.Digest[0], 0x24);
}

TEST(CipherTest, LbcBlock) {
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  TLBCContext enc, dec;
  InitEncryptLBC(key, enc, 16, true);
  InitEncryptLBC(key, dec, 16, false);
  std::vector<std::uint8_t> block(key.begin(), key.end());
  EncryptLBC(enc, block.data());
  EXPECT_EQ(HexOf(block), "23A4F5D95E72C00778B4B87212245EBD");
  EXPECT_NE(block, std::vector<std::uint8_t>(key.begin(), key.end()));
  EXPECT_EQ(enc.Rounds, 16);
  InitEncryptLBC(key, enc, 40, true);
  EXPECT_EQ(enc.Rounds, 16);  // clamped
  InitEncryptLBC(key, enc, 1, true);
  EXPECT_EQ(enc.Rounds, 4);
}

// The block-stream forms, checked block by block with the primitive.
TEST(CipherTest, StreamFormsByHand) {
  const auto key = Hex("133457799BBCDFF1FEDCBA9876543210");
  const TLbBlockCipher tdes(TLbCipherKind::TripleDES2, key);
  const auto plain = QNCoreTest::PseudoRandomBytes(8, 19);  // two blocks and 3 bytes
  std::vector<std::uint8_t> cbc(StreamSizeCBC(plain.size(), 8));
  ASSERT_EQ(cbc.size(), 32u);
  EXPECT_EQ(TripleDESEncryptStreamCBC(plain.data(), plain.size(), cbc.data(), key, true), 32u);
  std::vector<std::uint8_t> previous(cbc.begin(), cbc.begin() + 8);  // the IV
  std::vector<std::uint8_t> recovered;
  for (std::size_t i = 8; i < 32; i += 8) {
    auto block = Ecb(tdes, std::vector<std::uint8_t>(cbc.begin() + i, cbc.begin() + i + 8), false);
    for (int j = 0; j < 8; ++j) block[static_cast<std::size_t>(j)] ^= previous[static_cast<std::size_t>(j)];
    previous.assign(cbc.begin() + i, cbc.begin() + i + 8);
    recovered.insert(recovered.end(), block.begin(), block.end());
  }
  auto expected = plain;
  expected.insert(expected.end(), {0, 0, 0, 0, 3});  // 3 bytes, zeros, count 3
  EXPECT_EQ(recovered, expected);
  std::vector<std::uint8_t> back(cbc.size());
  back.resize(TripleDESEncryptStreamCBC(cbc.data(), cbc.size(), back.data(), key, false));
  EXPECT_EQ(back, plain);

  const auto desKey = Hex("133457799BBCDFF1");
  const TLbBlockCipher des(TLbCipherKind::DES, desKey);
  std::vector<std::uint8_t> ecb(StreamSizeECB(16, 8));
  ASSERT_EQ(DESEncryptStream(plain.data(), 16, ecb.data(), desKey, true), 24u);
  EXPECT_EQ(Ecb(des, std::vector<std::uint8_t>(ecb.begin(), ecb.begin() + 8), false),
            std::vector<std::uint8_t>(plain.begin(), plain.begin() + 8));  // no IV: block by block
  EXPECT_EQ(Ecb(des, std::vector<std::uint8_t>(ecb.begin() + 16, ecb.end()), false), std::vector<std::uint8_t>(8, 0));
  back.assign(ecb.size(), 0);
  EXPECT_EQ(DESEncryptStream(ecb.data(), ecb.size(), back.data(), desKey, false), 16u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 16, back.begin()));
  EXPECT_THROW(DESEncryptStream(ecb.data(), 7, back.data(), desKey, false), ECipherException);
  EXPECT_THROW(TripleDESEncryptStreamCBC(cbc.data(), 15, back.data(), key, false), ECipherException);

  // The AES form: 0 bytes give the IV and one padding block of count 0.
  const auto aesKey = Hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
  const TLbBlockCipher aes(TLbCipherKind::AES256, aesKey);
  std::vector<std::uint8_t> rdl(StreamSizeCBC(0, 16));
  ASSERT_EQ(RDLEncryptStreamCBC(plain.data(), 0, rdl.data(), aesKey, true), 32u);
  std::vector<std::uint8_t> iv(rdl.begin(), rdl.begin() + 16), last(rdl.begin() + 16, rdl.end());
  aes.DecryptCBC(last.data(), last.data(), 16, iv.data());
  EXPECT_EQ(last, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(RDLEncryptStreamCBC(rdl.data(), rdl.size(), back.data(), aesKey, false), 0u);
}
