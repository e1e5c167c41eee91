#include "QNCore/UBackupFixedLegacy.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "QNCore/UCatalog.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UWorkerPool.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNUtils::QNAssert;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

// The block size of a legacy chunk type, NULL_CHUNK aside (its id 0 is no block size).
bool IsLegacyBlockSize(int Size) {
  return std::any_of(QN_CHUNK_TYPES.begin(), QN_CHUNK_TYPES.end(),
                     [Size](const TQNChunkTypeRow& Row) { return Row.Legacy && Row.TypeId > 0 && Row.TypeId == Size; });
}

int CheckedBlockSize(int Size) {
  if (!IsLegacyBlockSize(Size)) throw EBackup(ResMsgFmt("BlockSizeUnsupported", Size));
  return Size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sender

// One entry of a packet: a block's bytes (Data, DataSize) or none, and its hash text or none.
// While Stored is pending a worker is still writing the block's encrypted form into Data, and
// its result is the form's size: an element is never dropped before that write has ended.
struct TQueueElement {
  const std::uint8_t* Data = nullptr;
  int DataSize = 0;
  std::string Hash;
  std::future<std::size_t> Stored;

  TQueueElement(const std::uint8_t* AData, int ADataSize, std::string AHash, std::future<std::size_t> AStored)
      : Data(AData), DataSize(ADataSize), Hash(std::move(AHash)), Stored(std::move(AStored)) {}
  TQueueElement(TQueueElement&&) noexcept = default;
  TQueueElement& operator=(TQueueElement&&) = delete;
  ~TQueueElement() {
    if (Stored.valid()) Stored.wait();
  }
};

// Sends the engine's packets on a thread of its own. The engine fills the next queue (Reserve,
// Enqueue) while the thread sends the previous one; Send hands a queue over only once the thread
// is done with the one before, so the engine never touches a buffer that is being sent. The
// buffers are a ring of two packets' worth. A file whose first packet is its last (most files
// of a tree) has nothing to overlap: that packet goes on the engine's thread, and the sender's
// thread is never started.
class TSendDataThread {
 public:
  explicit TSendDataThread(TBackupFixedLegacy& Backup)
      : FBackup(Backup),
        FBufferCount(2 * Backup.FBlocksPerPacket),
        // Not zeroed: a small file touches the pages of one block only.
        FBuffers(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(FBufferCount) *
                                                                 static_cast<std::size_t>(Backup.FNetBlockSize))) {}
  TSendDataThread(const TSendDataThread&) = delete;
  TSendDataThread& operator=(const TSendDataThread&) = delete;
  ~TSendDataThread() { Terminate(); }

  // The next buffer of the ring (room for one block on the wire).
  std::uint8_t* Reserve() {
    std::uint8_t* buffer = FBuffers.get() + static_cast<std::size_t>(FNextBuffer) * FBackup.FNetBlockSize;
    FNextBuffer = (FNextBuffer + 1) % FBufferCount;
    return buffer;
  }

  // Block null: an entry without data; PHash null: an entry without hash (incremental). With
  // Stored, Block is a reserved buffer whose content a worker is still making.
  void Enqueue(const std::uint8_t* Block, int Size, const TTaggedMd5* PHash, std::future<std::size_t> Stored = {}) {
    FNextQueue.emplace_back(Block, Size, PHash ? MD5HashToAnsiHex(PHash->MD5) : std::string(), std::move(Stored));
  }

  // Send(false) hands the filled queue over (the last one when the engine is finished, and then
  // waits for it); an error the thread kept is raised here as it was. Send(true) gives up the
  // version: after the first packet the server's transfer is cancelled. It raises nothing: it
  // runs while the engine's own error goes on.
  void Send(bool Cancel) {
    // Without the thread nothing else touches the fields (only the engine's thread starts it).
    if (!FThread.joinable() && !Cancel && !FFirstSent && FBackup.FFinished) {
      SendAlone();
      return;
    }
    std::unique_lock lock(FLock);
    if (FCancelled) {
      if (Cancel) return;
      throw EBackup("Call after cancel");
    }
    WaitSendDone(lock);
    if (FLazyException) {
      FCancelled = true;
      if (Cancel) return;  // the server's side ended with that error; nothing to cancel
      std::rethrow_exception(FLazyException);
    }
    if (Cancel) {
      if (!FFirstSent) return;
      FNextQueue.clear();
      FCancelled = true;
      FBackup.FFinished = true;
    } else {
      FThreadQueue = std::move(FNextQueue);
      FNextQueue.clear();
      FHasThreadQueue = true;
      FSendLast = FBackup.FFinished;
    }
    if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
    FSendDone = false;
    FTrigger = true;
    FWake.notify_all();
    if (!FBackup.FFinished) return;
    WaitSendDone(lock);
    if (FLazyException && !Cancel) {
      FCancelled = true;
      std::rethrow_exception(FLazyException);
    }
  }

  void Terminate() {
    if (!FThread.joinable()) return;
    {
      std::lock_guard lock(FLock);
      FTerminated = true;
    }
    FWake.notify_all();
    FThread.join();
  }

 private:
  void WaitSendDone(std::unique_lock<std::mutex>& Lock) {
    FDone.wait(Lock, [this] { return FSendDone; });
  }

  void Execute() {
    std::unique_lock lock(FLock);
    for (;;) {
      FWake.wait(lock, [this] { return FTrigger || FTerminated; });
      if (FTerminated) break;
      FTrigger = false;
      // The network calls run outside the lock: the engine only waits for FSendDone meanwhile.
      const bool hasQueue = std::exchange(FHasThreadQueue, false);
      const bool cancelled = FCancelled, last = FSendLast;
      lock.unlock();
      const std::exception_ptr error = Guarded([&] {
        if (hasQueue) {
          SendQueue(last);
        } else if (cancelled) {
          CancelOnServer();
        }
      });
      FThreadQueue.clear();
      lock.lock();
      if (error) FLazyException = error;
      FSendDone = true;
      FDone.notify_all();
    }
  }

  // What Step raised, as Send raises it; none when it went through.
  template <class TStep>
  static std::exception_ptr Guarded(TStep Step) {
    try {
      Step();
    } catch (const std::exception&) {
      return std::current_exception();
    } catch (...) {
      return std::make_exception_ptr(QNUtils::Exception(ResMsg("SendAbort")));
    }
    return {};
  }

  // The first packet, which is also the last, sent on the engine's thread as the sender's thread
  // would send it; a failure leaves the sender as a failure on its thread would.
  void SendAlone() {
    FThreadQueue = std::move(FNextQueue);
    FNextQueue.clear();
    const std::exception_ptr error = Guarded([this] { SendQueue(true); });
    FThreadQueue.clear();
    if (!error) return;
    FCancelled = true;
    std::rethrow_exception(error);
  }

  void CancelOnServer() { FBackup.FConnection.GetBackEnd().CancelAfterError("TSendDataThread"); }

  void SendQueue(bool Last) {
    TBackupFixedLegacy& b = FBackup;
    std::vector<TKLXVariant> blocks;
    TStringList hashes;
    blocks.reserve(FThreadQueue.size());
    hashes.reserve(FThreadQueue.size());
    for (TQueueElement& e : FThreadQueue) {
      if (e.Stored.valid()) e.DataSize = static_cast<int>(e.Stored.get());
      if (e.Data) {
        blocks.emplace_back(std::shared_ptr<IStream>(
            std::make_shared<TInMemoryStream>(static_cast<const void*>(e.Data), 0, static_cast<std::size_t>(e.DataSize))));
      } else {
        blocks.push_back(TKLXVariant::Null());
      }
      hashes.push_back(e.Hash);
    }
    const TKLXVariant array = TKLXArray::OfVector(std::move(blocks));
    const std::int64_t size = Last ? b.FNewVersion.Size : -1;
    TVersionRec& v = b.FNewVersion;
    TBackEnd& backEnd = b.FConnection.GetBackEnd();
    if (FFirstSent) {
      backEnd.SendData(v.UTF3MD5HexPassPhrase, array, &hashes, size, v.Id, v.Order, b.FDeletedVersionsId, b.FUsedSpace);
    } else if (b.FNewFile) {
      TNewFile& f = *b.FNewFile;
      backEnd.SaveNewFileEx(f.Parent, f.FileSystemType, f.NewFileSystemId, &f.PathStrings, f.PathIds, v.CreationDate,
                            v.LastAccessDate, v.LastWriteDate, v.Win32Attributes, b.FFileBlockSize, array, &hashes,
                            v.UTF3MD5HexPassPhrase, size, v.Id, v.Order, b.FDeletedVersionsId, b.FUsedSpace);
      f.Filled = true;
      v.File_ = f.PathIds.back();
    } else {
      QNAssert(b.FCatalogFile != nullptr, "TBackupFixedLegacy: neither a catalog file nor a new file");
      backEnd.SaveEx(b.FCatalogFile->Id(), v.CreationDate, v.LastAccessDate, v.LastWriteDate, v.Win32Attributes,
                     b.FFileBlockSize, array, &hashes, v.UTF3MD5HexPassPhrase, size, v.Id, v.Order,
                     b.FDeletedVersionsId, b.FUsedSpace);
    }
    FFirstSent = true;
  }

  TBackupFixedLegacy& FBackup;
  const int FBufferCount;
  std::unique_ptr<std::uint8_t[]> FBuffers;
  int FNextBuffer = 0;
  // The queue the engine fills; only the engine's thread touches it.
  std::vector<TQueueElement> FNextQueue;
  // The queue being sent; only the sender's thread touches it between a hand-over and send-done.
  std::vector<TQueueElement> FThreadQueue;

  std::mutex FLock;
  std::condition_variable FWake;  // trigger-send or terminate
  std::condition_variable FDone;  // send-done
  bool FSendDone = true;          // nothing is being sent
  bool FTrigger = false;
  bool FTerminated = false;
  bool FHasThreadQueue = false;
  bool FFirstSent = false;
  bool FSendLast = false;
  bool FCancelled = false;
  std::exception_ptr FLazyException;
  std::thread FThread;  // started with the first packet that is not the last; it runs over the members above
};

