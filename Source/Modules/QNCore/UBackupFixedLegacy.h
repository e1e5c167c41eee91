// The legacy fixed-block backup engine: a file in blocks of the "BlockSize" setting, each sent as
// a marker (equal to the previous version's block at the same index), as its hash alone (the
// server holds such a block) or as its bytes (two-key triple DES under a pass phrase), in packets
// of SaveNewFileEx or SaveEx and then SendData. Block hashes are computed ahead of reading, so
// that both optimisations decide before a block is read to be sent; each switches itself off for
// the rest of the file when fewer than 5% of the blocks benefit.
// Driven by the thread that created it; its sender thread (TSendDataThread) is its own: one
// packet is filled while the previous one travels. A file of one packet sends it from the
// engine's thread, with no sender thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QNCore/UBackup.h"
#include "QNCore/UBlockHashUtils.h"

namespace QNCore {

// Block hashes per computed slice and per page of the previous version's hashes.
inline constexpr int COMPUTED_BLOCKS_SLICE = 4096;

class TSendDataThread;

class TBackupFixedLegacy final : public TCustomBackup {
 public:
  // The block size is the environment's "BlockSize" whatever the file's legacy type; it is also
  // the version's chunker id. A size that is the block size of no legacy chunk type raises
  // EBackup "BlockSizeUnsupported": the catalog and the restore could never read such versions.
  TBackupFixedLegacy(TConnection& Connection, std::string TranslatedPath, const std::string& UTFMD5HexPassPhrase,
                     std::int64_t FreeSpace);
  // Stops the sender and the block-hash worker first.
  ~TBackupFixedLegacy() override;

  int FileBlockSize() const noexcept { return FFileBlockSize; }
  // Room of one block on the wire: the block, or its triple-DES form under a pass phrase.
  int NetBlockSize() const noexcept { return FNetBlockSize; }
  int BlocksPerPacket() const noexcept { return FBlocksPerPacket; }
  // The most entries without data in one packet.
  int EmptyBlocksPerPacket() const noexcept { return FEmptyBlocksPerPacket; }
  // How many entries without data take the room of one block in a packet.
  int EmptyBlocksEqualToNormalBlock() const noexcept { return FEmptyBlocksEqualToNormalBlock; }

 protected:
  void DoBackup() override;

 private:
  friend class TSendDataThread;

  void CheckForOptimizations();
  void CheckIncremental();
  void CheckDeduplication();
  bool IncrementalActive() const noexcept { return FIncrementalAllowed && !FIncrementalDiscarded; }
  bool DeduplicationActive() const noexcept { return FDeduplicationAllowed && !FDeduplicationDiscarded; }
  // The next block's computed hash, tagged; false once no computed hash comes any more.
  bool NextComputed(TTaggedMd5& Hash);
  bool NextComputedSlice();
  // The previous version's next block hash; false at its end.
  bool NextIncremental(TTaggedMd5& Hash);
  bool NextIncrementalSlice();
  void Deduplicate();
  // Looks up the set and tags the still-plain hashes of slice positions [From, To) that the
  // server holds.
  void LookupGroup(TMd5Set& Requested, int From, int To);
  // Reads block FCurrentBlock and queues it with its bytes; false at the end of the file. Computed
  // is the block's hash from the computed pass, or null.
  bool QueueReadBlock(const TTaggedMd5* Computed, int DataBlocks);

  int FFileBlockSize = 0;
  int FNetBlockSize = 0;
  int FBlocksPerPacket = 0;
  int FEmptyBlocksPerPacket = 0;
  int FEmptyBlocksEqualToNormalBlock = 0;
  int FMaxHashesPerLookup = 0;
  std::unique_ptr<TBlockReader> FReader;
  std::int64_t FCurrentBlock = -1;

  bool FIncrementalAllowed = false, FIncrementalDiscarded = false, FIncrementalEOF = false;
  std::unique_ptr<TBlockHashBuffer> FIncrementalHashes;  // the current page
  int FIncrementalRelPos = 0;

  bool FDeduplicationAllowed = false, FDeduplicationDiscarded = false;

  std::unique_ptr<TFileToHashes> FFileToHashes;
  std::unique_ptr<TBlockHashBuffer> FComputedHashes;  // the current slice
  int FComputedRelPos = 0;
  bool FComputedDiscarded = false;
  // The computed pass found the end of the file: the blocks read later must end there too.
  bool FComputedReachedEnd = false;

  std::int64_t FMatchingIncrementalBlocks = 0, FTotalIncrementalBlocks = 0;
  std::int64_t FTotalDeduplicatedBlocks = 0, FMatchingDeduplicatedBlocks = 0;
  bool FFinished = false;

  std::unique_ptr<TSendDataThread> FSender;
};

}  // namespace QNCore
