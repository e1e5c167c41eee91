// Stored-chunk encoding and decoding of one 4 MiB chunk: zlib layer through zlib or libdeflate,
// with and without the AES layer, on compressible (text-like) and random data. MB/s per core of
// plain chunk data.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "QNCore/UQNChunk.h"

using namespace QNCore;

namespace {

constexpr std::size_t CHUNK_SIZE = 4 << 20;

TBytes MakeData(bool Compressible) {
  TBytes data(CHUNK_SIZE);
  std::mt19937 rng(7);
  if (!Compressible) {
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    return data;
  }
  // Words of a small vocabulary with blanks and line ends: compresses about as text does.
  static const char* const WORDS[] = {"backup", "chunk", "server", "version", "file", "catalog", "restore",
                                      "quenlar", "profile", "schedule", "the", "of", "and", "a", "to", "in"};
  std::size_t i = 0;
  while (i < data.size()) {
    const char* w = WORDS[rng() % 16];
    for (; *w && i < data.size(); ++w) data[i++] = static_cast<std::uint8_t>(*w);
    if (i < data.size()) data[i++] = rng() % 12 ? ' ' : '\n';
  }
  return data;
}

void Configure(TQNConfig& Config, bool Aes) {
  Config.SetChunkType(TQNChunkType::DYNAMIC_FCDC_4M_1_XXHASH);
  Config.SetCompress(true);
  if (Aes) Config.SetMD5HexPassPhrase("5EBE2294ECD0E0F08EAB7690D2A6EE69");
}

// Args: encoder (0 zlib, 1 libdeflate), AES, compressible.
void BM_Write(benchmark::State& State) {
  TQNConfig config;
  Configure(config, State.range(1) != 0);
  const auto encoder = State.range(0) ? TZlibEncoder::Libdeflate : TZlibEncoder::Zlib;
  TQNChunk chunk(config, 0, MakeData(State.range(2) != 0));
  std::size_t stored = 0;
  for (auto _ : State) stored = chunk.Write(encoder).size();
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * CHUNK_SIZE));
  State.counters["stored%"] = 100.0 * static_cast<double>(stored) / CHUNK_SIZE;
}

// Args: AES, compressible.
void BM_Read(benchmark::State& State) {
  TQNConfig config;
  Configure(config, State.range(0) != 0);
  TQNChunk chunk(config, 0, MakeData(State.range(1) != 0));
  const TBytes stored = chunk.Write();
  TQNChunk reader(config, 0, TBytes());
  for (auto _ : State) reader.Read(stored);
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * CHUNK_SIZE));
}

}  // namespace

BENCHMARK(BM_Write)
    ->ArgNames({"libdeflate", "aes", "compressible"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->ArgNames({"aes", "compressible"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
