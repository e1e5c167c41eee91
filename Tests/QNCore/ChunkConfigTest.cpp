#include <gtest/gtest.h>

#include "QNCore/UMd5.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using enum TQNChunkType;

TEST(ChunkConfigTest, TypeTableRows) {
  const struct {
    TQNChunkType Type;
    const char* Name;
    int TypeId, Avg, Max;
    bool Legacy;
    TQNHashType Hash;
  } rows[] = {
      {NULL_CHUNK, "NULL_CHUNK", 0, 0, 0, true, TQNHashType::QNH_MD5},
      {FIXED_64K_MD5, "FIXED_64K_MD5", 65536, 65536, 65536, true, TQNHashType::QNH_MD5},
      {FIXED_4M_MD5, "FIXED_4M_MD5", 4194304, 4194304, 4194304, true, TQNHashType::QNH_MD5},
      {FIXED_64K_XXHASH, "FIXED_64K_XXHASH", -1, 65536, 65536, false, TQNHashType::QNH_XXH3_128},
      {FIXED_1M_XXHASH, "FIXED_1M_XXHASH", -2, 1048576, 1048576, false, TQNHashType::QNH_XXH3_128},
      {FIXED_4M_XXHASH, "FIXED_4M_XXHASH", -3, 4194304, 4194304, false, TQNHashType::QNH_XXH3_128},
      {DYNAMIC_FCDC_1M_2_XXHASH, "DYNAMIC_FCDC_1M_2_XXHASH", -100, 1048576, 2097152, false, TQNHashType::QNH_XXH3_128},
      {DYNAMIC_FCDC_2M_1_XXHASH, "DYNAMIC_FCDC_2M_1_XXHASH", -101, 2097152, 4194304, false, TQNHashType::QNH_XXH3_128},
      {DYNAMIC_FCDC_4M_1_XXHASH, "DYNAMIC_FCDC_4M_1_XXHASH", -102, 4194304, 8388608, false, TQNHashType::QNH_XXH3_128},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(TQNChunkTypeHelper::ToString(row.Type), row.Name);
    EXPECT_EQ(TQNChunkTypeHelper::GetTypeId(row.Type), row.TypeId);
    EXPECT_EQ(TQNChunkTypeHelper::GetAvgBlockSize(row.Type), row.Avg);
    EXPECT_EQ(TQNChunkTypeHelper::GetMaxBlockSize(row.Type), row.Max);
    EXPECT_EQ(TQNChunkTypeHelper::IsLegacy(row.Type), row.Legacy);
    EXPECT_EQ(TQNChunkTypeHelper::FromTypeId(row.TypeId), row.Type);
    EXPECT_EQ(TQNChunkTypeHelper::FromName(row.Name), row.Type);
    TQNConfig config;
    config.SetChunkType(row.Type);
    EXPECT_EQ(config.HashType(), row.Hash);
  }
  EXPECT_EQ(MaxChunkSizeOfAllTypes(), 8388608u);
}

TEST(ChunkConfigTest, TypeIdAndNameLookups) {
  EXPECT_EQ(TQNChunkTypeHelper::FromTypeId(-101), DYNAMIC_FCDC_2M_1_XXHASH);
  EXPECT_EQ(TQNChunkTypeHelper::FromTypeId(0), NULL_CHUNK);
  try {
    TQNChunkTypeHelper::FromTypeId(1048576);
    ADD_FAILURE();
  } catch (const QNUtils::EArgumentException& e) {
    EXPECT_STREQ(e.what(), "1048576 is not a valid value for TQNChunkType");
  }
  EXPECT_EQ(TQNChunkTypeHelper::FromName("fixed_1m_xxhash"), FIXED_1M_XXHASH);
  EXPECT_EQ(TQNChunkTypeHelper::FromName("FIXED_2M"), INVALID_CHUNK_TYPE);
  EXPECT_EQ(static_cast<int>(INVALID_CHUNK_TYPE), 255);
}

TEST(ChunkConfigTest, DefaultMaskTable) {
  const auto rows = TQNChunkerTypeFactory::DefaultChunkerAssocArray();
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[0], (TQNChunkerAssocItem{"*", FIXED_4M_MD5}));
  EXPECT_EQ(rows[4], (TQNChunkerAssocItem{"*.tib*", DYNAMIC_FCDC_4M_1_XXHASH}));
  EXPECT_EQ(rows[12], rows[7]);
  EXPECT_EQ(rows[13], (TQNChunkerAssocItem{"*.dump", DYNAMIC_FCDC_4M_1_XXHASH}));
}

