// Splitting a stream into consecutive slices (the raw contents of chunks): a cutter says where
// the next chunk ends in a buffer; TStreamSplitter keeps a buffer of one maximum chunk filled from
// the stream, cuts it, hands out slices with their offsets and re-reads a slice on demand.
// Cutters are stateless after construction and may be shared; a splitter serves one engine, and
// its filling and re-reading hold one re-entrant lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Stream/UStream.h"

namespace QNCore {

class ISplitterCutter {
 public:
  virtual ~ISplitterCutter() = default;
  // The length of the next slice of the SourceSize bytes at Source (the byte at the cut belongs
  // to the next slice). SourceSize is what the buffer holds: the maximum size unless the stream ended.
  virtual std::size_t Cut(const std::uint8_t* Source, std::size_t SourceSize) const = 0;
  virtual std::size_t GetMaxSize() const = 0;
  virtual std::size_t GetAvgSize() const = 0;
  virtual std::size_t GetMinSize() const = 0;
};
using ISplitterCutterPtr = std::shared_ptr<const ISplitterCutter>;

struct TSliceData {
  std::uint64_t Offset = 0;      // of the slice's first byte in the stream
  std::size_t Length = 0;
  std::vector<std::uint8_t> Data;  // empty when not read yet or dropped
};

class TStreamSplitter {
 public:
  explicit TStreamSplitter(ISplitterCutterPtr Chunker);
  TStreamSplitter(const TStreamSplitter&) = delete;
  TStreamSplitter& operator=(const TStreamSplitter&) = delete;

  // REQUIRES: no stream set yet (one stream per splitter). The stream stays with its owner and
  // must outlive the splitter's use of it.
  void Open(QNPlatform::TStream& AStream);
  // Reads until the buffer holds the maximum size or the stream ends; returns the bytes added.
  std::size_t FillBuffer();
  // The next slice at Processed(); false at the end of the stream (AChunk then {0, 0, empty}).
  bool ReadSlice(TSliceData& AChunk);
  // A copy of the first Count buffered bytes, which leave the buffer. REQUIRES: Count buffered.
  std::vector<std::uint8_t> DrainBytes(std::size_t Count);
  // Reads again Length bytes at Offset into an empty Data (nothing when Data is present or Length
  // is 0), then restores the stream position. A short read raises "Invalid chunk size readed".
  void ReloadSlice(TSliceData& ASliceData);

  std::uint64_t Processed() const noexcept { return FProcessed; }
  bool Eof() const noexcept { return FStreamEof && FLength == 0; }
  const ISplitterCutter& Cutter() const noexcept { return *FChunker; }

 private:
  std::recursive_mutex FReadLock;
  ISplitterCutterPtr FChunker;
  std::size_t FMaxSize;
  std::unique_ptr<std::uint8_t[]> FBuffer;  // FMaxSize bytes, allocated once, never zeroed
  std::size_t FLength = 0;
  QNPlatform::TStream* FStream = nullptr;
  std::uint64_t FProcessed = 0;
  bool FStreamEof = false;
};

}  // namespace QNCore
