#include "QNCore/UBatch.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "QNCore/UBackup.h"
#include "QNCore/UCatalog.h"
#include "QNLogHelper/UDiary.h"
#include "QNShellHelper/UShell.h"
#include "QNShellHelper/UVolumeInfo.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {
namespace {

bool IsStopped(TBatchStatus Status) {
  return Status == TBatchStatus::PAUSED || Status == TBatchStatus::CANCELED ||
         Status == TBatchStatus::ABORTED;
}

// A stop request stands until its owner prepares a new run or resumes a paused one. Whatever
// else the engine sets after the request (the CANCELED of a late check, an error or completion
// status from its counters) would hide that the batch was stopped, or how: the scheduler keeps
// a paused job for later and ends a cancelled one.
bool MayReplace(TBatchStatus Current, TBatchStatus Value) {
  switch (Current) {
    case TBatchStatus::PAUSED:
      return Value == TBatchStatus::PENDING || TBatchStatusHelper::InRunningMode(Value);
    case TBatchStatus::CANCELED:
      return Value == TBatchStatus::PENDING;
    default:
      return true;
  }
}

}  // namespace

// ---- TCustomBatchContext ----------------------------------------------------------------------

TCustomBatchContext::TCustomBatchContext() : FBatchState(std::make_shared<TBatchState>(this)) {
  auto appender = std::make_shared<QNLogHelper::TCompositeAppender>();
  appender->RegisterAppender(std::make_shared<QNLogHelper::TLogAppender>());
  FAppender = std::move(appender);
}

TCustomBatchContext::~TCustomBatchContext() {
  FBatchState->FContext = nullptr;
}

bool TCustomBatchContext::GetStopped() const {
  return IsStopped(FBatchState->GetStatus());
}

void TCustomBatchContext::Stop(TBatchStatus Value) {
  QNUtils::QNAssert(Value == TBatchStatus::PAUSED || Value == TBatchStatus::CANCELED,
                    "TBatchState.Stop incorrect value to stop processing");
  if (!FBatchState->ChangeStatus(Value, true)) return;
  DoOnBatchProgress({TBatchProgressCause::STATUS_CHANGED});
  DoOnBatchSetAborted();
}

void TCustomBatchContext::DoOnBatchSetAborted() {
  std::lock_guard<std::recursive_mutex> call(FStopCallLock);
  const TOnStop handler = GetOnStop();
  if (handler) handler(this);
}

TOnStop TCustomBatchContext::GetOnStop() const {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  return FOnStop;
}

void TCustomBatchContext::SetOnStop(TOnStop Value) {
  std::lock_guard<std::recursive_mutex> call(FStopCallLock);
  std::lock_guard<std::mutex> lock(FHandlerLock);
  FOnStop = std::move(Value);
}

std::shared_ptr<IWritableBatchState> TCustomBatchContext::GetBatchState() const {
  return FBatchState;
}

void TCustomBatchContext::DoOnBatchProgress(TBatchProgressCauseSet Causes) {
  const TOnBatchProgress handler = GetOnBatchProgress();
  if (!handler) return;
  try {
    handler(this, Causes, FBatchState);
  } catch (const std::exception& E) {
    QNUtils::TLogger::Error("Exception in TCustomBatchObserver.DoOnBatchProgress => ignored :" +
                            std::string(E.what()));
  }
}

TOnBatchProgress TCustomBatchContext::GetOnBatchProgress() const {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  return FOnBatchProgress;
}

void TCustomBatchContext::SetOnBatchProgress(TOnBatchProgress Value) {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  FOnBatchProgress = std::move(Value);
}

void TCustomBatchContext::Clear() {
  FBatchState->Clear();
  SetOnBatchProgress(nullptr);
  SetOnStop(nullptr);
}

// ---- TBatchState ------------------------------------------------------------------------------

std::string TBatchState::GetCurrentFile() const {
  std::lock_guard<std::mutex> lock(FCurrentFileLock);
  return FCurrentFile;
}

void TBatchState::SetCurrentFile(const std::string& Value) {
  std::lock_guard<std::mutex> lock(FCurrentFileLock);
  FCurrentFile = Value;
}

void TBatchState::Clear() {
  FActionCount = 0;
  FCurrentActionIndex = -1;
  FErrorCount = 0;
  FWarningCount = 0;
  FFileBackupedCount = 0;
  FNewFileBackupedCount = 0;
  FFileRestoredCount = 0;
  FFilePurgedCount = 0;
  FLastBatchEvent = TBatchEvent::None;
  FFilePos = -1;
  FFileSize = 0;
  SetCurrentFile("");
}

bool TBatchState::ChangeStatus(TBatchStatus Value, bool StopRequest) {
  TBatchStatus current = FStatus;
  do {
    if (current == Value || (StopRequest ? IsStopped(current) : !MayReplace(current, Value)))
      return false;
  } while (!FStatus.compare_exchange_weak(current, Value));
  return true;
}

void TBatchState::SetStatus(TBatchStatus Value) {
  if (ChangeStatus(Value, false)) Fire(TBatchProgressCause::STATUS_CHANGED);
}

void TBatchState::SetCurrentBackupSetId(std::int64_t Value) {
  if (FCurrentBackupSetId.exchange(Value) != Value) Fire(TBatchProgressCause::BACKUPSET_CHANGED);
}

void TBatchState::Fire(TBatchProgressCause Cause) {
  if (TCustomBatchContext* context = FContext) context->DoOnBatchProgress({Cause});
}

// ---- TBatchActions ----------------------------------------------------------------------------

bool TBatchActions::First() {
  FPosition = -1;
  return !FElements.empty();
}

