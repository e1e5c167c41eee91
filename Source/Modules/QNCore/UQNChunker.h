// A file as a sequence of reloadable chunks for the dynamic backup engine: the configuration's
// splitter runs over the file, and a chunk whose data were dropped reads them again from the file
// (checked against its id, so a file changed meanwhile fails instead of sending other data).
// One thread drives a chunker and its chunks; chunks must not outlive their chunker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FastCDC/USplitter.h"
#include "Platform/Stream/UStream.h"
#include "QNCore/UQNChunk.h"

namespace QNCore {

class TQNChunker {
 public:
  TQNChunker(TQNConfig& AConfig, std::string AFilePath);
  TQNChunker(const TQNChunker&) = delete;
  TQNChunker& operator=(const TQNChunker&) = delete;
  ~TQNChunker();

  // Opens the file for reading while denying other writers (QNPlatform::TFileShare::DenyWrite)
  // and hands it to the splitter. Open errors pass through.
  void OpenStream();
  // The next chunk (owned by the caller), or nullptr at the end of the file.
  std::unique_ptr<TQNChunk> GetNextChunk();
  // Re-reads AChunk's Size bytes at its Offset and sets them as its data. A short read raises the
  // splitter's "Invalid chunk size readed"; data that no longer hash to the chunk's id raise
  // EQNChunkError: either way the file's backup fails.
  void ReloadChunk(TQNChunk& AChunk);

  bool Eof() const noexcept { return FSplitter->Eof(); }
  std::uint64_t Processed() const noexcept { return FSplitter->Processed(); }

 private:
  TQNConfig& FConfig;
  std::string FFilePath;
  std::unique_ptr<QNPlatform::TStream> FStream;
  std::unique_ptr<TStreamSplitter> FSplitter;
};

class TQNReloadableChunk final : public TQNChunk {
 public:
  TQNReloadableChunk(TQNChunker& AParent, TQNConfig& AConfig, std::uint64_t AOffset, TBytes ARowData);
  // A lightened chunk asks its chunker to read its data again.
  void EnsureData() override;

 private:
  TQNChunker& FChunker;
};

}  // namespace QNCore
