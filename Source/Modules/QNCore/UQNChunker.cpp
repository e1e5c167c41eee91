#include "QNCore/UQNChunker.h"

#include "QNUtils/UExceptions.h"

namespace QNCore {

TQNChunker::TQNChunker(TQNConfig& AConfig, std::string AFilePath)
    : FConfig(AConfig), FFilePath(std::move(AFilePath)), FSplitter(AConfig.NewSplitter()) {}

// The splitter refers to the stream: it goes first.
TQNChunker::~TQNChunker() { FSplitter.reset(); }

void TQNChunker::OpenStream() {
  FStream = QNPlatform::OpenFileForRead(FFilePath, QNPlatform::TFileShare::DenyWrite);
  FSplitter->Open(*FStream);
}

std::unique_ptr<TQNChunk> TQNChunker::GetNextChunk() {
  TSliceData slice;
  if (!FSplitter->ReadSlice(slice)) return nullptr;
  return std::make_unique<TQNReloadableChunk>(*this, FConfig, slice.Offset, std::move(slice.Data));
}

void TQNChunker::ReloadChunk(TQNChunk& AChunk) {
  TSliceData slice{AChunk.Offset(), AChunk.GetSize(), {}};
  FSplitter->ReloadSlice(slice);
  QNUtils::QNAssert(slice.Data.size() == AChunk.GetSize(), "RealodChunk data size differs from exepected size.");
  AChunk.SetReloadedData(std::move(slice.Data));
}

TQNReloadableChunk::TQNReloadableChunk(TQNChunker& AParent, TQNConfig& AConfig, std::uint64_t AOffset, TBytes ARowData)
    : TQNChunk(AConfig, AOffset, std::move(ARowData)), FChunker(AParent) {}

void TQNReloadableChunk::EnsureData() {
  if (IsLightened()) FChunker.ReloadChunk(*this);
}

}  // namespace QNCore
