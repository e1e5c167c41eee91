#include "QNCore/UBlockHashUtils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

// ---------------------------------------------------------------------------------------------
// Keyed block hash

TMd5Hash KeyedBlockHash(const void* Data, std::size_t Size, std::string_view UTF2MD5HexPassPhrase) {
  TMd5Hash hash;
  QuickMD5(Data, Size, hash);
  if (!UTF2MD5HexPassPhrase.empty()) {
    std::vector<std::uint8_t> key;
    QNUtils::QNAssert(QNUtils::TryHexToBytes(UTF2MD5HexPassPhrase, key) && key.size() == hash.Bytes.size(),
                      "UBlockHashUtils: the level-2 hash must denote 16 bytes");
    for (std::size_t i = 0; i < key.size(); ++i) hash.Bytes[i] ^= key[i];
  }
  return hash;
}

std::string QuickObfuscatedHash(const void* Data, std::size_t Size, std::string_view UTF2MD5HexPassPhrase) {
  return MD5HashToAnsiHex(KeyedBlockHash(Data, Size, UTF2MD5HexPassPhrase));
}

// ---------------------------------------------------------------------------------------------
// Collections

void THashCollection::Add(std::string_view Md5) {
  QNUtils::QNAssert(Md5.size() == 32, "UBlockHashUtils: a block hash text has 32 characters");
  TTaggedMd5 record;
  WideStrHexToMD5(Md5, record.MD5);
  Add(record);
}

namespace {

// Iterates positions 0 .. Count-1 of an indexable collection.
template <class TGet>
class TIndexIterator final : public IHashCollectionIterator {
 public:
  TIndexIterator(int Count, TGet Get) : FCount(Count), FGet(std::move(Get)) {}
  bool Next() override { return ++FIndex < FCount; }
  PTaggedMd5 Get() override {
    QNUtils::QNAssert(FIndex >= 0 && FIndex < FCount, "UBlockHashUtils: iterator out of range");
    return FGet(FIndex);
  }

 private:
  int FIndex = -1;
  int FCount;
  TGet FGet;
};

template <class TGet>
std::unique_ptr<IHashCollectionIterator> MakeIndexIterator(int Count, TGet Get) {
  return std::make_unique<TIndexIterator<TGet>>(Count, std::move(Get));
}

}  // namespace

TBlockHashBuffer::TBlockHashBuffer(int Capacity) : FRing(Capacity, sizeof(TTaggedMd5)) {}

void TBlockHashBuffer::Add(const TTaggedMd5& Md5) { FRing.AddTail(&Md5); }

TTaggedMd5 TBlockHashBuffer::ConsumeHead() {
  TTaggedMd5 record;
  FRing.ConsumeHead(&record);
  return record;
}

std::unique_ptr<IHashCollectionIterator> TBlockHashBuffer::GetIterator() {
  return MakeIndexIterator(GetCount(), [this](int i) { return GetItem(i); });
}

TBlockHashArray::TBlockHashArray(int Capacity) { SetCapacity(Capacity); }

void TBlockHashArray::SetCapacity(int Value) {
  if (Value > 0) FItems.reserve(static_cast<std::size_t>(Value));
}

TTaggedMd5 TBlockHashArray::GetItem(int Index) const {
  if (Index < 0 || Index >= GetCount()) throw QNUtils::EArgumentOutOfRangeException("Argument out of range");
  return FItems[static_cast<std::size_t>(Index)];
}

std::unique_ptr<IHashCollectionIterator> TBlockHashArray::GetIterator() {
  // The iterator hands out a copy of the current item, as the array's items are copies too.
  struct TCopy {
    TBlockHashArray* Owner;
    std::shared_ptr<TTaggedMd5> Current = std::make_shared<TTaggedMd5>();
    PTaggedMd5 operator()(int i) const {
      *Current = Owner->GetItem(i);
      return Current.get();
    }
  };
  return MakeIndexIterator(GetCount(), TCopy{this});
}

TMd5Set::TMd5Set(int Capacity, double LoadFactor) : FCapacity(Capacity) {
  QNUtils::QNAssert(Capacity >= 0 && LoadFactor > 0, "UBlockHashUtils: invalid hash set size");
  // nearbyint rounds half to even; one bucket at least, so the modulo always has a divisor.
  const double buckets = std::nearbyint(static_cast<double>(Capacity) / LoadFactor);
  FBuckets.resize(buckets < 1 ? 1 : static_cast<std::size_t>(buckets));
}

std::vector<TTaggedMd5>& TMd5Set::BucketOf(const TMd5Hash& Md5) {
  const std::uint32_t hash = Md5.Word32(0) ^ Md5.Word32(1) ^ Md5.Word32(2) ^ Md5.Word32(3);
  return FBuckets[hash % FBuckets.size()];
}

const std::vector<TTaggedMd5>& TMd5Set::BucketOf(const TMd5Hash& Md5) const {
  return const_cast<TMd5Set*>(this)->BucketOf(Md5);
}

