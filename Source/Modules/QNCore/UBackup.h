// The choice of the backup engine for a file (TBackupFactory, by the file's chunk type) and the
// engines' common base (TCustomBackup): packet budget, free-space check, the file's size,
// attributes and dates, progress, and the stop request of the thread that created the engine.
// An engine is driven by one thread (its creator's); its sender thread is its own business.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "CommLib/KLX/UKLX.h"
#include "QNCore/UBackEnd.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

class TAccount;
class TConnection;
class TFile;
class TVersion;

QN_DECLARE_EXCEPTION(EBackup, QNUtils::Exception);
QN_DECLARE_EXCEPTION(EBbackupNotEnoughSpace, EBackup);

// A file the server does not know yet: filled by the catalog, completed by the engine once the
// server has created it.
struct TNewFile {
  std::int64_t Parent = 0;  // id of the parent directory entry
  TFileSystemType FileSystemType = TFileSystemType::fstUnknown;
  TStringList PathStrings;  // the names of the path's missing levels, the file name last
  std::string Path, TranslatedPath;
  bool Filled = false;
  TKLXVariant NewFileSystemId;  // null unless the server created the file system entry
  TIdList PathIds;
};
using PNewFile = TNewFile*;

// The stop request of a thread that runs engines. A thread that can be asked to stop (a batch
// engine thread, a job thread) registers its stop token while it runs its work; an engine
// captures the token of the thread that creates it, so a stop reaches the engine's own threads
// too. Safe for concurrent use.
class TInterruptibleThredHelper {
 public:
  // The calling thread's: the token of its innermost live registration, or one never stopped.
  static TInterruptibleThredHelper CurrentThread() noexcept;
  bool IsTerminated() const noexcept { return FToken.stop_requested(); }
  // The token itself, for a run that forwards the thread's request to a stop source of its own.
  const std::stop_token& Token() const noexcept { return FToken; }

  // Makes Token the calling thread's stop request for the registration's life.
  class TRegistration {
   public:
    explicit TRegistration(std::stop_token Token) noexcept;
    ~TRegistration();
    TRegistration(const TRegistration&) = delete;
    TRegistration& operator=(const TRegistration&) = delete;

   private:
    std::stop_token FPrevious;
  };

 private:
  explicit TInterruptibleThredHelper(std::stop_token Token) noexcept : FToken(std::move(Token)) {}
  std::stop_token FToken;
};

class TCustomBackup {
 public:
  // Remembers the creating thread, the connection (not owned), the path to read and the free
  // space; with a level-1 pass-phrase hash, the version is encrypted and carries the level-3
  // hash. The packet budget is min(round(0.9 * M), M - 1024), M the facade's maximum outgoing
  // buffer, rounded half to even; a budget below the environment's MinBlockSize raises EBackup
  // "PacketTooSmall".
  TCustomBackup(TConnection& Connection, std::string TranslatedPath, const std::string& UTFMD5HexPassPhrase,
                std::int64_t FreeSpace);
  TCustomBackup(const TCustomBackup&) = delete;
  TCustomBackup& operator=(const TCustomBackup&) = delete;
  virtual ~TCustomBackup() = default;

  // Takes the file's status (a file larger than the free space raises EBbackupNotEnoughSpace
  // "NotEnoughSpace" before anything is sent), then runs the engine. Once per engine.
  void Backup();

  // Before Backup: the catalog entry of a known file, or none (null) and a NewFile for a new one.
  void SetCatalogFile(TFile* Value) noexcept { FCatalogFile = Value; }
  TFile* CatalogFile() const noexcept { return FCatalogFile; }
  // Not owned; it must live until the engine is freed.
  void SetNewFile(PNewFile Value) noexcept { FNewFile = Value; }
  PNewFile NewFile() const noexcept { return FNewFile; }

  // After Backup: the version written (its ChunkerId turns back into a chunk type with
  // TQNChunkTypeHelper::FromTypeId), the versions the server dropped, the account's used space.
  const TVersionRec& NewVersion() const noexcept { return FNewVersion; }
  const TIdList& DeletedVersionsId() const noexcept { return FDeletedVersionsId; }
  std::int64_t UsedSpace() const noexcept { return FUsedSpace; }

  // The packet budget (bytes of blocks or chunks in one packet).
  int MaxPacketSize() const noexcept { return FMaxPacketSize; }
  // min(round(0.9 * MaxOutBufferSize), MaxOutBufferSize - 1024), rounded half to even.
  static int ComputeMaxPacketSize(int MaxOutBufferSize) noexcept;

 protected:
  virtual void DoBackup() = 0;
  // EBbackupNotEnoughSpace "NotEnoughSpace" when Size exceeds the free space.
  void CheckForFreeSpace(std::int64_t Size) const;
  // Reports (Operation, NewVersion.Size, the size at the start) through the connection, then
  // leaves by the silent abort (QNUtils::EAbort) when the creating thread was asked to stop.
  // Any thread of the engine may call it.
  void FireProgress(TFileOperation Operation);
  // NewVersion.Size += Bytes. While the engine's threads run, the size changes only through it,
  // since FireProgress may read it on another thread.
  void AddToVersionSize(std::int64_t Bytes);

  TInterruptibleThredHelper FCurrentThread;
  TConnection& FConnection;
  std::string FFileName;  // the path to read (possibly inside a snapshot)
  std::int64_t FFreeSpace;
  bool FEncrypted = false;
  std::string FUTFMD5HexPassPhrase, FUTF2MD5HexPassPhrase;
  int FMaxPacketSize = 0;
  TFile* FCatalogFile = nullptr;
  TVersion* FPreviousVersion = nullptr;  // what the legacy engine compares with
  std::int64_t FOnDiskFileSize = 0;
  TVersionRec FNewVersion;
  PNewFile FNewFile = nullptr;
  TIdList FDeletedVersionsId;
  std::int64_t FUsedSpace = 0;

 private:
  std::mutex FSizeLock;  // FNewVersion.Size
  // The file's status: size (checked against the free space), attributes, the three dates.
  void PrepareNewFile();
};

struct TBackupFactory {
  // The engine for the file Path (the catalog's path: its file name decides, by the chunk-type
  // rules of the account's profile); it reads TranslatedPath. The caller owns the engine.
  static std::unique_ptr<TCustomBackup> CreateBackupObject(const TAccount& Account, TConnection& Connection,
                                                           const std::string& Path, const std::string& TranslatedPath,
                                                           const std::string& UTFMD5HexPassPhrase,
                                                           std::int64_t FreeSpace);
  // The legacy fixed-block engine for the legacy types of the table (NULL_CHUNK included), the
  // chunk engine for every other type.
  static std::unique_ptr<TCustomBackup> CreateBackupObject(TQNChunkType ChunkType, TConnection& Connection,
                                                           const std::string& TranslatedPath,
                                                           const std::string& UTFMD5HexPassPhrase,
                                                           std::int64_t FreeSpace);
};

}  // namespace QNCore