bool TBatchActions::MoveNext() {
  if (Eof()) return false;
  ++FPosition;
  return FPosition < GetTotalCount();
}

TBatchElement& TBatchActions::GetCurrent() {
  if (FPosition < 0 || FPosition >= GetTotalCount())
    throw QNUtils::Exception(QNUtils::ResMsg("IteratorFinished"));
  return *FElements[static_cast<std::size_t>(FPosition)];
}

void TBatchActions::Clear() {
  FPosition = -1;
  FElements.clear();
  FFileToBackupCount = 0;
  FNewFileToBackupCount = 0;
  FFileToRestoreCount = 0;
  FFileToPurgeCount = 0;
}

void TBatchActions::AddNew(std::unique_ptr<TBatchElement> Element) {
  QNUtils::QNAssert(Element != nullptr, "TBatchActions.AddNew: element expected");
  switch (Element->Action) {
    case TBatchElementAction::baBackupNewVersion: ++FFileToBackupCount; break;
    case TBatchElementAction::baBackupNewFile: ++FNewFileToBackupCount; break;
    case TBatchElementAction::baRestore: ++FFileToRestoreCount; break;
    case TBatchElementAction::baPurge: ++FFileToPurgeCount; break;
    case TBatchElementAction::baAmbiguous:
    case TBatchElementAction::baCreateLocalDir:
    case TBatchElementAction::baCreateRemoteDir:
    case TBatchElementAction::baRestoreCopyTo: break;
    default: throw QNUtils::EAssertionFailed("Invalid batch action type");
  }
  FElements.push_back(std::move(Element));
}

// ---- TBatchHelper -----------------------------------------------------------------------------