void TMd5Set::Add(const TTaggedMd5& Md5) {
  auto& bucket = BucketOf(Md5.MD5);
  for (const auto& item : bucket)
    if (item.MD5 == Md5.MD5) return;
  bucket.push_back(Md5);
  ++FCount;
}

bool TMd5Set::Contains(const TMd5Hash& Md5) const {
  for (const auto& item : BucketOf(Md5))
    if (item.MD5 == Md5) return true;
  return false;
}

void TMd5Set::Remove(const TMd5Hash& Md5) {
  auto& bucket = BucketOf(Md5);
  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    if (it->MD5 == Md5) {
      bucket.erase(it);
      --FCount;
      return;
    }
  }
}

void TMd5Set::Clear() noexcept {
  for (auto& bucket : FBuckets) bucket.clear();
  FCount = 0;
}

std::unique_ptr<IHashCollectionIterator> TMd5Set::GetIterator() {
  class TSetIterator final : public IHashCollectionIterator {
   public:
    explicit TSetIterator(TMd5Set& Set) : FSet(Set) {}
    bool Next() override {
      if (FBucket < FSet.FBuckets.size()) ++FItem;
      while (FBucket < FSet.FBuckets.size() && FItem >= FSet.FBuckets[FBucket].size()) {
        ++FBucket;
        FItem = 0;
      }
      return FBucket < FSet.FBuckets.size();
    }
    PTaggedMd5 Get() override {
      QNUtils::QNAssert(FBucket < FSet.FBuckets.size() && FItem < FSet.FBuckets[FBucket].size(),
                        "UBlockHashUtils: iterator out of range");
      return &FSet.FBuckets[FBucket][FItem];
    }

   private:
    TMd5Set& FSet;
    std::size_t FBucket = 0;
    std::size_t FItem = static_cast<std::size_t>(-1);  // before the first item
  };
  return std::make_unique<TSetIterator>(*this);
}

// ---------------------------------------------------------------------------------------------
// Block reader

namespace {

int CheckedBlockSize(int Value) {
  if (Value < MIN_FILE_BLOCK_SIZE)
    throw QNUtils::EArgumentOutOfRangeException(QNUtils::ResMsgFmt("BlockSizeInvalid", Value, MIN_FILE_BLOCK_SIZE));
  return Value;
}

}  // namespace

TBlockReader::TBlockReader(const std::string& FileName, int FileBlockSize, std::string UTF2MD5HexPassPhrase)
    : FFileBlockSize(CheckedBlockSize(FileBlockSize)), FUTF2MD5HexPassPhrase(std::move(UTF2MD5HexPassPhrase)) {
  FStream = QNPlatform::OpenFileForRead(FileName, QNPlatform::TFileShare::ShareAll);
  // Not zeroed: only what a read fills is used, and a small file fills a few pages of a 4 MiB
  // block (zeroing it cost more than the rest of a small file's backup).
  FBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(FFileBlockSize));
}

void TBlockReader::SetFileBlockSize(int Value) {
  QNUtils::QNAssert(!FHasRead, "can't set size after reading first block");
  FFileBlockSize = CheckedBlockSize(Value);
  FBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(FFileBlockSize));
}

bool TBlockReader::Next() {
  if (FPastEnd) return false;
  FHasRead = true;
  FCurrentBlockSize = static_cast<int>(FStream->Read(FBuffer.get(), static_cast<std::size_t>(FFileBlockSize)));
  ++FBlockIndex;
  return FCurrentBlockSize > 0;
}

bool TBlockReader::ReadAt(std::int64_t Index) {
  if (FBlockIndex == Index + 1) return FCurrentBlockSize > 0;
  if (FBlockIndex != Index) {
    const auto wanted = static_cast<std::uint64_t>(Index) * static_cast<std::uint64_t>(FFileBlockSize);
    // A position beyond the end is where the stream would stop: the block does not exist.
    const std::uint64_t reached = wanted > FStream->Size() ? FStream->Size() : wanted;
    FStream->Seek(static_cast<std::int64_t>(reached), QNPlatform::TSeekOrigin::soBeginning);
    FBlockIndex = Index;
    if (reached != wanted) {
      FPastEnd = true;
      FCurrentBlockSize = 0;
      return false;
    }
  }
  FPastEnd = false;
  return Next();
}

void TBlockReader::GetBlockHash(TTaggedMd5& Hash) const {
  Hash.Tag = TTaggedMd5Tag::tmOk;
  Hash.Size = FCurrentBlockSize;
  Hash.BlockIndex = FBlockIndex;
  Hash.Offset = static_cast<std::uint64_t>(FBlockIndex) * static_cast<std::uint64_t>(FFileBlockSize);
  Hash.MD5 = KeyedBlockHash(FBuffer.get(), static_cast<std::size_t>(FCurrentBlockSize), FUTF2MD5HexPassPhrase);
}

// ---------------------------------------------------------------------------------------------
// File to hashes

