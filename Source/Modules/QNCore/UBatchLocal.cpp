#include "QNCore/UBatchLocal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "Platform/Files/UFileCopy.h"
#include "QNCore/DirTraverseWin32.h"
#include "QNCore/UBackup.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UQNIOUtils.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNShellHelper/UVolumeInfo.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNLogHelper::SEVERITY_ERROR;
using QNLogHelper::SEVERITY_INFORMATION;
using QNShellHelper::TUTCHelper;
using QNUtils::QNAssert;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TLogger;
using QNUtils::TWin32File;

namespace {

// Exactly three digits of milliseconds, so that SetName reads the name back.
constexpr const char* ARCHIVE_NAME_FORMAT = "yyyy-mm-dd hh-nn-ss-zzz";
constexpr const char* BACKUP_FOLDER = "backup";
constexpr const char* ARCHIVES_FOLDER = "archives";

bool IsFolder(const IDirEntryPtr& Entry) {
  return Entry && Entry->GetFileType() == TFileType::FILE_TYPE_DIRECTORY;
}

bool IsFolderEntry(const TEntry& Entry) {
  return dynamic_cast<const TDirectory*>(&Entry) != nullptr;
}

std::string EntryName(const TEntry& Entry) {
  if (const auto* folder = dynamic_cast<const TDirectory*>(&Entry)) return folder->Name();
  if (const auto* file = dynamic_cast<const TFile*>(&Entry)) return file->Name();
  return std::string();
}

// An entry's name as a folder below a restore-to target. Other systems turn a drive's name into
// a folder name ("C:" to "C_"); the one drive here is "/", which names nothing below a folder.
std::string RestoreFolderName(const TEntry& Entry) {
  std::string name = EntryName(Entry);
  if (name.starts_with('/')) name.erase(0, 1);
  return name;
}

// A whole decimal number, as the copies' folders are named.
bool TryParseInt64(std::string_view Text, std::int64_t& Value) {
  const char* end = Text.data() + Text.size();
  const auto [last, error] = std::from_chars(Text.data(), end, Value);
  return !Text.empty() && error == std::errc() && last == end;
}

std::string_view StatusWord(FileStatus Status) {
  switch (Status) {
    case FileStatus::fsUnknown: return "unknown";
    case FileStatus::fsFileSynced: return "synced";
    case FileStatus::fsFileMissingLocal: return "missing local";
    case FileStatus::fsFileMissingRemote: return "missing in backup";
    case FileStatus::fsFileNewerLocal: return "newer local";
    case FileStatus::fsFileNewerRemote: return "newer remote";
    case FileStatus::fsFileLeftExcluded: return "left exlcuded";
    case FileStatus::fsFileRigthExcluded: return "right exlcuded";
    case FileStatus::fsError: return "Error";
    default: return EnumName(Status);
  }
}

std::string_view LocalEntryStatusWord(TLocalBackupSetEntrieStatus Status) {
  constexpr std::string_view WORDS[] = {"Deleted", "InBackupSet", "OutBackupSet", "Invalid"};
  return WORDS[static_cast<std::size_t>(Status)];
}

std::string ClassNameOf(const std::exception& E) {
  const auto* own = dynamic_cast<const QNUtils::Exception*>(&E);
  return own ? own->ClassName() : "Exception";
}

// Path and the system's text of the error just met, for the diary.
std::string FailureText(const std::string& Path, int Error) {
  return Path + ": " + QNUtils::SysErrorMessage(Error);
}

[[noreturn]] void Abort() { throw QNUtils::EAbort("Operation aborted"); }

}  // namespace

// ---- TLocalArchiveInfo ---------------------------------------------------------------------------

void TLocalArchiveInfo::SetCreationDate(TDateTime D) {
  QNAssert(D.Value != 0, "Archive date might not be nul.");
  FCreationDate = D;
  FName = QNUtils::FormatDateTime(ARCHIVE_NAME_FORMAT, D);
}

void TLocalArchiveInfo::SetName(const std::string& S) {
  FName = S;
  FCreationDate = TDateTime();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= S.size(); ++i) {
    if (i == S.size() || S[i] == ' ' || S[i] == '-') {
      parts.emplace_back(S.data() + start, i - start);
      start = i + 1;
    }
  }
  if (parts.size() != 7) return;
  int numbers[7];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::int64_t value = 0;
    if (!TryParseInt64(parts[i], value) || value < 0 || value > 9999) {
      TLogger::Warn("Invalid archive name \"%s\"", S);
      return;
    }
    numbers[i] = static_cast<int>(value);
  }
  TDateTime date;
  if (!QNUtils::TryEncodeDateTime(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5],
                                  numbers[6], date)) {
    TLogger::Warn("Invalid archive name \"%s\"", S);
    return;
  }
  FCreationDate = date;
}

// ---- Traverse factories --------------------------------------------------------------------------

// Lists the folders of one kind of path (TFilePathDest) of the entry being processed. The root of
// that kind is looked up through links, the relative path never (TDirTraverseWin32).
class TBatchLocal::TTraverseFactory final : public TRelativeDirTraverseFatory {
 public:
  TTraverseFactory(TBatchLocal& Engine, TFilePathDest Dest) : FEngine(Engine), FDest(Dest) {}
  std::unique_ptr<TDirTraverse> CreateDirTraverse(const std::string& RelPath, const std::string& Selector) override {
    return std::make_unique<TDirTraverseWin32>(FEngine.GetFileRoot(FDest), FEngine.GetFileRelPath(FDest, RelPath),
                                               Selector);
  }