TEST(ChunkConfigTest, FileNamesPickTheirType) {
  const TQNChunkerTypeFactory factory({});
  const struct {
    const char* Path;
    TQNChunkType Expected;
  } rows[] = {
      {"/home/u/report.TAR", DYNAMIC_FCDC_4M_1_XXHASH}, {"/a.tar.gz", DYNAMIC_FCDC_4M_1_XXHASH},
      {"disk.tib2", DYNAMIC_FCDC_4M_1_XXHASH},          {"/srv/notes.txt", FIXED_4M_MD5},
      {"/srv/README", FIXED_4M_MD5},                    {"/x.tar/notes.txt", FIXED_4M_MD5},
      {"/db/dump.Z", DYNAMIC_FCDC_4M_1_XXHASH},         {"/db/x.dumpy", FIXED_4M_MD5},
  };
  for (const auto& row : rows) EXPECT_EQ(factory.GetChunkerType(row.Path), row.Expected) << row.Path;
}

TEST(ChunkConfigTest, UserRowsOverrideDefaults) {
  const TQNChunkerTypeFactory all({{"*", FIXED_1M_XXHASH}});
  EXPECT_EQ(all.GetChunkerType("/backup.zip"), FIXED_1M_XXHASH);
  const TQNChunkerTypeFactory masks({{"data[0-9].db", FIXED_64K_XXHASH}, {"?.iso", DYNAMIC_FCDC_2M_1_XXHASH},
                                     {"[!a]*.bin", FIXED_4M_XXHASH}, {"bad[.zip", NULL_CHUNK}});
  EXPECT_EQ(masks.GetChunkerType("/DATA7.DB"), FIXED_64K_XXHASH);
  EXPECT_EQ(masks.GetChunkerType("/dataX.db"), FIXED_4M_MD5);
  EXPECT_EQ(masks.GetChunkerType("/x.iso"), DYNAMIC_FCDC_2M_1_XXHASH);
  EXPECT_EQ(masks.GetChunkerType("/\xC3\xA9.iso"), DYNAMIC_FCDC_2M_1_XXHASH);  // "?" is one character
  EXPECT_EQ(masks.GetChunkerType("/xy.iso"), FIXED_4M_MD5);
  EXPECT_EQ(masks.GetChunkerType("/b1.bin"), FIXED_4M_XXHASH);
  EXPECT_EQ(masks.GetChunkerType("/a1.bin"), FIXED_4M_MD5);
  // The unclosed "[" is skipped (and logged): "bad[.zip" keeps the archive type.
  EXPECT_EQ(masks.GetChunkerType("/bad[.zip"), DYNAMIC_FCDC_4M_1_XXHASH);
  // Every letter compares without case, as in the profile's file filters, not only A-Z.
  const TQNChunkerTypeFactory letters({{"*.\xC3\xA9t\xC3\xA9", FIXED_1M_XXHASH}, {"*.\xD0\xB0\xD1\x80\xD1\x85", FIXED_64K_XXHASH}});
  EXPECT_EQ(letters.GetChunkerType("/PHOTO.\xC3\x89T\xC3\x89"), FIXED_1M_XXHASH);           // "*.été", "PHOTO.ÉTÉ"
  EXPECT_EQ(letters.GetChunkerType("/x.\xD0\x90\xD0\xA0\xD0\xA5"), FIXED_64K_XXHASH);  // "*.арх", "x.АРХ"
}

TEST(ChunkConfigTest, ChunkerTypeFiltersText) {
  const auto rows = TQNChunkerTypeFactory::ParseChunkerTypeFilters("*.vhd=NO_SUCH_TYPE|*.db=FIXED_64K_XXHASH");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (TQNChunkerAssocItem{"*.db", FIXED_64K_XXHASH}));

  const auto quoted = TQNChunkerTypeFactory::ParseChunkerTypeFilters(
      "\"my file*.iso=dynamic_fcdc_2m_1_xxhash\"|*.img= FIXED_1M_XXHASH|*.raw=|");
  ASSERT_EQ(quoted.size(), 1u);  // the blank ends "*.img=", an empty name and an empty item are dropped
  EXPECT_EQ(quoted[0], (TQNChunkerAssocItem{"my file*.iso", DYNAMIC_FCDC_2M_1_XXHASH}));

  const TQNChunkerAssocItemArray written = {{"*.iso", DYNAMIC_FCDC_2M_1_XXHASH}, {"*.db", FIXED_64K_XXHASH}};
  const std::string text = TQNChunkerTypeFactory::ChunkerTypeFiltersText(written);
  EXPECT_EQ(text, "*.iso=DYNAMIC_FCDC_2M_1_XXHASH|*.db=FIXED_64K_XXHASH");
  EXPECT_EQ(TQNChunkerTypeFactory::ParseChunkerTypeFilters(text), written);
}

