#include "QNCore/UBackupDynamic.h"

#include <algorithm>
#include <cstring>

#include "CommLib/UMemory.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNCore/UWorkerPool.h"
#include "QNUtils/ULogger.h"

namespace QNCore {

namespace {

// The block-hash record of a chunk id, as the lookup sets hold it.
TTaggedMd5 IdRecord(const TBytes& Id) {
  QNUtils::QNAssert(Id.size() == sizeof(TMd5Hash), "Unexpected size of hash");
  TTaggedMd5 record;
  std::memcpy(record.MD5.Bytes.data(), Id.data(), Id.size());
  record.Tag = TTaggedMd5Tag::tmNull;
  record.BlockIndex = -1;
  return record;
}

}  // namespace

TBackupDynamic::TBackupDynamic(TQNChunkType AChunkerType, TConnection& Connection, std::string TranslatedPath,
                               const std::string& UTFMD5HexPassPhrase, std::int64_t FreeSpace)
    : TCustomBackup(Connection, std::move(TranslatedPath), UTFMD5HexPassPhrase, FreeSpace),
      FDedupHashes(MAX_LOOKUP, 0.75) {
  QNUtils::QNAssert(AChunkerType != TQNChunkType::NULL_CHUNK && !TQNChunkTypeHelper::IsLegacy(AChunkerType),
                    "UBackupDynamic: the chunk engine serves no legacy chunk type");
  FConfig.SetChunkType(AChunkerType);
  FConfig.SetMD5HexPassPhrase(FUTFMD5HexPassPhrase);
  FConfig.SetCompress(true);
  // The key is computed once, here: the pool's workers read it at the same time when they encrypt.
  FConfig.Key_HMAC256();
  FChunker = std::make_unique<TQNChunker>(FConfig, FFileName);
  FNewVersion.ChunkerId = TQNChunkTypeHelper::GetTypeId(AChunkerType);
  FSendThread = std::make_unique<TSendThread>(*this);
}

TBackupDynamic::~TBackupDynamic() { FSendThread.reset(); }

void TBackupDynamic::DoBackup() {
  QNUtils::TMethodLogger log("TBackupDynamic.DoBackup", "File %s - %s - %d bytes", FFileName,
                             TQNChunkTypeHelper::ToString(FConfig.ChunkType()), FOnDiskFileSize);
  FChunker->OpenStream();
  std::int64_t chunksInAll = 0, chunksSent = 0, chunksDeduplicated = 0;

  // The stored forms are built on the pool and pushed in chunk order; at most one packet budget
  // of plain data is being built at a time (always at least one chunk).
  struct TQueued {
    TBytes Hash;
    std::uint64_t Offset;
    std::uint32_t Size;
    bool Stored;  // built on the pool (else the server holds the chunk)
  };
  std::deque<TQueued> queued;
  TOrderedTasks<TBytes> storedForms(TWorkerPool::Shared());
  std::int64_t building = 0;
  const auto pushFirst = [&] {
    TQueued item = std::move(queued.front());
    queued.pop_front();
    TBytes data = storedForms.TakeFirst();
    if (item.Stored) building -= item.Size;
    FSendThread->Push(std::move(data), std::move(item.Hash), item.Offset, item.Size);
  };

  while (!FChunker->Eof()) {
    log.Debug("cut file into chunks (max %d, form %d/%d)", MAX_LOOKUP, static_cast<std::int64_t>(FChunker->Processed()),
              FOnDiskFileSize);
    // Only the chunks within the first packet budget of a group keep their data; the others are
    // read again later, and only when the server lacks them.
    std::int64_t groupSize = 0;
    while (FChunks.size() < static_cast<std::size_t>(MAX_LOOKUP)) {
      std::unique_ptr<TQNChunk> chunk = FChunker->GetNextChunk();
      if (!chunk) break;
      chunk->GetHash();
      groupSize += static_cast<std::int64_t>(chunk->GetSize());
      if (groupSize > FMaxPacketSize) chunk->Lighten();
      FChunks.push_back(std::move(chunk));
    }
    if (!FChunks.empty()) Lookup();

    for (std::unique_ptr<TQNChunk>& chunk : FChunks) {
      const auto size = static_cast<std::uint32_t>(chunk->GetSize());
      TQueued item{chunk->GetHash(), chunk->Offset(), size, !FDedupHashes.Contains(IdRecord(chunk->GetHash()).MD5)};
      ++chunksInAll;
      if (!item.Stored) {
        ++chunksDeduplicated;
        storedForms.AddReady({});
      } else {
        ++chunksSent;
        while (!queued.empty() && building + size > FMaxPacketSize) pushFirst();
        // Read again (and checked against its id) on this thread, in file order.
        chunk->EnsureData();
        building += size;
        storedForms.Add([owned = std::move(chunk)]() mutable {
          TBytes form = owned->Write();
          owned.reset();
          return form;
        });
      }
      queued.push_back(std::move(item));
    }
    while (!queued.empty()) pushFirst();
    FChunks.clear();
  }
  FSendThread->PushEof();
  FireProgress(TFileOperation::foBackup);
  log.Debug("File %s saved. Size %u. Method %s. Blocks: %u  (new=%u, ded=%u). Avg size: %u", FFileName,
            FNewVersion.Size, TQNChunkTypeHelper::ToString(FConfig.ChunkType()), chunksInAll, chunksSent,
            chunksDeduplicated, FNewVersion.Size / std::max<std::int64_t>(1, chunksInAll));
}

void TBackupDynamic::Lookup() {
  QNUtils::TMethodLogger log("TBackupDynamic.Lookup", "Lookup %d blocks ", static_cast<int>(FChunks.size()));
  FireProgress(TFileOperation::foLookup);
  TMd5Set requested(MAX_LOOKUP, 0.75);
  for (const auto& chunk : FChunks) requested.Add(IdRecord(chunk->GetHash()));
  FDedupHashes.Clear();
  FConnection.GetBackEnd().Lookup(TQNChunkTypeHelper::GetTypeId(FConfig.ChunkType()),
                                  FNewVersion.UTF3MD5HexPassPhrase, &requested, &FDedupHashes);
  log.Debug("%d/%d blocks found.", FDedupHashes.GetCount(), requested.GetCount());
}

// ---------------------------------------------------------------------------------------------
// Sender

TBackupDynamic::TSendThread::TSendThread(TBackupDynamic& AParent) : FParent(AParent) {}

TBackupDynamic::TSendThread::~TSendThread() {
  DoShutDown();
  if (FThread.joinable()) {
    FThread.join();
  } else if (!FFinished) {
    // What the thread would have done once asked to stop: the server's transfer is cancelled.
    Execute();
  }
}

void TBackupDynamic::TSendThread::Push(TBytes AData, TBytes AHash, std::uint64_t AOffset, std::uint32_t ALength) {
  {
    std::unique_lock lock(FQueueLock);
    QNUtils::QNAssert(!FEOFPushed, "Push data after EOF");
    TSendData item{std::move(AData), std::move(AHash), AOffset, ALength, 0};
    item.EstimatedSizeInSendBuffer =
        static_cast<std::int64_t>(item.Data.size() + item.Hash.size()) + PROTOCOL_SURPLUS;
    while (!FShutDown && item.EstimatedSizeInSendBuffer + FEstimatedSizeInBufferTotal >= FParent.FMaxPacketSize) {
      // The first full queue starts the thread: a file that fits one packet never needs it.
      if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
      FQueueReady = true;
      FQueueReadyCondition.notify_one();
      FQueueNotFull.wait(lock);
    }
    if (!FShutDown) {
      FEstimatedSizeInBufferTotal += item.EstimatedSizeInSendBuffer;
      FSendQueue.push_back(std::move(item));
      return;
    }
  }
  CheckError();
  throw QNUtils::EAssertionFailed("Push data after end of thread");
}

void TBackupDynamic::TSendThread::PushEof() {
  bool pushed = false;
  {
    std::lock_guard guard(FQueueLock);
    QNUtils::QNAssert(!FEOFPushed, "EOF already set");
    if (!FShutDown && !FFinished) {
      pushed = FEOFPushed = FQueueReady = true;
      FQueueReadyCondition.notify_one();
    }
  }
  if (!pushed) {
    // The sender ended first: its error, when it had one, is what the caller must see.
    CheckError();
    throw QNUtils::EAssertionFailed("PushEOF after end of thread");
  }
  // Never started: the one packet goes from this thread, as the sender would send it.
  if (FThread.joinable())
    FThread.join();
  else
    Execute();
  CheckError();
}

void TBackupDynamic::TSendThread::DoShutDown() {
  {
    std::lock_guard guard(FQueueLock);
    FShutDown = true;
  }
  FQueueNotFull.notify_all();
  FQueueReadyCondition.notify_all();
}

void TBackupDynamic::TSendThread::CheckError() {
  bool running;
  {
    std::lock_guard guard(FQueueLock);
    running = FShutDown && !FFinished;
  }
  // Only the engine's thread joins; once the sender has ended, its error no longer changes.
  if (running && FThread.joinable()) FThread.join();
  std::exception_ptr error;
  {
    std::lock_guard guard(FQueueLock);
    error = FError;
  }
  if (error) std::rethrow_exception(error);
}

void TBackupDynamic::TSendThread::Execute() {
  try {
    for (;;) {
      {
        std::unique_lock lock(FQueueLock);
        FQueueReadyCondition.wait(lock, [this] { return FQueueReady || FShutDown; });
        if (FShutDown) break;
        ExtractDataFromQueue();
      }
      FQueueNotFull.notify_all();
      PerformSend();
      ClearSend();
      if (FEOF) break;
    }
  } catch (...) {
    ClearSend();
    {
      std::lock_guard guard(FQueueLock);
      FError = std::current_exception();
    }
    DoShutDown();
  }
  if (!FEOF) Cancel();
  std::lock_guard guard(FQueueLock);
  FFinished = true;
}

void TBackupDynamic::TSendThread::ExtractDataFromQueue() {
  FSend.assign(std::make_move_iterator(FSendQueue.begin()), std::make_move_iterator(FSendQueue.end()));
  FSendQueue.clear();
  FBlocksDataSizeSent = 0;
  for (const TSendData& item : FSend) FBlocksDataSizeSent += item.RealSize;
  FQueueReady = false;
  FEstimatedSizeInBufferTotal = 0;
}

void TBackupDynamic::TSendThread::PerformSend() {
  bool last;
  {
    std::lock_guard guard(FQueueLock);
    last = FEOFPushed && FSendQueue.empty();
  }
  TBackupDynamic& p = FParent;
  const std::int64_t sent = p.FNewVersion.Size + FBlocksDataSizeSent;
  const std::int64_t fileSize = last ? sent : std::max(sent, p.FOnDiskFileSize);

  // The packet refers to the stored bytes, which FSend keeps until the call has returned.
  std::vector<TKLXVariant> blocks;
  TStringList hashes;
  std::vector<std::int64_t> offsets;
  std::vector<std::uint32_t> sizes;
  blocks.reserve(FSend.size());
  for (const TSendData& item : FSend) {
    if (item.Data.empty())
      blocks.push_back(TKLXVariant::Null());
    else
      blocks.emplace_back(std::make_shared<TInMemoryStream>(static_cast<const void*>(item.Data.data()), 0, item.Data.size()));
    hashes.push_back(TQNHasher::DigestToString(item.Hash));
    offsets.push_back(static_cast<std::int64_t>(item.Offset));
    sizes.push_back(item.RealSize);
  }
  const TKLXVariant blockArray = TKLXArray::OfVector(std::move(blocks));

  TBackEnd& backEnd = p.FConnection.GetBackEnd();
  const TVersionRec& v = p.FNewVersion;
  const bool existing = !p.FNewFile || p.FNewFile->Filled;
  TIdList pathIds;
  std::int64_t newFileId = 0, versionId = v.Id, order = v.Order, usedSpace = p.FUsedSpace;
  if (existing && p.FCatalogFile) FFileId = p.FCatalogFile->Id();
  backEnd.DynamicSave(existing ? FFileId : 0, existing ? 0 : p.FNewFile->Parent,
                      existing ? TFileSystemType::fstUnknown : p.FNewFile->FileSystemType,
                      existing ? nullptr : &p.FNewFile->PathStrings, v.CreationDate, v.LastAccessDate, v.LastWriteDate,
                      v.Win32Attributes, v.ChunkerId, blockArray, &hashes, offsets, sizes, v.UTF3MD5HexPassPhrase,
                      fileSize, last, pathIds, newFileId, versionId, order, p.FDeletedVersionsId, usedSpace);
  if (!existing) {
    p.FNewFile->Filled = true;
    FFileId = newFileId;
    p.FNewFile->PathIds = pathIds;
  }
  p.FNewVersion.Id = versionId;
  p.FNewVersion.Order = order;
  p.FUsedSpace = usedSpace;
  p.AddToVersionSize(FBlocksDataSizeSent);
  FEOF = last;
  p.FireProgress(TFileOperation::foBackup);
}

void TBackupDynamic::TSendThread::ClearSend() {
  FSend.clear();
  FBlocksDataSizeSent = 0;
}

void TBackupDynamic::TSendThread::Cancel() {
  QNUtils::TLogger::Debug("TBackupDynamic.TSendThread Cancel required.");
  FParent.FConnection.GetBackEnd().CancelAfterError("TBackupDynamic.TSendThread");
}

}  // namespace QNCore