// ---------------------------------------------------------------------------------------------
// Engine

TBackupFixedLegacy::TBackupFixedLegacy(TConnection& Connection, std::string TranslatedPath,
                                       const std::string& UTFMD5HexPassPhrase, std::int64_t FreeSpace)
    : TCustomBackup(Connection, std::move(TranslatedPath), UTFMD5HexPassPhrase, FreeSpace),
      FFileBlockSize(CheckedBlockSize(TEnvironment::GetIdealBlockSize())),
      FNetBlockSize(static_cast<int>(DES_DataSize(static_cast<std::size_t>(FFileBlockSize), FEncrypted))),
      // The packet budget is at least 9437184 bytes and a legacy block at most 4194304: two or more.
      FBlocksPerPacket(FMaxPacketSize / FFileBlockSize),
      // At least one, or a packet of markers could never take any.
      FEmptyBlocksPerPacket(std::max(1, TEnvironment::GetMaxEmptyBlocksCount())),
      FEmptyBlocksEqualToNormalBlock(FNetBlockSize / 44),
      FMaxHashesPerLookup(std::max(1, TEnvironment::GetMaxHashesPerLookup())) {
  FNewVersion.ChunkerId = FFileBlockSize;
}

TBackupFixedLegacy::~TBackupFixedLegacy() {
  FSender.reset();
  FFileToHashes.reset();
}

