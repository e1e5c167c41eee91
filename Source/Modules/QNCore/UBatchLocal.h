// The local-folder part of a batch: mirrors every entry of a backup set as plain copies under the
// profile's local backup path, keeps replaced and deleted copies in dated archive folders when the
// set's local mode is Version, restores from that tree, and purges what left the set and archives
// older than the retention date. The tree (users and the client open these folders):
//   {backup path}/{account user name}/{backup set id}/backup/{entry id}/{relative path}
//   {backup path}/{account user name}/{backup set id}/archives/{yyyy-mm-dd hh-nn-ss-zzz}/{entry id}/...
// Threading: an engine runs on the batch engine's thread only (the copy progress too); the stop
// request of its context may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QNCore/UCompareTree.h"
#include "QNCore/UProfile.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

class TBackupSet;
class TBackupSetEntry;
class TCatalog;
class TEntry;

// One dated archive folder of a backup set. Dates are local times, as the folder names show them.
class TLocalArchiveInfo {
 public:
  const std::string& GetName() const { return FName; }
  TDateTime GetCreationDate() const { return FCreationDate; }
  // D must not be 0 (internal error "Archive date might not be nul."); the name becomes D as
  // "yyyy-mm-dd hh-nn-ss-zzz".
  void SetCreationDate(TDateTime D);
  // Stores S; a name of exactly seven numbers separated by ' ' and '-' (year, month, day, hour,
  // minute, second, millisecond) gives the creation date, any other leaves it 0; numbers that
  // make no date log "Invalid archive name "%s"".
  void SetName(const std::string& S);
  bool IsDateValid() const { return FCreationDate.Value > 0; }

 private:
  std::string FName;
  TDateTime FCreationDate;
};

enum class TLocalBackupSetEntrieStatus : std::uint8_t { Deleted, InBackupSet, OutBackupSet, Invalid };

// One folder found under the copies of a backup set.
struct TLocalEntry {
  std::string IdStr;       // the folder's name
  TEntry* Entry = nullptr;  // the catalog entry of that id, or null
  TLocalBackupSetEntrieStatus Status = TLocalBackupSetEntrieStatus::Invalid;
};

// Which path GetFilePath builds for a relative path.
enum class TFilePathDest : std::uint8_t {
  FPD_LOCAL,         // the source, read through the snapshot
  FPD_LOCAL_ORIGIN,  // the source as the user knows it (messages)
  FPD_REMOTE,        // the copy
  FPD_ARCHIVE,       // the copy's place in this run's archive folder
  FPD_RESTORE,       // the restore target
  FPD_RELATIVE       // the relative path itself
};

class TBatchLocal {
 public:
  // Catalog, Profile and BackupSet must be given (internal errors otherwise); none is owned, and
  // each must outlive the engine. Context (not owned) may be null only for GetPathInLocalBackup.
  // The account name is the profile's user name.
  TBatchLocal(IBatchContext* Context, TCatalog* Catalog, IProfilePtr Profile, TBackupSet* BackupSet);
  virtual ~TBatchLocal();
  TBatchLocal(const TBatchLocal&) = delete;
  TBatchLocal& operator=(const TBatchLocal&) = delete;

  // The profile's local backup path.
  const std::string& Get_BackupPath() const { return FBackupPath; }
  void SetBackupPath(const std::string& Value) { FBackupPath = Value; }
  // The target folder of bmRestoreTo.
  const std::string& GetRestoreToPath() const { return FRestoreToPath; }
  void SetRestoreToPath(const std::string& Value) { FRestoreToPath = Value; }
  // The batch's open-file helper (the snapshot view of the sources); none reads the paths as they are.
  const QNShellHelper::IOpenFileHelperPtr& GetOpenFileHelper() const { return FOpenFileHelper; }
  void SetOpenFileHelper(QNShellHelper::IOpenFileHelperPtr Value) { FOpenFileHelper = std::move(Value); }
  // The catalog entries a restore brings back (all of each set entry when empty); copied.
  const std::vector<TEntry*>& GetEntriesToRestore() const { return FEntriesToRestore; }
  void SetEntriesToRestore(const std::vector<TEntry*>& Value) { FEntriesToRestore = Value; }
  // With bmPurgeDeletedFiles, archives created before this local date-time are deleted (a
  // negative value keeps them all).
  TDateTime GetPurgeArchiveBefore() const { return FPurgeArchiveBefore; }
  void SetPurgeArchiveBefore(TDateTime Value) { FPurgeArchiveBefore = Value; }
  IBatchContext* GetContext() const { return FContext; }
  // True once the local backup path was lost in a way a later run may not meet again (a network
  // file system that went away).
  bool GetNeedRetry() const { return FNeedRetry; }

  // Runs the local part in Mode. Per-item failures are counted and reported and the run goes
  // on; a stop request (or a cancelled copy) leaves by the silent abort EAbort, after the
  // Finished and TERMINATED events of the walk it interrupted.
  void ProcessBackupSet(TBatchMode Mode);
  // The copy folder of the source folder APath (with or without a trailing '/'), from the first
  // live, not excluded folder entry of the set that holds it; "" when none does. Needs only
  // BackupPath (no context).
  std::string GetPathInLocalBackup(const std::string& APath);

  // Network errors (errno values) that a lost network file system gives; see the .cpp.
  static bool IsNetworkRedirError(int Code);

 protected:
  // 0 when Path is an existing folder (links followed), else the errno of the test (ENOTDIR for
  // something that is no folder). A seam for tests, which cannot unplug a network file system.
  virtual int ProbeFolder(const std::string& Path) const;

 private:
  class TTraverseFactory;

