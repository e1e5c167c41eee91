#include <gtest/gtest.h>

#include <xxhash.h>

#include "ChunkerTestUtils.h"
#include "QNCore/UMd5.h"
#include "QNCore/UQNHash.h"
#include "QNUtils/UExceptions.h"

using namespace QNCore;

namespace {
std::string Id(TQNHasher& Hasher, std::string_view Data) {
  return TQNHasher::DigestToString(Hasher.BlockHash(Data.data(), Data.size()));
}
}  // namespace

TEST(ChunkHashTest, Xxh3OfEmptyInputIsThePublishedValue) {
  const auto hasher = TQNHasherFactory::New(TQNHashType::QNH_XXH3_128);
  // XXH3_128bits("") = 99AA06D3014798D8 6001C324468D497F, high half first.
  EXPECT_EQ(Id(*hasher, ""), "99AA06D3014798D86001C324468D497F");
}

TEST(ChunkHashTest, Xxh3IdIsTheHashOfKeyThenData) {
  const auto hasher = TQNHasherFactory::New(TQNHashType::QNH_XXH3_128);
  const auto data = QNCoreTest::PseudoRandomBytes(11, 100000);
  const TBytes plain = hasher->BlockHash(data.data(), data.size());
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(data.data(), data.size()));
  EXPECT_EQ(plain, TBytes(std::begin(canonical.digest), std::end(canonical.digest)));

  const TBytes key(32, 0xA5);
  hasher->SetHashSecret(key);
  TBytes joined = key;
  joined.insert(joined.end(), data.begin(), data.end());
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(joined.data(), joined.size()));
  EXPECT_EQ(hasher->BlockHash(data.data(), data.size()), TBytes(std::begin(canonical.digest), std::end(canonical.digest)));
  EXPECT_NE(hasher->BlockHash(data.data(), data.size()), plain);
}

TEST(ChunkHashTest, Md5IdIsTheMd5OfKeyThenData) {
  const auto hasher = TQNHasherFactory::New(TQNHashType::QNH_MD5);
  EXPECT_EQ(Id(*hasher, "abc"), "900150983CD24FB0D6963F7D28E17F72");
  hasher->SetHashSecret({'k', 'e', 'y'});
  EXPECT_EQ(Id(*hasher, "data"), "3F13977A2262DAE86874AEE1610C7E6D");  // MD5("keydata")
  EXPECT_EQ(Id(*hasher, "data"), "3F13977A2262DAE86874AEE1610C7E6D");  // state reset per digest
}

TEST(ChunkHashTest, FactoryAndDigestText) {
  EXPECT_THROW(TQNHasherFactory::New(static_cast<TQNHashType>(7)), QNUtils::EArgumentException);
  EXPECT_EQ(TQNHasher::DigestToString({}), "");
  EXPECT_EQ(TQNHasher::DigestToString({0x00, 0xAB, 0x0F}), "00AB0F");
}
