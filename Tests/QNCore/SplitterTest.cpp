#include <gtest/gtest.h>

#include <vector>

#include "ChunkerTestUtils.h"
#include "FastCDC/USplitter.FastCDC2020.h"
#include "FastCDC/USplitter.h"
#include "FastCDC/Usplitter.Fixed.h"
#include "QNCore/UMd5.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNUtils/UExceptions.h"

using namespace QNCore;
using QNCoreTest::PseudoRandomBytes;
using QNCoreTest::TMemoryTestStream;

namespace {

struct TCut {
  std::uint64_t Offset;
  std::size_t Length;
  bool operator==(const TCut&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TCut& Cut) { return Out << "{" << Cut.Offset << ", " << Cut.Length << "}"; }

std::vector<TCut> SplitAll(ISplitterCutterPtr Cutter, std::vector<std::uint8_t> Data) {
  TMemoryTestStream stream(std::move(Data));
  TStreamSplitter splitter(std::move(Cutter));
  splitter.Open(stream);
  std::vector<TCut> cuts;
  TSliceData slice;
  std::uint64_t next = 0;
  while (splitter.ReadSlice(slice)) {
    EXPECT_EQ(slice.Offset, next);  // offsets are contiguous
    EXPECT_EQ(slice.Data.size(), slice.Length);
    next += slice.Length;
    cuts.push_back({slice.Offset, slice.Length});
  }
  EXPECT_TRUE(splitter.Eof());
  EXPECT_EQ(splitter.Processed(), next);
  return cuts;
}

// Cut points worked out by Tests/Data/Chunks/fastcdc_cutpoints.py, an implementation of the
// algorithm written apart from this code, over PseudoRandomBytes(seed, size).
// DYNAMIC_FCDC_1M_2: seed 0x51454E4C4152, 12582912 bytes, 12 slices
const std::vector<TCut> CUTS_FCDC_1M_2 = {
    {0, 1059705}, {1059705, 1230651}, {2290356, 1242327}, {3532683, 671979}, {4204662, 389132}, {4593794, 1077563},
    {5671357, 1347836}, {7019193, 1073472}, {8092665, 1379702}, {9472367, 1053491}, {10525858, 1082240}, {11608098, 974814},
};

// DYNAMIC_FCDC_2M_1: seed 0x51454E4C4152, 20971520 bytes, 7 slices
const std::vector<TCut> CUTS_FCDC_2M_1 = {
    {0, 2290356}, {2290356, 1914306}, {4204662, 2814531}, {7019193, 4194304}, {11213497, 2466064}, {13679561, 4194304},
    {17873865, 3097655},
};

// DYNAMIC_FCDC_4M_1: seed 0x51454E4C4152, 41943040 bytes, 7 slices
const std::vector<TCut> CUTS_FCDC_4M_1 = {
    {0, 4204662}, {4204662, 8388608}, {12593270, 8388608}, {20981878, 6729062}, {27710940, 2319190}, {30030130, 8388608},
    {38418738, 3524302},
};

// SMALL_256_LEVEL3: seed 0x7, 16384 bytes, 60 slices
const std::vector<TCut> CUTS_SMALL_256_LEVEL3 = {
    {0, 324}, {324, 391}, {715, 264}, {979, 285}, {1264, 263}, {1527, 273},
    {1800, 262}, {2062, 262}, {2324, 291}, {2615, 265}, {2880, 262}, {3142, 258},
    {3400, 299}, {3699, 292}, {3991, 286}, {4277, 269}, {4546, 305}, {4851, 270},
    {5121, 72}, {5193, 272}, {5465, 367}, {5832, 294}, {6126, 355}, {6481, 353},
    {6834, 256}, {7090, 277}, {7367, 262}, {7629, 281}, {7910, 256}, {8166, 329},
    {8495, 260}, {8755, 261}, {9016, 307}, {9323, 300}, {9623, 301}, {9924, 117},
    {10041, 273}, {10314, 274}, {10588, 97}, {10685, 266}, {10951, 256}, {11207, 266},
    {11473, 274}, {11747, 261}, {12008, 290}, {12298, 170}, {12468, 346}, {12814, 320},
    {13134, 264}, {13398, 256}, {13654, 294}, {13948, 262}, {14210, 273}, {14483, 280},
    {14763, 280}, {15043, 316}, {15359, 261}, {15620, 273}, {15893, 259}, {16152, 232},
};

}  // namespace

TEST(SplitterTest, PublishedGearAndMaskEntries) {
  EXPECT_EQ(GEAR[0], 0x3B5D3C7D207E37DCull);
  EXPECT_EQ(GEAR[1], 0x784D68BA91123086ull);
  EXPECT_EQ(GEAR[255], 0xAABD2B2A451504E1ull);
  EXPECT_EQ(GEAR_LS[0], 0x76BA78FA40FC6FB8ull);
  EXPECT_EQ(MASKS[4], 0u);
  EXPECT_EQ(MASKS[5], 0x0000000001804110ull);
  EXPECT_EQ(MASKS[22], 0x0000D93767537000ull);
  EXPECT_EQ(MASKS[25], 0x0000DB3777577000ull);
}

// GEAR[b] is the first 8 bytes, big-endian, of the MD5 of 64 bytes equal to b.
TEST(SplitterTest, GearIsTheMd5OfRepeatedBytes) {
  for (int b = 0; b < 256; ++b) {
    const std::vector<std::uint8_t> block(64, static_cast<std::uint8_t>(b));
    TMd5Hash hash;
    QuickMD5(block.data(), block.size(), hash);
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected = (expected << 8) | hash.Bytes[static_cast<std::size_t>(i)];
    ASSERT_EQ(GEAR[static_cast<std::size_t>(b)], expected) << b;
    ASSERT_EQ(GEAR_LS[static_cast<std::size_t>(b)], expected << 1) << b;
  }
}

TEST(SplitterTest, FastCdcCutPointsMatchTheIndependentTable) {
  const struct {
    TQNChunkSplitter Splitter;
    std::size_t Size;
    const std::vector<TCut>& Expected;
  } rows[] = {
      {TQNChunkSplitter::DYNAMIC_FCDC_1M_2, 12 * 1048576, CUTS_FCDC_1M_2},
      {TQNChunkSplitter::DYNAMIC_FCDC_2M_1, 20 * 1048576, CUTS_FCDC_2M_1},
      {TQNChunkSplitter::DYNAMIC_FCDC_4M_1, 40 * 1048576, CUTS_FCDC_4M_1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.Splitter));
    EXPECT_EQ(SplitAll(TSplitterFactory::GetCutterInterface(row.Splitter), PseudoRandomBytes(0x51454E4C4152, row.Size)),
              row.Expected);
  }
  EXPECT_EQ(SplitAll(std::make_shared<TFastCdcChunker2020>(64, 256, 1024, TFastCdcNormalization::Level3),
                     PseudoRandomBytes(7, 16384)),
            CUTS_SMALL_256_LEVEL3);
}

