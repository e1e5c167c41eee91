#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

#include "ChunkerTestUtils.h"
#include "QNCore/UBlockHashUtils.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using QNCoreTest::PseudoRandomBytes;
using QNTests::TTempFolder;

namespace {

constexpr int BLOCK = MIN_FILE_BLOCK_SIZE;

TTaggedMd5 Record(std::string_view Hex, int Size = 0) {
  TTaggedMd5 record;
  WideStrHexToMD5(Hex, record.MD5);
  record.Size = Size;
  return record;
}

std::vector<std::string> Collect(THashCollection& Collection) {
  std::vector<std::string> out;
  auto it = Collection.GetIterator();
  while (it->Next()) out.push_back(MD5HashToAnsiHex(it->Get()->MD5));
  return out;
}

const char* const A = "900150983CD24FB0D6963F7D28E17F72";
const char* const B = "D41D8CD98F00B204E9800998ECF8427E";
const char* const C = "0CC175B9C0F1B6A831C399E269772661";

}  // namespace

TEST(BlockHashTest, RecordLayout) {
  EXPECT_EQ(offsetof(TTaggedMd5, MD5), 0u);
  EXPECT_EQ(offsetof(TTaggedMd5, Size), 16u);
  EXPECT_EQ(offsetof(TTaggedMd5, Tag), 20u);
  EXPECT_EQ(offsetof(TTaggedMd5, BlockIndex), 24u);
  EXPECT_EQ(offsetof(TTaggedMd5, Offset), 32u);
}

TEST(BlockHashTest, KeyedHashXorsTheLevelTwoBytes) {
  EXPECT_EQ(QuickObfuscatedHash("abc", 3, ""), A);
  // MD5("abc") XOR 0F x 16.
  EXPECT_EQ(QuickObfuscatedHash("abc", 3, "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"), "9F0E5F9733DD40BFD999307227EE707D");
  EXPECT_THROW(QuickObfuscatedHash("abc", 3, "0F0F"), QNUtils::EAssertionFailed);
}

TEST(BlockHashTest, BufferIsOldestToNewest) {
  TBlockHashBuffer buffer(16);
  buffer.Add(A);
  buffer.Add(B);
  EXPECT_EQ(Collect(buffer), (std::vector<std::string>{A, B}));
  EXPECT_EQ(MD5HashToAnsiHex(buffer.ConsumeHead().MD5), A);
  EXPECT_EQ(MD5HashToAnsiHex(buffer.GetItem(0)->MD5), B);
  EXPECT_THROW(buffer.GetItem(1), QNUtils::ECircularBuffer);
  buffer.Clear();
  EXPECT_TRUE(Collect(buffer).empty());
  EXPECT_THROW(buffer.Add("ABC"), QNUtils::EAssertionFailed);
}

TEST(BlockHashTest, ArrayHandsOutCopies) {
  TBlockHashArray array(4);
  array.Add(Record(A, 7));
  array.Add(Record(B));
  EXPECT_EQ(Collect(array), (std::vector<std::string>{A, B}));
  EXPECT_EQ(array.GetItem(0).Size, 7);
  EXPECT_THROW(array.GetItem(2), QNUtils::EArgumentOutOfRangeException);
}