void TBackupFixedLegacy::CheckForOptimizations() {
  QNUtils::TMethodLogger log("CheckForOptimizations");
  if (FOnDiskFileSize > FFileBlockSize) {
    CheckIncremental();
    CheckDeduplication();
    FComputedDiscarded = !FIncrementalAllowed && !FDeduplicationAllowed;
  } else {
    log.Log("Optimizations are discarded : File size is one block.");
    FIncrementalAllowed = FDeduplicationAllowed = false;
    FComputedDiscarded = true;
  }
}

void TBackupFixedLegacy::CheckIncremental() {
  QNUtils::TMethodLogger log("CheckIncrementalBackup");
  FIncrementalAllowed = false;
  FPreviousVersion = FCatalogFile ? FCatalogFile->LatestVersion() : nullptr;
  if (!FPreviousVersion) {
    log.Log("IncrementalBackup not allowed: No older version.");
  } else if (FPreviousVersion->Encrypted() != FEncrypted) {
    log.Log("IncrementalBackup not allowed: Older and new file have different encryptation status.");
  } else {
    FIncrementalAllowed =
        !FEncrypted || QNUtils::SameText(FPreviousVersion->Get_PassPhraseHash(), FNewVersion.UTF3MD5HexPassPhrase);
  }
}

void TBackupFixedLegacy::CheckDeduplication() {
  QNUtils::TMethodLogger log("CheckDeduplication");
  FDeduplicationAllowed = FConnection.HasProtocolFeature(TProtocolFeature::pfLookup);
  if (!FDeduplicationAllowed) log.Log("Deduplication not allowed: not implemented in this version of server.");
}

