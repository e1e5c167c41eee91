// The context of one batch run: its stop request, the appender that receives its diary lines,
// its progress state and its progress event; the list of planned actions; and the planner that
// compares the catalog with the local disk and fills that list.
// Threading: the engine's thread writes the state while other threads (the client's UI thread,
// the scheduler thread) read it and ask the batch to stop; every operation of the context and
// of the state is safe for concurrent use. Events run on the thread that changes the state.
// The action list and the planner are used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QNCore/UQnCoreTypes.h"
#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

class TBackupSet;
class TBackupSetEntry;
class TBatchState;
class TDirectory;
class TEntry;
class TFile;
class TVersion;

class TCustomBatchContext : public IBatchContext {
 public:
  // The appender starts with one technical-log appender registered.
  TCustomBatchContext();
  // A state still held elsewhere reports to no context afterwards.
  ~TCustomBatchContext() override;
  TCustomBatchContext(const TCustomBatchContext&) = delete;
  TCustomBatchContext& operator=(const TCustomBatchContext&) = delete;

  // True while the status is PAUSED, CANCELED or ABORTED; every engine loop polls it.
  bool GetStopped() const override;
  // Value must be PAUSED or CANCELED (else EAssertionFailed, nothing changed). The first stop
  // request stands: when the batch is already stopped nothing happens. Otherwise the status
  // changes (firing STATUS_CHANGED) and then OnStop is called with the context. When several
  // threads ask at once, one of them changes the status and calls OnStop.
  void Stop(TBatchStatus Value) override;
  TOnStop GetOnStop() const override;
  // Returns only after an OnStop call running on another thread has returned, so that whoever
  // unsets the handler may then free what it uses. The handler must not wait for a thread that
  // sets it.
  void SetOnStop(TOnStop Value) override;
  std::shared_ptr<QNLogHelper::ICompositeAppender> GetAppender() const override {
    return FAppender;
  }
  std::shared_ptr<IWritableBatchState> GetBatchState() const override;
  // Calls OnBatchProgress (this context, Causes, the state) when it is set. A std::exception of
  // the handler (the silent abort too) is logged and swallowed, so that a failing progress
  // display never stops a batch; any other thrown object passes on. The handler runs without
  // any lock of the context held: it may stop the batch or synchronise with the UI thread.
  void DoOnBatchProgress(TBatchProgressCauseSet Causes) override;
  TOnBatchProgress GetOnBatchProgress() const override;
  void SetOnBatchProgress(TOnBatchProgress Value) override;
  // Clears the state (the status and the backup set id stay), then unsets both handlers.
  void Clear() override;

 protected:
  void DoOnBatchSetAborted();

 private:
  std::shared_ptr<QNLogHelper::ICompositeAppender> FAppender;
  std::shared_ptr<TBatchState> FBatchState;
  mutable std::mutex FHandlerLock;  // the two handler slots
  TOnBatchProgress FOnBatchProgress;
  TOnStop FOnStop;
  // Held while OnStop runs, so that SetOnStop waits for it; recursive so that the handler may
  // itself change the slot.
  std::recursive_mutex FStopCallLock;
};

// The class every context is created on.
class TBacthObserver : public TCustomBatchContext {};

class TBatchState : public IWritableBatchState {
 public:
  // Context receives the events; it is not counted (it owns the state).
  explicit TBatchState(TCustomBatchContext* Context) : FContext(Context) {}
  TBatchState(const TBatchState&) = delete;
  TBatchState& operator=(const TBatchState&) = delete;

  int GetActionCount() const override { return FActionCount; }
  int GetCurrentActionIndex() const override { return FCurrentActionIndex; }
  std::string GetCurrentFile() const override;
  int GetErrorCount() const override { return FErrorCount; }
  int GetWarningCount() const override { return FWarningCount; }
  int GetFileBackupedCount() const override { return FFileBackupedCount; }
  std::int64_t GetFilePos() const override { return FFilePos; }
  int GetFilePurgedCount() const override { return FFilePurgedCount; }
  int GetFileRestoredCount() const override { return FFileRestoredCount; }
  std::int64_t GetFileSize() const override { return FFileSize; }
  TBatchEvent GetLastBatchEvent() const override { return FLastBatchEvent; }
  int GetNewFileBackupedCount() const override { return FNewFileBackupedCount; }
  TBatchStatus GetStatus() const override { return FStatus; }
  std::int64_t GetCurrentBackupSetId() const override { return FCurrentBackupSetId; }

