#include "QNCore/UBackup.h"

#include <algorithm>
#include <utility>

#include "QNCore/UBackupDynamic.h"
#include "QNCore/UBackupFixedLegacy.h"
#include "QNCore/UConnection.h"
#include "QNCore/UAccount.h"
#include "QNCore/UEnvironment.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNShellHelper::TUTCHelper;

namespace {

thread_local std::stop_token CurrentStopToken;

}  // namespace

TInterruptibleThredHelper TInterruptibleThredHelper::CurrentThread() noexcept {
  return TInterruptibleThredHelper(CurrentStopToken);
}

TInterruptibleThredHelper::TRegistration::TRegistration(std::stop_token Token) noexcept
    : FPrevious(std::exchange(CurrentStopToken, std::move(Token))) {}

TInterruptibleThredHelper::TRegistration::~TRegistration() { CurrentStopToken = std::move(FPrevious); }

TCustomBackup::TCustomBackup(TConnection& Connection, std::string TranslatedPath,
                             const std::string& UTFMD5HexPassPhrase, std::int64_t FreeSpace)
    : FCurrentThread(TInterruptibleThredHelper::CurrentThread()),
      FConnection(Connection),
      FFileName(std::move(TranslatedPath)),
      FFreeSpace(FreeSpace) {
  if (!UTFMD5HexPassPhrase.empty()) {
    FEncrypted = true;
    FUTFMD5HexPassPhrase = UTFMD5HexPassPhrase;
    FUTF2MD5HexPassPhrase = NextPassPhraseLevel(FUTFMD5HexPassPhrase);
    FNewVersion.UTF3MD5HexPassPhrase = NextPassPhraseLevel(FUTF2MD5HexPassPhrase);
  }
  FMaxPacketSize = ComputeMaxPacketSize(FConnection.GetFacade().MaxOutBuffer());
  if (FMaxPacketSize < TEnvironment::GetMinBlockSize()) throw EBackup(QNUtils::ResMsg("PacketTooSmall"));
}

int TCustomBackup::ComputeMaxPacketSize(int MaxOutBufferSize) noexcept {
  // 0.9 * M is 9M / 10: worked in integers, the half-way case is exact and goes to the even neighbour.
  const std::int64_t tenths = 9 * static_cast<std::int64_t>(MaxOutBufferSize);
  std::int64_t rounded = tenths / 10;
  const std::int64_t rest = tenths % 10;
  if (rest > 5 || (rest == 5 && rounded % 2 != 0)) ++rounded;
  return static_cast<int>(std::min<std::int64_t>(rounded, static_cast<std::int64_t>(MaxOutBufferSize) - 1024));
}

void TCustomBackup::Backup() {
  QNUtils::TMethodLogger log("Backup", "File %s ", FFileName);
  PrepareNewFile();
  DoBackup();
}

void TCustomBackup::PrepareNewFile() {
  QNUtils::TStatData stat;
  // The engines read what a link leads to, so its status is the one that counts.
  if (!QNUtils::TWin32File::Stat(FFileName, stat, true))
    throw EBackup(QNUtils::ResMsgFmt("FileStatError", FFileName));
  CheckForFreeSpace(stat.FileSize);
  FOnDiskFileSize = stat.FileSize;
  FNewVersion.Size = 0;
  FNewVersion.Win32Attributes = stat.FileAttributes;
  FNewVersion.CreationDate = TUTCHelper::SafeFileTimeToUnix(stat.CreationTime);
  FNewVersion.LastAccessDate = TUTCHelper::SafeFileTimeToUnix(stat.LastAccessTime);
  FNewVersion.LastWriteDate = TUTCHelper::SafeFileTimeToUnix(stat.LastWriteTime);
}

void TCustomBackup::CheckForFreeSpace(std::int64_t Size) const {
  if (FFreeSpace < Size) throw EBbackupNotEnoughSpace(QNUtils::ResMsg("NotEnoughSpace"));
}

void TCustomBackup::FireProgress(TFileOperation Operation) {
  std::int64_t position;
  {
    std::lock_guard guard(FSizeLock);
    position = FNewVersion.Size;
  }
  FConnection.FireProgress(Operation, position, FOnDiskFileSize);
  if (FCurrentThread.IsTerminated()) throw QNUtils::EAbort("Operation aborted");
}

void TCustomBackup::AddToVersionSize(std::int64_t Bytes) {
  std::lock_guard guard(FSizeLock);
  FNewVersion.Size += Bytes;
}

std::unique_ptr<TCustomBackup> TBackupFactory::CreateBackupObject(const TAccount& Account, TConnection& Connection,
                                                                  const std::string& Path,
                                                                  const std::string& TranslatedPath,
                                                                  const std::string& UTFMD5HexPassPhrase,
                                                                  std::int64_t FreeSpace) {
  const TQNChunkType type = Account.GetProfile()->GetChunkerTypeFactory()->GetChunkerType(Path);
  return CreateBackupObject(type, Connection, TranslatedPath, UTFMD5HexPassPhrase, FreeSpace);
}

std::unique_ptr<TCustomBackup> TBackupFactory::CreateBackupObject(TQNChunkType ChunkType, TConnection& Connection,
                                                                  const std::string& TranslatedPath,
                                                                  const std::string& UTFMD5HexPassPhrase,
                                                                  std::int64_t FreeSpace) {
  // The type table marks NULL_CHUNK as legacy: a profile row naming it gets the legacy engine,
  // whose blocks need no chunk type, rather than a chunk engine that cannot cut the file.
  if (TQNChunkTypeHelper::IsLegacy(ChunkType))
    return std::make_unique<TBackupFixedLegacy>(Connection, TranslatedPath, UTFMD5HexPassPhrase, FreeSpace);
  return std::make_unique<TBackupDynamic>(ChunkType, Connection, TranslatedPath, UTFMD5HexPassPhrase, FreeSpace);
}

}  // namespace QNCore
