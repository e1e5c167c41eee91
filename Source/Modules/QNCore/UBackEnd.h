// TBackEnd: the client of the server's base library, one method per remote procedure. Each
// method checks its arguments (EIllegalArgument "IllegalArgument", nothing sent), looks its
// procedure up in the library description, calls it through the connection facade and turns
// the answer into plain values, lists and records. It keeps no state between calls: any thread
// may call it, and the facade serialises the calls on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CommLib/KLX/UKLXLibrary.h"
#include "CommLib/UFacade.h"
#include "QNCore/UBlockHashUtils.h"
#include "QNCore/UKlxStatus.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

struct TFileSystemRec {
  std::int64_t Id = 0;
  std::int64_t FileSystemType = 0;
};
struct TDirectoryRec {
  std::int64_t Id = 0;
  std::int64_t Parent = 0;
  std::string Name;
};
struct TFileRec {
  std::int64_t Id = 0;
  std::int64_t Directory = 0;
  std::int32_t MaxVersionCount = 0;
  std::string Name;
};
struct TVersionRec {
  std::int64_t Id = 0;
  std::int64_t File_ = 0;
  std::int64_t Size = 0;
  std::int64_t Order = 0;
  std::uint32_t Win32Attributes = 0;
  // Empty when the version is not encrypted.
  std::string UTF3MD5HexPassPhrase;
  // Unix times in seconds; 0 when the server has none.
  std::int64_t CreationDate = 0;
  std::int64_t LastAccessDate = 0;
  std::int64_t LastWriteDate = 0;
  std::int32_t ChunkerId = 0;
};
struct TBackupSetRec {
  std::int64_t Id = 0;
  // The backup-set descriptor text.
  std::string Name;
};
struct TBackupSetEntryRec {
  std::int64_t BackupSetId = 0;
  std::int64_t EntryId = 0;
  bool Encrypted = false;
};
struct TDeletedEntryRec {
  std::int64_t BackupSetId = 0;
  std::int64_t EntryId = 0;
};
using TFileSystemRecs = std::vector<TFileSystemRec>;
using TDirectoryRecs = std::vector<TDirectoryRec>;
using TFileRecs = std::vector<TFileRec>;
using TVersionRecs = std::vector<TVersionRec>;
using TBackupSetRecs = std::vector<TBackupSetRec>;
using TBackupSetEntryRecs = std::vector<TBackupSetEntryRec>;
using TDeletedEntryRecs = std::vector<TDeletedEntryRec>;
using TIdList = std::vector<std::int64_t>;
using TStringList = std::vector<std::string>;

// The client description sent with the login and the update query. A plain copy of the
// process's TEnvInfo, so that tests can send a description of their own.
struct TClientInfo {
  std::string Application, Architecture, Path, Version, Host, OS, User;
  // The running process's TEnvInfo.
  static TClientInfo OfThisProcess();
};

class TBackEnd {
 public:
  // Results of GetCatalogPartEx.
  static constexpr int GCP_HASH_MATCH = 0;  // the client's catalog hash is current; no records
  static constexpr int GCP_OK = 1;          // records delivered, more pages follow
  static constexpr int GCP_OK_EOF = 2;      // records delivered, last page

  struct TBatchSessionOpenResult final : TKLXResult {
    std::string Id;
    std::int64_t BackupSetId = 0;
    std::string Repository;
    std::string Action;
    void Parse(const TJsonObject& Value) override;
  };
  struct TGetFileResult final : TKLXResult {
    bool Eof = false;
    std::int64_t ContentLength = 0;
    std::int64_t ChunkLength = 0;
    void Parse(const TJsonObject& Value) override;
  };
  struct TGetUpdateInfoResult final : TKLXResult {
    std::string Version, ReleaseDate, UrgencyStr;
    TUpdateUrgency Urgency = TUpdateUrgency::UNDEFINED;
    std::string url, Notes, Channel;
    void Parse(const TJsonObject& Value) override;
  };
  // One session event for Notify.
  struct TEvent {
    std::string SessionId;
    TBackupTarget Repository = TBackupTarget::Default;
    QNUtils::TDateTime Time;  // local time; 0 or less: none
    int Severity = 0;
    std::string MsgStr, MsgId, Data;
  };

  // Neither is owned; both must outlive this object.
  TBackEnd(TCommFacade& CommFacade, const TKLXLibrary& Tarn2BaseLib, TClientInfo ClientInfo = TClientInfo::OfThisProcess());

  TCommFacade& CommFacade() const { return FCommFacade; }
  const TKLXLibrary& Tarn2BaseLib() const { return FLib; }

