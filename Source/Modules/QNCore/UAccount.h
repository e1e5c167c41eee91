// TAccount: the server account of the logged-in user: its identity and quota figures from the
// server, the profile it belongs to, changes of name, e-mail, default version count and password
// sent on demand (Apply), and its catalog, built on first use from the local cache file (when the
// server confirms the cached catalog is current, or offline) or from the server in pages. The
// catalog sources (ICatalogSerializer: the cache file, the server's pages) and the loader that
// builds a catalog from one come with it.
// No lock: one thread uses an account and its catalog at a time; only the creation of a profile
// for a login by user name takes UserProfilesSync.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QNCore/UBackEnd.h"
#include "QNCore/UProfile.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

class TCatalog;
class TConnection;
class TEntry;

// A source of catalog pages: the local cache file or the server. One load reads one source from
// the first page to the last, on one thread.
class ICatalogSerializer {
 public:
  virtual ~ICatalogSerializer() = default;
  // Clears the six arrays and fills them with the next page; true while more pages follow.
  virtual bool GetRecs(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs,
                       TVersionRecs& VersionRecs, TBackupSetRecs& BackupSetRecs,
                       TBackupSetEntryRecs& BackupSetEntryRecs) = 0;
};
using ICatalogSerializerPtr = std::shared_ptr<ICatalogSerializer>;

// The six record arrays of one page.
struct TCatalogPage {
  TFileSystemRecs FileSystemRecs;
  TDirectoryRecs DirectoryRecs;
  TFileRecs FileRecs;
  TVersionRecs VersionRecs;
  TBackupSetRecs BackupSetRecs;
  TBackupSetEntryRecs BackupSetEntryRecs;
  // Serializer's next page; true while more pages follow.
  bool ReadFrom(ICatalogSerializer& Serializer) {
    return Serializer.GetRecs(FileSystemRecs, DirectoryRecs, FileRecs, VersionRecs, BackupSetRecs, BackupSetEntryRecs);
  }
};

// The server's pages (GetCatalogPartEx). HashMatches makes the first call, which offers the
// catalog hash the client holds; it must come before the first GetRecs.
class IRemoteCatalogSerializer : public ICatalogSerializer {
 public:
  // The server confirmed the offered hash: the client's catalog is current, and no page follows.
  virtual bool HashMatches() = 0;
};
using IRemoteCatalogSerializerPtr = std::shared_ptr<IRemoteCatalogSerializer>;

class TCustomRemoteCatalogSerializer : public IRemoteCatalogSerializer {
 public:
  // Connection (not owned) must outlive the serializer. CatalogHash: null when none is offered.
  TCustomRemoteCatalogSerializer(TConnection& Connection, TKLXVariant CatalogHash);
  bool HashMatches() override;

 protected:
  virtual void FirstCall() = 0;
  void EnsureFirstCall();

  TConnection& FConnection;
  bool FFirstCallDone = false;
  TCatalogPage FFirstPage;
  bool FHashMatches = false;
  TKLXVariant FCatalogHash;
};

// The catalog reader of library version 1.7: pages of at most MaxCatalogEntriesPerRound records.
class TRemoteCatalogSerializer1_7 final : public TCustomRemoteCatalogSerializer {
 public:
  TRemoteCatalogSerializer1_7(TConnection& Connection, TKLXVariant CatalogHash);
  // The first page is the first call's; each later one is asked for (Next, no hash). A result
  // code other than GCP_HASH_MATCH, GCP_OK or GCP_OK_EOF fails the consistency check.
  bool GetRecs(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs,
               TVersionRecs& VersionRecs, TBackupSetRecs& BackupSetRecs,
               TBackupSetEntryRecs& BackupSetEntryRecs) override;

 protected:
  void FirstCall() override;

 private:
  void Call(const TKLXVariant& Hash, bool Next, TCatalogPage& Page);

  int FRes = 0;
  bool FFirstCallUsed = false;
  int FMaxRecsPerRound;
};

struct TRemoteCatalogSerializerFactory {
  // Raises EKLXDeprecated "ProtocolUnsupportedFeature" when the server is older than protocol
  // level 6 (no catalog can be loaded from it).
  static IRemoteCatalogSerializerPtr Get(TConnection& Connection, const TKLXVariant& CatalogHash);
};

// Builds a catalog from a source, page by page, each page into the tree before the next is read.
// A record that cannot take its place in the tree is left out with a warning in the log, and the
// load goes on without it (its subtree with it): a name that names no file (empty, "." or "..",
// with "/", "\" or NUL; only a drive may be "/"), an id already taken, a parent of the wrong kind
// (a folder or file under a file, a version not under a file), a set entry of an unknown set or
// entry, a second file system. A record whose parent comes in a later page waits for it until
// the last page; what still waits then is left out. A catalog that lost any record is marked
// incomplete. Errors of the source and unknown chunk types end the load.
class TCatalogLoader {
 public:
  // Neither is owned by the loader; Catalog must outlive it.
  TCatalogLoader(TCatalog& Catalog, ICatalogSerializerPtr Serializer);
  void Copy();

