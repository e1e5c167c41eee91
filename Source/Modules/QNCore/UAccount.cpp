#include "QNCore/UAccount.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "QNCore/UCache.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UError.h"
#include "QNCore/UMd5.h"
#include "QNCore/UQNJson.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

using QNUtils::ResMsg;
using QNUtils::TLogger;

// ---- Remote catalog pages ------------------------------------------------------------------------

TCustomRemoteCatalogSerializer::TCustomRemoteCatalogSerializer(TConnection& Connection, TKLXVariant CatalogHash)
    : FConnection(Connection), FCatalogHash(std::move(CatalogHash)) {}

void TCustomRemoteCatalogSerializer::EnsureFirstCall() {
  if (FFirstCallDone) return;
  FirstCall();
  FFirstCallDone = true;
}

bool TCustomRemoteCatalogSerializer::HashMatches() {
  EnsureFirstCall();
  return FHashMatches;
}

TRemoteCatalogSerializer1_7::TRemoteCatalogSerializer1_7(TConnection& Connection, TKLXVariant CatalogHash)
    : TCustomRemoteCatalogSerializer(Connection, std::move(CatalogHash)),
      FMaxRecsPerRound(TEnvironment::GetMaxCatalogEntriesPerRound()) {}

void TRemoteCatalogSerializer1_7::Call(const TKLXVariant& Hash, bool Next, TCatalogPage& Page) {
  FRes = FConnection.GetBackEnd().GetCatalogPartEx(Hash, Next, FMaxRecsPerRound, Page.FileSystemRecs, Page.DirectoryRecs,
                                                    Page.FileRecs, Page.VersionRecs, Page.BackupSetRecs,
                                                    Page.BackupSetEntryRecs);
  QNUtils::QNAssert(FRes == TBackEnd::GCP_HASH_MATCH || FRes == TBackEnd::GCP_OK || FRes == TBackEnd::GCP_OK_EOF,
                    "GetCatalogPartEx: unexpected result code");
}

void TRemoteCatalogSerializer1_7::FirstCall() {
  Call(FCatalogHash, false, FFirstPage);
  FHashMatches = FRes == TBackEnd::GCP_HASH_MATCH;
}

bool TRemoteCatalogSerializer1_7::GetRecs(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs,
                                          TFileRecs& FileRecs, TVersionRecs& VersionRecs,
                                          TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs) {
  EnsureFirstCall();
  TCatalogPage page;
  if (!FFirstCallUsed) {
    FFirstCallUsed = true;
    page = std::move(FFirstPage);
  } else {
    Call(TKLXVariant::Null(), true, page);
  }
  FileSystemRecs = std::move(page.FileSystemRecs);
  DirectoryRecs = std::move(page.DirectoryRecs);
  FileRecs = std::move(page.FileRecs);
  VersionRecs = std::move(page.VersionRecs);
  BackupSetRecs = std::move(page.BackupSetRecs);
  BackupSetEntryRecs = std::move(page.BackupSetEntryRecs);
  return FRes == TBackEnd::GCP_OK;
}

IRemoteCatalogSerializerPtr TRemoteCatalogSerializerFactory::Get(TConnection& Connection,
                                                                 const TKLXVariant& CatalogHash) {
  Connection.CheckProtocolFeature(TProtocolFeature::pfCatalogPartEx);
  return std::make_shared<TRemoteCatalogSerializer1_7>(Connection, CatalogHash);
}

// ---- Catalog loader ------------------------------------------------------------------------------

TCatalogLoader::TCatalogLoader(TCatalog& Catalog, ICatalogSerializerPtr Serializer)
    : FCatalog(Catalog), FSerializer(std::move(Serializer)) {}

void TCatalogLoader::Copy() {
  QNUtils::TMethodLogger log("TCatalogLoader.Copy");
  std::int64_t fileSystems = 0, directories = 0, files = 0, versions = 0, sets = 0, setEntries = 0;
  bool more = true;
  while (more) {
    more = FPage.ReadFrom(*FSerializer);
    fileSystems += static_cast<std::int64_t>(FPage.FileSystemRecs.size());
    directories += static_cast<std::int64_t>(FPage.DirectoryRecs.size());
    files += static_cast<std::int64_t>(FPage.FileRecs.size());
    versions += static_cast<std::int64_t>(FPage.VersionRecs.size());
    sets += static_cast<std::int64_t>(FPage.BackupSetRecs.size());
    setEntries += static_cast<std::int64_t>(FPage.BackupSetEntryRecs.size());
    PutRecs();
  }
  Finish();
  log.Log("Entires: %d (FileSystems:%d , Directories: %d, Files: %d, Versions: %d)",
          fileSystems + directories + files + versions, fileSystems, directories, files, versions);
  log.Log("BackupSets:%d , BackupSetEntries: %d", sets, setEntries);
}