bool TBackupFixedLegacy::NextComputed(TTaggedMd5& Hash) {
  if (FComputedDiscarded) return false;
  if (!FComputedHashes || FComputedRelPos >= FComputedHashes->GetCount()) {
    if (!NextComputedSlice()) {
      FComputedDiscarded = true;
      // Its worker would only read ahead for nothing.
      FFileToHashes.reset();
      return false;
    }
  }
  Hash = *FComputedHashes->GetItem(FComputedRelPos++);
  return true;
}

bool TBackupFixedLegacy::NextComputedSlice() {
  // Once both optimisations have switched themselves off, computing on gains nothing: the
  // blocks are hashed as they are read to be sent.
  if (!IncrementalActive() && !DeduplicationActive()) return false;
  if (!FComputedHashes) {
    FComputedHashes = std::make_unique<TBlockHashBuffer>(COMPUTED_BLOCKS_SLICE);
    FFileToHashes = std::make_unique<TFileToHashes>(FFileName, FUTF2MD5HexPassPhrase, FFileBlockSize,
                                                    2 * FMaxHashesPerLookup, TEnvironment::GetMaxPacketBuildingTime());
  }
  FComputedHashes->Clear();
  FComputedRelPos = 0;
  if (!FFileToHashes->GetHashes(*FComputedHashes, COMPUTED_BLOCKS_SLICE)) {
    FComputedReachedEnd = true;
    return false;
  }
  if (IncrementalActive()) {
    for (int i = 0; i < FComputedHashes->GetCount(); ++i) {
      TTaggedMd5 previous;
      if (!NextIncremental(previous)) break;
      PTaggedMd5 hash = FComputedHashes->GetItem(i);
      if (previous.MD5 == hash->MD5) {
        hash->Tag = TTaggedMd5Tag::tmIncremental;
        ++FMatchingIncrementalBlocks;
      }
    }
    // While the lookups may still find what the previous version lacks, both count together.
    if (FDeduplicationDiscarded &&
        FTotalIncrementalBlocks / 20 >
            std::max<std::int64_t>(32, FMatchingIncrementalBlocks + FMatchingDeduplicatedBlocks)) {
      FIncrementalDiscarded = true;
    }
  }
  if (DeduplicationActive()) Deduplicate();
  return true;
}

bool TBackupFixedLegacy::NextIncremental(TTaggedMd5& Hash) {
  if (!FIncrementalHashes || FIncrementalRelPos >= FIncrementalHashes->GetCount()) {
    if (!NextIncrementalSlice()) return false;
  }
  Hash = *FIncrementalHashes->GetItem(FIncrementalRelPos++);
  return true;
}