 private:
  TBatchLocal& FEngine;
  TFilePathDest FDest;
};

// ---- TBatchLocal ---------------------------------------------------------------------------------

TBatchLocal::TBatchLocal(IBatchContext* Context, TCatalog* Catalog, IProfilePtr Profile, TBackupSet* BackupSet)
    : FProfile(std::move(Profile)), FCatalog(Catalog), FBackupSet(BackupSet), FContext(Context) {
  QNAssert(FCatalog != nullptr, "TBatchLocal.Create: Catalog is nil");
  QNAssert(FProfile != nullptr, "TBatchLocal.Create: Profile is nil");
  QNAssert(FBackupSet != nullptr, "TBatchLocal.Create: BackupSet is nil");
  FAccountName = FProfile->GetUsername();
  FCompareTree = std::make_unique<TCompareTree>();
  FFileSystemTraverseFactory = std::make_unique<TTraverseFactory>(*this, TFilePathDest::FPD_LOCAL);
  FLocalBackupTraverseFactory = std::make_unique<TTraverseFactory>(*this, TFilePathDest::FPD_REMOTE);
  FRestoreFileSystemTraverseFactory = std::make_unique<TTraverseFactory>(*this, TFilePathDest::FPD_RESTORE);
}

TBatchLocal::~TBatchLocal() = default;