  // ---- Account ----
  // The function result as received (the catalog hash).
  TKLXVariant Logout();
  bool IsPassPhraseUniform(const std::string& PassPhraseHash);
  void SetPassword(const std::string& UTFMD5HexPassword);
  // A null expiration gives 0.
  void GetAccountInfo(std::string& FirstName, std::string& LastName, std::string& Email, QNUtils::TDateTime& Expiration,
                      std::int64_t& TotalSpace, std::int64_t& UsedSpace, int& DefaultVersionCount);
  // A null or empty argument leaves that value unchanged; at least one must be given, a given
  // name or e-mail must be a non-empty text and a given count positive.
  void SetAccountInfo(const TKLXVariant& FirstName, const TKLXVariant& LastName, const TKLXVariant& Email,
                      const TKLXVariant& DefaultVersionCount);
  void SetMaxVersionCount(std::int64_t EntryId, std::int16_t Value, TIdList& DeletedVersions, TKLXVariant& UsedSpace);

  // ---- Backup sets and catalog entries ----
  void RenameBackupSet(std::int64_t BackupSetId, const std::string& NewName);
  std::int64_t CreateBackupSet(const std::string& Name);
  void DeleteBackupSet(std::int64_t BackupSetId);
  // PathIds: the id of each element of Path; an empty or null answer raises ERuntime
  // "InvalidArray". Path must be given and not empty.
  void Add(std::int64_t Parent, TFileSystemType FileSystemType, TKLXVariant& NewFileSystemId, bool IsFile,
           const TStringList* Path, TIdList& PathIds);
  void Delete(std::int64_t Id, TDeletedEntryRecs& DeletedEntries, std::int64_t& UsedSpace);
  void Rename(std::int64_t Id, const std::string& Name);
  void Move(std::int64_t Id, std::int64_t Parent, TFileSystemType FileSystemType, TKLXVariant& NewFileSystemId,
            TDeletedEntryRecs& DeletedEntries);
  void AddToBackupSet(std::int64_t BackupSetId, std::int64_t EntryId, bool Encrypted, TIdList& DeletedEntries);
  void AddToBackupSetEx(std::int64_t BackupSetId, std::int64_t EntryId, bool Encrypted, TIdList& DeletedEntries);
  void RemoveFromBackupSet(std::int64_t BackupSetId, std::int64_t EntryId);
  void RemoveFromBackupSetEx(std::int64_t BackupSetId, std::int64_t EntryId, TIdList& DeletedEntries);
  void SetBackupSetEntryEncrypted(std::int64_t BackupSetId, std::int64_t EntryId, bool Encrypted);

  // ---- Legacy fixed-block transfer ----
  // The version's block hashes are added to Hashes; true while further pages follow.
  bool PrepareFirst(std::int64_t VersionId, int& BlockSize, TBlockHashBuffer* Hashes);
  bool PrepareNext(TBlockHashBuffer* Hashes);
  // A negative Size: more packets of the version follow (VersionId, Order, UsedSpace -1 and no
  // deleted versions afterwards). The pass-phrase hash is not sent; it only forbids compression.
  void SendData(const std::string& UTF3MD5HexPassPhraseHash, const TKLXVariant& Blocks, const TStringList* Hashes,
                std::int64_t Size, std::int64_t& VersionId, std::int64_t& Order, TIdList& DeletedVersions,
                std::int64_t& UsedSpace);
  // Times are Unix seconds; a creation or last-access time of 0 travels as null.
  void SaveEx(std::int64_t FileId, std::int64_t CreationDate, std::int64_t LastAccessDate, std::int64_t LastWriteDate,
              std::uint32_t Win32Attributes, int BlockSize, const TKLXVariant& Blocks, const TStringList* Hashes,
              const std::string& UTF3MD5HexPassPhraseHash, std::int64_t Size, std::int64_t& VersionId,
              std::int64_t& Order, TIdList& DeletedVersions, std::int64_t& UsedSpace);
  void SaveNewFileEx(std::int64_t Parent, TFileSystemType FileSystemType, TKLXVariant& NewFileSystemId,
                     const TStringList* Path, TIdList& PathIds, std::int64_t CreationDate, std::int64_t LastAccessDate,
                     std::int64_t LastWriteDate, std::uint32_t Win32Attributes, int BlockSize,
                     const TKLXVariant& Blocks, const TStringList* Hashes, const std::string& UTF3MD5HexPassPhraseHash,
                     std::int64_t Size, std::int64_t& VersionId, std::int64_t& Order, TIdList& DeletedVersions,
                     std::int64_t& UsedSpace);
  // Chunker: the chunk type of the type id received (negative ids arrive as unsigned 32-bit
  // values and are read back as signed). Blocks: the received array of byte arrays.
  bool Restore(std::int64_t VersionId, int MaxSize, TQNChunkType& Chunker, TKLXVariant& Blocks);
  bool ReceiveData(int MaxSize, TKLXVariant& Blocks);
  void Cancel();
  // Cancel after another error, which is the one to report: a failure of the cancel itself is
  // only logged (Debug, after Who).
  void CancelAfterError(std::string_view Who) noexcept;

