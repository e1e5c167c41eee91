// A ring of fixed-size elements, filled and emptied at both ends and read by position from the
// head; the legacy engine's block-hash buffer keeps its 40-byte records in one.
// Not thread-safe: its owner serialises access (the block-hash worker holds a lock around it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QNUtils/UExceptions.h"

namespace QNUtils {

QN_DECLARE_EXCEPTION(ECircularBuffer, Exception);

class TCircularBuffer {
 public:
  // Holds max(Capacity, 16) elements of ElementSize bytes. REQUIRES: ElementSize > 0.
  TCircularBuffer(int Capacity, int ElementSize);
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;
  virtual ~TCircularBuffer() = default;

  // Copy ElementSize bytes from P in front of the head / behind the tail and return the slot.
  // A full ring raises ECircularBuffer ("Round buffer full." / "Ciruclar buffer full.").
  virtual void* AddHead(const void* P);
  virtual void* AddTail(const void* P);
  // Copy the head / tail element to Dst and drop it; an empty ring raises "Out of bounds.".
  virtual void ConsumeHead(void* Dst);
  virtual void ConsumeTail(void* Dst);

  // The element Index positions after the head. Only held elements can be addressed:
  // Index outside [0, Count) raises "Out of bounds." (a slot past the count holds no element).
  void* Get(int Index);
  const void* Get(int Index) const;

  int Count() const noexcept { return FCount; }
  int Capacity() const noexcept { return FCapacity; }
  int ElementSize() const noexcept { return FElementSize; }
  // Resizes the storage keeping the held elements in order from the head; NewCapacity not above
  // the count raises "Insuffisant capacity.". Equal to the capacity: nothing.
  void SetCapacity(int NewCapacity);
  // Empties the ring; the storage keeps its size.
  void Clear() noexcept;

 protected:
  // Position arithmetic modulo the capacity for one wrap ("Out of bounds." beyond it).
  int IncPos(int Pos, int Delta) const;
  int DecPos(int Pos, int Delta) const;
  std::uint8_t* ToOffset(int Pos) noexcept { return FStorage.data() + static_cast<std::size_t>(Pos) * FElementSize; }
  const std::uint8_t* ToOffset(int Pos) const noexcept {
    return FStorage.data() + static_cast<std::size_t>(Pos) * FElementSize;
  }

 private:
  int FCapacity;
  int FElementSize;
  int FCount = 0;
  int FHeadPos = 0;
  int FTailPos;
  std::vector<std::uint8_t> FStorage;
};

}  // namespace QNUtils