TFileToHashes::TFileToHashes(const std::string& FileName, std::string UTF2MD5HexPassPhrase, int FileBlockSize,
                             int HashBufferSize, int PacketBuildTimeLimit)
    : FReader(FileName, FileBlockSize, std::move(UTF2MD5HexPassPhrase)),
      FHashBufferSize(HashBufferSize),
      FPacketBuildTimeLimit(PacketBuildTimeLimit) {
  QNUtils::QNAssert(HashBufferSize > 0, "UBlockHashUtils: the hash buffer size must be positive");
}

TFileToHashes::~TFileToHashes() {
  if (!FWorker.joinable()) return;
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
  }
  FResume.notify_all();
  FWorker.join();
}

bool TFileToHashes::GetHashes(TBlockHashBuffer& Slice, int MinHashes) {
  QNUtils::QNAssert(MinHashes > 0, "UBlockHashUtils: at least one hash must be asked for");
  // Once the worker runs, the reader is its alone: not even its state is looked at here.
  if (FWorker.joinable()) return GetHashesFromWorker(Slice, MinHashes);
  return !FReader.HasRead() && GetHashesSequentially(Slice, MinHashes);
}

bool TFileToHashes::GetHashes(std::vector<std::string>& Slice, int MinHashes) {
  TBlockHashBuffer buffer(MinHashes);
  const bool result = GetHashes(buffer, MinHashes);
  for (int i = 0; i < buffer.GetCount(); ++i) Slice.push_back(MD5HashToAnsiHex(buffer.GetItem(i)->MD5));
  return result;
}

bool TFileToHashes::GetHashesSequentially(TBlockHashBuffer& Slice, int MinHashes) {
  QNUtils::QNAssert(Slice.GetCount() == 0, "UBlockHashUtils: the first slice must start empty");
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(FPacketBuildTimeLimit);
  while (Slice.GetCount() < MinHashes) {
    // The limit bounds how many blocks one pass gathers, never whether it gets one: a pass that
    // came back empty would end the file there.
    if (Slice.GetCount() > 0 && std::chrono::steady_clock::now() - start >= limit) break;
    if (!FReader.Next()) break;
    TTaggedMd5 hash;
    FReader.GetBlockHash(hash);
    Slice.Add(hash);
  }
  // A full last block means the file may go on: the worker computes ahead from there.
  if (FReader.CurrentBlockSize() == FReader.FileBlockSize()) {
    QNUtils::QNAssert(!FWorker.joinable(), "UBlockHashUtils: a second worker");
    FWorkerBuffer = std::make_unique<TBlockHashBuffer>(FHashBufferSize);
    FWorker = std::thread([this] { WorkerExecute(); });
  }
  return Slice.GetCount() > 0;
}

bool TFileToHashes::GetHashesFromWorker(TBlockHashBuffer& Slice, int MinHashes) {
  const int wanted = std::min(MinHashes, FHashBufferSize);
  std::unique_lock lock(FLock);
  FRequestedHashes = wanted;
  const bool ready = FAvailable.wait_for(lock, std::chrono::milliseconds(std::max(FPacketBuildTimeLimit, 0)), [&] {
    return FWorkerBuffer->GetCount() >= wanted || FWorkerEnded;
  });
  if (!ready && FWorkerBuffer->GetCount() == 0) {
    if (FPacketBuildTimeLimit > 0)
      throw QNUtils::Exception(QNUtils::Format("No block hash computed in %d ms ", FPacketBuildTimeLimit));
    // No time to wait still waits for one block, as the first pass reads one.
    FRequestedHashes = 1;
    FAvailable.wait(lock, [&] { return FWorkerBuffer->GetCount() > 0 || FWorkerEnded; });
  }
  if (FWorkerError) std::rethrow_exception(FWorkerError);
  const int take = std::min(FWorkerBuffer->GetCount(), MinHashes);
  for (int i = 0; i < take; ++i) Slice.Add(FWorkerBuffer->ConsumeHead());
  FRequestedHashes = 0;
  lock.unlock();
  FResume.notify_all();
  return Slice.GetCount() > 0;
}

void TFileToHashes::WorkerExecute() {
  try {
    for (;;) {
      {
        std::unique_lock lock(FLock);
        // The ring holds at least 16 records; the look-ahead is HashBufferSize, however small.
        FResume.wait(lock, [&] { return FTerminated || FWorkerBuffer->GetCount() < FHashBufferSize; });
        if (FTerminated) break;
      }
      // Only this thread touches the reader now; the file is read outside the lock.
      if (!FReader.Next()) break;
      TTaggedMd5 hash;
      FReader.GetBlockHash(hash);
      std::lock_guard lock(FLock);
      FWorkerBuffer->Add(hash);
      if (FWorkerBuffer->GetCount() >= FRequestedHashes && FRequestedHashes > 0) FAvailable.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(FLock);
    FWorkerError = std::current_exception();
  }
  {
    std::lock_guard lock(FLock);
    FWorkerEnded = true;
  }
  FAvailable.notify_all();
}

}  // namespace QNCore
