#include "CommLib/UMemory.h"

#include <algorithm>
#include <cstring>

#include "QNUtils/UExceptions.h"

namespace QNCore {

// ---- TSchrinkableBuffer ---------------------------------------------------------------------------

TSchrinkableBuffer::TSchrinkableBuffer(int Default) {
  QNUtils::QNAssert(Default >= 0, "UMemory: negative default size");
  Reallocate(Default, 0);
}

void TSchrinkableBuffer::Reallocate(std::int64_t NewCapacity, int Keep) {
  // Capacities stay below 2 GiB: sizes are 32-bit, and a message larger than the packet limit
  // never reaches a buffer.
  QNUtils::QNAssert(NewCapacity <= 0x7FFFFFFF, "UMemory: buffer capacity above 2 GiB");
  // No zero-filling: every byte is written before it is read.
  std::unique_ptr<std::uint8_t[]> Block(new std::uint8_t[static_cast<std::size_t>(std::max<std::int64_t>(NewCapacity, 1))]);
  if (Keep > 0) std::memcpy(Block.get(), FData.get(), static_cast<std::size_t>(Keep));
  FData = std::move(Block);
  FCapacity = static_cast<int>(NewCapacity);
}

void TSchrinkableBuffer::SetSize(int Value) {
  QNUtils::QNAssert(Value >= 0, "UMemory: negative buffer size");
  if (Value > FCapacity) {
    // Grow by at least half the capacity: a message appended piece by piece (an array of
    // chunks) then costs a few reallocations instead of one per piece.
    const std::int64_t Wanted = std::max<std::int64_t>(Value, std::int64_t{FCapacity} + FCapacity / 2);
    Reallocate(std::min<std::int64_t>(StepCapacity(Wanted), 0x7FFFFFFF), FSize);
  }
  FSize = Value;
}

std::uint8_t* TSchrinkableBuffer::DataAt(int Offset) {
  QNUtils::QNAssert(Offset >= 0 && Offset < FSize, "UMemory: offset outside the buffer");
  return FData.get() + Offset;
}

void TSchrinkableBuffer::Release() {
  FHistory[FHistoryIndex] = FSize;
  FHistoryIndex = (FHistoryIndex + 1) % HistorySize;
  const int Largest = *std::max_element(std::begin(FHistory), std::end(FHistory));
  const std::int64_t Wanted = StepCapacity(Largest);
  FSize = 0;
  if (Wanted != FCapacity) Reallocate(Wanted, 0);
}

// ---- TMemoryStreamEx ------------------------------------------------------------------------------

void TMemoryStreamEx::SetPointer(const void* Block, std::size_t Size) {
  FBlock = static_cast<const std::uint8_t*>(Block);
  FSize = Size;
  FPosition = 0;
}

int TMemoryStreamEx::Read(void* Buffer, int Count, int Offset) {
  CheckStreamArguments(Count, Offset, "TMemoryStreamEx.Read");
  if (Count == 0) return 0;
  if (FPosition >= FSize) return -1;
  const std::size_t N = std::min(static_cast<std::size_t>(Count), FSize - FPosition);
  std::memcpy(static_cast<std::uint8_t*>(Buffer) + Offset, FBlock + FPosition, N);
  FPosition += N;
  return static_cast<int>(N);
}

// ---- TInMemoryStream ------------------------------------------------------------------------------

TInMemoryStream::TInMemoryStream(void* Buffer, std::size_t Offset, std::size_t Size)
    : FBlock(static_cast<std::uint8_t*>(Buffer) + Offset), FOwned(false), FSize(Size), FRoom(Size) {}

TInMemoryStream::TInMemoryStream(const void* Buffer, std::size_t Offset, std::size_t Size)
    : TInMemoryStream(const_cast<void*>(Buffer), Offset, Size) {
  FReadOnly = true;
}

HRESULT TInMemoryStream::Read(void* pv, std::uint32_t cb, std::uint32_t* pcbRead) noexcept {
  const std::uint64_t N = FPosition < FSize ? std::min<std::uint64_t>(cb, FSize - FPosition) : 0;
  if (N > 0) std::memcpy(pv, Block() + FPosition, N);
  FPosition += N;
  if (pcbRead) *pcbRead = static_cast<std::uint32_t>(N);
  return S_OK;
}

HRESULT TInMemoryStream::Write(const void* pv, std::uint32_t cb, std::uint32_t* pcbWritten) noexcept {
  if (FReadOnly) {
    if (pcbWritten) *pcbWritten = 0;
    return E_UNEXPECTED;
  }
  const std::uint64_t N = FPosition < FSize ? std::min<std::uint64_t>(cb, FSize - FPosition) : 0;
  if (N > 0) std::memcpy(Block() + FPosition, pv, N);
  FPosition += N;
  if (pcbWritten) *pcbWritten = static_cast<std::uint32_t>(N);
  return S_OK;
}

HRESULT TInMemoryStream::Seek(std::int64_t Move, std::uint32_t Origin, std::uint64_t* NewPosition) noexcept {
  const std::int64_t Low = static_cast<std::int32_t>(static_cast<std::uint32_t>(Move));
  std::int64_t Base;
  switch (Origin) {
    case 0:
      Base = 0;
      break;
    case 1:
      Base = static_cast<std::int64_t>(FPosition);
      break;
    case 2:
      Base = static_cast<std::int64_t>(FSize);
      break;
    default:
      return E_INVALIDARG;
  }
  FPosition = static_cast<std::uint64_t>(std::clamp<std::int64_t>(Base + Low, 0, static_cast<std::int64_t>(FSize)));
  if (NewPosition) *NewPosition = FPosition;
  return S_OK;
}

HRESULT TInMemoryStream::SetSize(std::uint64_t NewSize) noexcept {
  if (FOwned) {
    try {
      FOwn.resize(NewSize);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    FRoom = NewSize;
  } else if (FReadOnly || NewSize > FRoom) {
    return E_OUTOFMEMORY;
  }
  FSize = NewSize;
  return S_OK;
}

std::optional<std::span<const std::uint8_t>> TInMemoryStream::ContiguousRest() const noexcept {
  if (FPosition >= FSize) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(Block() + FPosition, FSize - FPosition);
}

}  // namespace QNCore
