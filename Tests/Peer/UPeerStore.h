// The test peer's account, kept in memory: backup sets and their entries, the entry tree (file
// systems, directories, files), versions with their chunks (chunk store by hash) or fixed blocks
// (block store), the catalog served in pages, batch sessions, session events, update
// information and downloadable files. It answers the base library's procedures of a
// TPeerKLXServer. Thread-safe: every handler runs under the store's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Peer/UPeerKLX.h"

namespace QNTestPeer {

// An account the peer lets log in.
struct TPeerAccount {
  std::string User;
  std::string PasswordHash;  // the MD5 hex of the password, upper case
  // What TryLogin answers to the right password: code 0 logs the connection in; any other
  // code (8 a disabled account, 6 one logged in elsewhere, or a code of the server's own)
  // refuses with Status and Message.
  int Code = 0;
  std::string Status = "ok";
  std::string Message;
};

class TPeerStore {
 public:
  struct TVersion {
    std::int64_t Id = 0, File = 0, Size = 0, Order = 0;
    std::uint32_t Attributes = 0;
    std::string PassPhraseHash;
    std::int64_t Times[3] = {0, 0, 0};  // ms; 0: none
    std::int32_t ChunkerId = 0;
    int BlockSize = 0;
    // Chunk hashes (chunk versions) or block hashes (fixed-block versions), in file order.
    std::vector<std::string> Hashes;
    // The plain size of each chunk (chunk versions).
    std::vector<std::uint32_t> Sizes;
  };
  struct TEntry {
    std::int64_t Id = 0, Parent = 0;  // Parent 0: a file system
    std::string Name;
    bool IsFile = false;
    std::int16_t FileSystemType = 0;
    std::int16_t MaxVersionCount = 0;
  };
  // One call of a fixed-block save as the peer received it.
  struct TLegacyPacket {
    std::string Procedure;  // "SaveNewFileEx", "SaveEx" or "SendData"
    int DataEntries = 0;         // blocks sent with their bytes
    int LookupEntries = 0;       // blocks the peer holds, sent as their hash alone
    int IncrementalEntries = 0;  // blocks equal to the previous version's, sent as nothing
    std::int64_t Size = -1;      // the size argument; -1 when more packets follow
  };

  // Registers every procedure of the base library on Server, which from now on serves them only
  // to a connection that has logged in (TryLogin aside). Login: User with the MD5 hex of the
  // password (upper case), and the accounts added. A wrong user or password is answered with
  // code 7, a second login on a logged-in connection with 6.
  TPeerStore(TPeerKLXServer& Server, std::string User, std::string PasswordHash);

  void AddAccount(TPeerAccount Account);
  // Takes entries and versions as they are (ids and parents given), for catalogs too large to
  // build call by call.
  void Seed(const std::vector<TEntry>& Entries, const std::vector<TVersion>& Versions);

  // The JSON answer of GetUpdateInfo (default {"code":0}).
  void SetUpdateInfo(std::string Answer);
  // A file that GetFile serves by url.
  void AddFile(const std::string& Url, std::string Content);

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
  // Chunks that arrived with their data in DynamicSave calls; chunk versions begun and neither
  // finished nor cancelled.
  std::size_t ChunksReceived() const;
  std::size_t PendingCount() const;
  // Block hashes per PrepareFirst or PrepareNext answer (4096 unless set).
  void SetHashPageSize(int Count);
  // Session events received by Notify (their JSON texts) and batch-session statuses by id.
  std::vector<std::string> Events() const;
  std::map<std::string, std::string> SessionStatuses() const;

 private:
  using TArgs = QNCore::TKLXVariants;
  void Register(const std::string& Name, QNCore::TKLXVariant (TPeerStore::*Method)(TArgs&));
  void RegisterInSession(const std::string& Name, QNCore::TKLXVariant (TPeerStore::*Method)(TArgs&, TPeerSession&));
  void Changed() { ++FCatalogHash; }
  // The bytes of the stored chunks and blocks: the account's used space.
  std::int64_t UsedSpace() const;
  // Parent, or for 0 the account's file system of that type (made when missing, its id then also
  // in NewFileSystemId).
  std::int64_t FileSystemOf(std::int64_t Parent, std::int16_t FileSystemType, std::int64_t& NewFileSystemId);
  // Id and every entry below it, parents first.
  std::vector<std::int64_t> Subtree(std::int64_t Id) const;
  // The ids of Path under Parent (0: the account's file system of that type), created as needed.
  std::vector<std::int64_t> AddPath(std::int64_t Parent, std::int16_t FileSystemType, bool IsFile,
                                    const QNCore::TKLXVariant& Path, std::int64_t& NewFileSystemId);
  std::int64_t FinishVersion(TVersion Version);
  void StoreBlocks(const QNCore::TKLXVariant& Blocks, const QNCore::TKLXVariant& Hashes, TVersion& Version);
  // Starts a fixed-block transfer with the arguments of SaveEx and takes its first packet.
  void BeginLegacy(const std::string& Procedure, TArgs& A);
  // Checks and stores one packet of the running fixed-block transfer (see FLegacy) with the
  // arguments of SendData; the last one (a size given) finishes the version.
  void SendLegacyPacket(const std::string& Procedure, TArgs& A);
  // Adds the plain size a stored form of Length bytes may stand for to the running transfer's
  // bounds; a short block ends the version.
  void CountLegacyBlock(std::size_t Length);
  QNCore::TKLXVariant NextHashPage(QNCore::TKLXVariant& Hashes);
  QNCore::TKLXVariant NextBlocks(int MaxSize, bool& More);
  void CheckChunkPacket(const TArgs& A, const TVersion& Pending) const;