  // Counters and the current file and event start again (action index and file position -1);
  // the status and the backup set id stay. Fires nothing.
  void Clear() override;
  void SetActionCount(int Value) override { FActionCount = Value; }
  void SetCurrentActionIndex(int Value) override { FCurrentActionIndex = Value; }
  // Fires STATUS_CHANGED when the status changes. A stop request stands until a new run is
  // prepared (PENDING) or, for PAUSED, the run resumes (a running status): other values, an
  // error or completion status among them, leave a PAUSED or CANCELED status as it is.
  void SetStatus(TBatchStatus Value) override;
  void SetCurrentFile(const std::string& Value) override;
  void SetErrorCount(int Value) override { FErrorCount = Value; }
  void SetFileBackupedCount(int Value) override { FFileBackupedCount = Value; }
  void SetFilePos(std::int64_t Value) override { FFilePos = Value; }
  void SetFilePurgedCount(int Value) override { FFilePurgedCount = Value; }
  void SetFileRestoredCount(int Value) override { FFileRestoredCount = Value; }
  void SetFileSize(std::int64_t Value) override { FFileSize = Value; }
  void SetLastBatchEvent(TBatchEvent Value) override { FLastBatchEvent = Value; }
  void SetNewFileBackupedCount(int Value) override { FNewFileBackupedCount = Value; }
  // Fires BACKUPSET_CHANGED when the id changes.
  void SetCurrentBackupSetId(std::int64_t Value) override;
  void IncNewFileBackupedCount() override { ++FNewFileBackupedCount; }
  void IncErrorCount() override { ++FErrorCount; }
  void IncWarningCount() override { ++FWarningCount; }
  void IncFileBackupedCount() override { ++FFileBackupedCount; }
  void IncFileRestoredCount() override { ++FFileRestoredCount; }
  void IncFilePurgedCount() override { ++FFilePurgedCount; }

 private:
  friend class TCustomBatchContext;

  // Stores Value when it differs from the status and may replace it: a stop request only while
  // the batch is not stopped, any other value by the rule of SetStatus. True when stored.
  bool ChangeStatus(TBatchStatus Value, bool StopRequest);
  void Fire(TBatchProgressCause Cause);

  std::atomic<TCustomBatchContext*> FContext;
  std::atomic<int> FActionCount{0};
  std::atomic<int> FCurrentActionIndex{0};
  std::atomic<int> FErrorCount{0};
  std::atomic<int> FWarningCount{0};
  std::atomic<int> FFileBackupedCount{0};
  std::atomic<int> FNewFileBackupedCount{0};
  std::atomic<int> FFileRestoredCount{0};
  std::atomic<int> FFilePurgedCount{0};
  std::atomic<TBatchEvent> FLastBatchEvent{TBatchEvent::None};
  std::atomic<std::int64_t> FFilePos{0};
  std::atomic<std::int64_t> FFileSize{0};
  mutable std::mutex FCurrentFileLock;
  std::string FCurrentFile;
  std::atomic<TBatchStatus> FStatus{TBatchStatus::NONE};
  std::atomic<std::int64_t> FCurrentBackupSetId{-1};
};

// ---- The action list of a batch --------------------------------------------------------------

// One planned action. The catalog objects belong to the catalog.
class TBatchElement {
 public:
  TBatchElementAction Action = TBatchElementAction::baAmbiguous;
  bool Encrypted = false;    // from the backup-set entry; false without one
  std::string LocalPath;     // the local path, or the catalog path of the entry
  std::string DestPath;      // LocalPath seen from the restore target; empty when no path
  TFile* RemoteFile = nullptr;
  TVersion* RemoteVersion = nullptr;
  TDirectory* RemoteDir = nullptr;

  // DestPath, or LocalPath when DestPath is empty.
  const std::string& GetTargetPath() const { return DestPath.empty() ? LocalPath : DestPath; }
};