TEST(SplitterTest, AllZeroDataGivesMaximumSizeSlices) {
  for (auto splitter : {TQNChunkSplitter::DYNAMIC_FCDC_1M_2, TQNChunkSplitter::DYNAMIC_FCDC_2M_1,
                        TQNChunkSplitter::DYNAMIC_FCDC_4M_1}) {
    const auto cutter = TSplitterFactory::GetCutterInterface(splitter);
    const std::size_t max = cutter->GetMaxSize();
    const auto cuts = SplitAll(cutter, std::vector<std::uint8_t>(2 * max + 1000, 0));
    EXPECT_EQ(cuts, (std::vector<TCut>{{0, max}, {max, max}, {2 * max, 1000}}));
  }
}

TEST(SplitterTest, FixedSplitOfTwoAndAHalfMebibytes) {
  const auto cuts = SplitAll(TSplitterFactory::GetCutterInterface(TQNChunkSplitter::FIXED_1M),
                             PseudoRandomBytes(1, 2621440));
  EXPECT_EQ(cuts, (std::vector<TCut>{{0, 1048576}, {1048576, 1048576}, {2097152, 524288}}));
}

TEST(SplitterTest, EmptyStreamAndShortRemainder) {
  const auto cutter = TSplitterFactory::GetCutterInterface(TQNChunkSplitter::DYNAMIC_FCDC_1M_2);
  EXPECT_TRUE(SplitAll(cutter, {}).empty());
  // At most the minimum size: one slice, whatever the data.
  EXPECT_EQ(SplitAll(cutter, PseudoRandomBytes(3, 262144)), (std::vector<TCut>{{0, 262144}}));
  EXPECT_EQ(SplitAll(cutter, PseudoRandomBytes(3, 5)), (std::vector<TCut>{{0, 5}}));
}

