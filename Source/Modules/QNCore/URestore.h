// The restore engines: one version of a file written to a destination through a temporary file
// beside it, which replaces the destination only once every byte is written, checked and on
// disk. Restore picks the engine by the version's chunk type: TRestoreDynamic for chunk versions,
// TRestoreFixedLegacy for fixed-block versions, which can restore by difference, reusing the
// blocks of a local copy that still match the version's block hashes (TVersionHashReader).
// Every chunk or block the server sends is hashed again and must be the one the version lists:
// stored forms carry no MAC, so nothing else tells a damaged or substituted chunk from a good one.
// An engine runs on its caller's thread; the stored forms of a reply are decoded on the worker
// pool (the next reply's already while the one before is written) and written in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CommLib/KLX/UKLX.h"
#include "CommLib/UStreamEx.h"
#include "QNCore/UBackup.h"
#include "QNCore/UBlockHashUtils.h"
#include "QNCore/UQNChunk.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/ULogger.h"

namespace QNCore {

class TConnection;
class TVersion;

// Restores Version to DestFileName with the engine of its chunk type. UTFMD5HexPassPhrase is the
// level-1 pass-phrase hash, empty when none is known. Failures (a wrong pass phrase, transfer,
// data or file errors, a stop request as QNUtils::EAbort) propagate; the destination is then as it
// was and no temporary file is left.
void Restore(TConnection& Connection, const TVersion& Version, const std::string& DestFileName,
             const std::string& UTFMD5HexPassPhrase, TDeleteMode DeleteMode);

// The block hashes of a stored version, read from the server in pages of 4096
// (PrepareFirst/PrepareNext). One thread; the page calls may come between the calls of a
// running transfer.
class TVersionHashReader {
 public:
  static constexpr int PAGE_SIZE = 4096;

  // Nothing is asked before the first hash is wanted. Neither is owned.
  TVersionHashReader(TConnection& Connection, const TVersion& PreviousVersion);
  TVersionHashReader(const TVersionHashReader&) = delete;
  TVersionHashReader& operator=(const TVersionHashReader&) = delete;

  // The next block hash with its BlockIndex and Size (the block size, less for the last block);
  // false once the version's bytes are covered or the server lists no more. Reports foPrepare
  // before each page and leaves by QNUtils::EAbort when the creating thread is asked to stop; a
  // server without pfVersionBlockHashes raises EKLXDeprecated. A failed page call cancels the
  // server's transfer (its own error ignored) and propagates.
  bool NextIncremental(TTaggedMd5& Hash);
  // The next hash as listed, whatever the sizes (the ids of a chunk version): BlockIndex set, Size 0.
  bool NextListed(TTaggedMd5& Hash);
  // Asks for the first page now, if not done yet: the listing is read before a transfer opens,
  // as a backup reads it before it sends.
  void ReadFirstPage();

  // The environment's BlockSize until the first page, then the block size the server names.
  int FileBlockSize() const noexcept { return FFileBlockSize; }
  // The index of the last hash returned.
  std::int64_t BlockIndex() const noexcept { return FBlockIndex; }
  std::int64_t TotalIncrementalBlocks() const noexcept { return FTotalIncrementalBlocks; }
  // The server has given its last page.
  bool Eof() const noexcept { return FEOF; }

 private:
  bool NextIncrementalSlice();

  TConnection& FConnection;
  const TVersion& FPreviousVersion;
  TInterruptibleThredHelper FCurrentThread;
  int FFileBlockSize;
  bool FEOF = false;
  bool FStarted = false;
  TBlockHashBuffer FPage{PAGE_SIZE};
  std::int64_t FFirstIncrementalHash = 0;
  int FIncrementalRelPos = 0;
  std::int64_t FTotalIncrementalBlocks = 0;
  std::int64_t FRemainsSize;
  std::int64_t FBlockIndex = -1;
};

class TCustomRestore {
 public:
  // The temporary names, in the order they are tried: "__restoring__" followed by ".$$$", ".$$1"
  // to ".$$9", ".$10" to ".$99", ".100" to ".999".
  static constexpr int TEMP_NAME_COUNT = 1000;
  static std::string TempFileName(int Index);