void TCatalogLoader::PutRecs() {
  // Records only refer to entries of earlier steps or pages: sets, file systems, folders, files,
  // versions.
  for (const TBackupSetRec& rec : FPage.BackupSetRecs) FCatalog.AddBackupSet(rec.Id, rec.Name);
  for (const TFileSystemRec& rec : FPage.FileSystemRecs) PutFileSystem(rec);
  for (TDirectoryRec& rec : FPage.DirectoryRecs) PutDirectory(rec);
  for (TFileRec& rec : FPage.FileRecs) PutFile(rec);
  for (TVersionRec& rec : FPage.VersionRecs) PutVersion(rec);
  FSetEntries.insert(FSetEntries.end(), FPage.BackupSetEntryRecs.begin(), FPage.BackupSetEntryRecs.end());
  ReleaseWaiting();
}

TEntry* TCatalogLoader::FindParent(std::int64_t Id) {
  if (FLastParent && FLastParent->Id() == Id) return FLastParent;
  TEntry* parent = FWin32FileSystemId >= 0 && Id == FWin32FileSystemId ? &FCatalog.Win32FileSystem() : FCatalog.GetEntry(Id);
  if (parent) FLastParent = parent;
  return parent;
}

void TCatalogLoader::Reject(const char* Kind, std::int64_t Id, std::int64_t Parent, const std::string& Name,
                            const char* Why) {
  ++FRejected;
  TLogger::Warn("Catalog record left out: %s %d under %d named %s: %s", Kind, Id, Parent,
                TQNJson::EncodeString(Name, false), Why);
}

void TCatalogLoader::PutFileSystem(const TFileSystemRec& Rec) {
  if (Rec.FileSystemType != static_cast<std::int64_t>(TFileSystemType::fstWin32)) return;
  if (Rec.Id <= 0 || FCatalog.GetEntry(Rec.Id)) return Reject("file system", Rec.Id, 0, "", "its id is taken");
  if (Rec.Id == FWin32FileSystemId) return;
  if (FWin32FileSystemId >= 0) return Reject("file system", Rec.Id, 0, "", "the catalog has another one");
  FWin32FileSystemId = Rec.Id;
  FCatalog.SetFileSystemId(Rec.Id);
  FMade.push_back(Rec.Id);
}

template <class TRec>
TEntry* TCatalogLoader::ParentOrWait(TRec& Rec, std::int64_t Parent, TWaiting<TRec>& Waiting) {
  TEntry* parent = FindParent(Parent);
  if (!parent) Waiting[Parent].push_back(std::move(Rec));
  return parent;
}

bool TCatalogLoader::Admit(const char* Kind, std::int64_t Id, std::int64_t Parent, const std::string& Name,
                           bool ParentFits, bool NameFits) {
  const char* why = !ParentFits ? "its parent is of another kind" : !NameFits ? "the name names no file"
                    : !FCatalog.IsFreeId(Id) ? "its id is taken"
                                             : nullptr;
  if (why) Reject(Kind, Id, Parent, Name, why);
  return !why;
}

void TCatalogLoader::PutDirectory(TDirectoryRec& Rec) {
  TEntry* parent = ParentOrWait(Rec, Rec.Parent, FWaitingDirectories);
  if (!parent) return;
  const bool underRoot = parent == &FCatalog.Win32FileSystem();
  if (!Admit("folder", Rec.Id, Rec.Parent, Rec.Name, underRoot || dynamic_cast<TDirectory*>(parent),
             IsValidEntryName(Rec.Name, underRoot)))
    return;
  FCatalog.NewDirectory(*parent, Rec.Id, std::move(Rec.Name));
  FMade.push_back(Rec.Id);
}

void TCatalogLoader::PutFile(TFileRec& Rec) {
  TEntry* parent = ParentOrWait(Rec, Rec.Directory, FWaitingFiles);
  if (!parent || !Admit("file", Rec.Id, Rec.Directory, Rec.Name, dynamic_cast<TDirectory*>(parent) != nullptr,
                        IsValidEntryName(Rec.Name, false)))
    return;
  FCatalog.NewFile(*parent, Rec.Id, std::move(Rec.Name), static_cast<std::int16_t>(Rec.MaxVersionCount));
  FMade.push_back(Rec.Id);
}

void TCatalogLoader::PutVersion(TVersionRec& Rec) {
  TEntry* parent = ParentOrWait(Rec, Rec.File_, FWaitingVersions);
  auto* file = dynamic_cast<TFile*>(parent);
  if (!parent || !Admit("version", Rec.Id, Rec.File_, "", file != nullptr, true)) return;
  FCatalog.NewVersion(*file, Rec);
}

