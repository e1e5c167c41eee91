#include "QNCore/URestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "QNCore/UCatalog.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UQNHash.h"
#include "QNCore/UWorkerPool.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNUtils::Exception;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TMethodLogger;
using QNUtils::TWin32File;

namespace {

const char* const TEMP_FILE_BASE = "__restoring__";
// Entries a reply may have decoded at once beyond the one being written, whatever the pool's size:
// decoded chunks are the memory a restore holds beside its two replies.
constexpr int DECODE_WINDOW_LIMIT = 16;

bool EntryExists(const std::string& Path) {
  struct stat info {};
  return ::lstat(Path.c_str(), &info) == 0;
}

// A regular file (links followed): what a block reader can read to its end without waiting.
bool RegularFileExists(const std::string& Path) {
  QNUtils::TStatData stat;
  return TWin32File::FileExists(Path) && TWin32File::Stat(Path, stat, true) &&
         (stat.FileAttributes & (QNUtils::FILE_ATTRIBUTE_DIRECTORY | QNUtils::FILE_ATTRIBUTE_SYSTEM)) == 0;
}

[[noreturn]] void Abort() { throw QNUtils::EAbort("Operation aborted"); }

}  // namespace

void Restore(TConnection& Connection, const TVersion& Version, const std::string& DestFileName,
             const std::string& UTFMD5HexPassPhrase, TDeleteMode DeleteMode) {
  std::unique_ptr<TCustomRestore> engine;
  if (TQNChunkTypeHelper::IsLegacy(Version.Chunker()))
    engine = std::make_unique<TRestoreFixedLegacy>(Connection, UTFMD5HexPassPhrase, DeleteMode);
  else
    engine = std::make_unique<TRestoreDynamic>(Connection, UTFMD5HexPassPhrase, DeleteMode);
  engine->Restore(Version, DestFileName);
}

// ---- TVersionHashReader ---------------------------------------------------------------------------

TVersionHashReader::TVersionHashReader(TConnection& Connection, const TVersion& PreviousVersion)
    : FConnection(Connection),
      FPreviousVersion(PreviousVersion),
      FCurrentThread(TInterruptibleThredHelper::CurrentThread()),
      FFileBlockSize(TEnvironment::GetIdealBlockSize()),
      FRemainsSize(PreviousVersion.Size()) {}

bool TVersionHashReader::NextListed(TTaggedMd5& Hash) {
  while (FIncrementalRelPos >= FPage.GetCount()) {
    if ((FStarted && FEOF) || !NextIncrementalSlice()) return false;
  }
  Hash = *FPage.GetItem(FIncrementalRelPos);
  FBlockIndex = FFirstIncrementalHash + FIncrementalRelPos;
  Hash.BlockIndex = FBlockIndex;
  ++FIncrementalRelPos;
  return true;
}

void TVersionHashReader::ReadFirstPage() {
  if (!FStarted) NextIncrementalSlice();
}

bool TVersionHashReader::NextIncremental(TTaggedMd5& Hash) {
  if (!NextListed(Hash) || FRemainsSize <= 0) return false;
  Hash.Size = static_cast<std::int32_t>(std::min<std::int64_t>(FFileBlockSize, FRemainsSize));
  FRemainsSize -= Hash.Size;
  return true;
}

bool TVersionHashReader::NextIncrementalSlice() {
  TMethodLogger log("NextIncrementalSlice");
  FConnection.FireProgress(TFileOperation::foPrepare, -1, -1);
  if (FCurrentThread.IsTerminated()) Abort();
  FConnection.CheckProtocolFeature(TProtocolFeature::pfVersionBlockHashes);
  FFirstIncrementalHash += FPage.GetCount();
  FPage.Clear();
  FIncrementalRelPos = 0;
  TBackEnd& backEnd = FConnection.GetBackEnd();
  try {
    if (!FStarted) {
      FStarted = true;
      FEOF = !backEnd.PrepareFirst(FPreviousVersion.Id(), FFileBlockSize, &FPage);
    } else {
      FEOF = !backEnd.PrepareNext(&FPage);
    }
  } catch (...) {
    backEnd.CancelAfterError("NextIncrementalSlice");
    throw;
  }
  FTotalIncrementalBlocks += FPage.GetCount();
  // An empty page ends the listing even when the server says more follows: it could never end.
  return FPage.GetCount() > 0;
}