namespace {

using QNShellHelper::IShellDirectory;
using QNShellHelper::IShellDirectoryPtr;
using QNShellHelper::IShellFilePtr;
using QNShellHelper::TTimeResult;
using QNShellHelper::TUTCHelper;
using QNUtils::TLogger;
using QNUtils::TWin32File;
using EntryNature = TBatchHelper::TEntryBackupSetNature;

std::string WithTrailingSlash(std::string Path) {
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

// Only absolute paths name something on this computer: a catalog path of another system's
// drive ("C:/Data") must never be read against the current folder.
bool IsLocalPath(const std::string& Path) { return !Path.empty() && Path.front() == '/'; }

// The drive of a local path ("/"); "" for any other path.
std::string PathRoot(const std::string& Path) { return IsLocalPath(Path) ? "/" : ""; }

// The drive as the user reads it: "/" here, the first part of another system's path ("C:").
std::string DriveName(const std::string& Path) {
  return IsLocalPath(Path) ? "/" : Path.substr(0, std::min(Path.find('/'), Path.size()));
}

// A relative part that stays below the folder it is appended to.
bool StaysInside(std::string_view Relative) {
  if (!Relative.empty() && Relative.front() == '/') return false;
  for (std::size_t start = 0; start <= Relative.size();) {
    const std::size_t slash = std::min(Relative.find('/', start), Relative.size());
    if (Relative.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::int64_t Milliseconds(QNUtils::TDateTime Value) { return QNUtils::DateTimeToUnixMSecs(Value); }

}  // namespace

TBatchHelper::TBatchHelper()
    : FShellHelper(QNShellHelper::TShellHelper::Create()), FContext(std::make_shared<TBacthObserver>()) {}

TBatchHelper::~TBatchHelper() = default;

void TBatchHelper::Clear() {
  if (FBatchActions) FBatchActions->Clear();
  FExcludedEntries.clear();
  ResetCache();
  FBatchMode = {};
  FPurgeDeletedVersionsBefore = QNUtils::TDateTime(-1.0);
  FRestoreVersionsUntil = QNUtils::TDateTime(-1.0);
  FShellHelper->ClearFilters();
  FTargetDir.clear();
  FOriginalRestorePath.clear();
  FEntries.clear();
  FBackupSet = nullptr;
  FContext->Clear();
}

void TBatchHelper::SetPurgeDeletedVersionsBefore(QNUtils::TDateTime Value) {
  if (Value == FPurgeDeletedVersionsBefore) return;
  if (Value.Value >= 0) {
    FPurgeDeletedVersionsBefore = Value;
    FBatchMode.Include(TBatchModeElt::bmPurgeDeletedFiles);
  } else {
    FPurgeDeletedVersionsBefore = QNUtils::TDateTime(-1.0);
    FBatchMode.Exclude(TBatchModeElt::bmPurgeDeletedFiles);
  }
}

void TBatchHelper::SetTargetDir(const std::string& Value) {
  FTargetDir = Value.empty() ? std::string() : WithTrailingSlash(Value);
}

void TBatchHelper::SetShellHelper(std::shared_ptr<QNShellHelper::IShellHelper> Value) {
  QNUtils::QNAssert(Value != nullptr, "TBatchHelper.SetShellHelper: shell helper expected");
  FShellHelper = std::move(Value);
  ResetCache();
}

void TBatchHelper::SetContext(std::shared_ptr<IBatchContext> Value) {
  QNUtils::QNAssert(Value != nullptr, "TBatchHelper.SetContext: context expected");
  FContext = std::move(Value);
}

void TBatchHelper::ResetCache() {
  FCacheLocalDir = nullptr;
  FCacheRemoteDir = nullptr;
}

void TBatchHelper::SetCache(TDirectory* RemoteDir, IShellDirectoryPtr LocalDir) {
  FCacheRemoteDir = LocalDir ? RemoteDir : nullptr;
  FCacheLocalDir = RemoteDir ? std::move(LocalDir) : nullptr;
}

// ---- Exclusion map

void TBatchHelper::FillExcludedEntriesFromCurrentBackupSet() {
  FExcludedEntries.clear();
  if (!FBackupSet) return;
  FBackupSet->Sort();
  // Which catalog entries carry a live set entry: the exclusion test walks up from each entry,
  // and asking the set would scan all its entries at every level.
  std::unordered_set<const TEntry*> covered;
  covered.reserve(static_cast<std::size_t>(FBackupSet->Get_EntriesCount()));
  for (int i = 0; i < FBackupSet->Get_EntriesCount(); ++i) {
    const TBackupSetEntry* setEntry = FBackupSet->Get_Entries(i);
    if (!setEntry->Deleted()) covered.insert(&setEntry->Entry());
  }
  FExcludedEntries.reserve(covered.size() * 2);
  for (int i = 0; i < FBackupSet->Get_EntriesCount(); ++i) {
    TBackupSetEntry* setEntry = FBackupSet->Get_Entries(i);
    if (setEntry->Deleted()) continue;
    const TEntry& entry = setEntry->Entry();
    bool excluded = false;
    for (const TEntry* above = entry.Parent(); above && !excluded; above = above->Parent())
      excluded = covered.contains(above);
    const EntryNature nature = excluded ? EntryNature::ebsnExcluded : EntryNature::ebsnIn;
    const bool added = FExcludedEntries.try_emplace(entry.Id(), TEntryNature::Create(nature, setEntry)).second;
    QNUtils::QNAssert(added, "TBatchHelper.FillExcludedEntriesFromCurrentBackupSet: entry twice in the backup set");
    if (excluded) continue;
    // An ancestor already marked has its own ancestors marked.
    for (const TEntry* above = entry.Parent(); above; above = above->Parent()) {
      TEntryNature& slot = FExcludedEntries[above->Id()];
      if (slot.Nature == EntryNature::ebsnParent) break;
      slot = TEntryNature::Create(EntryNature::ebsnParent, nullptr);
    }
  }
}

TBatchHelper::TEntryBackupSetNature TBatchHelper::GetEntryBackupSetNature(const TEntry* Entry, bool Recurse) const {
  if (!Entry) return EntryNature::ebsnParent;
  if (const auto found = FExcludedEntries.find(Entry->Id()); found != FExcludedEntries.end())
    return found->second.Nature;
  if (Recurse) {
    const EntryNature parent = GetEntryBackupSetNature(Entry->Parent(), true);
    if (parent == EntryNature::ebsnExcluded || parent == EntryNature::ebsnIn) return parent;
  }
  return EntryNature::ebsnNone;
}

bool TBatchHelper::IsEntryExcluded(const TEntry* Entry) const {
  return GetEntryBackupSetNature(Entry, false) == EntryNature::ebsnExcluded;
}

// ---- Planning

void TBatchHelper::Reset(IBatchActions& BatchActions, TBatchMode Mode) {
  // The caller keeps the list: the helper holds it without owning it.
  Reset(std::shared_ptr<IBatchActions>(std::shared_ptr<void>(), &BatchActions), Mode);
}

void TBatchHelper::Reset(const std::shared_ptr<IBatchActions>& BatchActions, TBatchMode Mode) {
  QNUtils::QNAssert(BatchActions != nullptr, "TBatchHelper.Reset: action list expected");
  FBatchActions = BatchActions;
  struct TUnbind {
    std::shared_ptr<IBatchActions>& Bound;
    ~TUnbind() { Bound = nullptr; }
  } unbind{FBatchActions};

  FContext->GetBatchState()->SetLastBatchEvent(TBatchEvent::FileSystemAnalysis);
  FContext->DoOnBatchProgress({TBatchProgressCause::STEP});

  using enum TBatchModeElt;
  FBatchMode = (FBatchMode - TBatchMode{bmTemporayDisablePurge}) | Mode;
  if (FRestoreVersionsUntil.Value > 0 && FBatchMode.Contains(bmRestore)) FBatchMode.Include(bmRestoreUntil);
  if (FPurgeDeletedVersionsBefore.Value >= 0) FBatchMode.Include(bmPurgeDeletedFiles);

  const bool backup = FBatchMode.Contains(bmBackup);
  const bool invalid =
      (!backup && !FBatchMode.Contains(bmPurgeDeletedFiles) && !FBatchMode.Contains(bmRestore)) ||
      (backup && FBatchMode.Contains(bmRestoreUntil)) ||
      (FBatchMode.Contains(bmRestore) && FBatchMode.Contains(bmRestoreUntil) && FRestoreVersionsUntil.Value <= 0) ||
      (FBatchMode.Contains(bmPurgeDeletedFiles) && FPurgeDeletedVersionsBefore.Value < 0) ||
      (backup && !FEntries.empty()) || (backup && !FBackupSet) ||
      (FBatchMode.Contains(bmRestoreTo) && FTargetDir.empty());
  if (invalid) throw QNUtils::Exception(QNUtils::ResMsg("IllegalArgument"));

  FillExcludedEntriesFromCurrentBackupSet();
  if (FEntries.empty()) {
    if (!FBackupSet) return;
    for (int i = 0; i < FBackupSet->Get_EntriesCount(); ++i) {
      TBackupSetEntry* setEntry = FBackupSet->Get_Entries(i);
      TEntry* entry = &setEntry->Entry();
      if (setEntry->Deleted() || IsEntryExcluded(entry)) continue;
      FEntries.push_back(entry);
      ResetEntry(entry, setEntry);
    }
  } else {
    // ResetEntry may not add entries, but the list is the caller's: walk a copy.
    const std::vector<TEntry*> entries = FEntries;
    for (TEntry* entry : entries) {
      if (entry && entry->Deleted()) continue;
      ResetEntry(entry, nullptr);
    }
  }
}

bool TBatchHelper::PurgePlanned() const {
  // A restore never purges: its files are missing locally because they are being restored,
  // most of all into another folder.
  return FBatchMode.Contains(TBatchModeElt::bmPurgeDeletedFiles) &&
         !FBatchMode.Contains(TBatchModeElt::bmTemporayDisablePurge) && !FBatchMode.Contains(TBatchModeElt::bmRestore);
}

void TBatchHelper::Report(int Severity, const std::string& Message) {
  FContext->GetAppender()->Append(Severity, Message, 0, false);
  if (Severity >= QNLogHelper::SEVERITY_ERROR) {
    FContext->GetBatchState()->IncErrorCount();
  } else {
    FContext->GetBatchState()->IncWarningCount();
  }
}

void TBatchHelper::ResetEntry(TEntry* Entry, TBackupSetEntry* BackupSetEntry) {
  QNUtils::QNAssert(Entry != nullptr, "TBatchHelper.ResetEntry: entry expected");
  using enum TBatchModeElt;
  FBatchMode.Exclude(bmTemporayDisablePurge);
  if (Entry->Deleted()) return;
  if (dynamic_cast<TFileSystem*>(Entry)) {
    for (int i = 0; i < Entry->ChildrenCount(); ++i) ResetEntry(Entry->GetChildren(i), BackupSetEntry);
    return;
  }
  const std::string path = Entry->Get_Path();
  if (FBatchMode.Contains(bmPurgeDeletedFiles) && !FBatchMode.Contains(bmRestore) &&
      !CheckRootEntryReachable(Entry)) {
    FBatchMode.Include(bmTemporayDisablePurge);
    Report(QNLogHelper::SEVERITY_WARNING, QNUtils::ResMsgFmt("Batch.PurgeDisabled", path));
  }
  if (FBatchMode.Contains(bmBackup) && !CheckEntryReachable(Entry)) {
    Report(QNLogHelper::SEVERITY_ERROR, QNUtils::ResMsgFmt("Batch.EntryUnreachable", path, QNUtils::GetUserName()));
    return;
  }
  if (FBatchMode.Contains(bmBackup) && BackupSetEntry && BackupSetEntry->Encrypted() &&
      BackupSetEntry->BackupSet().GetPassPhraseHash().empty()) {
    Report(QNLogHelper::SEVERITY_WARNING, QNUtils::ResMsgFmt("Batch.NoPassphrase", path));
  }
  if (FBatchMode.Contains(bmRestore) && !FBatchMode.Contains(bmRestoreTo) && !CheckRootEntryReachable(Entry)) {
    Report(QNLogHelper::SEVERITY_ERROR,
           QNUtils::ResMsgFmt("Batch.RestoreEntryUnreachable", path, DriveName(path), QNUtils::GetUserName()));
    return;
  }
  const std::shared_ptr<TCompareParams> params = GetCompareParams(path);
  if (auto* version = dynamic_cast<TVersion*>(Entry)) {
    FOriginalRestorePath = WithTrailingSlash(version->File()->Parent()->Get_Path());
    InternalResetFile(BackupSetEntry, version->File(), *params, version);
  } else if (auto* file = dynamic_cast<TFile*>(Entry)) {
    FOriginalRestorePath = WithTrailingSlash(file->Parent()->Get_Path());
    InternalResetFile(BackupSetEntry, file, *params, nullptr);
  } else if (auto* directory = dynamic_cast<TDirectory*>(Entry)) {
    TEntry* parent = directory->Parent();
    FOriginalRestorePath =
        !parent || dynamic_cast<TFileSystem*>(parent) ? std::string() : WithTrailingSlash(parent->Get_Path());
    InternalResetDir(BackupSetEntry, directory, *params);
  } else {
    throw QNUtils::EAssertionFailed("Unexcepted entry type");
  }
}

std::shared_ptr<TBatchHelper::TCompareParams> TBatchHelper::GetCompareParams(const std::string& Path) {
  return TUTCHelper::GetCompareFileTimeFunction(QNShellHelper::TVolumeInfo::GetFileSystemName(Path));
}

void TBatchHelper::InternalResetDir(TBackupSetEntry* BackupSetEntry, TDirectory* Directory,
                                    const TCompareParams& Params) {
  if (IsEntryExcluded(Directory)) return;
  using enum TBatchModeElt;
  const std::string path = Directory->Get_Path();
  IShellDirectoryPtr localDir;
  IShellFilePtr localFile;
  FShellHelper->Lookup(path, localDir, localFile);
  if (localFile) {
    GrowElements(TBatchElementAction::baAmbiguous, BackupSetEntry, Directory, std::string());
    return;
  }
  if (localDir) {
    if (FBatchMode.Contains(bmRestore) && FBatchMode.Contains(bmRestoreTo) &&
        !TWin32File::DirExists(TranslateRestorePath(path)))
      GrowElements(TBatchElementAction::baCreateLocalDir, BackupSetEntry, Directory, path);
    TNameSet names;
    names.reserve(static_cast<std::size_t>(Directory->ChildrenCount()));
    for (int i = 0; i < Directory->ChildrenCount(); ++i) {
      CheckAborted();
      TEntry* child = Directory->GetChildren(i);
      if (child->Deleted()) continue;
      if (auto* file = dynamic_cast<TFile*>(child)) {
        // The files of this folder are found in its listing, also after a sub-folder's walk.
        if (FCacheRemoteDir != Directory) SetCache(Directory, localDir);
        InternalResetFile(BackupSetEntry, file, Params, nullptr);
        names.insert(file->Name());
      } else if (auto* subDir = dynamic_cast<TDirectory*>(child)) {
        InternalResetDir(BackupSetEntry, subDir, Params);
        names.insert(subDir->Name());
      }
    }
    if (FBatchMode.Contains(bmBackup)) {
      CheckAborted();
      ResetLocalSide(BackupSetEntry, *localDir, &names);
    }
    localDir->ClearSubDirs();
    return;
  }
  if (FBatchMode.Contains(bmRestore)) {
    GrowElements(TBatchElementAction::baCreateLocalDir, BackupSetEntry, Directory, path);
    for (int i = 0; i < Directory->ChildrenCount(); ++i) {
      TEntry* child = Directory->GetChildren(i);
      if (child->Deleted() || IsEntryExcluded(child)) continue;
      CheckAborted();
      if (auto* file = dynamic_cast<TFile*>(child)) {
        GrowElements(TBatchElementAction::baRestore, BackupSetEntry, GetVersionToRetore(file), file, file->Get_Path());
      } else if (auto* subDir = dynamic_cast<TDirectory*>(child)) {
        InternalResetDir(BackupSetEntry, subDir, Params);
      }
    }
  }
  if (PurgePlanned()) {
    const std::string root = PathRoot(path);
    if (!root.empty() && TWin32File::DirExists(root)) {
      PurgeMissingDir(BackupSetEntry, Directory);
    } else {
      TLogger::Info("Can't clean %s directory, drive %s is unavailable", path, DriveName(path));
    }
  }
}

void TBatchHelper::ResetLocalSide(TBackupSetEntry* BackupSetEntry, IShellDirectory& LocalDir,
                                  const TNameSet* CatalogNames) {
  const auto known = [CatalogNames](const std::string& Name) { return CatalogNames && CatalogNames->contains(Name); };
  for (int i = 0; i < LocalDir.Get_SubDirsCount(); ++i) {
    const IShellDirectoryPtr subDir = LocalDir.Get_SubDirs(i);
    if (!known(subDir->Get_DirName()) && QNShellHelper::CanWalkInto(*subDir)) {
      CheckAborted();
      const int before = FBatchActions->GetTotalCount();
      ResetLocalSide(BackupSetEntry, *subDir, nullptr);
      if (FBatchActions->GetTotalCount() == before)
        GrowElements(TBatchElementAction::baCreateRemoteDir, BackupSetEntry, nullptr,
                     QNPlatform::WithoutTrailingSlash(subDir->Get_Path()));
    }
    subDir->ClearSubDirs();
  }
  for (int i = 0; i < LocalDir.Get_FilesCount(); ++i) {
    const IShellFilePtr file = LocalDir.Get_Files(i);
    if (!known(file->Get_FileName()) && !file->Get_Filtered())
      GrowElements(TBatchElementAction::baBackupNewFile, BackupSetEntry, nullptr, nullptr, file->Get_Path());
  }
}

bool TBatchHelper::PurgeMissingDir(TBackupSetEntry* BackupSetEntry, TDirectory* Directory) {
  bool whole = true;
  for (int i = 0; i < Directory->ChildrenCount(); ++i) {
    TEntry* child = Directory->GetChildren(i);
    if (child->Deleted()) continue;
    CheckAborted();
    if (auto* file = dynamic_cast<TFile*>(child)) {
      whole = AddVersionsToPurge(BackupSetEntry, file) && whole;
    } else if (auto* subDir = dynamic_cast<TDirectory*>(child)) {
      whole = PurgeMissingDir(BackupSetEntry, subDir) && whole;
    }
  }
  // After its children: the runner deletes a folder only once it is empty.
  if (whole) GrowElements(TBatchElementAction::baPurge, BackupSetEntry, Directory, std::string());
  return whole;
}

TVersion* TBatchHelper::GetVersionToRetore(const TFile* File) const {
  return FBatchMode.Contains(TBatchModeElt::bmRestoreUntil) ? File->VersionAtOrBefore(FRestoreVersionsUntil)
                                                            : File->LatestVersion();
}

void TBatchHelper::InternalResetFile(TBackupSetEntry* BackupSetEntry, TFile* File, const TCompareParams& Params,
                                     TVersion* Version) {
  if (IsEntryExcluded(File)) return;
  using enum TBatchModeElt;
  using enum TBatchElementAction;
  if (!Version) Version = GetVersionToRetore(File);
  const std::string path = File->Get_Path();
  IShellFilePtr localFile;
  const FileStatus status = InternalStatus(File, path, BackupSetEntry, Params, localFile, Version);
  const bool noCheck = FBatchMode.Contains(bmNoCheckDateTime);
  const bool restoreTo = FBatchMode.Contains(bmRestoreTo);

  if (FBatchMode.Contains(bmBackup) && (!localFile || !localFile->Get_Filtered())) {
    switch (status) {
      case FileStatus::fsUnknown: GrowElements(baAmbiguous, BackupSetEntry, nullptr, File, std::string()); break;
      case FileStatus::fsFileSynced:
      case FileStatus::fsFileNewerRemote:
        if (noCheck) GrowElements(baBackupNewVersion, BackupSetEntry, nullptr, File, path);
        break;
      case FileStatus::fsFileNewerLocal: GrowElements(baBackupNewVersion, BackupSetEntry, nullptr, File, path); break;
      default: break;
    }
  }

  if (FBatchMode.Contains(bmRestore) && Version) {
    bool targetCurrent = false;
    if (restoreTo && !noCheck) {
      const std::string target = TranslateRestorePath(path);
      QNUtils::TStatData targetData;
      targetCurrent = TWin32File::FileExists(target) && TWin32File::Stat(target, targetData, true) &&
                      TUTCHelper::CompareFileTime(Version->LastWriteDate(),
                                                  TUTCHelper::SafeFileTimeToDateTime(targetData.LastWriteTime),
                                                  &Params) == TTimeResult::Egal;
    }
    if (!targetCurrent) {
      switch (status) {
        case FileStatus::fsUnknown:
        case FileStatus::fsFileNewerLocal:
          if (noCheck || restoreTo) GrowElements(baRestore, BackupSetEntry, Version, File, path);
          break;
        case FileStatus::fsFileSynced:
          if (restoreTo && !noCheck) {
            // The identical local file is copied to the target instead of being downloaded.
            GrowElements(baRestoreCopyTo, BackupSetEntry, Version, File, localFile->Get_Path());
          } else if (noCheck) {
            GrowElements(baRestore, BackupSetEntry, Version, File, path);
          }
          break;
        case FileStatus::fsFileMissingLocal:
        case FileStatus::fsFileNewerRemote: GrowElements(baRestore, BackupSetEntry, Version, File, path); break;
        default: break;
      }
    }
  }

  if (PurgePlanned()) {
    switch (status) {
      case FileStatus::fsFileMissingLocal: AddVersionsToPurge(BackupSetEntry, File); break;
      case FileStatus::fsFileSynced:
      case FileStatus::fsFileNewerLocal:
      case FileStatus::fsFileNewerRemote:
        // A file now filtered out counts as deleted.
        if (localFile && localFile->Get_Filtered()) AddVersionsToPurge(BackupSetEntry, File);
        break;
      default: break;
    }
  }
}

// ---- Comparison of one file

void TBatchHelper::FindLocal(TFile* File, const std::string& LocalPath, IShellFilePtr& ShellFile,
                             IShellDirectoryPtr& ShellDir) {
  ShellFile = nullptr;
  ShellDir = nullptr;
  const bool atCatalogPath = LocalPath == File->Get_Path();
  if (FCacheLocalDir && FCacheRemoteDir && File->Parent() == FCacheRemoteDir && atCatalogPath) {
    ShellFile = FCacheLocalDir->FileByName(File->Name());
    if (!ShellFile) ShellDir = FCacheLocalDir->DirByName(File->Name());
    return;
  }
  FShellHelper->Lookup(LocalPath, ShellDir, ShellFile);
  if (!atCatalogPath) return;
  if (ShellFile) {
    SetCache(dynamic_cast<TDirectory*>(File->Parent()), ShellFile->Get_Directory());
  } else if (ShellDir) {
    SetCache(dynamic_cast<TDirectory*>(File->Parent()), ShellDir->Get_Parent());
  }
}

FileStatus TBatchHelper::InternalStatus(TFile* File, const std::string& LocalPath,
                                        const TBackupSetEntry* BackupSetEntry, const TCompareParams& Params,
                                        IShellFilePtr& ShellFile, TVersion* Version) {
  try {
    IShellDirectoryPtr shellDir;
    FindLocal(File, LocalPath, ShellFile, shellDir);
    if (shellDir) return FileStatus::fsUnknown;
    if (!ShellFile) return FileStatus::fsFileMissingLocal;
    const TVersion* version = Version ? Version : File->LatestVersion();
    if (!version || !version->IsEncrypedStateOk()) return FileStatus::fsFileNewerLocal;
    if (BackupSetEntry) {
      const bool expected = BackupSetEntry->Encrypted() && !BackupSetEntry->BackupSet().GetPassPhraseHash().empty();
      // Backed up again under the encryption the set now asks for.
      if (expected != version->Encrypted()) return FileStatus::fsFileNewerLocal;
    }
    const bool sameSize = ShellFile->Get_Size() == version->Size();
    switch (TUTCHelper::CompareFileTime(version->LastWriteDate(), ShellFile->Get_LastWriteDate(), &Params)) {
      case TTimeResult::Egal:
        if (!sameSize) return FileStatus::fsFileNewerLocal;
        if (CheckSQLServerFileLocked(ShellFile->Get_Path())) {
          TLogger::Debug("File %s locked. It will be considered as newer in local.", ShellFile->Get_Path());
          return FileStatus::fsFileNewerLocal;
        }
        return FileStatus::fsFileSynced;
      case TTimeResult::LeftNewer: return FileStatus::fsFileNewerRemote;
      case TTimeResult::RigthNewer:
      case TTimeResult::LeftInvalid: return FileStatus::fsFileNewerLocal;
      case TTimeResult::RightInvalid: return sameSize ? FileStatus::fsUnknown : FileStatus::fsFileNewerLocal;
    }
    TLogger::Error("Unknown file date comparaison result");
    return FileStatus::fsUnknown;
  } catch (const std::exception& E) {
    // The comparison answers for the disk as it finds it: a failure is an ambiguous state.
    TLogger::Error(E.what());
    return FileStatus::fsUnknown;
  }
}

bool TBatchHelper::CheckSQLServerFileLocked(const std::string& FileName) {
  static constexpr std::array<std::string_view, 9> Extensions = {".mdf", ".ldf", ".vhd", ".vhdx", ".gcm",
                                                                 ".mae", ".edb", ".sdf", ".db"};
  const std::string name = QNPlatform::NameOf(FileName);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char C) { return static_cast<char>(C >= 'A' && C <= 'Z' ? C + ('a' - 'A') : C); });
  return std::find(Extensions.begin(), Extensions.end(), extension) != Extensions.end() &&
         TWin32File::IsFileLocked(FileName);
}

FileStatus TBatchHelper::Status(TFile* RemoteFile, IShellFilePtr& LocalFile) {
  QNUtils::QNAssert(RemoteFile != nullptr, "TBatchHelper.Status: file expected");
  const std::string path = RemoteFile->Get_Path();
  return InternalStatus(RemoteFile, path, nullptr, *GetCompareParams(path), LocalFile, nullptr);
}

// ---- Purge selection

bool TBatchHelper::IsVersionPurgeable(const TVersion* Version) const {
  QNUtils::QNAssert(Version != nullptr, "TBatchHelper.IsVersionPurgeable: version expected");
  if (FPurgeDeletedVersionsBefore.Value < 0) return false;
  if (FPurgeDeletedVersionsBefore.Value == 0) return true;
  return Milliseconds(Version->LastWriteDate()) < Milliseconds(FPurgeDeletedVersionsBefore);
}

int TBatchHelper::VersionToPurgeCount(const TFile* RemoteFile) const {
  if (FPurgeDeletedVersionsBefore.Value < 0) return 0;
  int count = 0;
  bool anyVersion = false;
  for (int i = 0; i < RemoteFile->ChildrenCount(); ++i) {
    const auto* version = dynamic_cast<const TVersion*>(RemoteFile->GetChildren(i));
    if (!version || version->Deleted()) continue;
    anyVersion = true;
    if (IsVersionPurgeable(version)) ++count;
  }
  return anyVersion ? count : count + 1;
}

bool TBatchHelper::AddVersionsToPurge(TBackupSetEntry* BackupSetEntry, TFile* File) {
  QNUtils::QNAssert(PurgePlanned(), "TBatchHelper.AddVersionsToPurge: purge not enabled");
  std::vector<TVersion*> purgeable;
  bool all = true;
  for (int i = File->ChildrenCount() - 1; i >= 0; --i) {
    auto* version = dynamic_cast<TVersion*>(File->GetChildren(i));
    if (!version || version->Deleted()) continue;
    if (IsVersionPurgeable(version)) {
      purgeable.push_back(version);
    } else {
      all = false;
    }
  }
  if (all) {
    GrowElements(TBatchElementAction::baPurge, BackupSetEntry, nullptr, File, std::string());
    return true;
  }
  for (TVersion* version : purgeable)
    GrowElements(TBatchElementAction::baPurge, BackupSetEntry, version, File, std::string());
  return false;
}

// ---- Appending an action

void TBatchHelper::GrowElements(TBatchElementAction Action, TBackupSetEntry* BackupSetEntry, TVersion* Version,
                                TFile* File, const std::string& Path) {
  auto element = std::make_unique<TBatchElement>();
  element->Action = Action;
  element->RemoteFile = File;
  element->RemoteVersion = Version;
  element->LocalPath = Path;
  AddElement(std::move(element), BackupSetEntry);
}

void TBatchHelper::GrowElements(TBatchElementAction Action, TBackupSetEntry* BackupSetEntry, TDirectory* Directory,
                                const std::string& Path) {
  auto element = std::make_unique<TBatchElement>();
  element->Action = Action;
  element->RemoteDir = Directory;
  element->LocalPath = Path;
  AddElement(std::move(element), BackupSetEntry);
}

void TBatchHelper::AddElement(std::unique_ptr<TBatchElement> Element, const TBackupSetEntry* BackupSetEntry) {
  Element->Encrypted = BackupSetEntry && BackupSetEntry->Encrypted();
  if (!Element->LocalPath.empty()) Element->DestPath = TranslateRestorePath(Element->LocalPath);
  FBatchActions->AddNew(std::move(Element));
  FContext->GetBatchState()->SetActionCount(FBatchActions->GetTotalCount());
  FContext->DoOnBatchProgress({TBatchProgressCause::STEP});
}

// ---- Restore path

std::string TBatchHelper::TranslateRestorePath(const std::string& Path) const {
  if (!FBatchMode.Contains(TBatchModeElt::bmRestoreTo) || Path.empty()) return Path;
  std::string relative;
  if (!FOriginalRestorePath.empty()) {
    if (Path.compare(0, FOriginalRestorePath.size(), FOriginalRestorePath) != 0)
      throw QNUtils::EAssertionFailed("Path outside the restored folder: " + Path);
    relative = Path.substr(FOriginalRestorePath.size());
  } else if (IsLocalPath(Path)) {
    // The drive "/" has no name: the path lands under the target as it is.
    relative = Path.substr(1);
  } else if (Path.size() >= 2 && Path[1] == ':') {
    relative = Path;
    relative[1] = '_';
  } else {
    throw QNUtils::EAssertionFailed("Path without drive lettre or network name: " + Path);
  }
  if (!StaysInside(relative)) throw QNUtils::EAssertionFailed("Path outside the restore folder: " + Path);
  return FTargetDir + relative;
}

// ---- Reachability

bool TBatchHelper::InternalDirectoryExists(const std::string& Path) {
  bool result = false;
  QNUtils::TMethodLogger log("TBatchHelper.InternalDirectoryExists", &result, "(Path= %s)", Path);
  if (!IsLocalPath(Path)) return result;
  result = TWin32File::DirExists(Path);
  if (result) return result;
  log.Log("Try FindFirst.");
  if (DIR* listing = opendir(Path.c_str())) {
    closedir(listing);
    log.Log("Found by FindFirst.");
    return result = true;
  }
  log.Log("Try Shell.");
  IShellDirectoryPtr dir;
  IShellFilePtr file;
  if (FShellHelper->Lookup(Path, dir, file) && dir) {
    log.Log("Found by Shell.");
    result = true;
  }
  return result;
}

bool TBatchHelper::CheckEntryReachable(const TEntry* Entry) {
  bool result = false;
  const std::string path = Entry->Get_Path();
  QNUtils::TMethodLogger log("TBatchHelper.CheckEntryReachable", &result, "Check for access to %s", path);
  if (Entry->Deleted()) return result;
  try {
    if (dynamic_cast<const TFile*>(Entry)) {
      IShellDirectoryPtr dir;
      IShellFilePtr file;
      result = IsLocalPath(path) && (TWin32File::FileExists(path) || (FShellHelper->Lookup(path, dir, file) && file));
    } else if (dynamic_cast<const TDirectory*>(Entry)) {
      result = InternalDirectoryExists(path);
    } else {
      log.Error("Unexpected type of entry");
    }
  } catch (const std::exception& E) {
    // Unreachable for this run; the caller reports it.
    log.Exception(E);
    result = false;
  }
  return result;
}

bool TBatchHelper::CheckRootEntryReachable(const TEntry* Entry) {
  bool result = false;
  const std::string path = Entry->Get_Path();
  QNUtils::TMethodLogger log("TBatchHelper.CheckRootEntryReachable", &result, "Check for access to root of %s", path);
  if (Entry->Deleted()) return result;
  const std::string root = PathRoot(FBatchMode.Contains(TBatchModeElt::bmRestoreTo) ? FTargetDir : path);
  log.Log("Check for " + root);
  result = InternalDirectoryExists(root);
  return result;
}

// ---- Abort

void TBatchHelper::CheckAborted() const {
  if (FContext->GetStopped() || TInterruptibleThredHelper::CurrentThread().IsTerminated())
    throw QNUtils::EAbort("Operation aborted");
}

// ---- Folder sync state

TRemoteFolderSyncState TBatchHelper::IsDirSynced(TDirectory* RemoteDir, bool Recurse) {
  QNUtils::QNAssert(RemoteDir != nullptr, "TBatchHelper.IsDirSynced: folder expected");
  return InternalIsEntrySynced(RemoteDir, Recurse, *GetCompareParams(RemoteDir->Get_Path()));
}

TRemoteFolderSyncState TBatchHelper::InternalIsEntrySynced(TEntry* Entry, bool Recurse, const TCompareParams& Params) {
  QNUtils::QNAssert(Entry != nullptr, "TBatchHelper.InternalIsEntrySynced: entry expected");
  if (IsEntryExcluded(Entry)) return TRemoteFolderSyncState::Excluded;
  if (auto* file = dynamic_cast<TFile*>(Entry)) return InternalIsFileSynced(file, Params);
  if (auto* directory = dynamic_cast<TDirectory*>(Entry)) return InternalIsDirSynced(directory, Recurse, Params);
  if (dynamic_cast<TFileSystem*>(Entry)) return TRemoteFolderSyncState::Unknown;
  throw QNUtils::EAssertionFailed("Invalid entry type");
}

TRemoteFolderSyncState TBatchHelper::InternalIsFileSynced(TFile* File, const TCompareParams& Params) {
  CheckAborted();
  if (File->Deleted()) return TRemoteFolderSyncState::Unknown;
  if (IsEntryExcluded(File)) return TRemoteFolderSyncState::Excluded;
  IShellFilePtr localFile;
  return InternalStatus(File, File->Get_Path(), nullptr, Params, localFile, nullptr) == FileStatus::fsFileSynced
             ? TRemoteFolderSyncState::Synced
             : TRemoteFolderSyncState::NotSynced;
}

TRemoteFolderSyncState TBatchHelper::InternalIsDirSynced(TDirectory* Directory, bool Recurse,
                                                         const TCompareParams& Params) {
  if (IsEntryExcluded(Directory)) return TRemoteFolderSyncState::Excluded;
  IShellDirectoryPtr localDir;
  IShellFilePtr localFile;
  FShellHelper->Lookup(Directory->Get_Path(), localDir, localFile);
  if (localFile || !localDir) return TRemoteFolderSyncState::NotSynced;
  if (localDir->Get_SubDirsCount() + localDir->Get_FilesCount() != Directory->ValidChildrenCount())
    return TRemoteFolderSyncState::NotSynced;
  for (int i = 0; i < Directory->ChildrenCount(); ++i) {
    TEntry* child = Directory->GetChildren(i);
    if (child->Deleted()) continue;
    TRemoteFolderSyncState state;
    if (auto* file = dynamic_cast<TFile*>(child)) {
      if (FCacheRemoteDir != Directory) SetCache(Directory, localDir);
      state = InternalIsEntrySynced(file, Recurse, Params);
    } else if (auto* subDir = dynamic_cast<TDirectory*>(child)) {
      if (Recurse) {
        state = InternalIsEntrySynced(subDir, Recurse, Params);
      } else if (localDir->DirByName(subDir->Name()) || IsEntryExcluded(subDir)) {
        state = TRemoteFolderSyncState::Synced;
      } else {
        state = TRemoteFolderSyncState::NotSynced;
      }
    } else {
      throw QNUtils::EAssertionFailed("Invalid entry type");
    }
    if (state != TRemoteFolderSyncState::Excluded && state != TRemoteFolderSyncState::Synced) return state;
  }
  return TRemoteFolderSyncState::Synced;
}

}  // namespace QNCore
