// Memory blocks of the communication layer: the reusable message buffer TSchrinkableBuffer, the
// read view TMemoryStreamEx over caller memory, and TInMemoryStream, the IStream through which
// the backup engines hand chunk data to the protocol writer without copying it first. Nothing
// here locks: a buffer belongs to one connection's stream, a TInMemoryStream to one call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "CommLib/UStreamEx.h"

namespace QNCore {

// A growable block that settles at the largest of the last five messages instead of keeping
// the largest message ever seen.
class TSchrinkableBuffer {
 public:
  static constexpr int Step = 2048;
  static constexpr int HistorySize = 5;

  // Allocates exactly Default bytes (not rounded); Size is 0.
  explicit TSchrinkableBuffer(int Default);
  TSchrinkableBuffer(const TSchrinkableBuffer&) = delete;
  TSchrinkableBuffer& operator=(const TSchrinkableBuffer&) = delete;

  std::uint8_t* Data() { return FData.get(); }
  const std::uint8_t* Data() const { return FData.get(); }
  int Capacity() const { return FCapacity; }
  int Size() const { return FSize; }
  // Grows the capacity when Value exceeds it, keeping the bytes in use: to the step value of
  // Value or of 1.5 times the capacity, whichever is larger, so that a message appended piece
  // by piece is not copied once per piece. A negative size is an internal consistency failure.
  void SetSize(int Value);
  // REQUIRES: Offset < Size.
  std::uint8_t* DataAt(int Offset);
  // Ends the use for one message: records Size in the history, sets the capacity to the step
  // value of the largest recorded size, and Size to 0.
  void Release();

  // The capacity kept for a wanted capacity N: (N div 2048 + 1) * 2048, always more than N.
  static std::int64_t StepCapacity(std::int64_t N) { return (N / Step + 1) * Step; }

 private:
  void Reallocate(std::int64_t NewCapacity, int Keep);

  std::unique_ptr<std::uint8_t[]> FData;
  int FCapacity = 0;
  int FSize = 0;
  int FHistory[HistorySize] = {};
  int FHistoryIndex = 0;
};

// Reads a caller's block in place, without copying or owning it.
class TMemoryStreamEx : public TInputStream {
 public:
  TMemoryStreamEx() = default;
  TMemoryStreamEx(const void* Block, std::size_t Size) { SetPointer(Block, Size); }
  // Makes the stream a view of Block (position 0). The caller keeps Block alive.
  void SetPointer(const void* Block, std::size_t Size);
  // Returns -1 at the end of the block.
  int Read(void* Buffer, int Count, int Offset) override;
  std::int64_t BytesLeft() const override { return static_cast<std::int64_t>(FSize - FPosition); }

 private:
  const std::uint8_t* FBlock = nullptr;
  std::size_t FSize = 0;
  std::size_t FPosition = 0;
};

// Result codes of IStream, as COM gives them.
using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// The sequential-stream interface through which binary values reach the protocol writer; held
// by std::shared_ptr. Its methods never raise: they return result codes.
class IStream {
 public:
  virtual ~IStream() = default;
  virtual HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* pcbRead) noexcept = 0;
  virtual HRESULT Write(const void* pv, std::uint32_t cb, std::uint32_t* pcbWritten) noexcept = 0;
  // Origin 0 counts from the start, 1 from the current position, 2 from the end.
  virtual HRESULT Seek(std::int64_t Move, std::uint32_t Origin, std::uint64_t* NewPosition) noexcept = 0;
  virtual HRESULT SetSize(std::uint64_t NewSize) noexcept = 0;
  // The bytes from the current position to the end when they lie in one block of memory, so
  // that a writer can take them without reading them out first; none otherwise.
  virtual std::optional<std::span<const std::uint8_t>> ContiguousRest() const noexcept { return std::nullopt; }
};

// An IStream over one block of memory: the caller's (never grown, never freed) or its own.
class TInMemoryStream : public IStream {
 public:
  // An empty stream that owns its memory.
  TInMemoryStream() = default;
  // A stream over Buffer + Offset with Size bytes in use and Size bytes of room; the caller
  // keeps the memory alive while the stream is in use.
  TInMemoryStream(void* Buffer, std::size_t Offset, std::size_t Size);
  // The same over read-only memory: Write and SetSize then refuse to change it.
  TInMemoryStream(const void* Buffer, std::size_t Offset, std::size_t Size);

  // Copy min(cb, size - position) bytes and advance; S_OK.
  HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* pcbRead) noexcept override;
  // Never grows the stream.
  HRESULT Write(const void* pv, std::uint32_t cb, std::uint32_t* pcbWritten) noexcept override;
  // Uses the low 32 bits of Move (as the original interface did) and clamps to 0 ... size;
  // another origin gives E_INVALIDARG.
  HRESULT Seek(std::int64_t Move, std::uint32_t Origin, std::uint64_t* NewPosition) noexcept override;
  // An owning stream reallocates; over caller memory only sizes up to the room are accepted
  // (else E_OUTOFMEMORY). The position is not changed.
  HRESULT SetSize(std::uint64_t NewSize) noexcept override;
  std::optional<std::span<const std::uint8_t>> ContiguousRest() const noexcept override;

  std::uint64_t Size() const { return FSize; }
  std::uint64_t Position() const { return FPosition; }

 private:
  std::uint8_t* Block() noexcept { return FOwned ? FOwn.data() : FBlock; }
  const std::uint8_t* Block() const noexcept { return FOwned ? FOwn.data() : FBlock; }

  std::uint8_t* FBlock = nullptr;
  bool FReadOnly = false;
  bool FOwned = true;
  std::vector<std::uint8_t> FOwn;
  std::uint64_t FPosition = 0;
  std::uint64_t FSize = 0;
  std::uint64_t FRoom = 0;
};

}  // namespace QNCore