// ---- TCustomRestore -------------------------------------------------------------------------------

std::span<const std::uint8_t> TCustomRestore::TPlainEntry::Data() const {
  return Chunk ? std::span<const std::uint8_t>(Chunk->Data()) : std::span<const std::uint8_t>(Bytes);
}

// Decodes the entries of one reply on the worker pool, a few ahead of the one being written, and
// writes them in order on a thread of its own, once the reply before it is written: the decoding
// of a reply starts as soon as it has arrived. Destruction abandons what is left and waits.
// Without a thread of its own (OwnThread false) it writes only in RunHere.
class TCustomRestore::TWriteTask {
 public:
  TWriteTask(TCustomRestore& Owner, TKLXVariant Blocks, std::vector<TEntryJob> Jobs, std::shared_future<void> Previous,
             bool OwnThread = true)
      : FOwner(Owner),
        FBlocks(std::move(Blocks)),
        FJobs(std::move(Jobs)),
        FPrevious(std::move(Previous)),
        FDone(FWritten.get_future().share()),
        FThread(OwnThread ? std::thread([this] { Execute(); }) : std::thread()) {}
  ~TWriteTask() {
    Abandon();
    if (FThread.joinable()) FThread.join();
  }
  TWriteTask(const TWriteTask&) = delete;
  TWriteTask& operator=(const TWriteTask&) = delete;

  // Ready once every entry is written, or with what stopped the task.
  const std::shared_future<void>& Done() const noexcept { return FDone; }
  void Abandon() noexcept { FAbandoned = true; }
  void Wait() {
    if (FThread.joinable()) FThread.join();
    FDone.get();
  }
  void RunHere() {
    Execute();
    FDone.get();
  }

 private:
  void Execute() {
    try {
      TOrderedTasks<TPlainEntry> decoded(TWorkerPool::Shared());
      const std::size_t window = FOwner.DecodeWindow();
      std::size_t submitted = 0;
      auto submitUpTo = [&](std::size_t Last) {
        for (; submitted < FJobs.size() && submitted <= Last; ++submitted)
          decoded.Add([this, submitted] { return FOwner.DecodeEntry(GetBlockPtr(FBlocks, submitted), FJobs[submitted]); });
      };
      submitUpTo(window);
      // The entries of the reply before come first in the file.
      if (FPrevious.valid()) FPrevious.get();
      for (std::size_t i = 0; i < FJobs.size(); ++i) {
        if (FAbandoned) throw QNUtils::EAbort("Restore abandoned");
        submitUpTo(i + window);
        const std::int64_t offset = FJobs[i].Offset >= 0 ? FJobs[i].Offset : FOwner.FWritePosition;
        TPlainEntry entry;
        try {
          entry = decoded.TakeFirst();
        } catch (const QNUtils::Exception& E) {
          FOwner.RaiseDamaged(offset, E.Message());
        }
        FOwner.WriteEntry(offset, entry.Data());
      }
      FWritten.set_value();
    } catch (...) {
      FWritten.set_exception(std::current_exception());
    }
  }

  TCustomRestore& FOwner;
  const TKLXVariant FBlocks;
  const std::vector<TEntryJob> FJobs;
  const std::shared_future<void> FPrevious;
  std::atomic<bool> FAbandoned{false};
  std::promise<void> FWritten;
  const std::shared_future<void> FDone;
  std::thread FThread;  // last: it starts once everything it uses is in place
};