bool TBackupFixedLegacy::NextIncrementalSlice() {
  QNAssert(FPreviousVersion != nullptr && FIncrementalAllowed, "TBackupFixedLegacy: no version to compare with");
  if (FIncrementalEOF || FIncrementalDiscarded) return false;
  QNUtils::TMethodLogger log("NextIncrementalSlice");
  const bool first = !FIncrementalHashes;
  if (first) FIncrementalHashes = std::make_unique<TBlockHashBuffer>(COMPUTED_BLOCKS_SLICE);
  FIncrementalHashes->Clear();
  FIncrementalRelPos = 0;
  TBackEnd& backEnd = FConnection.GetBackEnd();
  try {
    FireProgress(TFileOperation::foPrepare);
    FConnection.CheckProtocolFeature(TProtocolFeature::pfVersionBlockHashes);
    if (first) {
      int blockSize = 0;
      FIncrementalEOF = !backEnd.PrepareFirst(FPreviousVersion->Id(), blockSize, FIncrementalHashes.get());
      if (blockSize != FFileBlockSize) {
        log.Log("Incremental mode discarded: old and new version block size differs (%u,%u).", blockSize,
                FFileBlockSize);
        FIncrementalDiscarded = true;
        return false;
      }
      // Without lookups the server serves the listing only as a whole; the page grows to hold it.
      if (!FConnection.HasProtocolFeature(TProtocolFeature::pfLookup)) {
        while (!FIncrementalEOF) {
          FireProgress(TFileOperation::foPrepare);
          FIncrementalEOF = !backEnd.PrepareNext(FIncrementalHashes.get());
        }
      }
    } else {
      FIncrementalEOF = !backEnd.PrepareNext(FIncrementalHashes.get());
    }
  } catch (...) {
    backEnd.CancelAfterError("NextIncrementalSlice");
    throw;
  }
  FTotalIncrementalBlocks += FIncrementalHashes->GetCount();
  return FIncrementalHashes->GetCount() > 0;
}

void TBackupFixedLegacy::Deduplicate() {
  TMd5Set requested(FMaxHashesPerLookup, 0.75);
  int from = 0;
  const int count = FComputedHashes->GetCount();
  for (int i = 0; i < count && DeduplicationActive(); ++i) {
    const PTaggedMd5 hash = FComputedHashes->GetItem(i);
    if (hash->Tag != TTaggedMd5Tag::tmOk) continue;
    requested.Add(*hash);
    if (requested.GetCount() >= FMaxHashesPerLookup) {
      LookupGroup(requested, from, i + 1);
      requested.Clear();
      from = i + 1;
    }
  }
  if (DeduplicationActive()) LookupGroup(requested, from, count);
}

void TBackupFixedLegacy::LookupGroup(TMd5Set& Requested, int From, int To) {
  if (Requested.GetCount() == 0) return;
  FireProgress(TFileOperation::foLookup);
  FTotalDeduplicatedBlocks += Requested.GetCount();
  TMd5Set available(FMaxHashesPerLookup, 0.75);
  FConnection.GetBackEnd().Lookup(FFileBlockSize, FNewVersion.UTF3MD5HexPassPhrase, &Requested, &available);
  for (int i = From; i < To; ++i) {
    const PTaggedMd5 hash = FComputedHashes->GetItem(i);
    if (hash->Tag == TTaggedMd5Tag::tmOk && available.Contains(hash->MD5)) {
      hash->Tag = TTaggedMd5Tag::tmLockup;
      ++FMatchingDeduplicatedBlocks;
    }
  }
  if (FTotalDeduplicatedBlocks / 20 > std::max<std::int64_t>(32, FMatchingDeduplicatedBlocks))
    FDeduplicationDiscarded = true;
}

