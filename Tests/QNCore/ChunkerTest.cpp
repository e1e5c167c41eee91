#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "ChunkerTestUtils.h"
#include "QNCore/UQNChunker.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using QNCoreTest::PseudoRandomBytes;
using QNTests::TTempFolder;

namespace {

struct ChunkerTest : testing::Test {
  TTempFolder Dir;
  TQNConfig Config;
  ChunkerTest() {
    Config.SetChunkType(TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH);
    Config.SetCompress(true);
    Config.SetMD5HexPassPhrase("5EBE2294ECD0E0F08EAB7690D2A6EE69");
  }
};

}  // namespace

TEST_F(ChunkerTest, EmptyFileHasNoChunk) {
  TQNChunker chunker(Config, Dir.Write("empty", ""));
  chunker.OpenStream();
  EXPECT_EQ(chunker.GetNextChunk(), nullptr);
  EXPECT_TRUE(chunker.Eof());
  EXPECT_EQ(chunker.Processed(), 0u);
}

TEST_F(ChunkerTest, MissingFileRaisesOnOpen) {
  TQNChunker chunker(Config, Dir / "none");
  EXPECT_THROW(chunker.OpenStream(), QNUtils::EOSError);
}

TEST_F(ChunkerTest, LightenedChunksReloadTheSameStoredData) {
  const auto content = PseudoRandomBytes(0x51454E4C4152, 5 * 1048576);
  TQNChunker chunker(Config, QNTests::WriteFile(Dir / "f.bin", content));
  chunker.OpenStream();
  std::vector<std::unique_ptr<TQNChunk>> chunks;
  while (auto chunk = chunker.GetNextChunk()) {
    chunk->GetHash();
    chunks.push_back(std::move(chunk));
  }
  ASSERT_GT(chunks.size(), 2u);
  EXPECT_EQ(chunker.Processed(), content.size());
  for (auto& chunk : chunks) {
    const TBytes before = chunk->Data();
    chunk->Lighten();
    const TBytes stored = chunk->Write();  // reloads from the file
    EXPECT_EQ(chunk->Data(), before);
    EXPECT_EQ(TQNChunk::FromStorage(Config, 0, stored)->Data(), before);
  }
}

TEST_F(ChunkerTest, FileShortenedBeforeReloadFails) {
  const std::string path = QNTests::WriteFile(Dir / "f.bin", PseudoRandomBytes(2, 3 * 1048576));
  TQNChunker chunker(Config, path);
  chunker.OpenStream();
  std::unique_ptr<TQNChunk> last, chunk;
  while ((chunk = chunker.GetNextChunk())) last = std::move(chunk);
  ASSERT_TRUE(last);
  last->GetHash();
  last->Lighten();
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(last->Offset() + 10)), 0);
  try {
    last->Write();
    ADD_FAILURE();
  } catch (const QNUtils::Exception& e) {
    EXPECT_EQ(std::string(e.what()), QNUtils::Format("Invalid chunk size readed: %d read, %d exectped", 10, last->GetSize()));
  }
}

// A file changed in place while it was read: the re-read data no longer match the id, and the
// chunk is refused rather than stored under an id of other data.
TEST_F(ChunkerTest, FileChangedBeforeReloadFails) {
  auto content = PseudoRandomBytes(3, 2 * 1048576);
  const std::string path = QNTests::WriteFile(Dir / "f.bin", content);
  TQNChunker chunker(Config, path);
  chunker.OpenStream();
  auto first = chunker.GetNextChunk();
  ASSERT_TRUE(first);
  first->GetHash();
  first->Lighten();
  content[100] ^= 0xFF;
  QNTests::WriteFile(Dir / "f.bin", content);
  try {
    first->Write();
    ADD_FAILURE();
  } catch (const EQNChunkError& e) {
    EXPECT_EQ(std::string(e.what()), QNUtils::ResMsgFmt("ChunkIdMismatch", std::uint64_t{0}));
  }
}

TEST_F(ChunkerTest, OpenIsRefusedWhileAWriterHoldsTheLock) {
  const std::string path = QNTests::WriteFile(Dir / "f.bin", PseudoRandomBytes(4, 1000));
  const int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  TQNChunker chunker(Config, path);
  EXPECT_THROW(chunker.OpenStream(), QNUtils::EOSError);
  ::close(writer);
  TQNChunker again(Config, path);
  EXPECT_NO_THROW(again.OpenStream());
}

// A named pipe in place of the file (or reached through a link) would wait for a writer for ever.
TEST_F(ChunkerTest, NamedPipeIsRefusedAtOnce) {
  const std::string fifo = Dir / "pipe", link = Dir / "link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  for (const std::string& path : {fifo, link}) {
    TQNChunker chunker(Config, path);
    EXPECT_EQ(QNCoreTest::RefusalOfNamedPipe(fifo, [&chunker] { chunker.OpenStream(); }),
              "Cannot read \"" + path + "\": a named pipe, not a regular file");
  }
}

TEST_F(ChunkerTest, LinkToAFileIsReadAsItsTarget) {
  const auto content = PseudoRandomBytes(9, 3000);
  const std::string target = QNTests::WriteFile(Dir / "f.bin", content), link = Dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  TQNChunker chunker(Config, link);
  chunker.OpenStream();
  const auto chunk = chunker.GetNextChunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Data(), content);
  EXPECT_EQ(chunker.GetNextChunk(), nullptr);
}
