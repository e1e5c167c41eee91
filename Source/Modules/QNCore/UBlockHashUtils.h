// Block hashes of the legacy fixed-block engine: the 40-byte record of a keyed block MD5
// (TTaggedMd5), three collections behind THashCollection (ring buffer, array, hash set), the
// fixed-size block reader, and TFileToHashes, which hands out a file's block hashes in slices,
// the first on the caller's thread and the rest computed ahead by a worker thread.
// Collections and readers belong to one thread; TFileToHashes has one consumer thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Stream/UStream.h"
#include "QNCore/UMd5.h"
#include "QNUtils/UCircularBuffer.h"

namespace QNCore {

enum class TTaggedMd5Tag : std::uint8_t { tmOk = 0, tmIncremental = 1, tmLockup = 2, tmDiscarded = 3, tmNull = 4 };

struct TTaggedMd5 {
  TMd5Hash MD5;
  std::int32_t Size = 0;
  TTaggedMd5Tag Tag = TTaggedMd5Tag::tmOk;
  std::int64_t BlockIndex = 0;
  std::uint64_t Offset = 0;
};
static_assert(sizeof(TTaggedMd5) == 40, "a block-hash record is 40 bytes");
using PTaggedMd5 = TTaggedMd5*;

// MD5 of the block, each byte XORed with the bytes of the level-2 pass-phrase hash when one is
// given. REQUIRES: an empty text or one of 16 bytes (EAssertionFailed otherwise).
TMd5Hash KeyedBlockHash(const void* Data, std::size_t Size, std::string_view UTF2MD5HexPassPhrase);
// The same as 32 upper-case hex characters.
std::string QuickObfuscatedHash(const void* Data, std::size_t Size, std::string_view UTF2MD5HexPassPhrase);

class IHashCollectionIterator {
 public:
  virtual ~IHashCollectionIterator() = default;
  // Advances; false when no item is left. A new iterator stands before the first item.
  virtual bool Next() = 0;
  virtual PTaggedMd5 Get() = 0;
};

class THashCollection {
 public:
  THashCollection() = default;
  THashCollection(const THashCollection&) = delete;
  THashCollection& operator=(const THashCollection&) = delete;
  virtual ~THashCollection() = default;

  virtual int GetCount() const = 0;
  virtual int GetCapacity() const = 0;
  virtual void SetCapacity(int Value) = 0;
  virtual void Add(const TTaggedMd5& Md5) = 0;
  virtual std::unique_ptr<IHashCollectionIterator> GetIterator() = 0;
  // A record of 32 hex characters (EAssertionFailed for another length), other fields zero.
  void Add(std::string_view Md5);
};

// A ring of records: oldest to newest.
class TBlockHashBuffer final : public THashCollection {
 public:
  explicit TBlockHashBuffer(int Capacity);
  int GetCount() const override { return FRing.Count(); }
  int GetCapacity() const override { return FRing.Capacity(); }
  void SetCapacity(int Value) override { FRing.SetCapacity(Value); }
  using THashCollection::Add;
  void Add(const TTaggedMd5& Md5) override;  // a full ring raises ECircularBuffer
  std::unique_ptr<IHashCollectionIterator> GetIterator() override;
  // Takes the oldest record; an empty ring raises ECircularBuffer.
  TTaggedMd5 ConsumeHead();
  void Clear() noexcept { FRing.Clear(); }
  // 0 = oldest; outside [0, count) raises ECircularBuffer.
  PTaggedMd5 GetItem(int Index) { return static_cast<PTaggedMd5>(FRing.Get(Index)); }

 private:
  QNUtils::TCircularBuffer FRing;
};

class TBlockHashArray final : public THashCollection {
 public:
  explicit TBlockHashArray(int Capacity);
  int GetCount() const override { return static_cast<int>(FItems.size()); }
  int GetCapacity() const override { return static_cast<int>(FItems.capacity()); }
  void SetCapacity(int Value) override;
  using THashCollection::Add;
  void Add(const TTaggedMd5& Md5) override { FItems.push_back(Md5); }
  std::unique_ptr<IHashCollectionIterator> GetIterator() override;
  void Clear() noexcept { FItems.clear(); }
  TTaggedMd5 GetItem(int Index) const;  // a copy; outside [0, count) raises EArgumentOutOfRangeException

