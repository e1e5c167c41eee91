// The FastCDC 2020 content-defined cutter (normalized chunking, two bytes per step) over the
// published GEAR and MASKS tables, so that cut points equal those of every FastCDC 2020 reader.
// Stateless after construction: may be shared by any number of splitters.
#pragma once

#include <array>
#include <cstdint>

#include "FastCDC/USplitter.h"

namespace QNCore {

enum class TFastCdcNormalization { Level0, Level1, Level2, Level3 };

// The published tables (GEAR_LS[b] = GEAR[b] << 1); exposed for their tests.
extern const std::array<std::uint64_t, 256> GEAR;
extern const std::array<std::uint64_t, 256> GEAR_LS;
extern const std::array<std::uint64_t, 26> MASKS;

// Inclusive size bounds of the cutter.
inline constexpr std::size_t FASTCDC_MIN_SIZE_LOW = 64, FASTCDC_MIN_SIZE_HIGH = 1048576;
inline constexpr std::size_t FASTCDC_AVG_SIZE_LOW = 256, FASTCDC_AVG_SIZE_HIGH = 4194304;
inline constexpr std::size_t FASTCDC_MAX_SIZE_LOW = 1024, FASTCDC_MAX_SIZE_HIGH = 16777216;

class TFastCdcChunker2020 final : public ISplitterCutter {
 public:
  // Sizes outside their bounds fail the consistency check (EAssertionFailed).
  TFastCdcChunker2020(std::size_t MinSize, std::size_t AvgSize, std::size_t MaxSize, TFastCdcNormalization Level);
  std::size_t Cut(const std::uint8_t* Source, std::size_t SourceSize) const override;
  std::size_t GetMaxSize() const override { return FMaxSize; }
  std::size_t GetAvgSize() const override { return FAvgSize; }
  std::size_t GetMinSize() const override { return FMinSize; }

  // The cut point of Source; GearHash is the rolling hash at the cut (0 below the minimum).
  static std::size_t DoCut(const std::uint8_t* Source, std::size_t SourceSize, std::size_t MinSize,
                           std::size_t AvgSize, std::size_t MaxSize, std::uint64_t Mask_s, std::uint64_t Mask_l,
                           std::uint64_t Mask_s_ls, std::uint64_t Mask_l_ls, std::uint64_t& GearHash) noexcept;

 private:
  std::size_t FMinSize, FAvgSize, FMaxSize;
  std::uint64_t FMask_s, FMask_l, FMask_s_ls, FMask_l_ls;
};

}  // namespace QNCore