TEST(ChunkConfigTest, PassPhraseLevels) {
  const std::string level1 = UTFMD5HexPassPhraseOf("secret");
  EXPECT_EQ(level1, "5EBE2294ECD0E0F08EAB7690D2A6EE69");
  const std::string level2 = NextPassPhraseLevel(level1);
  EXPECT_EQ(level2, AnsiStrToMD5MD5AnsiHex("secret"));
  EXPECT_EQ(NextPassPhraseLevel(level2), WideHexToMD5Hex(level2));
}

// HMAC-SHA256 with the key constant "Quenlar-CK1" over the 16 bytes of MD5("secret"), worked
// out with an independent HMAC implementation.
TEST(ChunkConfigTest, ChunkKeyIsHmacOfTheLevelOneBytes) {
  TQNConfig config;
  EXPECT_TRUE(config.Key_HMAC256().empty());
  config.SetMD5HexPassPhrase("5EBE2294ECD0E0F08EAB7690D2A6EE69");
  EXPECT_EQ(QNUtils::BytesToAnsiHex(config.Key_HMAC256().data(), config.Key_HMAC256().size()),
            "2E03FD2A753BBFB15D7E573426A31B12A484C061DFEB8C65494AAA00B403FD10");
  config.SetMD5HexPassPhrase("");
  EXPECT_TRUE(config.Key_HMAC256().empty());
  config.SetMD5HexPassPhrase("not hex");
  EXPECT_THROW(config.Key_HMAC256(), QNUtils::EArgumentException);
}

TEST(ChunkConfigTest, HasherKeepsTheSecretOfItsCreation) {
  TQNConfig config;
  config.SetChunkType(DYNAMIC_FCDC_1M_2_XXHASH);
  config.SetMD5HexPassPhrase("5EBE2294ECD0E0F08EAB7690D2A6EE69");
  TQNHasher& hasher = config.GetHasher();
  const TBytes secret = hasher.HashSecret();
  EXPECT_EQ(secret.size(), 32u);
  config.SetMD5HexPassPhrase(UTFMD5HexPassPhraseOf("other"));
  EXPECT_EQ(&config.GetHasher(), &hasher);
  EXPECT_EQ(config.GetHasher().HashSecret(), secret);
  EXPECT_NE(config.Key_HMAC256(), secret);
}

TEST(ChunkConfigTest, SplitterFactory) {
  const struct {
    TQNChunkSplitter Splitter;
    std::size_t Min, Avg, Max;
  } rows[] = {
      {TQNChunkSplitter::FIXED_64K, 65536, 65536, 65536},
      {TQNChunkSplitter::FIXED_1M, 1048576, 1048576, 1048576},
      {TQNChunkSplitter::FIXED_4M, 4194304, 4194304, 4194304},
      {TQNChunkSplitter::DYNAMIC_FCDC_1M_2, 262144, 1048576, 2097152},
      {TQNChunkSplitter::DYNAMIC_FCDC_2M_1, 524288, 2097152, 4194304},
      {TQNChunkSplitter::DYNAMIC_FCDC_4M_1, 1048576, 4194304, 8388608},
  };
  for (const auto& row : rows) {
    const auto cutter = TSplitterFactory::GetCutterInterface(row.Splitter);
    EXPECT_EQ(cutter->GetMinSize(), row.Min);
    EXPECT_EQ(cutter->GetAvgSize(), row.Avg);
    EXPECT_EQ(cutter->GetMaxSize(), row.Max);
  }
  EXPECT_THROW(TSplitterFactory::GetCutterInterface(TQNChunkSplitter::NULL_SPLITTER), QNUtils::EArgumentException);
  TQNConfig config;
  EXPECT_THROW(config.NewSplitter(), QNUtils::EArgumentException);  // NULL_CHUNK has no splitter
}
