// The fixed-size cutter: every slice is the whole buffer, so all slices have the maximum size but
// the stream's last. Stateless: may be shared by any number of splitters.
#pragma once

#include "FastCDC/USplitter.h"

namespace QNCore {

class TFixedChunker final : public ISplitterCutter {
 public:
  // REQUIRES: MaxSize > 0 (EAssertionFailed otherwise).
  explicit TFixedChunker(std::size_t MaxSize);
  // REQUIRES: 0 < SourceSize <= the maximum size. Returns SourceSize.
  std::size_t Cut(const std::uint8_t* Source, std::size_t SourceSize) const override;
  std::size_t GetMaxSize() const override { return FMaxSize; }
  std::size_t GetAvgSize() const override { return FMaxSize; }
  std::size_t GetMinSize() const override { return FMaxSize; }

 private:
  std::size_t FMaxSize;
};

}  // namespace QNCore