// The list that planning fills and the remote runner walks, with its cursor.
class IBatchActions {
 public:
  virtual ~IBatchActions() = default;
  virtual bool MoveNext() = 0;
  virtual TBatchElement& GetCurrent() = 0;
  // EOF of the list (the C library owns the name EOF as a macro).
  virtual bool Eof() const = 0;
  virtual int GetCurrentIndex() const = 0;
  virtual bool First() = 0;
  virtual void Clear() = 0;
  virtual void AddNew(std::unique_ptr<TBatchElement> Element) = 0;
  virtual int GetTotalCount() const = 0;
  virtual int GetFileToBackupCount() const = 0;
  virtual int GetNewFileToBackupCount() const = 0;
  virtual int GetFileToRestoreCount() const = 0;
  virtual int GetFileToPurgeCount() const = 0;
};

// Planning runs on the engine's thread before the runner walks the list on the same thread;
// nothing here is shared between threads.
class TBatchActions final : public IBatchActions {
 public:
  // Position -1; true when the list holds an element.
  bool First() override;
  // False at the end; else one step on and true while on an element.
  bool MoveNext() override;
  // Raises "IteratorFinished" off the list (before First's step, or past the end).
  TBatchElement& GetCurrent() override;
  bool Eof() const override { return FPosition >= GetTotalCount(); }
  int GetCurrentIndex() const override { return FPosition; }
  void Clear() override;
  // Takes the element and counts it under its action; an action outside the enumeration is
  // the internal error "Invalid batch action type".
  void AddNew(std::unique_ptr<TBatchElement> Element) override;
  int GetTotalCount() const override { return static_cast<int>(FElements.size()); }
  int GetFileToBackupCount() const override { return FFileToBackupCount; }
  int GetNewFileToBackupCount() const override { return FNewFileToBackupCount; }
  int GetFileToRestoreCount() const override { return FFileToRestoreCount; }
  int GetFileToPurgeCount() const override { return FFileToPurgeCount; }

 private:
  int FPosition = -1;
  std::vector<std::unique_ptr<TBatchElement>> FElements;
  int FFileToBackupCount = 0;
  int FNewFileToBackupCount = 0;
  int FFileToRestoreCount = 0;
  int FFileToPurgeCount = 0;
};

// ---- Planning --------------------------------------------------------------------------------

// How a catalog folder stands against its local copy, for the client's trees.
enum class TRemoteFolderSyncState { Unknown, Excluded, NotSynced, Synced };

// The planner of a batch: given a batch mode and a backup set, or a list of catalog entries,
// it walks the catalog and the local disk (through its shell helper), compares each catalog
// file's chosen version with the local file and appends one element per thing to do to an
// action list. The same object answers the status of one catalog file (Status) and of a
// catalog folder (IsDirSynced) without planning, with a one-folder cache of the local folder.
// Local paths are POSIX paths; a catalog path that does not start with "/" (a drive of another
// system, "C:") is never reachable here.
// Not thread-safe: one thread plans or asks at a time.
class TBatchHelper {
 public:
  enum class TEntryBackupSetNature { ebsnNone, ebsnExcluded, ebsnIn, ebsnParent };
  struct TEntryNature {
    TBackupSetEntry* BackupSetEntry = nullptr;  // not owned; null for an ancestor
    TEntryBackupSetNature Nature = TEntryBackupSetNature::ebsnNone;
    static TEntryNature Create(TEntryBackupSetNature Nature, TBackupSetEntry* BackupSetEntry) {
      return TEntryNature{BackupSetEntry, Nature};
    }
  };

  // A new shell helper (TShellHelper) and a new context (TBacthObserver). No purge date (-1.0)
  // and a restore point of 0.0 (the latest version) until set.
  TBatchHelper();
  ~TBatchHelper();
  TBatchHelper(const TBatchHelper&) = delete;
  TBatchHelper& operator=(const TBatchHelper&) = delete;

  // Ready for a new plan: the bound list (while Reset runs), the exclusion map and the status
  // cache cleared; no mode, both dates -1.0, no filter on the shell helper, no target, no
  // entries, no backup set; the context cleared.
  void Clear();

