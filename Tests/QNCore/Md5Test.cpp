#include <gtest/gtest.h>

#include <cstring>

#include "QNCore/UMd5.h"
#include "QNUtils/UExceptions.h"

using namespace QNCore;

// RFC 1321, appendix A.5.
TEST(Md5Test, Rfc1321Vectors) {
  const struct {
    const char* Text;
    const char* Hex;
  } rows[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Text);
    EXPECT_EQ(QuickMD5(row.Text, std::strlen(row.Text)), row.Hex);
    EXPECT_EQ(AnsiStrToMD5Hex(row.Text), row.Hex);
    EXPECT_EQ(WideStrToUTFMD5AnsiHex(row.Text), row.Hex);
  }
}

TEST(Md5Test, WideTextHashesItsUtf8Bytes) {
  // "é" is C3 A9 in UTF-8; MD5(C3 A9) worked out with a reference MD5.
  EXPECT_EQ(WideStrToUTFMD5AnsiHex("\xC3\xA9"), "66DDCD97CFDEABB2F6FB8A999B4BC76F");
}

TEST(Md5Test, DoubleMd5HashesTheBinaryDigest) {
  EXPECT_EQ(AnsiStrToMD5MD5AnsiHex("abc"), "AF5DA9F45AF7A300E3ADED972F8FF687");
  EXPECT_NE(AnsiStrToMD5MD5AnsiHex("abc"), AnsiStrToMD5Hex("900150983CD24FB0D6963F7D28E17F72"));
}

TEST(Md5Test, HexOfTextBytesGivesTheTextHash) {
  // "abc" is 61 62 63.
  EXPECT_EQ(WideHexToMD5Hex("616263"), WideStrToUTFMD5AnsiHex("abc"));
  EXPECT_EQ(WideHexToMD5Hex("900150983cd24fb0d6963f7d28e17f72"), AnsiStrToMD5MD5AnsiHex("abc"));
  EXPECT_THROW(WideHexToMD5Hex("6162G3"), QNUtils::EAssertionFailed);
  EXPECT_THROW(WideHexToMD5Hex("616"), QNUtils::EAssertionFailed);
}

TEST(Md5Test, HexToDigestAndBackIsUpperCase) {
  TMd5Hash hash;
  WideStrHexToMD5("900150983cd24fb0d6963f7d28e17f72", hash);
  EXPECT_EQ(MD5HashToAnsiHex(hash), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(hash.Word32(0), 0x98500190u);  // little-endian words
  EXPECT_EQ(hash.Word64(1), 0x727FE1287D3F96D6ull);
  EXPECT_THROW(WideStrHexToMD5("900150983cd24fb0d6963f7d28e17f", hash), QNUtils::EAssertionFailed);
}

TEST(Md5Test, DigestsDifferingInTheLastByteAreNotEqual) {
  TMd5Hash a, b;
  QuickMD5("abc", 3, a);
  b = a;
  EXPECT_TRUE(Md5IsEqual(a, b));
  b.Bytes[15] ^= 1;
  EXPECT_FALSE(Md5IsEqual(a, b));
}

TEST(Md5Test, IncrementalContextEqualsOneShot) {
  TMd5Context context;
  context.Update("message ", 8);
  context.Update("digest", 6);
  TMd5Hash hash;
  context.Final(hash);
  EXPECT_EQ(MD5HashToAnsiHex(hash), "F96B697D7CB7938D525A2F31AAF161D0");
  context.Reset();
  context.Final(hash);
  EXPECT_EQ(MD5HashToAnsiHex(hash), "D41D8CD98F00B204E9800998ECF8427E");
}