namespace {

// Takes out what waits for Id, in the order it came.
template <class TRec>
std::vector<TRec> TakeWaiting(std::unordered_map<std::int64_t, std::vector<TRec>>& Waiting, std::int64_t Id) {
  const auto it = Waiting.find(Id);
  if (it == Waiting.end()) return {};
  std::vector<TRec> ready = std::move(it->second);
  Waiting.erase(it);
  return ready;
}

}  // namespace

void TCatalogLoader::ReleaseWaiting() {
  // An entry placed here may itself be waited for: FMade grows as it goes.
  while (!FMade.empty()) {
    const std::int64_t id = FMade.back();
    FMade.pop_back();
    for (TDirectoryRec& rec : TakeWaiting(FWaitingDirectories, id)) PutDirectory(rec);
    for (TFileRec& rec : TakeWaiting(FWaitingFiles, id)) PutFile(rec);
    for (TVersionRec& rec : TakeWaiting(FWaitingVersions, id)) PutVersion(rec);
  }
}

void TCatalogLoader::Finish() {
  TBackupSet* set = nullptr;
  for (const TBackupSetEntryRec& rec : FSetEntries) {
    if (!set || set->Id() != rec.BackupSetId) set = FCatalog.GetBackupSet(rec.BackupSetId);
    TEntry* entry = FWin32FileSystemId >= 0 && rec.EntryId == FWin32FileSystemId ? &FCatalog.Win32FileSystem()
                                                                                 : FCatalog.GetEntry(rec.EntryId);
    if (!set || !entry) {
      Reject("backup-set entry", rec.EntryId, rec.BackupSetId, "", set ? "its entry is unknown" : "its set is unknown");
      continue;
    }
    set->AppendEntry(*entry, rec.Encrypted);
  }
  for (const auto& [parent, recs] : FWaitingDirectories)
    for (const TDirectoryRec& rec : recs) Reject("folder", rec.Id, parent, rec.Name, "its parent never came");
  for (const auto& [parent, recs] : FWaitingFiles)
    for (const TFileRec& rec : recs) Reject("file", rec.Id, parent, rec.Name, "its parent never came");
  for (const auto& [parent, recs] : FWaitingVersions)
    for (const TVersionRec& rec : recs) Reject("version", rec.Id, parent, "", "its parent never came");
  if (FRejected > 0) {
    FCatalog.MarkIncomplete();
    TLogger::Warn("The catalog is incomplete: %d records were left out", FRejected);
  }
}

// ---- Account -------------------------------------------------------------------------------------

TAccount::TAccount(TConnection* Connection, std::string Username,
                   const std::string& UTFMD5HexPassword, IProfilePtr Profile,
                   TCacheStrategy CacheStrategy)
    : FConnection(Connection),
      FUsername(std::move(Username)),
      FCacheStrategy(CacheStrategy),
      FProfile(std::move(Profile)) {
  if (!FProfile) {
    QNUtils::QNAssert(FConnection != nullptr,
                      "UAccount: a login without profile needs a connection");
    const TCommFacade& facade = FConnection->GetFacade();
    std::lock_guard guard(UserProfilesSync());
    FProfile = UserProfiles()->CreateProfile(FUsername, facade.Hostname(), facade.Port());
  }
  QNUtils::QNAssert(FProfile != nullptr, "UAccount: the account has no profile");
  if (FConnection && FConnection->GetFacade().Connected()) {
    const TCommFacade& facade = FConnection->GetFacade();
    FProfile->SetUseSSL(facade.UseSSL());
    FProfile->SetProxyMode(facade.ProxyMode());
    FProfile->SetProxyHostname(facade.ProxyHostname());
    FProfile->SetProxyPort(facade.ProxyPort());
    FProfile->SetFProxyUsername(facade.ProxyUsername());
    FProfile->SetProxyPassword(facade.ProxyPassword());
    FProfile->SetUTFMD5HexPassword(UTFMD5HexPassword);
    int defaultVersionCount = 0;
    FConnection->GetBackEnd().GetAccountInfo(FFirstName, FLastName, FEmail, FExpiration,
                                             FTotalSpace, FUsedSpace, defaultVersionCount);
    FDefaultVersionCount = static_cast<std::int16_t>(defaultVersionCount);
  } else {
    QNUtils::QNAssert(FCacheStrategy == TCacheStrategy::csRead,
                      "UAccount: an account offline only reads its cache");
  }
}

TAccount::~TAccount() = default;

TBackEnd& TAccount::BackEnd() const {
  if (!FConnection) throw ERuntime(ResMsg("NotConnected"));
  return FConnection->GetBackEnd();
}