  // ---- Chunks ----
  // Available (given, empty) receives the requested hashes the server already holds.
  void Lookup(int BlockSize, const std::string& UTF3MD5HexPassPhraseHash, THashCollection* RequestedHashes,
              THashCollection* AvailableHashes);
  int GetDataByHashes(int MaxSize, std::int64_t VersionId, const std::string& Reserved, THashCollection* RequestedHashes,
                      int& BlockSize, TKLXVariant& Blocks);
  // One packet of chunks of a chunk-based version; never compressed. ChunkTypeId must be one of
  // the (negative) ids of the dynamic chunk types. Blocks is an array, empty only in the last
  // packet (EOF_). Path null: no path sent. VersionId goes as
  // the caller's current id and comes back.
  void DynamicSave(std::int64_t FileId, std::int64_t Parent, TFileSystemType FileSystemType, const TStringList* Path,
                   std::int64_t CreationDate, std::int64_t LastAccessDate, std::int64_t LastWriteDate,
                   std::uint32_t Win32Attributes, int ChunkTypeId, const TKLXVariant& Blocks, const TStringList* Hashes,
                   const std::vector<std::int64_t>& Offsets, const std::vector<std::uint32_t>& Sizes,
                   const std::string& UTF3MD5HexPassPhraseHash, std::int64_t FileSize, bool EOF_, TIdList& PathIds,
                   std::int64_t& NewFileId, std::int64_t& VersionId, std::int64_t& Order, TIdList& DeletedVersions,
                   std::int64_t& UsedSpace);

  // ---- Catalog pages ----
  // GCP_HASH_MATCH, GCP_OK or GCP_OK_EOF. The two-dimensional arrays are checked for their
  // columns before use (ERuntime "InvalidArray" otherwise).
  int GetCatalogPartEx(const TKLXVariant& HashCode, bool Next, int MaxRecs, TFileSystemRecs& FileSystemRecs,
                       TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs, TVersionRecs& VersionRecs,
                       TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs);
  // The older form, without chunker ids (ChunkerId stays 0).
  int GetCatalogPart(const TKLXVariant& HashCode, bool Next, int MaxRecs, TFileSystemRecs& FileSystemRecs,
                     TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs, TVersionRecs& VersionRecs,
                     TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs);

  // ---- JSON procedures ----
  std::string GetClientInfo() const;
  std::shared_ptr<IKLXStatus> TryLogin(const std::string& Username, const std::string& UTFMD5HexPassword);
  std::shared_ptr<IKLXStatusT<TBatchSessionOpenResult>> BatchSessionOpen(const std::string& OldId,
                                                                         std::int64_t BackupSetId,
                                                                         TBackupTarget Repository,
                                                                         TBatchSessionAction Action,
                                                                         TBatchStatus Status);
  std::shared_ptr<IKLXStatus> BatchSessionSetStatus(const std::string& Id, TBatchStatus Status);
  std::shared_ptr<IKLXStatus> Notify(const std::vector<TEvent>& Events);
  // Data receives the block of file data (a byte array).
  std::shared_ptr<IKLXStatusT<TGetFileResult>> GetFile(const std::string& url, TKLXVariant& Data);
  std::shared_ptr<IKLXStatusT<TGetUpdateInfoResult>> GetUpdateInfo();

  // The request texts, exactly as sent.
  static std::string TryLoginRequest(const std::string& Username, const std::string& UTFMD5HexPassword,
                                     const std::string& ClientInfo);
  static std::string BatchSessionOpenRequest(const std::string& OldId, std::int64_t BackupSetId,
                                             TBackupTarget Repository, TBatchSessionAction Action, TBatchStatus Status);
  static std::string BatchSessionSetStatusRequest(const std::string& Id, TBatchStatus Status);
  static std::string NotifyRequest(const std::vector<TEvent>& Events);
  static std::string GetFileRequest(const std::string& url);
  static std::string GetUpdateInfoRequest(const std::string& ClientInfo);
  static std::string ClientInfoText(const TClientInfo& Info);
  // The word of a severity ("trace" ... "error").
  static std::string SeverityWord(int Severity);

 private:
  TKLXVariant Invoke(const char* Name, std::initializer_list<int> Types, std::initializer_list<TKLXVariant*> Arguments,
                     bool AllowKLXCompression = false);
  std::string InvokeJson(const char* Name, const std::string& Request, TKLXVariant* Binary = nullptr);
  void FinishFixedBlockSave(std::int64_t Size, TKLXVariant& VersionId, TKLXVariant& Order, TKLXVariant& Deleted,
                            TKLXVariant& UsedSpace, std::int64_t& OutVersionId, std::int64_t& OutOrder,
                            TIdList& DeletedVersions, std::int64_t& OutUsedSpace);
  int CatalogPart(const char* Name, bool WithChunkers, const TKLXVariant& HashCode, bool Next, int MaxRecs,
                  TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs,
                  TVersionRecs& VersionRecs, TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs);

  TCommFacade& FCommFacade;
  const TKLXLibrary& FLib;
  TClientInfo FClientInfo;
};

// Raises EIllegalArgument "IllegalArgument" when Condition is false.
void CheckArgument(bool Condition);

}  // namespace QNCore
