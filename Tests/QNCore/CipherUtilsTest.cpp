#include <gtest/gtest.h>

#include "ChunkerTestUtils.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UMd5.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using QNCoreTest::PseudoRandomBytes;

namespace {
const std::vector<std::uint8_t> KEY(32, 0x42);
const char* const LEVEL1 = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
}  // namespace

TEST(CipherUtilsTest, AesFormSizes) {
  const struct {
    std::size_t In, Out;
  } rows[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {31, 48}, {32, 64}, {4096, 4128}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.In);
    EXPECT_EQ(AES_DataSize(row.In), row.Out);
    const auto plain = PseudoRandomBytes(row.In + 1, row.In);
    std::vector<std::uint8_t> cipher(AES_DataSize(row.In));
    EXPECT_EQ(AES_Encrypt(plain.data(), cipher.data(), plain.size(), KEY), row.Out);
    std::vector<std::uint8_t> back(cipher.size());
    back.resize(AES_Decrypt(cipher.data(), back.data(), cipher.size(), KEY));
    EXPECT_EQ(back, plain);
  }
}

TEST(CipherUtilsTest, AesFreshIvEveryTime) {
  const auto plain = PseudoRandomBytes(1, 100);
  std::vector<std::uint8_t> a(AES_DataSize(100)), b(AES_DataSize(100));
  AES_Encrypt(plain.data(), a.data(), plain.size(), KEY);
  AES_Encrypt(plain.data(), b.data(), plain.size(), KEY);
  EXPECT_NE(a, b);
  std::vector<std::uint8_t> back(a.size());
  back.resize(AES_Decrypt(b.data(), back.data(), b.size(), KEY));
  EXPECT_EQ(back, plain);
}

TEST(CipherUtilsTest, AesKeyMustBe256Bits) {
  std::uint8_t out[64];
  try {
    AES_Encrypt("x", out, 1, std::vector<std::uint8_t>(16));
    ADD_FAILURE();
  } catch (const QNUtils::EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "The size of the AES encryption key must be 256");
  }
  EXPECT_THROW(AES_Decrypt(out, out, 32, std::vector<std::uint8_t>(31)), QNUtils::EAssertionFailed);
}

TEST(CipherUtilsTest, AesRejectsDamagedInput) {
  std::vector<std::uint8_t> cipher(32);
  AES_Encrypt("", cipher.data(), 0, KEY);
  std::vector<std::uint8_t> out(32);
  EXPECT_THROW(AES_Decrypt(cipher.data(), out.data(), 31, KEY), ECipherException);  // one block only
  std::vector<std::uint8_t> wrongKey(32, 0x43);
  // With another key the count byte is garbage: r >= 16 fails, else at most 15 bytes come out.
  try {
    EXPECT_LT(AES_Decrypt(cipher.data(), out.data(), 32, wrongKey), 16u);
  } catch (const ECipherException& e) {
    EXPECT_STREQ(e.what(), "Invalid file format");
  }
}

TEST(CipherUtilsTest, LegacyTripleDesForm) {
  EXPECT_EQ(DES_DataSize(4096, true), 4112u);
  EXPECT_EQ(DES_DataSize(4096, false), 4096u);
  EXPECT_EQ(DES_DataSize(7, true), 16u);
  const auto plain = PseudoRandomBytes(2, 4096);
  std::vector<std::uint8_t> cipher(DES_DataSize(4096, true));
  EXPECT_EQ(DES_Encrypt(plain.data(), cipher.data(), plain.size(), LEVEL1), 4112u);
  std::vector<std::uint8_t> back(cipher.size());
  back.resize(DES_Decrypt(cipher.data(), back.data(), cipher.size(), LEVEL1));
  EXPECT_EQ(back, plain);

  // The key is the level-2 bytes: the same blocks under a triple DES of those 16 bytes.
  TMd5Hash level2;
  WideStrHexToMD5(WideHexToMD5Hex(LEVEL1), level2);
  const TLbBlockCipher tdes(TLbCipherKind::TripleDES2, level2.Bytes);
  std::vector<std::uint8_t> iv(cipher.begin(), cipher.begin() + 8), first(cipher.begin() + 8, cipher.begin() + 16);
  tdes.DecryptCBC(first.data(), first.data(), 8, iv.data());
  EXPECT_EQ(first, std::vector<std::uint8_t>(plain.begin(), plain.begin() + 8));
}