std::string TCustomRestore::TempFileName(int Index) {
  QNUtils::QNAssert(Index >= 0 && Index < TEMP_NAME_COUNT, "URestore: temporary name index out of range");
  std::string suffix;
  if (Index == 0)
    suffix = ".$$$";
  else if (Index < 10)
    suffix = ".$$" + std::to_string(Index);
  else if (Index < 100)
    suffix = ".$" + std::to_string(Index);
  else
    suffix = "." + std::to_string(Index);
  return TEMP_FILE_BASE + suffix;
}

TCustomRestore::TCustomRestore(TConnection& Connection, std::string UTFMD5HexPassPhrase, TDeleteMode DeleteMod)
    : FConnection(Connection),
      FCurrentThread(TInterruptibleThredHelper::CurrentThread()),
      FUTFMD5HexPassPhrase(std::move(UTFMD5HexPassPhrase)),
      FDeleteMod(DeleteMod) {}

TCustomRestore::~TCustomRestore() = default;

void TCustomRestore::Restore(const TVersion& AVersion, const std::string& ADestFileName) {
  FVersion = &AVersion;
  CheckPassphrasesCompatiblity();
  ComputePacketSize();
  if (AVersion.Size() < 0) RaiseInvalidAnswer("negative size");
  FRemainingSize = AVersion.Size();
  PrepareDestFile(ADestFileName);
  try {
    DoRestore();
  } catch (...) {
    AbandonWriteTasks();
    CancelTransfer();
    FinalizeTargetFile(false);
    throw;
  }
}

void TCustomRestore::CheckPassphrasesCompatiblity() {
  if (!FVersion->Encrypted()) return;
  bool compatible = false;
  if (!FUTFMD5HexPassPhrase.empty()) {
    const std::string level2 = NextPassPhraseLevel(FUTFMD5HexPassPhrase);
    compatible = QNUtils::SameText(NextPassPhraseLevel(level2), FVersion->Get_PassPhraseHash());
    if (compatible) FUTF2MD5HexPassPhraseHash = level2;
  }
  if (!compatible) throw Exception(ResMsg("PassPhraseIncompatible"));
}

void TCustomRestore::ComputePacketSize() {
  FMaxPacketSize = TCustomBackup::ComputeMaxPacketSize(FConnection.GetFacade().MaxInBuffer());
  if (FMaxPacketSize <= 0) throw Exception(ResMsg("PacketTooSmall"));
}

std::string TCustomRestore::ValidDestFileName(std::string_view Name) {
  std::string valid(Name);
  std::replace(valid.begin(), valid.end(), '\0', '_');
  bool invalid = valid.empty() || valid.back() == '/';
  std::size_t start = 0;
  while (!invalid && start <= valid.size()) {
    const std::size_t end = std::min(valid.find('/', start), valid.size());
    const std::string_view part(valid.data() + start, end - start);
    invalid = part == ".." || (end == valid.size() && part == ".");
    start = end + 1;
  }
  if (invalid) throw Exception(ResMsgFmt("RestorePathInvalid", valid));
  return valid;
}

void TCustomRestore::PrepareDestFile(const std::string& ADestFileName) {
  FDestFileName = ValidDestFileName(ADestFileName);
  const std::size_t slash = FDestFileName.rfind('/');
  FDestDirName = slash == std::string::npos ? "./" : FDestFileName.substr(0, slash + 1);
  TWin32File::ForceDirectories(FDestDirName);
}

TBytes TCustomRestore::GetBlockPtr(const TKLXVariant& Blocks, std::size_t Index) {
  return Blocks.AsArray()[Index].AsBytes();
}

std::size_t TCustomRestore::BlockCount(const TKLXVariant& Blocks) {
  return Blocks.IsNull() || Blocks.IsEmpty() ? 0 : Blocks.AsArray().Count();
}

