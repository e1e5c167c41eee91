#include "FastCDC/Usplitter.Fixed.h"

#include "QNUtils/UExceptions.h"

namespace QNCore {

TFixedChunker::TFixedChunker(std::size_t MaxSize) : FMaxSize(MaxSize) {
  QNUtils::QNAssert(MaxSize != 0, "Usplitter.Fixed: the block size must not be 0");
}

std::size_t TFixedChunker::Cut(const std::uint8_t* /*Source*/, std::size_t SourceSize) const {
  QNUtils::QNAssert(SourceSize != 0 && SourceSize <= FMaxSize, "Usplitter.Fixed: invalid buffer size");
  return SourceSize;
}

}  // namespace QNCore