TEST(BlockHashTest, Md5SetKeysOnTheDigestOnly) {
  TMd5Set set(1024, 0.75);
  EXPECT_EQ(set.BucketCount(), 1365u);
  EXPECT_EQ(TMd5Set(6, 4.0).BucketCount(), 2u);  // 1.5 rounds half to even
  EXPECT_EQ(TMd5Set(10, 4.0).BucketCount(), 2u);  // 2.5 too
  EXPECT_EQ(TMd5Set(0, 0.75).BucketCount(), 1u);  // never a division by zero
  set.Add(Record(A, 1));
  set.Add(Record(A, 2));  // same digest: nothing changes
  set.Add(Record(B));
  EXPECT_EQ(set.GetCount(), 2);
  auto it = set.GetIterator();
  int seen = 0;
  while (it->Next()) {
    if (MD5HashToAnsiHex(it->Get()->MD5) == A) {
      EXPECT_EQ(it->Get()->Size, 1);
    }
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(set.Contains(Record(B).MD5));
  set.Remove(Record(B).MD5);
  EXPECT_FALSE(set.Contains(Record(B).MD5));
  EXPECT_FALSE(set.Contains(Record(C).MD5));
  EXPECT_EQ(set.GetCount(), 1);
  set.Clear();
  EXPECT_EQ(set.GetCount(), 0);
  EXPECT_FALSE(set.GetIterator()->Next());
}

TEST(BlockHashTest, Md5SetIteratesBucketByBucket) {
  TMd5Set set(2, 1.0);  // two buckets: even and odd XOR of the words
  // Word XOR of all-zero digest is 0 (bucket 0); a digest with byte 0 = 1 lands in bucket 1.
  set.Add(Record("01000000000000000000000000000000"));
  set.Add(Record("00000000000000000000000000000000"));
  set.Add(Record("02000000000000000000000000000000"));
  EXPECT_EQ(Collect(set), (std::vector<std::string>{"00000000000000000000000000000000", "02000000000000000000000000000000",
                                                    "01000000000000000000000000000000"}));
}

TEST(BlockHashTest, BlockSizeBelowTheFloorIsRefused) {
  TTempFolder dir;
  const std::string path = QNTests::WriteFile(dir / "f", PseudoRandomBytes(1, 10));
  for (int size : {0, -1, BLOCK - 1}) {
    try {
      TBlockReader reader(path, size, "");
      ADD_FAILURE() << size;
    } catch (const QNUtils::EArgumentOutOfRangeException& e) {
      EXPECT_EQ(std::string(e.what()), QNUtils::ResMsgFmt("BlockSizeInvalid", size, MIN_FILE_BLOCK_SIZE));
    }
    EXPECT_THROW(TFileToHashes(path, "", size, 4, 1000), QNUtils::EArgumentOutOfRangeException);
  }
  TBlockReader reader(path, BLOCK, "");
  EXPECT_THROW(reader.SetFileBlockSize(0), QNUtils::EArgumentOutOfRangeException);
  reader.SetFileBlockSize(2 * BLOCK);
  EXPECT_TRUE(reader.Next());
  try {
    reader.SetFileBlockSize(BLOCK);
    ADD_FAILURE();
  } catch (const QNUtils::EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "can't set size after reading first block");
  }
}

TEST(BlockHashTest, ReaderHashesAndPositions) {
  TTempFolder dir;
  const auto content = PseudoRandomBytes(2, 2 * BLOCK + 100);
  TBlockReader reader(QNTests::WriteFile(dir / "f", content), BLOCK,
                      "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F");
  EXPECT_EQ(reader.BlockIndex(), -1);
  ASSERT_TRUE(reader.Next());
  ASSERT_TRUE(reader.Next());
  ASSERT_TRUE(reader.Next());
  TTaggedMd5 hash;
  reader.GetBlockHash(hash);
  EXPECT_EQ(hash.Size, 100);  // the short last block hashes its valid bytes only
  EXPECT_EQ(hash.BlockIndex, 2);
  EXPECT_EQ(hash.Offset, 2u * BLOCK);
  EXPECT_EQ(MD5HashToAnsiHex(hash.MD5), QuickObfuscatedHash(content.data() + 2 * BLOCK, 100, "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"));
  EXPECT_FALSE(reader.Next());

  EXPECT_FALSE(reader.ReadAt(5));  // beyond the end
  EXPECT_FALSE(reader.Next());
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(reader.ReadAt(1));
  EXPECT_EQ(reader.CurrentBlockSize(), BLOCK);
  EXPECT_EQ(std::memcmp(reader.GetBuffer(), content.data() + BLOCK, BLOCK), 0);
  EXPECT_EQ(reader.BlockIndex(), 2);  // after ReadAt(Index) it is Index + 1
  EXPECT_TRUE(reader.ReadAt(1));      // already in the buffer
  EXPECT_TRUE(reader.ReadAt(2));      // the next block, read on
  EXPECT_EQ(reader.CurrentBlockSize(), 100);
}

TEST(BlockHashTest, EmptyFileGivesNoSliceAndNoWorker) {
  TTempFolder dir;
  TFileToHashes hashes(dir.Write("f", ""), "", BLOCK, 4, 60000);
  TBlockHashBuffer slice(16);
  EXPECT_FALSE(hashes.GetHashes(slice, 1));
  EXPECT_FALSE(hashes.GetHashes(slice, 1));
}

TEST(BlockHashTest, TwoBlocksOneHashPerSlice) {
  TTempFolder dir;
  const auto content = PseudoRandomBytes(3, 2 * BLOCK);
  TFileToHashes hashes(QNTests::WriteFile(dir / "f", content), "", BLOCK, 4, 60000);
  TBlockHashBuffer slice(16);
  ASSERT_TRUE(hashes.GetHashes(slice, 1));  // first pass on this thread, then the worker starts
  ASSERT_EQ(slice.GetCount(), 1);
  EXPECT_EQ(MD5HashToAnsiHex(slice.GetItem(0)->MD5), QuickMD5(content.data(), BLOCK));
  slice.Clear();
  ASSERT_TRUE(hashes.GetHashes(slice, 1));
  ASSERT_EQ(slice.GetCount(), 1);
  EXPECT_EQ(slice.GetItem(0)->BlockIndex, 1);
  EXPECT_EQ(MD5HashToAnsiHex(slice.GetItem(0)->MD5), QuickMD5(content.data() + BLOCK, BLOCK));
  slice.Clear();
  EXPECT_FALSE(hashes.GetHashes(slice, 1));  // the worker read 0 bytes and ended
}