  // Nothing is asked of the server before Restore. UTFMD5HexPassPhrase may be empty.
  TCustomRestore(TConnection& Connection, std::string UTFMD5HexPassPhrase, TDeleteMode DeleteMod);
  TCustomRestore(const TCustomRestore&) = delete;
  TCustomRestore& operator=(const TCustomRestore&) = delete;
  virtual ~TCustomRestore();

  // Checks the pass phrase against the version's (Exception "PassPhraseIncompatible" before
  // anything is created or asked), sizes the packets, prepares the destination's folder and
  // runs the engine. Once per engine.
  void Restore(const TVersion& AVersion, const std::string& ADestFileName);

  // The largest reply asked for: min(round(0.9 * N), N - 1024), N the facade's largest incoming
  // message.
  int MaxPacketSize() const noexcept { return FMaxPacketSize; }
  // The destination a name leads to: a NUL (which would cut the name short) becomes "_". A name
  // with a ".." part, or that names no file, raises Exception "RestorePathInvalid": the name comes
  // from the catalog, and the file must land in the folder its caller chose.
  static std::string ValidDestFileName(std::string_view Name);
  // The bytes of entry Index of a reply's block array (each entry a byte array; a null entry has
  // none). A reply that is no array, or an entry of another kind, raises EVariantTypeCastError.
  static TBytes GetBlockPtr(const TKLXVariant& Blocks, std::size_t Index);
  // Entries of a reply's block array; a null reply has none.
  static std::size_t BlockCount(const TKLXVariant& Blocks);

 protected:
  // How one entry of a reply is checked and where its plain bytes go.
  struct TEntryJob {
    std::int64_t Offset = -1;        // in the temporary file; -1: right after the previous entry
    std::int64_t ExpectedSize = -1;  // plain bytes, -1 when not known in advance (chunks)
    std::optional<TMd5Hash> ExpectedHash;  // the id or keyed block hash the version lists
  };
  // The plain bytes of one entry: the rebuilt chunk, or the bytes of a block.
  struct TPlainEntry {
    std::unique_ptr<TQNChunk> Chunk;
    TBytes Bytes;
    std::span<const std::uint8_t> Data() const;
  };
  // The jobs of a reply's entries, one per entry (engine thread).
  using TPlanner = std::function<std::vector<TEntryJob>(const TKLXVariant& Blocks)>;

  virtual void DoRestore() = 0;
  // The plain bytes of a stored entry, checked against Job: a size or hash that differs raises.
  // Runs on the worker pool, several at once: it only reads the engine's state.
  virtual TPlainEntry DecodeEntry(TBytes Stored, const TEntryJob& Job) const = 0;

  void CreateTargetFile();
  void FinalizeTargetFile(bool Success);
  // Reports foRestore: position the bytes written, estimate the version's size.
  void ReportProgress();
  // When the creating thread is asked to stop: cancels the transfer on the server and leaves by
  // QNUtils::EAbort.
  void CheckStop();
  // A sequential transfer just opened: the version's listing (none when the server keeps none,
  // and then nothing can be checked), the chunk type the server names and its first reply.
  struct TOpenedTransfer {
    std::unique_ptr<TVersionHashReader> Listing;
    TQNChunkType Chunker = TQNChunkType::NULL_CHUNK;
    TKLXVariant Blocks;
    bool More = false;
  };
  // Creates the temporary file, reads the first page of the listing and opens the transfer.
  TOpenedTransfer OpenTransfer(QNUtils::IMethodLogger& Log);
  // The replies of a transfer opened with Blocks: each one's entries decoded and written by the
  // write task while the next reply is received; at the end every byte must have come.
  void TransferReplies(TKLXVariant Blocks, bool More, const TPlanner& Plan);
  // Decodes the entries of Blocks and writes them as Jobs say, on a write task of their own that
  // writes after the ones still running.
  void StartWriteTask(TKLXVariant Blocks, std::vector<TEntryJob> Jobs);
  // StartWriteTask, then WaitWriteTasks(0): with no task running, written on this thread.
  void WriteAndWait(TKLXVariant Blocks, std::vector<TEntryJob> Jobs);
  // Waits for the oldest write tasks until Running are left, and raises what one raised.
  void WaitWriteTasks(std::size_t Running);
  // Stops the write tasks and waits for them, whatever they raised.
  void AbandonWriteTasks() noexcept;
  // Writes Data at Offset of the temporary file (engine thread, with no write task running).
  void WriteAt(std::int64_t Offset, std::span<const std::uint8_t> Data);
  // Exception "RestoreAnswerInvalid" unless every byte of the version was written.
  void CheckAllWritten() const;
  // Exception "RestoreDataDamaged" for the entry at Offset, with Detail.
  [[noreturn]] void RaiseDamaged(std::int64_t Offset, const std::string& Detail) const;
  // Exception "RestoreAnswerInvalid" with Detail.
  [[noreturn]] void RaiseInvalidAnswer(const std::string& Detail) const;
  // Calls TBackEnd.Cancel when a transfer is still open on the server, ignoring its errors.
  void CancelTransfer() noexcept;