// What a network file system gives on Linux where the Windows redirector gives its errors 53,
// 54, 55, 57, 64, 67, 69, 71, 72 and 148 (bad network path, network busy, device or network name
// gone, adapter error, too many sessions, request refused, redirector paused, path busy): the
// server or the network is down or unreachable (EHOSTDOWN, EHOSTUNREACH, ENETDOWN, ENETUNREACH,
// ENETRESET), the connection broke or was refused (ECONNABORTED, ECONNRESET, ECONNREFUSED,
// ENOTCONN, ETIMEDOUT), the server forgot the mount's handles (ESTALE, NFS) or failed the request
// (EREMOTEIO, CIFS). EIO, EBUSY and ENOMEDIUM are left out: local disks give them too, and a
// missing local folder is no reason to try again.
bool TBatchLocal::IsNetworkRedirError(int Code) {
  switch (Code) {
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case ETIMEDOUT:
    case ESTALE:
    case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

int TBatchLocal::ProbeFolder(const std::string& Path) const {
  struct stat info {};
  if (stat(Path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

IWritableBatchState& TBatchLocal::State() const {
  QNAssert(FContext != nullptr, "TBatchLocal: no batch context");
  return *FContext->GetBatchState();
}

void TBatchLocal::Append(int Severity, const std::string& Message, bool Notify) const {
  QNAssert(FContext != nullptr, "TBatchLocal: no batch context");
  FContext->GetAppender()->Append(Severity, Message, 0, Notify);
}

void TBatchLocal::ProcessBackupSet(TBatchMode Mode) {
  FMode = Mode;
  if (!CheckLocalBackupPath()) return;
  // The number of actions of a local run is not known beforehand.
  State().SetActionCount(-1);
  State().SetCurrentActionIndex(-1);
  const bool purge = FMode.Contains(TBatchModeElt::bmPurgeDeletedFiles);
  if (purge) PurgeUnsedBackupsetEntries();
  for (int i = 0; i < FBackupSet->Get_EntriesCount(); ++i) {
    const TBackupSetEntry& entry = *FBackupSet->Get_Entries(i);
    if (entry.Deleted() || entry.Get_Excluded()) continue;
    CheckCanceled();
    ProcessFromBackupSetEntry(entry);
  }
  if (purge && FPurgeArchiveBefore.Value >= 0) PurgeArchivesBefore(FPurgeArchiveBefore);
}

bool TBatchLocal::CheckLocalBackupPath() {
  if (FBackupPath.empty()) {
    TLogger::Error("Local backup path is not defined");
    State().IncErrorCount();
    Append(SEVERITY_ERROR, ResMsg("LocalBatch.UndefinedLocalBackupPath"), true);
    return false;
  }
  const int error = ProbeFolder(FBackupPath);
  if (error == 0) return true;
  std::string userName = QNUtils::GetCurrentUserName();
  for (const INetworkConnectionPtr& connection : FProfile->GetNetworkConnexions()) {
    if (connection && QNUtils::SameText(connection->GetTag(), CNX_TAG_LOCAL_BACKUP)) {
      userName = connection->GetUserName();
      break;
    }
  }
  Append(SEVERITY_ERROR, ResMsgFmt("LocalBatch.LocalBackupBackupFolderUnreachable", FBackupPath, userName), true);
  State().IncErrorCount();
  if (IsNetworkRedirError(error)) FNeedRetry = true;
  return false;
}

// ---- Paths ---------------------------------------------------------------------------------------

std::string TBatchLocal::GetBackupSetPath() const {
  // The account's user name becomes a folder name: it must not lead anywhere else.
  if (FAccountName.empty() || FAccountName == "." || FAccountName == ".." ||
      FAccountName.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    throw QNUtils::EArgumentException(
        QNUtils::Format("The user name \"%s\" cannot name a local backup folder", FAccountName));
  }
  return TQNPath::CombineEx(TQNPath::CombineEx(FBackupPath, FAccountName), std::to_string(FBackupSet->Id()));
}

std::string TBatchLocal::GetBackupPath() const {
  return TQNPath::CombineEx(GetBackupSetPath(), BACKUP_FOLDER);
}

std::string TBatchLocal::GetArchivesRoot() const {
  return TQNPath::CombineEx(GetBackupSetPath(), ARCHIVES_FOLDER);
}

std::string TBatchLocal::GetCurrentArchivesPath() {
  return TQNPath::CombineEx(GetArchivesRoot(), GetCurrentArchive().GetName());
}

std::string TBatchLocal::GetFileRoot(TFilePathDest Dest) {
  const std::string id = std::to_string(FCurrBackupSetEntryEntryID);
  switch (Dest) {
    case TFilePathDest::FPD_LOCAL: return FCurrBackupSetEntryEntryRootTranslatedPath;
    case TFilePathDest::FPD_LOCAL_ORIGIN: return FCurrBackupSetEntryEntryRootPath;
    case TFilePathDest::FPD_REMOTE: return TQNPath::CombineEx(GetBackupPath(), id);
    case TFilePathDest::FPD_ARCHIVE: return TQNPath::CombineEx(GetCurrentArchivesPath(), id);
    case TFilePathDest::FPD_RESTORE:
      return FMode.Contains(TBatchModeElt::bmRestoreTo) ? FStartRestorePath : FCurrBackupSetEntryEntryRootPath;
    case TFilePathDest::FPD_RELATIVE: return std::string();
  }
  throw QNUtils::EAssertionFailed("TBatchLocal.GetFilePath: invalid path kind");
}

std::string TBatchLocal::GetFileRelPath(TFilePathDest Dest, const std::string& RelPath) const {
  if (Dest != TFilePathDest::FPD_RESTORE || !FMode.Contains(TBatchModeElt::bmRestoreTo)) return RelPath;
  // The restore-to target stands for the start folder of the walk.
  QNAssert(RelPath == FStartRelPath || FStartRelPath.empty() || RelPath.starts_with(FStartRelPath + '/'),
           "TBatchLocal.GetFilePath: the path is not below the restore start path");
  std::string rest = RelPath.substr(FStartRelPath.size());
  if (rest.starts_with('/')) rest.erase(0, 1);
  return rest;
}

std::string TBatchLocal::GetFilePath(TFilePathDest Dest, const std::string& RelPath, const std::string& Name) {
  const std::string path = TQNPath::CombineEx(GetFileRoot(Dest), GetFileRelPath(Dest, RelPath));
  return Name.empty() ? path : TQNPath::CombineEx(path, Name);
}

const TEntry& TBatchLocal::GetFirstDirectoryEntry(const TEntry& Entry, std::string& FileName) {
  FileName.clear();
  if (const auto* version = dynamic_cast<const TVersion*>(&Entry)) {
    FileName = version->File()->Name();
    return *version->File()->Parent();
  }
  if (const auto* file = dynamic_cast<const TFile*>(&Entry)) {
    FileName = file->Name();
    return *file->Parent();
  }
  QNAssert(IsFolderEntry(Entry), "TBatchLocal.GetPathFistDirectoryEntry: invalid entry type");
  return Entry;
}

std::string TBatchLocal::GetPathFromEntry(const TEntry& Ancestor, const TEntry& Entry) {
  std::string ignored;
  const TEntry* stop = &GetFirstDirectoryEntry(Ancestor, ignored);
  std::string path;
  for (const TEntry* current = &GetFirstDirectoryEntry(Entry, ignored);
       current != nullptr && current != stop && IsFolderEntry(*current); current = current->Parent()) {
    path = TQNPath::CombineEx(EntryName(*current), path);
  }
  return path;
}

std::string TBatchLocal::GetRelativePath(const TEntry& Root, const TEntry& Entry) {
  const std::string folder = GetPathFromEntry(Root, Entry);
  return IsFolderEntry(Entry) ? folder : TQNPath::CombineEx(folder, EntryName(Entry));
}

bool TBatchLocal::GetPathsForBasckupSetEntry(const TBackupSetEntry& BSE, const TEntry& Entry) {
  if (BSE.Deleted() || BSE.Get_Excluded()) {
    TLogger::Warn("TBatchLocal.GetPathsForBasckupSetEntry: BackupSetEntry %s is not valid => skipped",
                  BSE.Entry().Get_Path());
    return false;
  }
  if (Entry.Deleted()) {
    TLogger::Warn("TBatchLocal.GetPathsForBasckupSetEntry: Entry %s is not valid => skipped", Entry.Get_Path());
    return false;
  }
  const bool restoreTo = FMode.Contains(TBatchModeElt::bmRestoreTo);
  std::string fileName;
  const TEntry& root = GetFirstDirectoryEntry(BSE.Entry(), fileName);
  FStartRelPath.clear();
  FStartSelector = fileName;
  // A drive needs no separator added here: the drive is "/".
  FCurrBackupSetEntryEntryRootPath = root.Get_Path();
  FCurrBackupSetEntryEntryRootTranslatedPath =
      FOpenFileHelper ? FOpenFileHelper->TranslatePath(FCurrBackupSetEntryEntryRootPath)
                      : FCurrBackupSetEntryEntryRootPath;
  FStartRestorePath = restoreTo ? FRestoreToPath : FCurrBackupSetEntryEntryRootPath;
  if (Entry.IsIn(&BSE.Entry())) {
    std::string entryFileName;
    const TEntry& folder = GetFirstDirectoryEntry(Entry, entryFileName);
    FStartRelPath = GetPathFromEntry(root, folder);
    if (!entryFileName.empty()) FStartSelector = entryFileName;
    if (restoreTo && IsFolderEntry(Entry)) {
      FStartRestorePath = TQNPath::CombineEx(FStartRestorePath, RestoreFolderName(Entry));
    }
    return true;
  }
  if (BSE.Entry().IsChildOf(&Entry)) {
    // A restore chose a folder above the set entry: the target keeps the folders in between.
    if (restoreTo) {
      std::string between = GetPathFromEntry(Entry, root);
      if (IsFolderEntry(Entry)) between = TQNPath::CombineEx(RestoreFolderName(Entry), between);
      FStartRestorePath = TQNPath::CombineEx(FStartRestorePath, between);
    }
    FStartRelPath.clear();
    return true;
  }
  return false;
}

std::vector<std::string> TBatchLocal::GetRelativeExcludedPath(const TBackupSetEntry& BSE) const {
  std::string ignored;
  const TEntry& root = GetFirstDirectoryEntry(BSE.Entry(), ignored);
  std::vector<std::string> paths;
  for (int i = 0; i < FBackupSet->Get_EntriesCount(); ++i) {
    const TBackupSetEntry& other = *FBackupSet->Get_Entries(i);
    if (other.Deleted() || !other.Get_Excluded() || !other.Entry().IsChildOf(&BSE.Entry())) continue;
    paths.push_back(GetRelativePath(root, other.Entry()));
  }
  return paths;
}

std::shared_ptr<QNShellHelper::ICompareFileTimeParams> TBatchLocal::GetCompareParams() const {
  return TUTCHelper::GetCompareFileTimeFunction(QNShellHelper::TVolumeInfo::GetFileSystemName(FBackupPath));
}

bool TBatchLocal::IsEntryExistsOnDisk(const TEntry& Entry) const {
  const std::string path = Entry.Get_Path();
  QNUtils::TMethodLogger log("TBatchLocal.IsEntryExistsOnDisk", "Check for access to %s", path);
  return TWin32File::DirExists(path) || TWin32File::FileExists(path);
}

std::string TBatchLocal::GetPathInLocalBackup(const std::string& APath) {
  const std::string path = APath.ends_with('/') ? APath : APath + '/';
  for (int i = 0; i < FBackupSet->Get_EntriesCount(); ++i) {
    const TBackupSetEntry& entry = *FBackupSet->Get_Entries(i);
    if (entry.Deleted() || entry.Get_Excluded() || !IsFolderEntry(entry.Entry())) continue;
    std::string prefix = entry.Entry().Get_Path();
    if (!prefix.ends_with('/')) prefix += '/';
    // Names compare exactly on this system.
    if (!path.starts_with(prefix) || !GetPathsForBasckupSetEntry(entry, entry.Entry())) continue;
    SetCurrentBackupSetEntryRootId(entry.Entry().Id());
    std::string rest = path.substr(prefix.size());
    if (rest.ends_with('/')) rest.pop_back();
    return GetFilePath(TFilePathDest::FPD_REMOTE, rest);
  }
  return std::string();
}

// ---- One set entry -------------------------------------------------------------------------------

void TBatchLocal::ProcessFromBackupSetEntry(const TBackupSetEntry& BSE) {
  QNAssert(!BSE.Get_Excluded(), "Cannot process excluded backupset entry.");
  QNAssert(!BSE.Deleted(), "Cannot process deleted backupset entry.");
  SetCurrentBackupSetEntryRootId(BSE.Entry().Id());
  if ((FMode.Contains(TBatchModeElt::bmBackup) || FMode.Contains(TBatchModeElt::bmPurgeDeletedFiles)) &&
      !IsEntryExistsOnDisk(BSE.Entry())) {
    Append(SEVERITY_ERROR, ResMsgFmt("Batch.EntryUnreachable", BSE.Entry().Get_Path(), QNUtils::GetCurrentUserName()));
    State().IncErrorCount();
    return;
  }
  FCompareTree->SetExlusions(GetRelativeExcludedPath(BSE));
  if (FMode.Contains(TBatchModeElt::bmRestore) && !FEntriesToRestore.empty()) {
    ProcessEntriesToRestore(BSE);
  } else {
    QNAssert(GetPathsForBasckupSetEntry(BSE, BSE.Entry()),
             "TBatchLocal.ProcessFromBackupSetEntry: the backup set entry has no paths");
    ProcessFromEntry();
  }
}

void TBatchLocal::ProcessEntriesToRestore(const TBackupSetEntry& BSE) {
  for (const TEntry* entry : FEntriesToRestore) {
    if (entry != nullptr && GetPathsForBasckupSetEntry(BSE, *entry)) ProcessFromEntry();
  }
}

void TBatchLocal::ProcessFromEntry() {
  QNAssert(FContext != nullptr, "TBatchLocal.ProcessFromEntry: no batch context");
  QNAssert(!FAccountName.empty(), "TBatchLocal.ProcessFromEntry: no account name");
  QNAssert(FOpenFileHelper != nullptr, "TBatchLocal.ProcessFromEntry: no open-file helper");
  if (!CheckLocalBackupPath()) return;
  TRelativeDirTraverseFatory* left = FMode.Contains(TBatchModeElt::bmRestoreTo)
                                         ? FRestoreFileSystemTraverseFactory.get()
                                         : FFileSystemTraverseFactory.get();
  if (FMode.Contains(TBatchModeElt::bmRestore)) {
    TWin32File::ForceDirectories(GetFilePath(TFilePathDest::FPD_RESTORE, FStartRelPath));
  }
  FCompareTree->Start(left, FLocalBackupTraverseFactory.get(), FStartRelPath, GetCompareParams(), FStartSelector);
  Bacth();
}

// ---- The walk ------------------------------------------------------------------------------------

void TBatchLocal::Bacth() {
  State().SetActionCount(-1);
  State().SetLastBatchEvent(TBatchEvent::FileSystemAnalysis);
  FContext->DoOnBatchProgress({TBatchProgressCause::STEP});
  const auto finish = [this] {
    State().SetLastBatchEvent(TBatchEvent::Finished);
    FContext->DoOnBatchProgress({TBatchProgressCause::TERMINATED});
  };
  try {
    Walk();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TBatchLocal::Walk() {
  if (FMode.Contains(TBatchModeElt::bmBackup)) {
    TWin32File::ForceDirectories(GetFilePath(TFilePathDest::FPD_REMOTE, std::string()));
  }
  while (FCompareTree->Next()) {
    const TCompareTreeResult& result = FCompareTree->CompareResult();
    TLogger::Debug("Compare %s (%s, %s) ==> %s", result.GetRelPathName(), result.GetLeftLastWriteDateStr(),
                   result.GetRightLastWriteDateStr(), std::string(StatusWord(result.GetFS())));
    if (result.GetFS() == FileStatus::fsError) {
      ReportError(GetFilePath(TFilePathDest::FPD_LOCAL_ORIGIN, result.GetRelPath()), "Error", result.GetErrorMsg());
      if (!CheckLocalBackupPath()) {
        TLogger::Error("Local backup path is no more accessible, batch operation canceled.");
        FNeedRetry = true;
        return;
      }
    } else {
      try {
        DoStep(result);
      } catch (const QNUtils::EAbort&) {
        throw;
      } catch (const std::exception& E) {
        ReportError(GetFilePath(TFilePathDest::FPD_LOCAL_ORIGIN, result.GetRelPathName()), ClassNameOf(E), E.what());
      }
    }
    CheckCanceled();
  }
}

void TBatchLocal::ReportError(const std::string& Origin, const std::string& Kind, const std::string& Reason) {
  TLogger::Error("Error on \"%s\" (%s) : %s", Origin, Kind, Reason);
  State().IncErrorCount();
  Append(SEVERITY_ERROR, Origin + ": " + Reason, true);
}

void TBatchLocal::DoStep(const TCompareTreeResult& Result) {
  const IDirEntryPtr& left = Result.GetLeft();
  const IDirEntryPtr& right = Result.GetRight();
  // A folder and a file of the same name are no two versions of one file, whatever their times
  // say: the copy is replaced by what the source is now.
  if (FMode.Contains(TBatchModeElt::bmBackup) && left && right && IsFolder(left) != IsFolder(right) &&
      Result.GetFS() != FileStatus::fsFileRigthExcluded) {
    DoBackup(Result);
    return;
  }
  switch (Result.GetFS()) {
    case FileStatus::fsUnknown: DoAmbigous(Result.GetRelPathName()); break;
    case FileStatus::fsFileSynced: DoFileSynced(Result); break;
    case FileStatus::fsFileMissingLocal: DoFileMissingLocal(Result); break;
    case FileStatus::fsFileMissingRemote: DoFileMissingRemote(Result); break;
    case FileStatus::fsFileNewerLocal: DoFileNewerLocal(Result); break;
    case FileStatus::fsFileNewerRemote: DoFileNewerRemote(Result); break;
    case FileStatus::fsFileLeftExcluded:
      TLogger::Debug("left excluded %s == > skipped.", Result.GetRelPathName());
      break;
    case FileStatus::fsFileRigthExcluded:
      if (FMode.Contains(TBatchModeElt::bmBackup) || FMode.Contains(TBatchModeElt::bmPurgeDeletedFiles)) {
        TLogger::Debug("file existing on right but excluded %s == > treated as missing local.",
                       Result.GetRelPathName());
        DoFileMissingLocal(Result);
      }
      break;
    default:
      // The comparator gives no other status.
      break;
  }
}

void TBatchLocal::DoFileSynced(const TCompareTreeResult& Result) {
  if (!FMode.Contains(TBatchModeElt::bmNoCheckDateTime)) return;
  if (FMode.Contains(TBatchModeElt::bmBackup)) {
    DoBackup(Result);
  } else if (FMode.Contains(TBatchModeElt::bmRestore)) {
    DoRestore(Result);
  }
}

void TBatchLocal::DoFileNewerLocal(const TCompareTreeResult& Result) {
  if (FMode.Contains(TBatchModeElt::bmBackup)) {
    DoBackup(Result);
  } else if (FMode.Contains(TBatchModeElt::bmRestore) && FMode.Contains(TBatchModeElt::bmNoCheckDateTime)) {
    DoRestore(Result);
  }
}

void TBatchLocal::DoFileNewerRemote(const TCompareTreeResult& Result) {
  if (FMode.Contains(TBatchModeElt::bmRestore)) DoRestore(Result);
}

void TBatchLocal::DoFileMissingRemote(const TCompareTreeResult& Result) {
  if (FMode.Contains(TBatchModeElt::bmBackup)) DoBackup(Result);
}

void TBatchLocal::DoFileMissingLocal(const TCompareTreeResult& Result) {
  if (FMode.Contains(TBatchModeElt::bmRestore)) {
    DoRestore(Result);
    return;
  }
  const std::string relPathName = Result.GetRelPathName();
  // A folder is archived or purged as a whole (or, in Echo without purge, kept as a whole): its
  // subtree is not walked, also when the step fails.
  FCompareTree->CancelRecurse(relPathName);
  const std::string origin = GetFilePath(TFilePathDest::FPD_LOCAL_ORIGIN, relPathName);
  const IDirEntryPtr& right = Result.GetRight();
  if (FBackupSet->LocalBackupMode() == TLocalBackupMode::Version) {
    BeginingNewAction();
    FireEvent(TBatchEvent::Backuping, origin);
    DoArchiveVersion(Result.GetRelPath(), right->GetName());
    Append(SEVERITY_INFORMATION, ResMsgFmt("LocalBatch.DeletedFileArchived", origin));
  } else if (FMode.Contains(TBatchModeElt::bmPurgeDeletedFiles)) {
    BeginingNewAction();
    FireEvent(TBatchEvent::Backuping, origin);
    DoPurge(Result);
    if (IsFolder(right)) {
      Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.DirPurged", origin));
    } else {
      Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.VersionPurged", origin,
                                             TUTCHelper::SafeUTCDateTimeToLocalStr(right->GetLastWriteTime())));
    }
  }
}

void TBatchLocal::DoAmbigous(const std::string& RelPathName) {
  const std::string origin = GetFilePath(TFilePathDest::FPD_LOCAL_ORIGIN, RelPathName);
  Append(SEVERITY_ERROR, ResMsgFmt("Batch.AmbigousState", origin));
  State().IncErrorCount();
  TLogger::Error("Ambiguous operation for %s", origin);
}

// ---- Actions -------------------------------------------------------------------------------------

void TBatchLocal::DoBackup(const TCompareTreeResult& Result) {
  const IDirEntryPtr& left = Result.GetLeft();
  QNAssert(left != nullptr, "TBatchLocal.DoBackup: no source entry");
  const std::string relPath = Result.GetRelPath();
  const std::string& name = left->GetName();
  const std::string relPathName = TQNPath::CombineEx(relPath, name);
  const std::string origin = GetFilePath(TFilePathDest::FPD_LOCAL_ORIGIN, relPathName);
  const std::string copy = GetFilePath(TFilePathDest::FPD_REMOTE, relPathName);
  const bool version = FBackupSet->LocalBackupMode() == TLocalBackupMode::Version;
  BeginingNewAction();
  FireEvent(TBatchEvent::Backuping, origin);
  bool hasCopy = Result.GetRight() != nullptr;
  if (hasCopy && IsFolder(Result.GetRight()) != IsFolder(left)) {
    // A copy of the other kind leaves first: into the archive, or away.
    if (version) {
      DoArchiveVersion(relPath, name);
    } else {
      DeleteCopy(relPathName, IsFolder(Result.GetRight()));
    }
    hasCopy = false;
  }
  if (!IsFolder(left)) {
    // The previous copy goes to the archive only once the new one is complete: a stop or a
    // failure of the copy leaves it in place.
    std::function<void()> archive;
    if (version && hasCopy) archive = [&] { DoArchiveVersion(relPath, name); };
    DoCopyFile(GetFilePath(TFilePathDest::FPD_LOCAL, relPathName), copy, archive);
    // Linux keeps no settable creation time: the last-write time is set, the access time kept.
    TWin32File::SetFileDateTimeInfo(copy, left->GetCreationTime(), TDateTime(), left->GetLastWriteTime());
    State().IncNewFileBackupedCount();
    Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.Saved", origin));
    return;
  }
  if (!hasCopy) {
    try {
      TWin32File::ForceDirectories(copy);
    } catch (...) {
      FCompareTree->CancelRecurse(relPathName);
      throw;
    }
  }
  TWin32File::SetDirDateTimeInfo(copy, left->GetCreationTime(), TDateTime(), left->GetLastWriteTime());
}

void TBatchLocal::DoRestore(const TCompareTreeResult& Result) {
  const IDirEntryPtr& right = Result.GetRight();
  QNAssert(right != nullptr, "TBatchLocal.DoRestore: no copy");
  const std::string relPathName = TQNPath::CombineEx(Result.GetRelPath(), right->GetName());
  BeginingNewAction();
  const std::string target = GetFilePath(TFilePathDest::FPD_RESTORE, Result.GetRelPath(), right->GetName());
  FireEvent(TBatchEvent::Restoring, target);
  if (IsFolder(right)) {
    try {
      TWin32File::ForceDirectories(target);
    } catch (...) {
      // Nothing below a folder that cannot be made can be restored.
      FCompareTree->CancelRecurse(relPathName);
      throw;
    }
  } else {
    DoCopyFile(GetFilePath(TFilePathDest::FPD_REMOTE, relPathName), target);
    // Our copier keeps no times: the restored file takes the copy's, so that the next run sees
    // the two the same.
    TWin32File::SetFileDateTimeInfo(target, TDateTime(), TDateTime(), right->GetLastWriteTime());
    State().IncFileRestoredCount();
  }
  Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.Restored", target));
}

void TBatchLocal::DoPurge(const TCompareTreeResult& Result) {
  const IDirEntryPtr& right = Result.GetRight();
  const std::string relPathName = Result.GetRelPathName();
  const std::string source = GetFilePath(TFilePathDest::FPD_LOCAL_ORIGIN, relPathName);
  BeginingNewAction();
  FireEvent(TBatchEvent::Purging, source);
  DeleteCopy(relPathName, IsFolder(right));
  if (IsFolder(right)) {
    Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.VersionPurged", source, std::string("---")));
  } else {
    State().IncFilePurgedCount();
    Append(SEVERITY_INFORMATION,
           ResMsgFmt("Batch.VersionPurged", source,
                     QNUtils::FormatDateTime("ddddd", QNUtils::UTCToLocal(right->GetLastWriteTime()))));
  }
}

void TBatchLocal::DeleteCopy(const std::string& RelPathName, bool IsFolder) {
  const std::string copy = GetFilePath(TFilePathDest::FPD_REMOTE, RelPathName);
  if (!(IsFolder ? TWin32File::DelTree(copy, true) : TWin32File::DeleteFile(copy))) {
    QNUtils::RaiseLastOSError(errno);
  }
}

void TBatchLocal::DoArchiveVersion(const std::string& RelPath, const std::string& Name) {
  TWin32File::ForceDirectories(GetFilePath(TFilePathDest::FPD_ARCHIVE, RelPath));
  if (!TWin32File::Move(GetFilePath(TFilePathDest::FPD_REMOTE, RelPath, Name),
                        GetFilePath(TFilePathDest::FPD_ARCHIVE, RelPath, Name))) {
    QNUtils::RaiseLastOSError(errno);
  }
}

void TBatchLocal::DoCopyFile(const std::string& Source, const std::string& Dest,
                             const std::function<void()>& BeforeReplace) {
  QNPlatform::TFileCopy copy;
  QNPlatform::TFileCopyResult result = copy.Copy(Source, Dest, [this](std::int64_t Done, std::int64_t Total) {
    if (IsCanceled()) return false;
    State().SetFilePos(Done);
    State().SetFileSize(Total);
    FContext->DoOnBatchProgress({TBatchProgressCause::FILE_PROGRESS});
    return true;
  });
  if (result.Succeeded()) {
    if (BeforeReplace) BeforeReplace();
    result = copy.Commit();
  }
  if (result.Canceled()) Abort();
  if (!result.Succeeded()) {
    TLogger::Error("Can't copy file \"%s\" to \"%s\". Error %d : %s", Source, Dest, result.Error, result.SystemText);
    QNUtils::RaiseLastOSError(result.Error);
  }
}

// ---- Purges --------------------------------------------------------------------------------------

std::vector<TLocalEntry>& TBatchLocal::GetLocalEntries() {
  if (FLocalEntriesLoaded) return FLocalEntries;
  TDirTraverseWin32 listing(GetBackupPath(), std::string());
  IDirEntryPtr found;
  while (listing.Next(found)) {
    if (!IsFolder(found)) continue;
    TLocalEntry entry;
    entry.IdStr = found->GetName();
    std::int64_t id = 0;
    if (!TryParseInt64(entry.IdStr, id)) {
      entry.Status = TLocalBackupSetEntrieStatus::Invalid;
      TLogger::Warn("Local entry found: %s => Satus:%s", entry.IdStr, std::string(LocalEntryStatusWord(entry.Status)));
    } else {
      entry.Entry = FCatalog->GetEntry(id);
      if (entry.Entry == nullptr || entry.Entry->Deleted()) {
        entry.Status = TLocalBackupSetEntrieStatus::Deleted;
      } else {
        entry.Status = FBackupSet->GetEntry(id) != nullptr ? TLocalBackupSetEntrieStatus::InBackupSet
                                                           : TLocalBackupSetEntrieStatus::OutBackupSet;
      }
      TLogger::Debug("Local entry found: %s => Satus:%s", entry.IdStr, std::string(LocalEntryStatusWord(entry.Status)));
    }
    FLocalEntries.push_back(std::move(entry));
  }
  FLocalEntriesLoaded = true;
  return FLocalEntries;
}

void TBatchLocal::PurgeUnsedBackupsetEntries() {
  for (TLocalEntry& entry : GetLocalEntries()) {
    if (entry.Status == TLocalBackupSetEntrieStatus::Deleted ||
        entry.Status == TLocalBackupSetEntrieStatus::OutBackupSet) {
      DoPurgeBackupSetEntry(entry);
    }
  }
}

void TBatchLocal::DoPurgeBackupSetEntry(TLocalEntry& LocalEntry) {
  LocalEntry.Status = TLocalBackupSetEntrieStatus::Invalid;
  const std::string folder = TQNPath::CombineEx(GetBackupPath(), LocalEntry.IdStr);
  // Only Version keeps what it removes; Default is Echo here as everywhere else.
  if (FBackupSet->LocalBackupMode() != TLocalBackupMode::Version) {
    if (!TWin32File::DelTree(folder, true)) {
      TLogger::Warn("Unable to delete local backupset entry ID: %s", LocalEntry.IdStr);
    }
    return;
  }
  try {
    const std::string archive = GetCurrentArchivesPath();
    TWin32File::ForceDirectories(archive);
    if (!TWin32File::Move(folder, TQNPath::CombineEx(archive, LocalEntry.IdStr))) {
      throw QNUtils::EOSError(FailureText(folder, errno), errno);
    }
  } catch (const std::exception& E) {
    TLogger::Error("Unable to pruge (copy to archive) local backupset entry ID: %s", LocalEntry.IdStr);
    State().IncErrorCount();
    Append(SEVERITY_ERROR, ResMsgFmt("Batch.CantPurgeLocalBackup", std::string(E.what())));
  }
}

void TBatchLocal::NeedArchiveList() {
  if (!FArchivesLoaded) LoadArchivesList();
}

void TBatchLocal::LoadArchivesList() {
  FArchives.clear();
  FCurrentArchive = nullptr;
  TDirTraverseWin32 listing(GetArchivesRoot(), std::string());
  IDirEntryPtr found;
  while (listing.Next(found)) {
    if (!IsFolder(found)) {
      TLogger::Warn("Parsing local archives... %s is not a directory", found->GetName());
      continue;
    }
    auto archive = std::make_unique<TLocalArchiveInfo>();
    archive->SetName(found->GetName());
    if (!archive->IsDateValid()) {
      TLogger::Warn("Parsing local archives... %s is not valid name", found->GetName());
      continue;
    }
    FArchives.push_back(std::move(archive));
  }
  // Newest first, by the exact instants: an order by whole days would not be a strict order.
  std::stable_sort(FArchives.begin(), FArchives.end(), [](const auto& A, const auto& B) {
    return QNUtils::DateTimeToMSecs(A->GetCreationDate()) > QNUtils::DateTimeToMSecs(B->GetCreationDate());
  });
  FArchivesLoaded = true;
}

TLocalArchiveInfo& TBatchLocal::GetCurrentArchive() {
  if (FCurrentArchive == nullptr) {
    NeedArchiveList();
    auto archive = std::make_unique<TLocalArchiveInfo>();
    archive->SetCreationDate(QNUtils::Now());
    FCurrentArchive = archive.get();
    FArchives.insert(FArchives.begin(), std::move(archive));
  }
  return *FCurrentArchive;
}

void TBatchLocal::PurgeArchivesBefore(TDateTime Date) {
  QNAssert(FMode.Contains(TBatchModeElt::bmPurgeDeletedFiles) && Date.Value >= 0,
           "TBatchLocal.PurgeArchivesBefore: no purge asked");
  NeedArchiveList();
  const std::int64_t before = QNUtils::DateTimeToMSecs(Date);
  while (!FArchives.empty() && before > QNUtils::DateTimeToMSecs(FArchives.back()->GetCreationDate())) {
    const std::unique_ptr<TLocalArchiveInfo> archive = std::move(FArchives.back());
    FArchives.pop_back();
    if (FCurrentArchive == archive.get()) FCurrentArchive = nullptr;
    FireEvent(TBatchEvent::Purging, archive->GetName());
    const std::string folder = TQNPath::CombineEx(GetArchivesRoot(), archive->GetName());
    if (TWin32File::DelTree(folder, true)) {
      Append(SEVERITY_INFORMATION,
             ResMsgFmt("LocalBatch.DeleteOldVersions", QNUtils::FormatDateTime("c", archive->GetCreationDate())));
      State().IncFilePurgedCount();
    } else {
      const int error = errno;
      TLogger::Error("Unable to delete local archive : %s", archive->GetName());
      State().IncErrorCount();
      Append(SEVERITY_ERROR, ResMsgFmt("LocalBatch.CantPurgeLocalBackup", FailureText(folder, error)));
    }
  }
}

// ---- Progress and cancellation -------------------------------------------------------------------

void TBatchLocal::BeginingNewAction() {
  State().SetCurrentActionIndex(++FActionStarted);
}

bool TBatchLocal::IsCanceled() const {
  return TInterruptibleThredHelper::CurrentThread().IsTerminated() || (FContext != nullptr && FContext->GetStopped());
}

void TBatchLocal::CheckCanceled() const {
  if (IsCanceled()) Abort();
}

void TBatchLocal::FireEvent(TBatchEvent Event, const std::string& FileName, std::int64_t A, std::int64_t B) {
  IWritableBatchState& state = State();
  state.SetCurrentFile(FileName);
  state.SetLastBatchEvent(Event);
  state.SetFileSize(A);
  state.SetFilePos(B);
  FContext->DoOnBatchProgress({TBatchProgressCause::FILE_PROGRESS});
}

}  // namespace QNCore
