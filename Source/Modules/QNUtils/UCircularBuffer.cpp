#include "QNUtils/UCircularBuffer.h"

#include <algorithm>
#include <cstring>

namespace QNUtils {

namespace {
constexpr int MIN_CAPACITY = 16;
constexpr const char* OUT_OF_BOUNDS = "Out of bounds.";
}  // namespace

TCircularBuffer::TCircularBuffer(int Capacity, int ElementSize)
    : FCapacity(std::max(Capacity, MIN_CAPACITY)), FElementSize(ElementSize), FTailPos(FCapacity - 1) {
  QNAssert(ElementSize > 0, "UCircularBuffer: element size must be positive");
  FStorage.resize(static_cast<std::size_t>(FCapacity) * static_cast<std::size_t>(FElementSize));
}

void* TCircularBuffer::AddHead(const void* P) {
  if (FCount == FCapacity) throw ECircularBuffer("Round buffer full.");
  FHeadPos = DecPos(FHeadPos, 1);
  std::memcpy(ToOffset(FHeadPos), P, static_cast<std::size_t>(FElementSize));
  ++FCount;
  return ToOffset(FHeadPos);
}

void* TCircularBuffer::AddTail(const void* P) {
  if (FCount == FCapacity) throw ECircularBuffer("Ciruclar buffer full.");
  FTailPos = IncPos(FTailPos, 1);
  std::memcpy(ToOffset(FTailPos), P, static_cast<std::size_t>(FElementSize));
  ++FCount;
  return ToOffset(FTailPos);
}

void TCircularBuffer::ConsumeHead(void* Dst) {
  if (FCount == 0) throw ECircularBuffer(OUT_OF_BOUNDS);
  std::memcpy(Dst, ToOffset(FHeadPos), static_cast<std::size_t>(FElementSize));
  FHeadPos = IncPos(FHeadPos, 1);
  --FCount;
}

void TCircularBuffer::ConsumeTail(void* Dst) {
  if (FCount == 0) throw ECircularBuffer(OUT_OF_BOUNDS);
  std::memcpy(Dst, ToOffset(FTailPos), static_cast<std::size_t>(FElementSize));
  FTailPos = DecPos(FTailPos, 1);
  --FCount;
}

void* TCircularBuffer::Get(int Index) {
  return const_cast<void*>(static_cast<const TCircularBuffer*>(this)->Get(Index));
}

const void* TCircularBuffer::Get(int Index) const {
  if (Index < 0 || Index >= FCount) throw ECircularBuffer(OUT_OF_BOUNDS);
  return ToOffset(IncPos(FHeadPos, Index));
}

void TCircularBuffer::SetCapacity(int NewCapacity) {
  if (NewCapacity == FCapacity) return;
  if (NewCapacity <= FCount) throw ECircularBuffer("Insuffisant capacity.");
  std::vector<std::uint8_t> storage(static_cast<std::size_t>(NewCapacity) * static_cast<std::size_t>(FElementSize));
  for (int i = 0; i < FCount; ++i)
    std::memcpy(storage.data() + static_cast<std::size_t>(i) * FElementSize, Get(i), static_cast<std::size_t>(FElementSize));
  FStorage.swap(storage);
  FCapacity = NewCapacity;
  FHeadPos = 0;
  FTailPos = FCount > 0 ? FCount - 1 : FCapacity - 1;
}

void TCircularBuffer::Clear() noexcept {
  FHeadPos = 0;
  FTailPos = FCapacity - 1;
  FCount = 0;
}

int TCircularBuffer::IncPos(int Pos, int Delta) const {
  int result = Pos + Delta;
  if (result >= FCapacity) result -= FCapacity;
  if (result < 0 || result >= FCapacity) throw ECircularBuffer(OUT_OF_BOUNDS);
  return result;
}

int TCircularBuffer::DecPos(int Pos, int Delta) const {
  int result = Pos - Delta;
  if (result < 0) result += FCapacity;
  if (result < 0 || result >= FCapacity) throw ECircularBuffer(OUT_OF_BOUNDS);
  return result;
}

}  // namespace QNUtils
