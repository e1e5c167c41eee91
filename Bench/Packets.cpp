// Encoding and decoding one packet of about 9 MiB of chunk data (an array of 144 chunks of
// 64 KiB, as a chunk upload carries them), plain and raw-deflated, through the whole stack:
// KLX writer -> buffered output -> packet writer, and packet reader -> inflater -> KLX reader.
#include <benchmark/benchmark.h>

#include <random>

#include "CommLib/KLX/UKLX.h"
#include "CommLib/KLX/UKLXSerial.h"
#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"

using namespace QNCore;

namespace {

constexpr int ChunkCount = 144;
constexpr int ChunkSize = 64 * 1024;
constexpr int Limit = 64 << 20;

// Chunk data: random bytes (stored chunks are compressed or encrypted already) or text-like
// bytes that deflate well.
std::vector<std::uint8_t> ChunkData(bool Compressible) {
  std::vector<std::uint8_t> Data(std::size_t{ChunkCount} * ChunkSize);
  std::mt19937 Random(42);
  for (std::size_t I = 0; I < Data.size(); ++I)
    Data[I] = Compressible ? static_cast<std::uint8_t>("the quick brown fox "[(I + Random() % 3) % 20])
                           : static_cast<std::uint8_t>(Random());
  return Data;
}

// The chunks as the backup engine hands them over: streams over its own memory.
TKLXVariant Chunks(std::vector<std::uint8_t>& Data) {
  std::vector<TKLXVariant> Items;
  for (int I = 0; I < ChunkCount; ++I)
    Items.emplace_back(std::make_shared<TInMemoryStream>(Data.data(), std::size_t{ChunkSize} * I, ChunkSize));
  return TKLXArray::OfVector(std::move(Items));
}

class TSink : public TOutputStream {
 public:
  int Write(const void* Buffer, int Count, int Offset) override {
    if (Keep) Bytes.insert(Bytes.end(), static_cast<const std::uint8_t*>(Buffer) + Offset,
                           static_cast<const std::uint8_t*>(Buffer) + Offset + Count);
    return Count;
  }
  bool Keep = false;
  std::vector<std::uint8_t> Bytes;
};

struct TOutStack {
  TSink Sink;
  TPackedDeflateOutputStream Deflate{Sink, 4096};
  TBufferedOutputStream Buffered{Deflate, Limit};
  void Send(TKLXVariant& Chunks, bool Compress) {
    // The chunk streams are read to their end; rewind them for the next round.
    for (const TKLXVariant& C : Chunks.AsArray()) C.AsStream()->Seek(0, 0, nullptr);
    TKLXWriter(Buffered).WriteVariant(Chunks, KLX::ARRAY | KLX::BINARY);
    Buffered.Flush(Compress);
  }
};

void BM_Encode(benchmark::State& State) {
  const bool Compress = State.range(0) != 0;
  std::vector<std::uint8_t> Data = ChunkData(State.range(1) != 0);
  TKLXVariant Array = Chunks(Data);
  TOutStack Out;
  for (auto _ : State) Out.Send(Array, Compress);
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Data.size()));
}

void BM_Decode(benchmark::State& State) {
  const bool Compress = State.range(0) != 0;
  std::vector<std::uint8_t> Data = ChunkData(State.range(1) != 0);
  TKLXVariant Array = Chunks(Data);
  TOutStack Out;
  Out.Sink.Keep = true;
  Out.Send(Array, Compress);
  const std::vector<std::uint8_t> Wire = std::move(Out.Sink.Bytes);
  TMemoryStreamEx Memory;
  TPacketedInputStream Packets(Memory, true);
  TInflateStream Inflate(Packets, true, Limit);
  for (auto _ : State) {
    Memory.SetPointer(Wire.data(), Wire.size());
    TKLXVariant Got = TKLXReader(Inflate).ReadVariant(KLX::ARRAY | KLX::BINARY);
    benchmark::DoNotOptimize(Got);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Data.size()));
  State.counters["wire_bytes"] = static_cast<double>(Wire.size());
}

}  // namespace

// Arguments: compression permitted, compressible data.
BENCHMARK(BM_Encode)->ArgNames({"deflate", "compressible"})->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->ArgNames({"deflate", "compressible"})->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