namespace {

template <class T>
void Change(T& Field, const T& Value, bool& Dirty) {
  if (Field == Value) return;
  Field = Value;
  Dirty = true;
}

}  // namespace

void TAccount::SetFirstName(const std::string& Value) { Change(FFirstName, Value, FAccountDirty); }
void TAccount::SetLastName(const std::string& Value) { Change(FLastName, Value, FAccountDirty); }
void TAccount::SetEmail(const std::string& Value) { Change(FEmail, Value, FAccountDirty); }
void TAccount::SetDefaultVersionCount(std::int16_t Value) { Change(FDefaultVersionCount, Value, FAccountDirty); }

void TAccount::SetPassword(const std::string& Clear) {
  FClearPassword = Clear;
  FPasswordDirty = true;
}

void TAccount::Apply() {
  if (FAccountDirty) {
    BackEnd().SetAccountInfo(FFirstName, FLastName, FEmail, TKLXVariant(FDefaultVersionCount));
    FAccountDirty = false;
  }
  if (FPasswordDirty) {
    BackEnd().SetPassword(WideStrToUTFMD5AnsiHex(FClearPassword));
    FPasswordDirty = false;
    FProfile->SetPassword(FClearPassword);
    FClearPassword.clear();
  }
}

bool TAccount::CatalogLoaded() const { return FCatalog != nullptr; }

std::unique_ptr<TCatalog> TAccount::LoadFrom(const ICatalogSerializerPtr& Serializer) {
  auto catalog = std::make_unique<TCatalog>(*this, FConnection);
  TCatalogLoader(*catalog, Serializer).Copy();
  return catalog;
}

namespace {

// A cache file that cannot be read would be offered again at every login: it goes.
void DropCacheFile(const std::string& FileName) {
  std::error_code failed;
  if (FileName.empty() || !std::filesystem::remove(FileName, failed)) {
    if (failed) TLogger::Error("Cannot delete the unreadable catalog cache file %s: %s", FileName, failed.message());
    return;
  }
  TLogger::Warn("Unreadable catalog cache file %s deleted", FileName);
}

}  // namespace

TCatalog& TAccount::GetCatalog() {
  if (FCatalog) return *FCatalog;
  const bool online = FConnection && FConnection->GetFacade().Connected();
  const bool readsCache = FCacheStrategy == TCacheStrategy::csRead || FCacheStrategy == TCacheStrategy::csReadWrite;
  const std::string cacheName =
      readsCache ? TEnvironment::GetCacheFileName(FProfile->GetUsername(), FProfile->GetHostname(), FProfile->GetPort())
                 : std::string();
  std::shared_ptr<TCacheFile> cache;
  TKLXVariant hash = TKLXVariant::Null();
  if (readsCache) {
    cache = TCacheFile::Load(cacheName);
    if (cache->GetIsValid()) {
      hash = cache->GetCatalogHash();
    } else {
      DropCacheFile(cacheName);
      cache.reset();
    }
  }
  IRemoteCatalogSerializerPtr remote;
  bool fromCache = false;
  if (FCacheStrategy != TCacheStrategy::csRead || online) {
    if (!FConnection) throw ERuntime(ResMsg("NotConnected"));
    remote = TRemoteCatalogSerializerFactory::Get(*FConnection, hash);
    fromCache = cache && remote->HashMatches();
  } else {
    if (!cache) throw ECatalogException(ResMsg("LocalCacheMissing"));
    fromCache = true;
  }
  if (fromCache) {
    TLogger::Debug("Load catalog from cache...");
    try {
      FCatalog = LoadFrom(cache);
      return *FCatalog;
    } catch (const std::exception& E) {
      TLogger::Error("The catalog cache file %s cannot be read: [%s] %s", cacheName, QNUtils::ExceptionClassName(E),
                     std::string(E.what()));
      cache.reset();
      DropCacheFile(cacheName);
      if (!online) throw ECatalogException(ResMsg("LocalCacheMissing"));
      remote = TRemoteCatalogSerializerFactory::Get(*FConnection, TKLXVariant::Null());
    }
  }
  TLogger::Debug("Load catalog from server...");
  FCatalog = LoadFrom(remote);
  return *FCatalog;
}

void TAccount::SaveCatalogCache(const std::string& FileName, std::int32_t CatalogHash) const {
  QNUtils::QNAssert(CatalogLoaded(), "UAccount: the catalog cache is written from a loaded catalog only");
  if (!FCatalog->IsComplete()) {
    TLogger::Warn("The catalog loaded incompletely: the cache file %s is not written", FileName);
    return;
  }
  TCacheFile cache;
  cache.SetCatalogHash(CatalogHash);
  cache.Save(FileName, *FCatalog);
}

}  // namespace QNCore
