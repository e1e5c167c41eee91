// Chunk id hashers over one 4 MiB chunk: XXH3-128 and MD5, without and with the 32-byte chunk
// key. MB/s per core.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "QNCore/UQNHash.h"

using namespace QNCore;

namespace {

void BM_ChunkId(benchmark::State& State) {
  std::vector<std::uint8_t> data(4 << 20);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto hasher = TQNHasherFactory::New(static_cast<TQNHashType>(State.range(0)));
  if (State.range(1)) hasher->SetHashSecret(TBytes(32, 0x5A));
  for (auto _ : State) benchmark::DoNotOptimize(hasher->BlockHash(data.data(), data.size()));
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_ChunkId)
    ->ArgNames({"xxh3", "keyed"})  // xxh3:0 is MD5
    ->Args({static_cast<int>(TQNHashType::QNH_XXH3_128), 0})
    ->Args({static_cast<int>(TQNHashType::QNH_XXH3_128), 1})
    ->Args({static_cast<int>(TQNHashType::QNH_MD5), 0})
    ->Args({static_cast<int>(TQNHashType::QNH_MD5), 1});