  // Plans Mode (added to the modes the purge date set) into BatchActions: for each live,
  // included entry of BackupSet when Entries is empty (those entries join Entries), else for
  // each live entry of Entries. bmRestoreUntil joins for a positive RestoreVersionsUntil with
  // bmRestore, bmPurgeDeletedFiles for a purge date of 0 or more. A restore never purges.
  // Raises "IllegalArgument" before anything is appended for a mode without backup, purge or
  // restore; a backup with bmRestoreUntil, with Entries or without a backup set; bmRestoreUntil
  // without a positive restore point; a purge without a purge date; bmRestoreTo without a
  // target. A root that cannot be reached is reported to the context (appender and counts) and
  // planning goes on with the next one. EAbort (stop request, thread termination) leaves with
  // the actions appended so far. BatchActions is held only while Reset runs.
  void Reset(const std::shared_ptr<IBatchActions>& BatchActions, TBatchMode Mode);
  // The same on a list the caller keeps.
  void Reset(IBatchActions& BatchActions, TBatchMode Mode);

  // The comparison of RemoteFile's latest version with the file at its catalog path, which
  // LocalFile receives (null when there is none). Never raises for an error of the disk or
  // the comparison: that gives fsUnknown (logged).
  FileStatus Status(TFile* RemoteFile, QNShellHelper::IShellFilePtr& LocalFile);
  // Synced when every live child that is not excluded is synced (sub-folders only need to
  // exist locally without Recurse) and the local folder holds as many entries as the catalog
  // folder's live children.
  TRemoteFolderSyncState IsDirSynced(TDirectory* RemoteDir, bool Recurse);

  // The nature of Entry in the current backup set: from the exclusion map, or with Recurse the
  // nearest ancestor's when it is ebsnIn or ebsnExcluded; ebsnParent for null.
  TEntryBackupSetNature GetEntryBackupSetNature(const TEntry* Entry, bool Recurse) const;
  // Only a direct mark counts: the walks test each level.
  bool IsEntryExcluded(const TEntry* Entry) const;
  // Rebuilds the exclusion map from the backup set (sorted first): exclusions, included
  // entries, and the ancestors of included entries (ebsnParent).
  void FillExcludedEntriesFromCurrentBackupSet();
  void ResetCache();

  // With a purge date of 0 every version; with a later one the versions written before it;
  // without (negative) none.
  bool IsVersionPurgeable(const TVersion* Version) const;
  // The purgeable live versions, plus one for a file without any; 0 without purge date.
  int VersionToPurgeCount(const TFile* RemoteFile) const;
  // Path under the restore target (bmRestoreTo only; other paths unchanged): the part after
  // the folder of the entry being planned, or without one (a drive-level selection) the whole
  // path without its leading "/" ("C:/x" becomes "C_/x"). A path that would not land inside
  // TargetDir raises EAssertionFailed.
  std::string TranslateRestorePath(const std::string& Path) const;
  // A database or disk-image file (".mdf", ".ldf", ".vhd", ".vhdx", ".gcm", ".mae", ".edb",
  // ".sdf", ".db", any case) that another holder keeps locked: it is sent again while in use,
  // even with equal date and size.
  static bool CheckSQLServerFileLocked(const std::string& FileName);

  QNUtils::TDateTime RestoreVersionsUntil() const { return FRestoreVersionsUntil; }
  void SetRestoreVersionsUntil(QNUtils::TDateTime Value) { FRestoreVersionsUntil = Value; }
  QNUtils::TDateTime PurgeDeletedVersionsBefore() const { return FPurgeDeletedVersionsBefore; }
  // No effect for the current value; 0 or more is stored and asks bmPurgeDeletedFiles, a
  // negative value stores -1.0 and withdraws it.
  void SetPurgeDeletedVersionsBefore(QNUtils::TDateTime Value);
  // The entries to plan instead of the backup set (not owned).
  std::vector<TEntry*>& Entries() { return FEntries; }
  TBackupSet* BackupSet() const { return FBackupSet; }
  void SetBackupSet(TBackupSet* Value) { FBackupSet = Value; }
  const std::shared_ptr<QNShellHelper::IShellHelper>& ShellHelper() const { return FShellHelper; }
  // Drops the status cache, whose folder belongs to the former helper.
  void SetShellHelper(std::shared_ptr<QNShellHelper::IShellHelper> Value);
  const std::string& TargetDir() const { return FTargetDir; }
  // With a trailing "/", or empty.
  void SetTargetDir(const std::string& Value);
  TBatchMode BatchMode() const { return FBatchMode; }
  const std::shared_ptr<IBatchContext>& Context() const { return FContext; }
  // The engine reports through its own context.
  void SetContext(std::shared_ptr<IBatchContext> Value);