void TCustomRestore::CreateTargetFile() {
  for (int i = 0; i < TEMP_NAME_COUNT; ++i) {
    const std::string name = FDestDirName + TempFileName(i);
    if (EntryExists(name)) continue;
    // Created new: a file or link that appeared since the check fails the open, it is never used.
    FFileOut = std::make_unique<UStreamEx::TFile>(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    FTempFileName = name;
    FOutputStream = std::make_unique<TFileOutputStream>(*FFileOut);
    FWritePosition = 0;
    return;
  }
  throw Exception(ResMsgFmt("CantCreateTempFile", FDestDirName));
}

void TCustomRestore::SealTargetFile() {
  const int fd = FFileOut->Handle();
  // Set on the temporary file, which is ours: the times survive the rename, and nothing is ever
  // set through a link that may stand at the destination.
  TWin32File::SetFileDateTimeInfo(FTempFileName, FVersion->CreationDate(), FVersion->LastAccessDate(),
                                  FVersion->LastWriteDate());
  struct stat info {};
  if ((FVersion->Attributes() & QNUtils::FILE_ATTRIBUTE_READONLY) != 0 && ::fstat(fd, &info) == 0)
    ::fchmod(fd, info.st_mode & 07555);
  if (::fsync(fd) != 0) throw EFileException(ResMsgFmt("WriteFileError", FTempFileName, errno));
}

void TCustomRestore::FinalizeTargetFile(bool Success) {
  try {
    if (Success) {
      // Recycling an existing destination is not offered: the restore stops before touching it.
      QNUtils::QNAssert(FDeleteMod == TDeleteMode::dmDelete || !EntryExists(FDestFileName),
                        "URestore: an existing destination cannot be recycled");
      SealTargetFile();
      FOutputStream.reset();
      FFileOut.reset();
      // The rename replaces the destination (or a link standing there) in one step: there is never
      // a moment with neither the old nor the new file.
      // Move also puts the folder on disk; when only that fails the file is in place all the same.
      if (!TWin32File::Move(FTempFileName, FDestFileName) && EntryExists(FTempFileName)) {
        const int error = errno;
        throw Exception(ResMsgFmt("CantRenameTempFile", FTempFileName, FDestFileName, QNUtils::SysErrorMessage(error)));
      }
      // The name is free again: whatever takes it from now on is not ours to delete.
      FTempFileName.clear();
    }
  } catch (...) {
    FinalizeTargetFile(false);
    throw;
  }
  FOutputStream.reset();
  FFileOut.reset();
  if (!FTempFileName.empty() && EntryExists(FTempFileName)) TWin32File::DeleteFile(FTempFileName);
}

void TCustomRestore::ReportProgress() {
  const std::int64_t size = FVersion->Size();
  FConnection.FireProgress(TFileOperation::foRestore, size - FRemainingSize, size);
}

void TCustomRestore::CheckStop() {
  if (!FCurrentThread.IsTerminated()) return;
  FTransferOpen = true;  // cancelled whatever the server still holds
  CancelTransfer();
  Abort();
}

void TCustomRestore::CancelTransfer() noexcept {
  if (!FTransferOpen) return;
  FTransferOpen = false;
  FConnection.GetBackEnd().CancelAfterError("Restore");
}

std::size_t TCustomRestore::DecodeWindow() const {
  const std::int64_t fit = 2 * static_cast<std::int64_t>(FMaxPacketSize) / std::max(1, FMaxEntrySize);
  const auto threads = static_cast<std::int64_t>(TWorkerPool::Shared().ThreadCount());
  return static_cast<std::size_t>(std::clamp<std::int64_t>(std::min(fit, threads), 1, DECODE_WINDOW_LIMIT));
}

void TCustomRestore::StartWriteTask(TKLXVariant Blocks, std::vector<TEntryJob> Jobs) {
  std::shared_future<void> previous = FWriteTasks.empty() ? std::shared_future<void>() : FWriteTasks.back()->Done();
  FWriteTasks.push_back(std::make_unique<TWriteTask>(*this, std::move(Blocks), std::move(Jobs), std::move(previous)));
}

void TCustomRestore::WriteAndWait(TKLXVariant Blocks, std::vector<TEntryJob> Jobs) {
  if (!FWriteTasks.empty()) {
    StartWriteTask(std::move(Blocks), std::move(Jobs));
    WaitWriteTasks(0);
    return;
  }
  // Nothing to overlap with (a small file's one reply): no thread of its own.
  TWriteTask(*this, std::move(Blocks), std::move(Jobs), {}, false).RunHere();
}

void TCustomRestore::WaitWriteTasks(std::size_t Running) {
  while (FWriteTasks.size() > Running) {
    FWriteTasks.front()->Wait();
    FWriteTasks.pop_front();
  }
}

void TCustomRestore::AbandonWriteTasks() noexcept {
  // All first: a task whose predecessor is abandoned must not go on writing after it.
  for (const auto& task : FWriteTasks) task->Abandon();
  while (!FWriteTasks.empty()) FWriteTasks.pop_front();
}

TCustomRestore::TOpenedTransfer TCustomRestore::OpenTransfer(QNUtils::IMethodLogger& Log) {
  TOpenedTransfer transfer;
  if (FConnection.HasProtocolFeature(TProtocolFeature::pfVersionBlockHashes)) {
    transfer.Listing = std::make_unique<TVersionHashReader>(FConnection, *FVersion);
  } else {
    Log.Warn("The server lists no block hashes: the data cannot be checked.");
  }
  CreateTargetFile();
  // The listing comes first, before the transfer opens, as a backup reads it before it sends.
  if (transfer.Listing) {
    try {
      transfer.Listing->ReadFirstPage();
    } catch (const EKLXError& E) {
      // Block listings of fixed-block versions are what every backup reads; a chunk version's id
      // listing is ours to ask for, only to check the data. A server that refuses it answered
      // completely (the connection stands) and still gets its restore, unchecked.
      if (TQNChunkTypeHelper::IsLegacy(FVersion->Chunker())) throw;
      Log.Warn("The server lists no chunk ids of this version (%s): the data cannot be checked.", std::string(E.what()));
      transfer.Listing.reset();
    }
  }
  FTransferOpen = true;
  transfer.More = FConnection.GetBackEnd().Restore(FVersion->Id(), FMaxPacketSize, transfer.Chunker, transfer.Blocks);
  FTransferOpen = transfer.More;
  return transfer;
}

void TCustomRestore::TransferReplies(TKLXVariant Blocks, bool More, const TPlanner& Plan) {
  FTransferOpen = More;
  TBackEnd& backEnd = FConnection.GetBackEnd();
  for (;;) {
    ReportProgress();
    CheckStop();
    std::vector<TEntryJob> jobs = Plan(Blocks);
    if (!More) {
      WriteAndWait(std::move(Blocks), std::move(jobs));
      break;
    }
    StartWriteTask(std::move(Blocks), std::move(jobs));
    // The reply before is written: its room takes the next one.
    WaitWriteTasks(1);
    Blocks = TKLXVariant();
    More = backEnd.ReceiveData(FMaxPacketSize, Blocks);
    FTransferOpen = More;
  }
  ReportProgress();
  CheckAllWritten();
}

void TCustomRestore::CheckAllWritten() const {
  if (FRemainingSize != 0)
    RaiseInvalidAnswer(QNUtils::Format("%d of its %d bytes came", FVersion->Size() - FRemainingSize, FVersion->Size()));
}

void TCustomRestore::WriteEntry(std::int64_t Offset, std::span<const std::uint8_t> Data) {
  const auto size = static_cast<std::int64_t>(Data.size());
  // A server that sends more than the version holds must not fill the disk.
  if (Offset < 0 || Offset + size > FVersion->Size() || size > FRemainingSize)
    RaiseDamaged(Offset, "the data go past the version's size");
  WriteAt(Offset, Data);
  FWritePosition = Offset + size;
  FRemainingSize -= size;
}

void TCustomRestore::WriteAt(std::int64_t Offset, std::span<const std::uint8_t> Data) {
  FOutputStream->Seek(Offset);
  FOutputStream->WriteBuffer(Data.data(), static_cast<int>(Data.size()), 0);
}

void TCustomRestore::RaiseDamaged(std::int64_t Offset, const std::string& Detail) const {
  throw Exception(ResMsgFmt("RestoreDataDamaged", FDestFileName, Offset, Detail));
}

void TCustomRestore::RaiseInvalidAnswer(const std::string& Detail) const {
  throw Exception(ResMsgFmt("RestoreAnswerInvalid", FDestFileName, Detail));
}

// ---- TRestoreDynamic ------------------------------------------------------------------------------

TRestoreDynamic::TRestoreDynamic(TConnection& Connection, std::string UTFMD5HexPassPhrase, TDeleteMode DeleteMod)
    : TCustomRestore(Connection, std::move(UTFMD5HexPassPhrase), DeleteMod), FConfig(std::make_unique<TQNConfig>()) {}

void TRestoreDynamic::DoRestore() {
  // The key only for an encrypted version: the ids of the others were made without one.
  if (FVersion->Encrypted()) FConfig->SetMD5HexPassPhrase(FUTFMD5HexPassPhrase);
  FConfig->SetChunkType(FVersion->Chunker());
  // Computed here, once: the decoding tasks only read it.
  FChunkKey = FConfig->Key_HMAC256();
  FMaxEntrySize = TQNChunkTypeHelper::GetMaxBlockSize(FVersion->Chunker());
  DoRestoreSequential();
}

void TRestoreDynamic::DoRestoreSequential() {
  TMethodLogger log("TRestoreDynamic.DoRestoreSequential");
  log.Log("Restore  %s ==> %s", FVersion->Get_Path(), FDestFileName);
  TOpenedTransfer transfer = OpenTransfer(log);
  TVersionHashReader* ids = transfer.Listing.get();
  TransferReplies(std::move(transfer.Blocks), transfer.More,
                  [&](const TKLXVariant& Blocks) { return PlanChunks(Blocks, ids); });
  FinalizeTargetFile(true);
}

std::vector<TCustomRestore::TEntryJob> TRestoreDynamic::PlanChunks(const TKLXVariant& Blocks, TVersionHashReader* Ids) {
  std::vector<TEntryJob> jobs(BlockCount(Blocks));
  for (TEntryJob& job : jobs) {
    if (!Ids) continue;
    TTaggedMd5 id;
    if (!Ids->NextListed(id)) RaiseInvalidAnswer("more chunks than the version lists");
    job.ExpectedHash = id.MD5;
  }
  return jobs;
}

TCustomRestore::TPlainEntry TRestoreDynamic::DecodeEntry(TBytes Stored, const TEntryJob& Job) const {
  TPlainEntry entry;
  entry.Chunk = TQNChunk::FromStorage(*FConfig, 0, Stored);
  if (Job.ExpectedHash) {
    const std::unique_ptr<TQNHasher> hasher = TQNHasherFactory::New(FConfig->HashType());
    hasher->SetHashSecret(FChunkKey);
    const TBytes& data = entry.Chunk->Data();
    const TBytes id = hasher->BlockHash(data.data(), data.size());
    if (!std::equal(id.begin(), id.end(), Job.ExpectedHash->Bytes.begin(), Job.ExpectedHash->Bytes.end()))
      throw Exception("the chunk is not the one the version lists");
  }
  return entry;
}

// ---- TRestoreFixedLegacy --------------------------------------------------------------------------

TRestoreFixedLegacy::TRestoreFixedLegacy(TConnection& Connection, std::string UTFMD5HexPassPhrase,
                                         TDeleteMode DeleteMod)
    : TCustomRestore(Connection, std::move(UTFMD5HexPassPhrase), DeleteMod) {}

bool TRestoreFixedLegacy::CanRestoreDiff() {
  FDiffSourceFileName.clear();
  if (!FConnection.HasProtocolFeature(TProtocolFeature::pfDiffRestore) || FVersion->Size() < MIN_DIFF_RESTORE_SIZE)
    return false;
  const std::string original = FVersion->Get_Path();
  QNUtils::TStatData stat;
  if (RegularFileExists(original) && !TWin32File::IsFileLocked(original)) {
    FDiffSourceFileName = original;
  } else if (RegularFileExists(FDestFileName) && TWin32File::Stat(FDestFileName, stat, true) &&
             stat.FileSize >= MIN_DIFF_RESTORE_SIZE) {
    FDiffSourceFileName = FDestFileName;
  }
  return !FDiffSourceFileName.empty();
}

void TRestoreFixedLegacy::DoRestore() {
  if (CanRestoreDiff())
    DoRestoreDiff();
  else
    DoRestoreSequential();
}

void TRestoreFixedLegacy::DoRestoreSequential() {
  TMethodLogger log("DoRestoreSequential");
  log.Log("Restore  %s ==> %s", FVersion->Get_Path(), FDestFileName);
  TOpenedTransfer transfer = OpenTransfer(log);
  TVersionHashReader* hashes = transfer.Listing.get();
  if (TQNChunkTypeHelper::GetTypeId(transfer.Chunker) < 1)
    RaiseInvalidAnswer("Invalid chunker ID for restore legacy fixed file.");
  const int blockSize = TQNChunkTypeHelper::GetMaxBlockSize(transfer.Chunker);
  // An empty version lists one empty block, whatever the block size the server names for it.
  if (hashes && FVersion->Size() > 0 && hashes->FileBlockSize() != blockSize)
    RaiseInvalidAnswer(QNUtils::Format("blocks of %d bytes listed, of %d bytes sent", hashes->FileBlockSize(), blockSize));
  FMaxEntrySize = blockSize;
  TransferReplies(std::move(transfer.Blocks), transfer.More,
                  [&](const TKLXVariant& Blocks) { return PlanBlocks(Blocks, blockSize, hashes); });
  FinalizeTargetFile(true);
}

std::vector<TCustomRestore::TEntryJob> TRestoreFixedLegacy::PlanBlocks(const TKLXVariant& Blocks, int BlockSize,
                                                                      TVersionHashReader* Hashes) {
  std::vector<TEntryJob> jobs(BlockCount(Blocks));
  for (TEntryJob& job : jobs) {
    job.ExpectedSize = std::min<std::int64_t>(BlockSize, FVersion->Size() - FPlannedSize);
    job.Offset = FPlannedSize;
    FPlannedSize += job.ExpectedSize;
    // The end entry of a file whose size is a multiple of the block size holds nothing to check.
    if (!Hashes || job.ExpectedSize == 0) continue;
    TTaggedMd5 hash;
    if (!Hashes->NextIncremental(hash)) RaiseInvalidAnswer("fewer block hashes listed than the version has blocks");
    job.ExpectedHash = hash.MD5;
  }
  return jobs;
}

TCustomRestore::TPlainEntry TRestoreFixedLegacy::DecodeEntry(TBytes Stored, const TEntryJob& Job) const {
  TPlainEntry entry;
  // An empty entry stands for an empty block (the end entry), encrypted or not.
  if (FVersion->Encrypted() && !Stored.empty()) {
    entry.Bytes.resize(Stored.size());
    entry.Bytes.resize(DES_Decrypt(Stored.data(), entry.Bytes.data(), Stored.size(), FUTFMD5HexPassPhrase));
  } else {
    entry.Bytes = std::move(Stored);
  }
  if (static_cast<std::int64_t>(entry.Bytes.size()) != Job.ExpectedSize)
    throw Exception(QNUtils::Format("a block of %d bytes where %d were due", entry.Bytes.size(), Job.ExpectedSize));
  if (Job.ExpectedHash && KeyedBlockHash(entry.Bytes.data(), entry.Bytes.size(), FUTF2MD5HexPassPhraseHash) != *Job.ExpectedHash)
    throw Exception("the block is not the one the version lists");
  return entry;
}

void TRestoreFixedLegacy::DoRestoreDiff() {
  TMethodLogger log("DoRestoreDiff");
  log.Log("Restore  %s ==> %s", FDiffSourceFileName, FDestFileName);
  TVersionHashReader reader(FConnection, *FVersion);
  CreateTargetFile();
  ReportProgress();
  std::int64_t blocks = 0, copied = 0;
  TTaggedMd5 hash;
  if (reader.NextIncremental(hash)) {
    const int blockSize = reader.FileBlockSize();
    // A block must fit one reply of GetDataByHashes, and the block reader reads no smaller ones.
    if (blockSize < MIN_FILE_BLOCK_SIZE || blockSize > FMaxPacketSize)
      RaiseInvalidAnswer(QNUtils::Format("a block size of %d bytes", blockSize));
    FMaxEntrySize = blockSize;
    TBlockReader local(FDiffSourceFileName, blockSize, FUTF2MD5HexPassPhraseHash);
    TBlockHashArray requested(FMaxPacketSize / blockSize);
    do {
      CheckStop();
      ++blocks;
      TTaggedMd5 localHash;
      bool same = false;
      if (local.Next()) {
        QNUtils::QNAssert(local.BlockIndex() == reader.BlockIndex(), "URestore: local block out of step");
        local.GetBlockHash(localHash);
        same = localHash.Size == hash.Size && localHash.MD5 == hash.MD5;
      }
      if (same) {
        WriteAt(static_cast<std::int64_t>(localHash.Offset), {local.GetBuffer(), static_cast<std::size_t>(localHash.Size)});
        FRemainingSize -= localHash.Size;
        ++copied;
      } else {
        requested.Add(hash);
        if (requested.GetCount() >= FMaxPacketSize / blockSize) FetchBlocks(requested, blockSize);
      }
      if (reader.BlockIndex() % 64 == 0) ReportProgress();
    } while (reader.NextIncremental(hash));
    FetchBlocks(requested, blockSize);
  }
  FOutputStream->AdjusteFileSize(FVersion->Size());
  CheckAllWritten();
  ReportProgress();
  FinalizeTargetFile(true);
  log.Log("Restored: %d blocks (%d copied) .", blocks, copied);
}

void TRestoreFixedLegacy::FetchBlocks(TBlockHashArray& Requested, int BlockSize) {
  const int count = Requested.GetCount();
  if (count == 0) return;
  int blockSize = 0;
  TKLXVariant blocks;
  const int answered = FConnection.GetBackEnd().GetDataByHashes(FMaxPacketSize, FVersion->Id(), "", &Requested,
                                                                blockSize, blocks);
  if (blockSize != BlockSize || answered != count || BlockCount(blocks) != static_cast<std::size_t>(count))
    RaiseInvalidAnswer(QNUtils::Format("%d blocks of %d bytes asked, %d (%d in the array) of %d bytes answered", count,
                                       BlockSize, answered, BlockCount(blocks), blockSize));
  std::vector<TEntryJob> jobs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const TTaggedMd5 hash = Requested.GetItem(i);
    jobs[static_cast<std::size_t>(i)] = {hash.BlockIndex * BlockSize, hash.Size, hash.MD5};
  }
  WriteAndWait(std::move(blocks), std::move(jobs));
  Requested.Clear();
}

}  // namespace QNCore