TEST(BlockHashTest, WorkerRunsAheadInSlices) {
  TTempFolder dir;
  const int blocks = 23;
  const auto content = PseudoRandomBytes(4, static_cast<std::size_t>(blocks) * BLOCK + 7);
  TFileToHashes hashes(QNTests::WriteFile(dir / "f", content), "", BLOCK, 5, 60000);
  std::vector<std::string> all;
  while (hashes.GetHashes(all, 3)) {
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(blocks + 1));
  for (int i = 0; i <= blocks; ++i) {
    const std::size_t size = i < blocks ? BLOCK : 7;
    EXPECT_EQ(all[static_cast<std::size_t>(i)], QuickMD5(content.data() + static_cast<std::size_t>(i) * BLOCK, size)) << i;
  }
}

// No time to build a packet still reads one block per call: a file never ends early.
TEST(BlockHashTest, NoTimeLimitStillGivesOneBlockPerCall) {
  TTempFolder dir;
  const auto content = PseudoRandomBytes(7, 4 * static_cast<std::size_t>(BLOCK) + 7);
  const std::string path = QNTests::WriteFile(dir / "f", content);
  for (int limit : {0, -1}) {
    SCOPED_TRACE(limit);
    TFileToHashes hashes(path, "", BLOCK, 2, limit);
    std::vector<std::string> all;
    for (int call = 0; call < 10; ++call) {
      const std::size_t before = all.size();
      if (!hashes.GetHashes(all, 3)) break;
      EXPECT_GT(all.size(), before);
    }
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(all[i], QuickMD5(content.data() + i * BLOCK, i < 4 ? BLOCK : 7)) << i;
  }
}

// The worker computes at most HashBufferSize hashes ahead, even below the ring's 16 slots.
TEST(BlockHashTest, WorkerLookAheadIsTheHashBufferSize) {
  TTempFolder dir;
  const auto content = PseudoRandomBytes(6, 12 * static_cast<std::size_t>(BLOCK));
  TFileToHashes hashes(QNTests::WriteFile(dir / "f", content), "", BLOCK, 2, 60000);
  TBlockHashBuffer slice(16);
  ASSERT_TRUE(hashes.GetHashes(slice, 1));
  // Time for the worker to run as far ahead as it may (no assertion on the time itself).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  slice.Clear();
  ASSERT_TRUE(hashes.GetHashes(slice, 10));
  EXPECT_LE(slice.GetCount(), 2);
  EXPECT_EQ(slice.GetItem(0)->BlockIndex, 1);
}

TEST(BlockHashTest, DestroyStopsARunningWorker) {
  TTempFolder dir;
  const auto content = PseudoRandomBytes(5, 40 * static_cast<std::size_t>(BLOCK));
  auto hashes =
      std::make_unique<TFileToHashes>(QNTests::WriteFile(dir / "f", content), "", BLOCK, 2, 60000);
  TBlockHashBuffer slice(16);
  ASSERT_TRUE(hashes->GetHashes(slice, 1));
  hashes.reset();  // the worker waits for room: it must wake and end
}

TEST(BlockHashTest, ReadErrorsRaiseOnTheCaller) {
  // A regular file of the system whose first read fails (EIO: nothing is mapped at address 0).
  TFileToHashes hashes("/proc/self/mem", "", BLOCK, 4, 60000);
  TBlockHashBuffer slice(16);
  EXPECT_THROW(hashes.GetHashes(slice, 1), QNUtils::EOSError);
  TTempFolder dir;
  EXPECT_THROW(TBlockReader(dir / "missing", BLOCK, ""), QNUtils::EOSError);
}

// Only regular files are read: a named pipe would wait for a writer for ever, a folder has no data.
TEST(BlockHashTest, NamedPipeOrFolderIsRefusedAtOnce) {
  TTempFolder dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "Cannot read \"" + fifo + "\": a named pipe, not a regular file";
  EXPECT_EQ(QNCoreTest::RefusalOfNamedPipe(fifo, [&fifo] { TBlockReader reader(fifo, BLOCK, ""); }), refused);
  EXPECT_EQ(QNCoreTest::RefusalOfNamedPipe(fifo, [&fifo] { TFileToHashes hashes(fifo, "", BLOCK, 4, 60000); }), refused);
  try {
    TFileToHashes hashes(dir.Path(), "", BLOCK, 4, 60000);
    ADD_FAILURE();
  } catch (const QNUtils::EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), EISDIR);
  }
}