// Made in place over the plain bytes put one block in, the form decrypts to the same bytes.
TEST(CipherUtilsTest, LegacyFormInPlace) {
  for (const std::size_t size : {0u, 5u, 8u, 4099u}) {
    const auto plain = PseudoRandomBytes(3, size);
    std::vector<std::uint8_t> buffer(DES_DataSize(size, true));
    std::copy(plain.begin(), plain.end(), buffer.begin() + 8);
    ASSERT_EQ(DES_Encrypt(buffer.data() + 8, buffer.data(), size, LEVEL1), buffer.size());
    std::vector<std::uint8_t> back(buffer.size());
    back.resize(DES_Decrypt(buffer.data(), back.data(), buffer.size(), LEVEL1));
    EXPECT_EQ(back, plain) << size;
  }
}

// Only a level-1 hash of exactly 32 hex digits keys the legacy blocks: an empty or cut one would
// encrypt under the key of another text.
TEST(CipherUtilsTest, LegacyFormRefusesAnyOtherHashText) {
  const std::string level1 = LEVEL1;
  const std::string rows[] = {"", "5EBE22ZZ", level1.substr(0, 30), level1.substr(0, 31), level1 + "00",
                              level1.substr(0, 31) + "G"};
  std::vector<std::uint8_t> plain(8, 1), cipher(DES_DataSize(8, true)), back(cipher.size());
  ASSERT_EQ(DES_Encrypt(plain.data(), cipher.data(), plain.size(), LEVEL1), cipher.size());
  for (const auto& row : rows) {
    EXPECT_THROW(DES_Encrypt(plain.data(), cipher.data(), plain.size(), row), QNUtils::EAssertionFailed) << row;
    EXPECT_THROW(DES_Decrypt(cipher.data(), back.data(), cipher.size(), row), QNUtils::EAssertionFailed) << row;
  }
  // Lower-case digits denote the same bytes.
  back.resize(DES_Decrypt(cipher.data(), back.data(), cipher.size(), "5ebe2294ecd0e0f08eab7690d2a6ee69"));
  EXPECT_EQ(back, plain);
}

TEST(CipherUtilsTest, HmacSha256PublishedVectors) {
  // RFC 4231 test cases 1 and 2.
  const auto one = HMAC_SHA256(std::vector<std::uint8_t>(20, 0x0B), std::vector<std::uint8_t>{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'});
  EXPECT_EQ(QNUtils::BytesToAnsiHex(one.data(), one.size()), "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7");
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  const auto two = HMAC_SHA256(std::vector<std::uint8_t>(key.begin(), key.end()), std::vector<std::uint8_t>(data.begin(), data.end()));
  EXPECT_EQ(QNUtils::BytesToAnsiHex(two.data(), two.size()), "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
}

// Expected texts: DES (OpenSSL's command-line cipher) under the LMD key of lmd_reference.py.
TEST(CipherUtilsTest, StoredPasswordForm) {
  EXPECT_EQ(WideStrToUTFDES("administrator", "password"), "yWrfvNF4+8HQ5kHfQnKJDg==");
  EXPECT_EQ(WideStrToUTFDES("administrator", "pass"), "gItmmiDZLEo=");
  const std::string empty = WideStrToUTFDES("", "");
  EXPECT_EQ(empty, "tH9gsRh3M7E=");  // one 8-byte block: 12 characters ending in "="
  EXPECT_EQ(UTFDESToWideStr("", empty), "");
  EXPECT_EQ(UTFDESToWideStr("administrator", "yWrfvNF4+8HQ5kHfQnKJDg=="), "password");
  EXPECT_EQ(DESToAnsiStr("administrator", "gItmmiDZLEo="), "pass");
  const std::string text = "Mot de passe \xC3\xA9t\xC3\xA9 \xE2\x82\xAC";
  EXPECT_EQ(UTFDESToWideStr("J\xC3\xA9r\xC3\xB4me", WideStrToUTFDES("J\xC3\xA9r\xC3\xB4me", text)), text);
  EXPECT_THROW(UTFDESToWideStr("administrator", "yWrfvNF4+8HQ5kHf!nKJDg=="), QNUtils::Exception);
}

TEST(CipherUtilsTest, AnotherUserNameNeverGivesMoreBytes) {
  const std::string stored = WideStrToUTFDES("alice", "a secret of 23 bytes...");
  for (const char* other : {"bob", "Alice", "alice "}) {
    try {
      EXPECT_LE(DESToAnsiStr(other, stored).size(), 23u + 7u);
      EXPECT_NE(DESToAnsiStr(other, stored), "a secret of 23 bytes...");
    } catch (const ECipherException& e) {
      EXPECT_STREQ(e.what(), "Invalid file format");
    }
  }
}