 private:
  using TCompareParams = QNShellHelper::ICompareFileTimeParams;
  using TNameSet = std::unordered_set<std::string>;

  // The time rules of the file system that holds Path.
  static std::shared_ptr<TCompareParams> GetCompareParams(const std::string& Path);
  // One root of the plan: checks of reachability and pass phrase, then the walk.
  void ResetEntry(TEntry* Entry, TBackupSetEntry* BackupSetEntry);
  void InternalResetDir(TBackupSetEntry* BackupSetEntry, TDirectory* Directory, const TCompareParams& Params);
  // What the catalog lacks below LocalDir (names in CatalogNames are known; null: none is). A new
  // folder's path is written as the catalog's paths are, without trailing "/".
  void ResetLocalSide(TBackupSetEntry* BackupSetEntry, QNShellHelper::IShellDirectory& LocalDir,
                      const TNameSet* CatalogNames);
  // The purge of a catalog folder missing locally; true when everything in it goes whole.
  bool PurgeMissingDir(TBackupSetEntry* BackupSetEntry, TDirectory* Directory);
  void InternalResetFile(TBackupSetEntry* BackupSetEntry, TFile* File, const TCompareParams& Params,
                         TVersion* Version);
  FileStatus InternalStatus(TFile* File, const std::string& LocalPath, const TBackupSetEntry* BackupSetEntry,
                            const TCompareParams& Params, QNShellHelper::IShellFilePtr& ShellFile,
                            TVersion* Version);
  // The local file (or folder) of File at LocalPath, through the status cache when it holds
  // File's folder; a lookup at the catalog path renews the cache.
  void FindLocal(TFile* File, const std::string& LocalPath, QNShellHelper::IShellFilePtr& ShellFile,
                 QNShellHelper::IShellDirectoryPtr& ShellDir);
  void SetCache(TDirectory* RemoteDir, QNShellHelper::IShellDirectoryPtr LocalDir);
  // The version to restore: at or before RestoreVersionsUntil with bmRestoreUntil, else the latest.
  TVersion* GetVersionToRetore(const TFile* File) const;
  // Purge asked, not suspended for this root, and not a restore.
  bool PurgePlanned() const;
  // One purge for the whole file when every live version is purgeable (true), else one per
  // purgeable version (false).
  bool AddVersionsToPurge(TBackupSetEntry* BackupSetEntry, TFile* File);
  void GrowElements(TBatchElementAction Action, TBackupSetEntry* BackupSetEntry, TVersion* Version, TFile* File,
                    const std::string& Path);
  void GrowElements(TBatchElementAction Action, TBackupSetEntry* BackupSetEntry, TDirectory* Directory,
                    const std::string& Path);
  void AddElement(std::unique_ptr<TBatchElement> Element, const TBackupSetEntry* BackupSetEntry);
  // A line for the run's diary, counted as a warning or an error by its severity.
  void Report(int Severity, const std::string& Message);
  bool CheckEntryReachable(const TEntry* Entry);
  bool CheckRootEntryReachable(const TEntry* Entry);
  bool InternalDirectoryExists(const std::string& Path);
  TRemoteFolderSyncState InternalIsEntrySynced(TEntry* Entry, bool Recurse, const TCompareParams& Params);
  TRemoteFolderSyncState InternalIsFileSynced(TFile* File, const TCompareParams& Params);
  TRemoteFolderSyncState InternalIsDirSynced(TDirectory* Directory, bool Recurse, const TCompareParams& Params);
  // EAbort on a stop request of the context or of the calling thread.
  void CheckAborted() const;

  std::unordered_map<std::int64_t, TEntryNature> FExcludedEntries;
  QNUtils::TDateTime FPurgeDeletedVersionsBefore{-1.0};
  TBatchMode FBatchMode;
  QNUtils::TDateTime FRestoreVersionsUntil{0.0};
  std::shared_ptr<IBatchActions> FBatchActions;
  TDirectory* FCacheRemoteDir = nullptr;
  QNShellHelper::IShellDirectoryPtr FCacheLocalDir;
  std::shared_ptr<QNShellHelper::IShellHelper> FShellHelper;
  std::shared_ptr<IBatchContext> FContext;
  std::string FTargetDir;
  std::string FOriginalRestorePath;
  TBackupSet* FBackupSet = nullptr;
  std::vector<TEntry*> FEntries;
};

}  // namespace QNCore