 private:
  void PutRecs();
  TEntry* FindParent(std::int64_t Id);
  template <class TRec>
  using TWaiting = std::unordered_map<std::int64_t, std::vector<TRec>>;
  // The parent of Rec, or null when it has not come yet: Rec then waits in Waiting.
  template <class TRec>
  TEntry* ParentOrWait(TRec& Rec, std::int64_t Parent, TWaiting<TRec>& Waiting);
  // Whether a record may take its place: its parent of a kind that fits, its name one that names
  // a file, its id free; else left out.
  bool Admit(const char* Kind, std::int64_t Id, std::int64_t Parent, const std::string& Name, bool ParentFits,
             bool NameFits);
  void PutDirectory(TDirectoryRec& Rec);
  void PutFile(TFileRec& Rec);
  void PutVersion(TVersionRec& Rec);
  void PutFileSystem(const TFileSystemRec& Rec);
  // Places what waited for the entries made since the last call.
  void ReleaseWaiting();
  // Places the set entries, then leaves out whatever still waits.
  void Finish();
  void Reject(const char* Kind, std::int64_t Id, std::int64_t Parent, const std::string& Name, const char* Why);

  TCatalog& FCatalog;
  std::int64_t FWin32FileSystemId = -1;
  TCatalogPage FPage;
  ICatalogSerializerPtr FSerializer;
  // The parent found last: records of one folder come one after the other.
  TEntry* FLastParent = nullptr;
  // Records waiting for the entry they go under, by its id; the ids of entries made since the
  // waiting records were last looked at.
  TWaiting<TDirectoryRec> FWaitingDirectories;
  TWaiting<TFileRec> FWaitingFiles;
  TWaiting<TVersionRec> FWaitingVersions;
  std::vector<std::int64_t> FMade;
  // Set entries name entries anywhere in the catalog: they are placed once every page is in.
  TBackupSetEntryRecs FSetEntries;
  int FRejected = 0;
};

class TAccount {
 public:
  // Connection (not owned) may be null or disconnected when offline. Without Profile (a login
  // by user name and password; REQUIRES a connection) the current user's shared profile list
  // finds or creates the profile of Username on the connection's server. With the connection
  // connected, the profile takes its TLS and proxy settings and the password hash (nothing is
  // saved) and the account's figures are read from the server, whose errors reach the caller.
  // REQUIRES: csRead when not connected (offline work never writes the cache).
  TAccount(TConnection* Connection, std::string Username, const std::string& UTFMD5HexPassword,
           IProfilePtr Profile, TCacheStrategy CacheStrategy);
  TAccount(const TAccount&) = delete;
  TAccount& operator=(const TAccount&) = delete;
  ~TAccount();

  TConnection* GetConnection() const { return FConnection; }
  const IProfilePtr& GetProfile() const { return FProfile; }
  TCacheStrategy GetCacheStrategy() const { return FCacheStrategy; }
  const std::string& GetUsername() const { return FUsername; }
  const std::string& GetFirstName() const { return FFirstName; }
  const std::string& GetLastName() const { return FLastName; }
  const std::string& GetEmail() const { return FEmail; }
  // 0: no expiration.
  QNUtils::TDateTime GetExpiration() const { return FExpiration; }
  std::int64_t GetTotalSpace() const { return FTotalSpace; }
  std::int64_t GetUsedSpace() const { return FUsedSpace; }
  std::int16_t GetDefaultVersionCount() const { return FDefaultVersionCount; }

  // In memory; the account is marked for Apply only when the value changes.
  void SetFirstName(const std::string& Value);
  void SetLastName(const std::string& Value);
  void SetEmail(const std::string& Value);
  void SetDefaultVersionCount(std::int16_t Value);
  // Keeps the clear password for Apply.
  void SetPassword(const std::string& Clear);
  // The server's figure, as the catalog and the engines report it.
  void SetUsedSpace(std::int64_t Value) { FUsedSpace = Value; }
  // Sends what changed: name, e-mail and version count (SetAccountInfo), then the password
  // (SetPassword with its hash), which the profile then takes. A failed step raises the server's
  // error and stays marked.
  void Apply();

  // The catalog exists.
  bool CatalogLoaded() const;
  // The catalog, built on first use. With csRead or csReadWrite the cache file's hash is offered
  // to the server, and the cache is read when the server confirms it (or, offline with csRead,
  // always; without a readable cache that raises "LocalCacheMissing"); otherwise the server's
  // pages are read. A cache file that cannot be read is deleted (logged), and the catalog then
  // comes from the server. Any other failure leaves no catalog: the next call starts over.
  TCatalog& GetCatalog();
  // Writes the catalog to the cache file FileName with CatalogHash, unless the catalog loaded
  // incompletely (logged): it is then not the catalog the hash stands for. Failures of the write
  // are logged, never raised. REQUIRES: CatalogLoaded().
  void SaveCatalogCache(const std::string& FileName, std::int32_t CatalogHash) const;

 private:
  TBackEnd& BackEnd() const;
  // A catalog built from Serializer, or the source's error.
  std::unique_ptr<TCatalog> LoadFrom(const ICatalogSerializerPtr& Serializer);

  TConnection* FConnection;
  std::string FUsername;
  std::string FFirstName, FLastName, FEmail;
  std::string FClearPassword;
  QNUtils::TDateTime FExpiration;
  std::int64_t FTotalSpace = 0, FUsedSpace = 0;
  std::int16_t FDefaultVersionCount = 0;
  bool FAccountDirty = false, FPasswordDirty = false;
  TCacheStrategy FCacheStrategy;
  IProfilePtr FProfile;
  std::unique_ptr<TCatalog> FCatalog;
};

}  // namespace QNCore
