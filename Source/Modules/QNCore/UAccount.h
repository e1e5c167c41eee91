// TAccount: the server account of the logged-in user: its identity and quota figures from the
// server, the profile it belongs to and the cache strategy of its catalog. This is what the
// session needs of it; the catalog itself (built on first use, loaded from the server or the
// cache file) comes with the catalog model.
// No lock: one thread uses an account at a time; only the creation of a profile for a login by
// user name takes UserProfilesSync.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QNCore/UBackEnd.h"
#include "QNCore/UProfile.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

class TConnection;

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

  // The catalog exists. It is built on its first use, which comes with the catalog model: until
  // then no account has one.
  bool CatalogLoaded() const;
  // Writes the catalog to the cache file FileName with CatalogHash; the one place the session's
  // logout reaches the cache writer through. REQUIRES: CatalogLoaded().
  void SaveCatalogCache(const std::string& FileName, std::int32_t CatalogHash) const;

 private:
  TConnection* FConnection;
  std::string FUsername;
  std::string FFirstName, FLastName, FEmail;
  QNUtils::TDateTime FExpiration;
  std::int64_t FTotalSpace = 0, FUsedSpace = 0;
  std::int16_t FDefaultVersionCount = 0;
  TCacheStrategy FCacheStrategy;
  IProfilePtr FProfile;
};

}  // namespace QNCore
