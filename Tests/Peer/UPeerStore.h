// The test peer's accounts as a server keeps them: each account's catalog and chunk store
// (TPeerCatalog), in memory or in a folder that survives the peer, and for each connection what
// only it sees (who logged in on it, the transfers it runs, the pages it is being served). It
// answers the base library's procedures of a TPeerKLXServer: backup sets and entries, chunk and
// fixed-block versions, deduplication lookups, restores, the catalog in pages, batch sessions,
// session events, update information and downloadable files. Thread-safe: every handler runs
// under the store's lock, and with a folder every answer goes out only once what it acknowledges
// is durable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Peer/UPeerAccounts.h"
#include "Peer/UPeerCatalog.h"
#include "Peer/UPeerKLX.h"

namespace QNTestPeer {

class TPeerStore {
 public:
  using TVersion = TPeerVersion;
  using TEntry = TPeerEntry;
  // One call of a fixed-block save as the peer received it.
  struct TLegacyPacket {
    std::string Procedure;       // "SaveNewFileEx", "SaveEx" or "SendData"
    int DataEntries = 0;         // blocks sent with their bytes
    int LookupEntries = 0;       // blocks the peer holds, sent as their hash alone
    int IncrementalEntries = 0;  // blocks equal to the previous version's, sent as nothing
    std::int64_t Size = -1;      // the size argument; -1 when more packets follow
  };

  // Registers every procedure of the base library on Server, which from now on serves them only
  // to a connection that has logged in (TryLogin aside). Accounts may log in with their
  // password hash; a wrong user or password is answered with code 7, a second login on a
  // logged-in connection with 6. With a Folder the accounts' stores are reloaded from it (and
  // kept there, Durable as TPeerJournal says); without one they live in memory. Raises
  // std::runtime_error when the folder cannot be used. The accessors below that name no account
  // concern the first one.
  TPeerStore(TPeerKLXServer& Server, std::vector<TPeerAccount> Accounts, const std::string& Folder = "",
             bool Durable = true);
  // One account, User with the MD5 hex of the password (upper case), in memory.
  TPeerStore(TPeerKLXServer& Server, std::string User, std::string PasswordHash);
  // Stops the server: its handlers end with the store.
  ~TPeerStore();
  TPeerStore(const TPeerStore&) = delete;
  TPeerStore& operator=(const TPeerStore&) = delete;

  void AddAccount(TPeerAccount Account);

  // The JSON answer of GetUpdateInfo (default {"code":0}).
  void SetUpdateInfo(std::string Answer);
  // A file that GetFile serves by url (an empty url continues the transfer named last, until its
  // end or a Cancel), in blocks of the client's buffer size or of BlockSize when given; the
  // answer for block number FailingBlock (1-based; 0: none) is an error, as a server that
  // cannot read on.
  void AddFile(const std::string& Url, std::string Content, std::size_t BlockSize = 0, int FailingBlock = 0);

  std::int32_t CatalogHash() const;
  std::vector<TVersion> Versions() const;
  std::vector<TEntry> Entries() const;
  std::map<std::int64_t, std::string> BackupSets() const;
  // Stored chunks and blocks, by hash.
  std::size_t ChunkCount() const;
  // The stored bytes of a chunk or block; none when the peer holds no such hash.
  std::optional<QNCore::TBytes> StoredBlock(const std::string& Hash) const;
  // Replaces the stored bytes of a chunk or block, as a damaged store or a forging server would.
  void ReplaceStoredBlock(const std::string& Hash, QNCore::TBytes Bytes);
  // The fixed-block save calls received so far, in order.
  std::vector<TLegacyPacket> LegacyPackets() const;
  // Cancel calls received so far.
  int CancelCount() const;
  // Chunks that arrived with their data in DynamicSave calls; chunk versions begun on a
  // connection that is still open and neither finished nor cancelled.
  std::size_t ChunksReceived() const;
  std::size_t PendingCount() const;
  // Block hashes per PrepareFirst or PrepareNext answer (4096 unless set).
  void SetHashPageSize(int Count);
  // Lists the catalog's entries in id order, as a server that lists its table of entries: an
  // entry moved under a newer folder then comes before its parent (parents first unless set).
  void SetCatalogListedByIds(bool Value);
  // Takes entries and versions of the first account as they are (ids and parents given), for
  // catalogs too large to build call by call.
  void Seed(const std::vector<TEntry>& Entries, const std::vector<TVersion>& Versions);
  // Records per GetCatalogPartEx answer at most, below what the client asks for (no limit
  // unless set).
  void SetCatalogPageSize(int Count);
  // Events one batch session may send; Notify answers code 8 to those beyond (no limit unless
  // set).
  void SetEventLimit(int Count);
  // Session events received by Notify (their JSON texts) and batch-session statuses by id.
  std::vector<std::string> Events() const;
  std::map<std::string, std::string> SessionStatuses() const;

