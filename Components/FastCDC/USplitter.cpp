#include "FastCDC/USplitter.h"

#include <cstring>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"

namespace QNCore {

TStreamSplitter::TStreamSplitter(ISplitterCutterPtr Chunker)
    : FChunker(std::move(Chunker)), FMaxSize(FChunker->GetMaxSize()), FBuffer(new std::uint8_t[FMaxSize]) {}

void TStreamSplitter::Open(QNPlatform::TStream& AStream) {
  QNUtils::QNAssert(FStream == nullptr, "USplitter: a splitter serves one stream");
  FStream = &AStream;
  FLength = 0;
  FStreamEof = false;
  FProcessed = 0;
}

std::size_t TStreamSplitter::FillBuffer() {
  std::lock_guard lock(FReadLock);
  QNUtils::QNAssert(FStream != nullptr, "USplitter: no stream opened");
  std::size_t added = 0;
  while (!FStreamEof && FLength < FMaxSize) {
    const std::size_t n = FStream->Read(FBuffer.get() + FLength, FMaxSize - FLength);
    if (n == 0) {
      FStreamEof = true;
    } else {
      FLength += n;
      added += n;
    }
  }
  return added;
}

bool TStreamSplitter::ReadSlice(TSliceData& AChunk) {
  AChunk = TSliceData{};
  FillBuffer();
  if (FLength == 0) return false;
  const std::size_t cut = FChunker->Cut(FBuffer.get(), FLength);
  if (cut == 0) return false;
  // A cutter answering past the buffer would hand out bytes that were never read.
  QNUtils::QNAssert(cut <= FLength, "USplitter: cut point beyond the buffer");
  AChunk.Offset = FProcessed;
  FProcessed += cut;
  AChunk.Data = DrainBytes(cut);
  AChunk.Length = cut;
  return true;
}

std::vector<std::uint8_t> TStreamSplitter::DrainBytes(std::size_t Count) {
  QNUtils::QNAssert(FLength >= Count, "USplitter: draining more than is buffered");
  std::vector<std::uint8_t> bytes(FBuffer.get(), FBuffer.get() + Count);
  std::memmove(FBuffer.get(), FBuffer.get() + Count, FLength - Count);
  FLength -= Count;
  return bytes;
}

void TStreamSplitter::ReloadSlice(TSliceData& ASliceData) {
  if (!ASliceData.Data.empty() || ASliceData.Length == 0) return;
  std::lock_guard lock(FReadLock);
  QNUtils::QNAssert(FStream != nullptr, "USplitter: no stream opened");
  const auto position = static_cast<std::int64_t>(FStream->Position());
  std::vector<std::uint8_t> data(ASliceData.Length);
  std::size_t n = 0;
  try {
    FStream->Seek(static_cast<std::int64_t>(ASliceData.Offset), QNPlatform::TSeekOrigin::soBeginning);
    n = FStream->Read(data.data(), data.size());
  } catch (...) {
    // Sequential filling continues where it stopped; the re-read's own error is the one to report.
    try {
      FStream->Seek(position, QNPlatform::TSeekOrigin::soBeginning);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first error wins
    }
    throw;
  }
  FStream->Seek(position, QNPlatform::TSeekOrigin::soBeginning);
  if (n != ASliceData.Length)
    throw QNUtils::Exception(QNUtils::Format("Invalid chunk size readed: %d read, %d exectped", n, ASliceData.Length));
  ASliceData.Data = std::move(data);
}

}  // namespace QNCore
