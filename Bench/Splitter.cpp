// FastCDC 2020 and fixed cutting throughput: the cutter alone over a buffer, and the whole
// splitter (fill, cut, hand out the slice) over an in-memory stream. MB/s per core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "FastCDC/USplitter.h"
#include "QNCore/UQNChunkConfig.h"

using namespace QNCore;

namespace {

constexpr std::size_t DATA_SIZE = 64 << 20;

const std::vector<std::uint8_t>& RandomData() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> out(DATA_SIZE);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < out.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return data;
}

class TBenchStream final : public QNPlatform::TStream {
 public:
  explicit TBenchStream(const std::vector<std::uint8_t>& Data) : FData(Data) {}
  std::size_t Read(void* Buffer, std::size_t Count) override {
    const std::size_t n = std::min(Count, FData.size() - FPos);
    std::memcpy(Buffer, FData.data() + FPos, n);
    FPos += n;
    return n;
  }
  std::uint64_t Seek(std::int64_t Offset, QNPlatform::TSeekOrigin) override { return FPos = static_cast<std::size_t>(Offset); }
  std::uint64_t Size() override { return FData.size(); }

 private:
  const std::vector<std::uint8_t>& FData;
  std::size_t FPos = 0;
};

void BM_Cut(benchmark::State& State) {
  const auto cutter = TSplitterFactory::GetCutterInterface(static_cast<TQNChunkSplitter>(State.range(0)));
  const auto& data = RandomData();
  std::size_t slices = 0;
  for (auto _ : State) {
    for (std::size_t offset = 0; offset < data.size();) {
      offset += cutter->Cut(data.data() + offset, std::min(cutter->GetMaxSize(), data.size() - offset));
      ++slices;
    }
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * data.size()));
  State.counters["slices"] = benchmark::Counter(static_cast<double>(slices) / static_cast<double>(State.iterations()));
}

void BM_Splitter(benchmark::State& State) {
  const auto& data = RandomData();
  for (auto _ : State) {
    TBenchStream stream(data);
    TStreamSplitter splitter(TSplitterFactory::GetCutterInterface(static_cast<TQNChunkSplitter>(State.range(0))));
    splitter.Open(stream);
    TSliceData slice;
    while (splitter.ReadSlice(slice)) benchmark::DoNotOptimize(slice.Data.data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Cut)
    ->ArgName("splitter")
    ->Arg(static_cast<int>(TQNChunkSplitter::DYNAMIC_FCDC_1M_2))
    ->Arg(static_cast<int>(TQNChunkSplitter::DYNAMIC_FCDC_2M_1))
    ->Arg(static_cast<int>(TQNChunkSplitter::DYNAMIC_FCDC_4M_1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Splitter)
    ->ArgName("splitter")
    ->Arg(static_cast<int>(TQNChunkSplitter::FIXED_4M))
    ->Arg(static_cast<int>(TQNChunkSplitter::DYNAMIC_FCDC_1M_2))
    ->Arg(static_cast<int>(TQNChunkSplitter::DYNAMIC_FCDC_4M_1))
    ->Unit(benchmark::kMillisecond);