 private:
  using TArgs = QNCore::TKLXVariants;
  // The running fixed-block transfer of a connection, as a server checks it: blocks of the
  // version's block size, each block's MD5 against its bytes when the version is not encrypted,
  // incremental entries against the previous version, nothing after a short block, and the
  // final size against the blocks.
  struct TLegacyTransfer {
    bool Active = false;
    TVersion Version;
    std::vector<std::string> Previous;  // block hashes of the file's latest version
    bool Ended = false;                 // a short block came: it was the last
    std::int64_t MinSize = 0, MaxSize = 0;
  };
  // One catalog record of a listing: its kind and the values of its columns, in the order of
  // the answer's arrays.
  struct TCatalogRecord {
    int Kind;
    std::vector<QNCore::TKLXVariant> Values;
  };
  // What only one connection sees; dropped with the connection and at every login and logout.
  struct TConnectionState {
    std::map<std::int64_t, TVersion> Pending;  // chunk versions being sent, by file id
    TLegacyTransfer Legacy;
    std::vector<std::string> HashListing;  // the block hashes PrepareFirst began to hand out
    std::size_t HashListed = 0;
    std::vector<std::string> RestoreQueue;  // the blocks of the running restore not handed out
    std::size_t RestoreNext = 0;
    std::vector<TCatalogRecord> Listing;  // the catalog as it was at the first page
    std::size_t Listed = 0;
    bool ListingOpen = false;
    // The running GetFile transfer: its url, the bytes and the answers given so far.
    std::string FileTransfer;
    std::size_t FilePosition = 0;
    int FileBlocks = 0;
  };
  // A call as a handler sees it: the connection's session and state, and the logged-in
  // account's store (Catalog() raises before login, which only TryLogin meets).
  struct TCall {
    TPeerSession& Session;
    TConnectionState& Connection;
    TPeerCatalog* Account;
    TPeerCatalog& Catalog() const;
  };
  using TMethod = QNCore::TKLXVariant (TPeerStore::*)(TArgs&, TCall&);

  void Register(const std::string& Name, TMethod Method);
  // The store of User, created (empty) when it has none. REQUIRES: the lock.
  TPeerCatalog& CatalogOf(const std::string& User);
  const TPeerCatalog& FirstCatalog() const;
  void Commit();
  // Parent (which must be a folder), or for 0 the account's file system of that type, made when
  // missing; the file system's id then goes to NewFileSystemId as well.
  std::int64_t FileSystemOf(TPeerCatalog& Catalog, std::int64_t Parent, std::int16_t FileSystemType,
                            std::int64_t& NewFileSystemId);
  // The ids of Path under Parent (0: the account's file system of that type), created as needed;
  // a new file takes MaxVersionCount.
  std::vector<std::int64_t> AddPath(TPeerCatalog& Catalog, std::int64_t Parent, std::int16_t FileSystemType,
                                    bool IsFile, const QNCore::TKLXVariant& Path, std::int64_t& NewFileSystemId,
                                    std::int16_t MaxVersionCount);
  std::int64_t FinishVersion(TPeerCatalog& Catalog, TVersion Version);
  void StoreBlocks(TPeerCatalog& Catalog, const QNCore::TKLXVariant& Blocks, const QNCore::TKLXVariant& Hashes,
                   TVersion& Version);
  // Starts a fixed-block transfer with the arguments of SaveEx and takes its first packet.
  void BeginLegacy(const std::string& Procedure, TArgs& A, TCall& C);
  // Checks and stores one packet of the running fixed-block transfer with the arguments of
  // SendData; the last one (a size given) finishes the version.
  void SendLegacyPacket(const std::string& Procedure, TArgs& A, TCall& C);
  // Adds the plain size a stored form of Length bytes may stand for to the running transfer's
  // bounds; a short block ends the version.
  static void CountLegacyBlock(TLegacyTransfer& Transfer, std::size_t Length);
  QNCore::TKLXVariant NextHashPage(TConnectionState& Connection, QNCore::TKLXVariant& Hashes) const;
  QNCore::TKLXVariant NextBlocks(TCall& C, int MaxSize, bool& More);
  static void CheckChunkPacket(const TArgs& A, const TVersion& Pending);
  // The account's catalog in listing order: every record after those it refers to, the entries
  // in id order instead with ById.
  static std::vector<TCatalogRecord> ListCatalog(const TPeerCatalog& Catalog, bool ById);
  // Batch sessions: their account, status and events so far.
  struct TBatchSession {
    std::string User, Status;
    int Events = 0;
  };
  // The batch session Id of the caller's account; null when there is none.
  TBatchSession* SessionOf(const TCall& C, const std::string& Id);