  QNCore::TKLXVariant TryLogin(TArgs& A, TPeerSession& Session);
  QNCore::TKLXVariant Logout(TArgs& A, TPeerSession& Session);
  QNCore::TKLXVariant GetAccountInfo(TArgs& A, TPeerSession& Session);
  QNCore::TKLXVariant SetAccountInfo(TArgs& A);
  QNCore::TKLXVariant SetMaxVersionCount(TArgs& A);
  QNCore::TKLXVariant Move(TArgs& A);
  QNCore::TKLXVariant SetSaveSetEntryEncrypted(TArgs& A);
  QNCore::TKLXVariant NoResult(TArgs& A);
  QNCore::TKLXVariant Cancel(TArgs& A);
  QNCore::TKLXVariant CreateSaveSet(TArgs& A);
  QNCore::TKLXVariant RenameSaveSet(TArgs& A);
  QNCore::TKLXVariant DeleteSaveSet(TArgs& A);
  QNCore::TKLXVariant Add(TArgs& A);
  QNCore::TKLXVariant Delete(TArgs& A);
  QNCore::TKLXVariant Rename(TArgs& A);
  QNCore::TKLXVariant AddToSaveSet(TArgs& A);
  QNCore::TKLXVariant RemoveFromSaveSet(TArgs& A);
  QNCore::TKLXVariant RemoveFromBackupSetEx(TArgs& A);
  QNCore::TKLXVariant Lookup(TArgs& A);
  QNCore::TKLXVariant DynamicSave(TArgs& A);
  QNCore::TKLXVariant SaveNewFileEx(TArgs& A);
  QNCore::TKLXVariant SaveEx(TArgs& A);
  QNCore::TKLXVariant SendData(TArgs& A);
  QNCore::TKLXVariant PrepareFirst(TArgs& A);
  QNCore::TKLXVariant PrepareNext(TArgs& A);
  QNCore::TKLXVariant Restore(TArgs& A);
  QNCore::TKLXVariant ReceiveData(TArgs& A);
  QNCore::TKLXVariant GetDataByHashes(TArgs& A);
  QNCore::TKLXVariant GetCatalogPartEx(TArgs& A);
  QNCore::TKLXVariant BatchSessionOpen(TArgs& A);
  QNCore::TKLXVariant BatchSessionSetStatus(TArgs& A);
  QNCore::TKLXVariant Notify(TArgs& A);
  QNCore::TKLXVariant GetUpdateInfo(TArgs& A);
  QNCore::TKLXVariant GetFile(TArgs& A);

  TPeerKLXServer& FServer;
  std::vector<TPeerAccount> FAccounts;
  mutable std::mutex FLock;
  std::int32_t FCatalogHash = 1;
  // What GetAccountInfo answers and SetAccountInfo changes (an empty e-mail: the user's own).
  struct TAccountInfo {
    std::string FirstName = "Test", LastName = "User", Email;
    std::int16_t DefaultVersionCount = 10;
  } FInfo;
  std::int64_t FNextId = 1;
  std::map<std::int64_t, std::string> FBackupSets;
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, bool>>> FSetEntries;
  std::map<std::int64_t, TEntry> FEntries;
  std::map<std::int64_t, TVersion> FVersions;
  std::map<std::string, QNCore::TBytes> FChunks;
  // Chunk versions being sent, by file id.
  std::map<std::int64_t, TVersion> FPending;
  std::size_t FChunksReceived = 0;
  // The running fixed-block transfer, as a server checks it: blocks of the version's block
  // size, each block's MD5 against its bytes when the version is not encrypted, incremental
  // entries against the previous version, nothing after a short block, and the final size
  // against the blocks.
  struct TLegacyTransfer {
    bool Active = false;
    TVersion Version;
    std::vector<std::string> Previous;  // block hashes of the file's latest version
    bool Ended = false;                 // a short block came: it was the last
    std::int64_t MinSize = 0, MaxSize = 0;
  } FLegacy;
  std::vector<TLegacyPacket> FLegacyPackets;
  int FCancels = 0;
  // The block-hash listing of PrepareFirst still to hand out.
  std::vector<std::string> FHashListing;
  std::size_t FHashListed = 0;
  int FHashPageSize = 4096;
  // The running restore: the blocks still to hand out.
  std::vector<std::string> FRestoreQueue;
  // Catalog pages still to hand out (records flattened in dependency order).
  std::vector<std::pair<int, std::int64_t>> FPages;
  std::vector<std::string> FEvents;
  std::map<std::string, std::string> FSessions;
  int FSessionCount = 0;
  std::string FUpdateInfo = R"({"code":0})";
  std::map<std::string, std::string> FFiles;
  std::map<std::string, std::size_t> FFilePositions;
};

}  // namespace QNTestPeer