bool TBackupFixedLegacy::QueueReadBlock(const TTaggedMd5* Computed, int DataBlocks) {
  const std::uint64_t offset = static_cast<std::uint64_t>(FCurrentBlock) * static_cast<std::uint64_t>(FFileBlockSize);
  const bool read = FReader->ReadAt(FCurrentBlock);
  TTaggedMd5 hash;
  FReader->GetBlockHash(hash);
  // What is sent must be what was hashed and compared before: a file that changed in between
  // fails rather than storing bytes under another block's hash.
  if ((Computed && (Computed->Size != hash.Size || Computed->MD5 != hash.MD5)) ||
      (!Computed && FComputedReachedEnd && read)) {
    throw EBackup(ResMsgFmt("BlockChanged", FFileName, static_cast<std::int64_t>(offset)));
  }
  if (!read) {
    // The packet is never empty: the end of a file whose size is a whole number of blocks goes
    // as an empty block.
    if (DataBlocks == 0) FSender->Enqueue(FSender->Reserve(), 0, &hash);
    return false;
  }
  const int size = FReader->CurrentBlockSize();
  AddToVersionSize(size);
  std::uint8_t* buffer = FSender->Reserve();
  if (!FEncrypted) {
    std::memcpy(buffer, FReader->GetBuffer(), static_cast<std::size_t>(size));
    FSender->Enqueue(buffer, size, &hash);
    return true;
  }
  // Triple DES is slow: the forms of the blocks of two packets are made on the worker pool while
  // the engine reads on. Each is made in place in its buffer, over the plain bytes put one cipher
  // block in, so the memory stays that of the ring.
  std::memcpy(buffer + 8, FReader->GetBuffer(), static_cast<std::size_t>(size));
  FSender->Enqueue(buffer, 0, &hash, TWorkerPool::Shared().Submit([buffer, size, key = FUTFMD5HexPassPhrase] {
    return DES_Encrypt(buffer + 8, buffer, static_cast<std::size_t>(size), key);
  }));
  return true;
}

void TBackupFixedLegacy::DoBackup() {
  QNUtils::TMethodLogger log("TBackupFile.DoBackup", "File %s ", FFileName);
  FReader = std::make_unique<TBlockReader>(FFileName, FFileBlockSize, FUTF2MD5HexPassPhrase);
  CheckForOptimizations();
  FFinished = false;
  FSender = std::make_unique<TSendDataThread>(*this);
  FCurrentBlock = -1;
  while (!FFinished) {
    try {
      FireProgress(TFileOperation::foBackup);
      int data = 0, empty = 0;
      while ((empty + FEmptyBlocksEqualToNormalBlock - 1) / FEmptyBlocksEqualToNormalBlock + data < FBlocksPerPacket &&
             empty < FEmptyBlocksPerPacket) {
        ++FCurrentBlock;
        TTaggedMd5 computed;
        const bool hasComputed = NextComputed(computed);
        if (hasComputed) {
          QNAssert(computed.BlockIndex == FCurrentBlock, "TBackupFixedLegacy: computed hashes out of step");
          if (computed.Tag == TTaggedMd5Tag::tmIncremental || computed.Tag == TTaggedMd5Tag::tmLockup) {
            FSender->Enqueue(nullptr, 0, computed.Tag == TTaggedMd5Tag::tmLockup ? &computed : nullptr);
            ++empty;
            AddToVersionSize(computed.Size);
            if (computed.Size < FFileBlockSize) {
              FFinished = true;
              break;
            }
            continue;
          }
          QNAssert(computed.Tag == TTaggedMd5Tag::tmOk, "Unexpected tag for hash.");
        }
        if (!QueueReadBlock(hasComputed ? &computed : nullptr, data)) {
          FFinished = true;
          break;
        }
        ++data;
        // A short block is the last: nothing is read after it, even if the file has grown since.
        if (FReader->CurrentBlockSize() < FFileBlockSize) {
          FFinished = true;
          break;
        }
      }
      FireProgress(TFileOperation::foBackup);
      FSender->Send(false);
    } catch (...) {
      FSender->Send(true);
      throw;
    }
  }
  FSender.reset();
  FFileToHashes.reset();
}

}  // namespace QNCore
