// The chunk engine: cuts a file into chunks (fixed or FastCDC, by its chunk type), asks the server
// in groups of up to 1024 chunks which it already holds (before anything is compressed), and
// queues every chunk for the sender thread, in its stored form when the server lacks it and as an
// entry without data otherwise; the sender sends the queue in packets with DynamicSave.
// Threads: the engine's (cutting, hashing, lookup, Push), the sender, and pool workers that build
// the stored forms of one packet budget of chunks at a time; the queue holds at most one budget.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CommLib/KLX/UKLX.h"
#include "QNCore/UBackup.h"
#include "QNCore/UBlockHashUtils.h"
#include "QNCore/UQNChunk.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/UQNChunker.h"

namespace QNCore {

class TBackupDynamic final : public TCustomBackup {
 public:
  // Chunks per group, and the capacity of the lookup sets.
  static constexpr int MAX_LOOKUP = 1024;
  // Bytes counted per queued chunk for the packet's own overhead.
  static constexpr int PROTOCOL_SURPLUS = 128;

  // REQUIRES: a chunk type of the chunk engine (neither NULL_CHUNK nor a legacy type;
  // EAssertionFailed otherwise). The sender starts at once and waits for work.
  TBackupDynamic(TQNChunkType AChunkerType, TConnection& Connection, std::string TranslatedPath,
                 const std::string& UTFMD5HexPassPhrase, std::int64_t FreeSpace);
  // Stops the sender first (which cancels an unfinished version on the server).
  ~TBackupDynamic() override;

 protected:
  void DoBackup() override;

 private:
  class TSendThread;
  struct TSendData;

  // Fills FDedupHashes with the ids of the group that the server already holds.
  void Lookup();

  TQNConfig FConfig;
  std::unique_ptr<TQNChunker> FChunker;
  std::vector<std::unique_ptr<TQNChunk>> FChunks;  // the current group
  TMd5Set FDedupHashes;
  std::unique_ptr<TSendThread> FSendThread;  // last: it uses the members above
};

// One queued chunk: its stored form, or nothing when the server holds it.
struct TBackupDynamic::TSendData {
  TBytes Data;
  TBytes Hash;  // the 16-byte chunk id
  std::uint64_t Offset = 0;
  std::uint32_t RealSize = 0;  // the chunk's plain size
  std::int64_t EstimatedSizeInSendBuffer = 0;  // Data + Hash + PROTOCOL_SURPLUS
};

// Sends the queue in packets: one DynamicSave per queue-ready signal, the last one marking the
// end. Push and PushEof are the engine thread's; the queue, its total and the flags are shared
// under FQueueLock. The thread starts with the first full queue; without one, PushEof (or the
// end) runs the sender's loop on the engine's thread.
class TBackupDynamic::TSendThread {
 public:
  explicit TSendThread(TBackupDynamic& AParent);
  // DoShutDown, then waits for the thread.
  ~TSendThread();
  TSendThread(const TSendThread&) = delete;
  TSendThread& operator=(const TSendThread&) = delete;

  // Queues a chunk (AData empty when the server holds it), first waiting while it would not
  // fit next to the queued ones. After a stop or an error of the sender, raises that error
  // instead. REQUIRES: before PushEof ("Push data after EOF").
  void Push(TBytes AData, TBytes AHash, std::uint64_t AOffset, std::uint32_t ALength);
  // Marks the end, waits for the last packet to be sent and raises the sender's error, if any.
  void PushEof();
  // Asks the sender to stop and wakes every waiter.
  void DoShutDown();
  // Raises what the sender ended with, as it was raised (waiting for the sender first when it
  // was asked to stop).
  void CheckError();

 private:
  void Execute();
  // REQUIRES: FQueueLock held.
  void ExtractDataFromQueue();
  void PerformSend();
  void ClearSend();
  void Cancel();

  TBackupDynamic& FParent;
  std::int64_t FFileId = 0;  // the sender's only

  mutable std::mutex FQueueLock;
  std::condition_variable FQueueNotFull, FQueueReadyCondition;
  // Under FQueueLock.
  bool FShutDown = false, FEOFPushed = false, FQueueReady = false, FFinished = false;
  std::deque<TSendData> FSendQueue;
  std::int64_t FEstimatedSizeInBufferTotal = 0;
  std::exception_ptr FError;  // written by the sender before FFinished

  // The packet being sent (the sender's only): the stored bytes stay alive until the call returns.
  std::vector<TSendData> FSend;
  std::int64_t FBlocksDataSizeSent = 0;
  bool FEOF = false;

  std::thread FThread;  // engine thread only
};

}  // namespace QNCore