  bool CheckLocalBackupPath();
  void PurgeUnsedBackupsetEntries();
  std::vector<TLocalEntry>& GetLocalEntries();
  void DoPurgeBackupSetEntry(TLocalEntry& LocalEntry);
  void ProcessFromBackupSetEntry(const TBackupSetEntry& BSE);
  void ProcessEntriesToRestore(const TBackupSetEntry& BSE);
  void ProcessFromEntry();
  bool GetPathsForBasckupSetEntry(const TBackupSetEntry& BSE, const TEntry& Entry);
  // The folder names from Entry's folder up to (not including) Ancestor's folder, joined; the
  // walk also stops at the first parent that is no folder.
  static std::string GetPathFromEntry(const TEntry& Ancestor, const TEntry& Entry);
  // A folder itself; a file's folder (FileName its name); a version's file's folder (FileName the
  // file's name). Another entry is an internal error.
  static const TEntry& GetFirstDirectoryEntry(const TEntry& Entry, std::string& FileName);
  // Entry's path below the folder Root (a file's name included).
  static std::string GetRelativePath(const TEntry& Root, const TEntry& Entry);
  std::vector<std::string> GetRelativeExcludedPath(const TBackupSetEntry& BSE) const;
  // The walk of one comparison, between its FileSystemAnalysis and Finished events.
  void Bacth();
  void Walk();
  void DoStep(const TCompareTreeResult& Result);
  void DoFileSynced(const TCompareTreeResult& Result);
  void DoFileMissingLocal(const TCompareTreeResult& Result);
  void DoFileMissingRemote(const TCompareTreeResult& Result);
  void DoFileNewerLocal(const TCompareTreeResult& Result);
  void DoFileNewerRemote(const TCompareTreeResult& Result);
  void DoAmbigous(const std::string& RelPathName);
  void DoBackup(const TCompareTreeResult& Result);
  void DoRestore(const TCompareTreeResult& Result);
  void DoPurge(const TCompareTreeResult& Result);
  // Moves the copy of Name (file or folder) of the level RelPath into this run's archive.
  void DoArchiveVersion(const std::string& RelPath, const std::string& Name);
  // Copies Source over Dest with the batch's progress; BeforeReplace (when given) runs once the
  // copy is complete, before it takes Dest's place. A stop raises EAbort, a failure EOSError;
  // either way Dest is left as it was.
  void DoCopyFile(const std::string& Source, const std::string& Dest,
                  const std::function<void()>& BeforeReplace = nullptr);
  // Removes the copy of RelPathName (a file or a whole folder); raises on failure.
  void DeleteCopy(const std::string& RelPathName, bool IsFolder);
  void PurgeArchivesBefore(TDateTime Date);
  void LoadArchivesList();
  void NeedArchiveList();
  TLocalArchiveInfo& GetCurrentArchive();
  std::string GetBackupSetPath() const;
  std::string GetBackupPath() const;
  std::string GetArchivesRoot() const;
  std::string GetCurrentArchivesPath();
  // GetFilePath is GetFileRoot (Dest) joined with GetFileRelPath (Dest, RelPath), the traverse
  // factories open the same two parts.
  std::string GetFileRoot(TFilePathDest Dest);
  std::string GetFileRelPath(TFilePathDest Dest, const std::string& RelPath) const;
  std::string GetFilePath(TFilePathDest Dest, const std::string& RelPath, const std::string& Name = std::string());
  std::shared_ptr<QNShellHelper::ICompareFileTimeParams> GetCompareParams() const;
  bool IsEntryExistsOnDisk(const TEntry& Entry) const;
  void BeginingNewAction();
  bool IsCanceled() const;
  void CheckCanceled() const;
  void FireEvent(TBatchEvent Event, const std::string& FileName, std::int64_t A = -1, std::int64_t B = -1);
  void SetCurrentBackupSetEntryRootId(std::int64_t Id) { FCurrBackupSetEntryEntryID = Id; }
  // One error of the item Origin: counted, in the technical log ("Error on ...", Kind naming the
  // failure) and in the batch's diary with the notify flag.
  void ReportError(const std::string& Origin, const std::string& Kind, const std::string& Reason);
  void Append(int Severity, const std::string& Message, bool Notify = false) const;
  IWritableBatchState& State() const;

  bool FNeedRetry = false;
  IProfilePtr FProfile;
  TCatalog* FCatalog;
  TBackupSet* FBackupSet;
  TBatchMode FMode;
  TDateTime FPurgeArchiveBefore;
  std::string FAccountName;
  std::int64_t FCurrBackupSetEntryEntryID = -1;
  std::string FCurrBackupSetEntryEntryRootPath;
  std::string FCurrBackupSetEntryEntryRootTranslatedPath;
  std::string FStartRelPath;
  std::string FStartSelector;
  std::string FStartRestorePath;
  std::string FRestoreToPath;
  std::string FBackupPath;
  std::unique_ptr<TCompareTree> FCompareTree;
  QNShellHelper::IOpenFileHelperPtr FOpenFileHelper;
  bool FArchivesLoaded = false;
  std::vector<std::unique_ptr<TLocalArchiveInfo>> FArchives;  // newest first
  TLocalArchiveInfo* FCurrentArchive = nullptr;
  int FActionStarted = 0;
  IBatchContext* FContext;
  bool FLocalEntriesLoaded = false;
  std::vector<TLocalEntry> FLocalEntries;
  std::vector<TEntry*> FEntriesToRestore;
  std::unique_ptr<TTraverseFactory> FFileSystemTraverseFactory;
  std::unique_ptr<TTraverseFactory> FLocalBackupTraverseFactory;
  std::unique_ptr<TTraverseFactory> FRestoreFileSystemTraverseFactory;
};

}  // namespace QNCore