TEST(SplitterTest, DoCutBelowTheMinimumReturnsTheWholeBuffer) {
  const auto data = PseudoRandomBytes(9, 100);
  std::uint64_t hash = 1;
  EXPECT_EQ(TFastCdcChunker2020::DoCut(data.data(), 64, 64, 256, 1024, MASKS[8], MASKS[8], MASKS[8] << 1,
                                       MASKS[8] << 1, hash),
            64u);
  EXPECT_EQ(hash, 0u);
}

TEST(SplitterTest, CutterPreconditions) {
  EXPECT_THROW(TFixedChunker(0), QNUtils::EAssertionFailed);
  const TFixedChunker fixed(16);
  const std::uint8_t buffer[17] = {};
  EXPECT_THROW(fixed.Cut(buffer, 0), QNUtils::EAssertionFailed);
  EXPECT_THROW(fixed.Cut(buffer, 17), QNUtils::EAssertionFailed);
  EXPECT_EQ(fixed.Cut(buffer, 16), 16u);
  using L = TFastCdcNormalization;
  EXPECT_THROW(TFastCdcChunker2020(63, 256, 1024, L::Level1), QNUtils::EAssertionFailed);
  EXPECT_THROW(TFastCdcChunker2020(64, 255, 1024, L::Level1), QNUtils::EAssertionFailed);
  EXPECT_THROW(TFastCdcChunker2020(64, 256, 16777217, L::Level1), QNUtils::EAssertionFailed);
  EXPECT_NO_THROW(TFastCdcChunker2020(1048576, 4194304, 16777216, L::Level3));
}

TEST(SplitterTest, OneStreamPerSplitter) {
  TMemoryTestStream a({1, 2, 3}), b({4});
  TStreamSplitter splitter(std::make_shared<TFixedChunker>(2));
  splitter.Open(a);
  EXPECT_THROW(splitter.Open(b), QNUtils::EAssertionFailed);
  EXPECT_THROW(splitter.DrainBytes(1), QNUtils::EAssertionFailed);
}

TEST(SplitterTest, ReloadSliceRestoresThePosition) {
  TMemoryTestStream stream(PseudoRandomBytes(5, 10000));
  const auto original = stream.Data;
  TStreamSplitter splitter(std::make_shared<TFixedChunker>(4096));
  splitter.Open(stream);
  TSliceData first, second;
  ASSERT_TRUE(splitter.ReadSlice(first));
  first.Data.clear();
  splitter.ReloadSlice(first);
  EXPECT_EQ(first.Data, std::vector<std::uint8_t>(original.begin(), original.begin() + 4096));
  ASSERT_TRUE(splitter.ReadSlice(second));  // sequential reading goes on where it stopped
  EXPECT_EQ(second.Offset, 4096u);
  EXPECT_EQ(second.Data, std::vector<std::uint8_t>(original.begin() + 4096, original.begin() + 8192));

  // The stream shrank under the slice: the short re-read fails and the position stays.
  const std::uint64_t position = stream.Position();
  stream.Data.resize(6000);
  second.Data.clear();
  try {
    splitter.ReloadSlice(second);
    ADD_FAILURE();
  } catch (const QNUtils::Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid chunk size readed: 1904 read, 4096 exectped");
  }
  EXPECT_EQ(stream.Position(), position);
  EXPECT_TRUE(second.Data.empty());
}