 private:
  std::vector<TTaggedMd5> FItems;
};

// A chained hash set keyed by MD5 only, with a fixed bucket array (it never rehashes).
class TMd5Set final : public THashCollection {
 public:
  // round(Capacity / LoadFactor) buckets, rounding half to even, at least one.
  // REQUIRES: Capacity >= 0, LoadFactor > 0 (EAssertionFailed otherwise).
  TMd5Set(int Capacity, double LoadFactor);
  int GetCount() const override { return FCount; }
  int GetCapacity() const override { return FCapacity; }
  void SetCapacity(int /*Value*/) override {}  // the table never rehashes
  using THashCollection::Add;
  // Adds only when no record with the same MD5 is present.
  void Add(const TTaggedMd5& Md5) override;
  std::unique_ptr<IHashCollectionIterator> GetIterator() override;
  bool Contains(const TMd5Hash& Md5) const;
  void Remove(const TMd5Hash& Md5);
  void Clear() noexcept;
  std::size_t BucketCount() const noexcept { return FBuckets.size(); }

 private:
  std::vector<TTaggedMd5>& BucketOf(const TMd5Hash& Md5);
  const std::vector<TTaggedMd5>& BucketOf(const TMd5Hash& Md5) const;

  int FCapacity;
  int FCount = 0;
  std::vector<std::vector<TTaggedMd5>> FBuckets;
};

// The smallest block size the legacy engine may read with: a block size of 0 would never advance
// and one below the smallest legacy type's blocks would only yield versions no one can restore.
inline constexpr int MIN_FILE_BLOCK_SIZE = 65536;

class TBlockReader {
 public:
  // Opens the file for sequential reading, sharing it with readers and writers. Open errors raise
  // EOSError; a block size below MIN_FILE_BLOCK_SIZE raises EArgumentOutOfRangeException.
  TBlockReader(const std::string& FileName, int FileBlockSize, std::string UTF2MD5HexPassPhrase);
  TBlockReader(const TBlockReader&) = delete;
  TBlockReader& operator=(const TBlockReader&) = delete;

  int FileBlockSize() const noexcept { return FFileBlockSize; }
  // Only before the first read (EAssertionFailed "can't set size after reading first block");
  // the same floor as at creation.
  void SetFileBlockSize(int Value);
  // Reads the next block; false past the end or when nothing was read. Read errors raise.
  bool Next();
  // Positions at block Index and reads it; false beyond the end (and every Next after it, until
  // a ReadAt inside the file).
  bool ReadAt(std::int64_t Index);
  void GetBlockHash(TTaggedMd5& Hash) const;
  const std::uint8_t* GetBuffer() const noexcept { return FBuffer.get(); }
  int CurrentBlockSize() const noexcept { return FCurrentBlockSize; }
  std::int64_t BlockIndex() const noexcept { return FBlockIndex; }
  bool HasRead() const noexcept { return FHasRead; }

 private:
  std::unique_ptr<QNPlatform::TStream> FStream;
  int FFileBlockSize;
  std::unique_ptr<std::uint8_t[]> FBuffer;  // FFileBlockSize bytes
  int FCurrentBlockSize = 0;
  std::int64_t FBlockIndex = -1;
  bool FPastEnd = false;
  bool FHasRead = false;
  std::string FUTF2MD5HexPassPhrase;
};

class TFileToHashes {
 public:
  TFileToHashes(const std::string& FileName, std::string UTF2MD5HexPassPhrase, int FileBlockSize, int HashBufferSize,
                int PacketBuildTimeLimit);
  TFileToHashes(const TFileToHashes&) = delete;
  TFileToHashes& operator=(const TFileToHashes&) = delete;
  // Stops the worker and waits for it.
  ~TFileToHashes();

  // Fills the empty Slice with up to MinHashes further hashes; false when none came (the file
  // ended). The time limit bounds how many hashes a call gathers beyond the first: every call
  // gets at least one while the file goes on. No hash within a positive limit while the worker
  // still runs raises "No block hash computed in %d ms "; a limit of 0 or below waits for one.
  // A read error of the worker is raised here as it was.
  bool GetHashes(TBlockHashBuffer& Slice, int MinHashes);
  // The same, as 32-character upper-case hex texts appended to Slice.
  bool GetHashes(std::vector<std::string>& Slice, int MinHashes);

 private:
  bool GetHashesSequentially(TBlockHashBuffer& Slice, int MinHashes);
  bool GetHashesFromWorker(TBlockHashBuffer& Slice, int MinHashes);
  void WorkerExecute();

  TBlockReader FReader;
  int FHashBufferSize;
  int FPacketBuildTimeLimit;
  // Worker state, all under FLock.
  std::mutex FLock;
  std::condition_variable FResume;     // the worker may go on (room in the buffer, or stop)
  std::condition_variable FAvailable;  // hashes ready or the worker ended
  std::unique_ptr<TBlockHashBuffer> FWorkerBuffer;
  int FRequestedHashes = -1;
  bool FTerminated = false;
  bool FWorkerEnded = false;
  std::exception_ptr FWorkerError;
  std::thread FWorker;
};

}  // namespace QNCore
