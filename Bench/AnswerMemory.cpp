// Peak memory of decoding one answer packet of about 9 MiB (the packet budget of the chunk
// engines, 9437184 bytes) as the client does: packet reader -> inflater -> KLX reader, from a
// fresh stack, so that the packet buffer counts too. The answers are one array of the elements
// that cost the most per byte on the wire (null markers, empty strings, Booleans), of longs as
// catalog pages carry them, of hash texts and of 64 KiB chunks as a restore receives them.
// Counters: packet_bytes; peak_bytes, the most heap in use at once during the decode above what
// was in use before it (every allocation of the program is counted); peak_per_packet, the ratio.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "CommLib/KLX/UKLX.h"
#include "CommLib/KLX/UKLXSerial.h"
#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"

namespace {

std::atomic<std::int64_t> InUse{0};
std::atomic<std::int64_t> Peak{0};

void* Counted(void* P) {
  if (!P) throw std::bad_alloc();
  const std::int64_t Now = InUse += static_cast<std::int64_t>(malloc_usable_size(P));
  std::int64_t Seen = Peak.load();
  while (Now > Seen && !Peak.compare_exchange_weak(Seen, Now)) {
  }
  return P;
}

void Release(void* P) noexcept {
  if (!P) return;
  InUse -= static_cast<std::int64_t>(malloc_usable_size(P));
  std::free(P);
}

}  // namespace

void* operator new(std::size_t Size) {
  return Counted(std::malloc(Size ? Size : 1));
}
void* operator new[](std::size_t Size) {
  return Counted(std::malloc(Size ? Size : 1));
}
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  void* P = std::malloc(Size ? Size : 1);
  return P ? Counted(P) : nullptr;
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  void* P = std::malloc(Size ? Size : 1);
  return P ? Counted(P) : nullptr;
}
void operator delete(void* P) noexcept {
  Release(P);
}
void operator delete[](void* P) noexcept {
  Release(P);
}
void operator delete(void* P, std::size_t) noexcept {
  Release(P);
}
void operator delete[](void* P, std::size_t) noexcept {
  Release(P);
}

using namespace QNCore;

namespace {

constexpr int PacketBudget = 9437184;
constexpr int MaxInBuffer = 10485760;

// One plain packet holding a one-dimensional array of base type Base whose elements are each
// Element (marker byte and payload), as many as fit the budget.
std::vector<std::uint8_t> ArrayPacket(TKLXType Base, const std::vector<std::uint8_t>& Element) {
  const std::size_t Head = 2 + 1 + 8;
  const auto Count = static_cast<std::uint32_t>((PacketBudget - 5 - Head) / Element.size());
  std::vector<std::uint8_t> Wire;
  Wire.reserve(5 + Head + Count * Element.size());
  auto Put = [&](std::uint64_t Value, int Bytes) {
    for (int I = Bytes - 1; I >= 0; --I)
      Wire.push_back(static_cast<std::uint8_t>(Value >> (8 * I)));
  };
  Put(1 + Head + Count * Element.size(), 4);
  Put(0, 1);
  Put(KLX::ARRAY | Base, 2);
  Put(1, 1);
  Put(0, 4);
  Put(Count - 1, 4);
  for (std::uint32_t I = 0; I < Count; ++I) Wire.insert(Wire.end(), Element.begin(), Element.end());
  return Wire;
}

std::vector<std::uint8_t> Element(std::vector<std::uint8_t> Head, std::size_t Filler) {
  Head.insert(Head.end(), Filler, 'a');
  return Head;
}

void BM_AnswerPeak(benchmark::State& State, TKLXType Base, std::vector<std::uint8_t> Item) {
  const std::vector<std::uint8_t> Wire = ArrayPacket(Base, Item);
  std::int64_t Highest = 0;
  for (auto _ : State) {
    const std::int64_t Before = InUse.load();
    Peak = Before;
    {
      TMemoryStreamEx Memory(Wire.data(), Wire.size());
      TPacketedInputStream Packets(Memory, true);
      TInflateStream Inflate(Packets, true, MaxInBuffer);
      TKLXVariant Answer = TKLXReader(Inflate).ReadVariant(KLX::ARRAY | Base);
      benchmark::DoNotOptimize(Answer);
    }
    Highest = std::max(Highest, Peak.load() - Before);
  }
  State.counters["packet_bytes"] = static_cast<double>(Wire.size());
  State.counters["peak_bytes"] = static_cast<double>(Highest);
  State.counters["peak_per_packet"] =
      static_cast<double>(Highest) / static_cast<double>(Wire.size());
}

}  // namespace

BENCHMARK_CAPTURE(BM_AnswerPeak, nulls, KLX::STRING, {2})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerPeak, empty_strings, KLX::STRING, {0, 0, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerPeak, booleans, KLX::BOOL, {0, 0xFF})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerPeak, longs, KLX::ULONG, {0, 0, 0, 0, 0, 0, 0, 1, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerPeak, hash_texts, KLX::STRING, Element({0, 0, 32}, 32))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerPeak, chunks_64k, KLX::BINARY, Element({0, 0, 1, 0, 0}, 65536))
    ->Unit(benchmark::kMillisecond);