  TConnection& FConnection;
  TInterruptibleThredHelper FCurrentThread;
  const std::string FUTFMD5HexPassPhrase;
  const TDeleteMode FDeleteMod;
  const TVersion* FVersion = nullptr;
  int FMaxPacketSize = 0;
  // The largest plain entry the version's type has: it bounds how many are decoded at once.
  int FMaxEntrySize = static_cast<int>(MaxChunkSizeOfAllTypes());
  std::string FDestFileName, FDestDirName;
  std::string FUTF2MD5HexPassPhraseHash;
  // Bytes of the version not yet written; the write task lowers it while the engine reports.
  std::atomic<std::int64_t> FRemainingSize{0};
  // The server still has replies of the running transfer.
  bool FTransferOpen = false;
  std::string FTempFileName;
  std::unique_ptr<UStreamEx::TFile> FFileOut;
  std::unique_ptr<TFileOutputStream> FOutputStream;

 private:
  class TWriteTask;
  void CheckPassphrasesCompatiblity();
  void ComputePacketSize();
  void PrepareDestFile(const std::string& ADestFileName);
  // Sets the version's dates and attributes on the temporary file and puts it on disk.
  void SealTargetFile();
  // Writes an entry's plain bytes at Offset (the write task); never past the version's size.
  void WriteEntry(std::int64_t Offset, std::span<const std::uint8_t> Data);
  std::size_t DecodeWindow() const;

  // Oldest first; at most two: the reply being written and the one arrived after it.
  std::deque<std::unique_ptr<TWriteTask>> FWriteTasks;
  // Where the next entry without an offset of its own goes (the write task's, between tasks the engine's).
  std::int64_t FWritePosition = 0;
};

class TRestoreDynamic final : public TCustomRestore {
 public:
  TRestoreDynamic(TConnection& Connection, std::string UTFMD5HexPassPhrase, TDeleteMode DeleteMod);

 protected:
  void DoRestore() override;
  TPlainEntry DecodeEntry(TBytes Stored, const TEntryJob& Job) const override;

 private:
  void DoRestoreSequential();
  // One job per entry of Blocks, with the chunk ids Ids lists when it is given.
  std::vector<TEntryJob> PlanChunks(const TKLXVariant& Blocks, TVersionHashReader* Ids);

  // The chunk key and, set from the version's chunk type, the hash type of its ids.
  std::unique_ptr<TQNConfig> FConfig;
  TBytes FChunkKey;
};

class TRestoreFixedLegacy final : public TCustomRestore {
 public:
  // Smallest version and local copy worth a diff restore.
  static constexpr std::int64_t MIN_DIFF_RESTORE_SIZE = 65536;

  TRestoreFixedLegacy(TConnection& Connection, std::string UTFMD5HexPassPhrase, TDeleteMode DeleteMod);

  // Whether DoRestore will restore by difference, and from which file (FDiffSourceFileName).
  bool CanRestoreDiff();
  const std::string& DiffSourceFileName() const noexcept { return FDiffSourceFileName; }

 protected:
  void DoRestore() override;
  TPlainEntry DecodeEntry(TBytes Stored, const TEntryJob& Job) const override;

 private:
  void DoRestoreSequential();
  void DoRestoreDiff();
  // One job per entry of Blocks: its place and size and, when Hashes is given, the listed hash.
  std::vector<TEntryJob> PlanBlocks(const TKLXVariant& Blocks, int BlockSize, TVersionHashReader* Hashes);
  // Fetches the blocks of Requested and writes them at their places; empties Requested.
  void FetchBlocks(TBlockHashArray& Requested, int BlockSize);

  std::string FDiffSourceFileName;
  // Bytes the sequential plan has handed out so far.
  std::int64_t FPlannedSize = 0;
};

}  // namespace QNCore