  QNCore::TKLXVariant TryLogin(TArgs& A, TCall& C);
  QNCore::TKLXVariant Logout(TArgs& A, TCall& C);
  QNCore::TKLXVariant GetAccountInfo(TArgs& A, TCall& C);
  QNCore::TKLXVariant SetAccountInfo(TArgs& A, TCall& C);
  QNCore::TKLXVariant SetMaxVersionCount(TArgs& A, TCall& C);
  QNCore::TKLXVariant Move(TArgs& A, TCall& C);
  QNCore::TKLXVariant SetSaveSetEntryEncrypted(TArgs& A, TCall& C);
  QNCore::TKLXVariant NoResult(TArgs& A, TCall& C);
  QNCore::TKLXVariant Cancel(TArgs& A, TCall& C);
  QNCore::TKLXVariant CreateSaveSet(TArgs& A, TCall& C);
  QNCore::TKLXVariant RenameSaveSet(TArgs& A, TCall& C);
  QNCore::TKLXVariant DeleteSaveSet(TArgs& A, TCall& C);
  QNCore::TKLXVariant Add(TArgs& A, TCall& C);
  QNCore::TKLXVariant Delete(TArgs& A, TCall& C);
  QNCore::TKLXVariant Rename(TArgs& A, TCall& C);
  QNCore::TKLXVariant AddToSaveSet(TArgs& A, TCall& C);
  QNCore::TKLXVariant RemoveFromSaveSet(TArgs& A, TCall& C);
  QNCore::TKLXVariant RemoveFromBackupSetEx(TArgs& A, TCall& C);
  QNCore::TKLXVariant Lookup(TArgs& A, TCall& C);
  QNCore::TKLXVariant DynamicSave(TArgs& A, TCall& C);
  QNCore::TKLXVariant SaveNewFileEx(TArgs& A, TCall& C);
  QNCore::TKLXVariant SaveEx(TArgs& A, TCall& C);
  QNCore::TKLXVariant SendData(TArgs& A, TCall& C);
  QNCore::TKLXVariant PrepareFirst(TArgs& A, TCall& C);
  QNCore::TKLXVariant PrepareNext(TArgs& A, TCall& C);
  QNCore::TKLXVariant Restore(TArgs& A, TCall& C);
  QNCore::TKLXVariant ReceiveData(TArgs& A, TCall& C);
  QNCore::TKLXVariant GetDataByHashes(TArgs& A, TCall& C);
  QNCore::TKLXVariant GetCatalogPartEx(TArgs& A, TCall& C);
  QNCore::TKLXVariant BatchSessionOpen(TArgs& A, TCall& C);
  QNCore::TKLXVariant BatchSessionSetStatus(TArgs& A, TCall& C);
  QNCore::TKLXVariant Notify(TArgs& A, TCall& C);
  QNCore::TKLXVariant GetUpdateInfo(TArgs& A, TCall& C);
  QNCore::TKLXVariant GetFile(TArgs& A, TCall& C);

  TPeerKLXServer& FServer;
  mutable std::mutex FLock;
  std::vector<TPeerAccount> FAccounts;
  std::unique_ptr<TPeerJournal> FJournal;  // null: in memory
  std::map<std::string, std::unique_ptr<TPeerCatalog>> FCatalogs;
  std::map<std::uint64_t, TConnectionState> FConnections;
  std::size_t FChunksReceived = 0;
  std::vector<TLegacyPacket> FLegacyPackets;
  int FCancels = 0;
  int FHashPageSize = 4096;
  int FCatalogPageSize = 0;  // 0: no limit
  bool FListByIds = false;
  // What GetAccountInfo answers and SetAccountInfo changes, by user (an empty e-mail: the
  // user's own); kept in memory only.
  struct TAccountInfo {
    std::string FirstName = "Test", LastName = "User", Email;
    std::int16_t DefaultVersionCount = 10;
  };
  std::map<std::string, TAccountInfo> FInfos;
  int FEventLimit = 0;       // 0: no limit
  std::map<std::string, TBatchSession> FSessions;
  std::string FSessionTag;  // makes this run's session ids differ from an earlier run's
  int FSessionCount = 0;
  std::vector<std::string> FEvents;
  std::string FUpdateInfo = R"({"code":0})";
  // A file GetFile serves: its content, the most it gives per answer (0: what is asked) and the
  // answer of a transfer that fails instead (0: none).
  struct TServedFile {
    std::string Content;
    std::size_t BlockSize = 0;
    int FailingBlock = 0;
  };
  std::map<std::string, TServedFile> FFiles;
};

}  // namespace QNTestPeer
