// The enumerations, sets, small records, event types and batch interfaces that QNCore shares
// with every program of the suite, and the words of statuses and session actions. Ordinals are
// stored in the registry and compared across modules: the value lists and their order are fixed.
// A number or text from outside becomes an enumeration value only through the checked helpers
// below. Thread-safe (constants and pure functions).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QNCore/UEnumSet.h"
#include "QNUtils/UUtils.h"

namespace QNLogHelper {
class ICompositeAppender;
}

namespace QNCore {

enum class TProfileScope : std::uint8_t { psUser, psSystem };
enum class TScheduleTaskType : std::uint8_t { sttNone, sttHourly, sttDaily, sttWeekly, sttMonthly };
enum class TDayOfWeek : std::uint8_t {
  dowMonday, dowTuesday, dowWednesday, dowThursday, dowFriday, dowSaturday, dowSunday
};
enum class TScheduleAction : std::uint8_t {
  saNone, saBackup_old, saBackupFull, saRestore_old, saRestoreFull, saSynchronize_old, saSynchronizeFull_old
};
enum class TDeleteMode : std::uint8_t { dmDelete, dmRecyclexxx };
// Sent to the server as a short.
enum class TFileSystemType : std::uint8_t { fstUnknown, fstWin32 };
enum class TBatchModeElt : std::uint8_t {
  bmRestrict_old, bmBackup, bmPurgeDeletedFiles, bmRestore, bmNoCheckDateTime, bmRestoreTo,
  bmRestoreUntil, bmTemporayDisablePurge, bmKeepNetworkConnexions
};
enum class TBatchElementAction : std::uint8_t {
  baBackupNewVersion, baBackupNewFile, baRestore, baAmbiguous, baCreateLocalDir, baCreateRemoteDir,
  baRestoreCopyTo, baPurge
};
enum class FileStatus : std::uint8_t {
  fsUnknown, fsFileSynced, fsFileMissingLocal, fsFileMissingRemote, fsFileMissingBoth, fsFileNewerLocal,
  fsFileNewerRemote, fsFiltered, fsFileLeftExcluded, fsFileRigthExcluded, fsError
};
enum class TProxyMode : std::uint8_t { pmNoProxy, pmHTTP, pmSOCKSv4, pmSOCKSv5 };
enum class TCacheStrategy : std::uint8_t { csNone, csRead, csWrite, csReadWrite };
enum class TFileOperation : std::uint8_t { foBackup, foRestore, foPrepare, foLookup };
enum class TOperatingRangeRestriction : std::uint8_t { None, PauseInWorkedHours };
enum class TBatchEvent : std::uint8_t {
  None, FileSystemAnalysis, EstablishingNetworkConnections, CreatingVSS, Backuping, Restoring,
  CreatingLocalDir, CreatingRemoteDir, CopyTo, Purging, Finished
};
enum class TLocalBackupMode : std::uint8_t { Default, Echo, Version };
enum class TBackupTarget : std::uint8_t { Default, RemoteOnly, LocalAndRemote, LocalOnly };
enum class TBatchSessionAction : std::uint8_t { Undefined, Backup, Restore, Purge, Update };
enum class TBatchStatus : std::uint8_t {
  NONE, PENDING, RUNNING, RUNNING_WARNING, RUNNING_ERROR, PAUSED, COMPLETED, COMPLETED_WARNING,
  COMPLETED_ERROR, CANCELED, ABORTED
};
enum class TBatchProgressCause : std::uint8_t {
  STEP, FILE_NEW, FILE_PROGRESS, TERMINATED, STATUS_CHANGED, BACKUPSET_CHANGED
};
enum class TUpdateUrgency : std::uint8_t { UNDEFINED, NONE, LOW, MEDIUM, HIGHT, EMERGENCY, CRITICAL };

// Features of the server protocol; ordinals 1 to 7 (0 and values above 7 are not features).
enum class TProtocolFeature : std::uint8_t {
  pfVersionBlockHashes = 1, pfMaxVersionCount, pfBackupSetEntryEx, pfLookup, pfCatalogPartEx,
  pfDiffRestore, pfProtocol8
};
// The feature of an ordinal, none for 0 and values above 7.
std::optional<TProtocolFeature> ProtocolFeatureFromOrdinal(std::int64_t Ordinal);

using TBatchMode = EnumSet<TBatchModeElt>;
using TBatchStatusSet = EnumSet<TBatchStatus>;
using TBatchProgressCauseSet = EnumSet<TBatchProgressCause>;

inline constexpr TBatchStatusSet BATCH_STATUS_RUNNING_SET = {
    TBatchStatus::RUNNING, TBatchStatus::RUNNING_WARNING, TBatchStatus::RUNNING_ERROR};

// One row of the protocol feature table: the lowest and highest protocol level having Feature.
struct TProtocolFeaturesVersion {
  TProtocolFeature Feature;
  std::uint8_t Lower;
  std::uint8_t Higher;
};

// One hour of a schedule, boxed for lists.
struct THour {
  std::uint16_t Hour = 0;
};

// ---- Value names and checked conversions -------------------------------------------------------
// TEnumTraits<T>::Names lists the value names of T in ordinal order; TypeName names T.
template <class T>
struct TEnumTraits;

#define QN_ENUM_TRAITS(T, ...)                                                   \
  template <>                                                                    \
  struct TEnumTraits<T> {                                                        \
    static constexpr std::string_view TypeName = #T;                             \
    static constexpr auto Names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

QN_ENUM_TRAITS(TProfileScope, "psUser", "psSystem");
QN_ENUM_TRAITS(TScheduleTaskType, "sttNone", "sttHourly", "sttDaily", "sttWeekly", "sttMonthly");
QN_ENUM_TRAITS(TDayOfWeek, "dowMonday", "dowTuesday", "dowWednesday", "dowThursday", "dowFriday",
               "dowSaturday", "dowSunday");
QN_ENUM_TRAITS(TScheduleAction, "saNone", "saBackup_old", "saBackupFull", "saRestore_old", "saRestoreFull",
               "saSynchronize_old", "saSynchronizeFull_old");
QN_ENUM_TRAITS(TDeleteMode, "dmDelete", "dmRecyclexxx");
QN_ENUM_TRAITS(TFileSystemType, "fstUnknown", "fstWin32");
QN_ENUM_TRAITS(TBatchModeElt, "bmRestrict_old", "bmBackup", "bmPurgeDeletedFiles", "bmRestore",
               "bmNoCheckDateTime", "bmRestoreTo", "bmRestoreUntil", "bmTemporayDisablePurge",
               "bmKeepNetworkConnexions");
QN_ENUM_TRAITS(TBatchElementAction, "baBackupNewVersion", "baBackupNewFile", "baRestore", "baAmbiguous",
               "baCreateLocalDir", "baCreateRemoteDir", "baRestoreCopyTo", "baPurge");
QN_ENUM_TRAITS(FileStatus, "fsUnknown", "fsFileSynced", "fsFileMissingLocal", "fsFileMissingRemote",
               "fsFileMissingBoth", "fsFileNewerLocal", "fsFileNewerRemote", "fsFiltered", "fsFileLeftExcluded",
               "fsFileRigthExcluded", "fsError");
QN_ENUM_TRAITS(TProxyMode, "pmNoProxy", "pmHTTP", "pmSOCKSv4", "pmSOCKSv5");
QN_ENUM_TRAITS(TCacheStrategy, "csNone", "csRead", "csWrite", "csReadWrite");
QN_ENUM_TRAITS(TFileOperation, "foBackup", "foRestore", "foPrepare", "foLookup");
QN_ENUM_TRAITS(TOperatingRangeRestriction, "None", "PauseInWorkedHours");
QN_ENUM_TRAITS(TBatchEvent, "None", "FileSystemAnalysis", "EstablishingNetworkConnections", "CreatingVSS",
               "Backuping", "Restoring", "CreatingLocalDir", "CreatingRemoteDir", "CopyTo", "Purging", "Finished");
QN_ENUM_TRAITS(TLocalBackupMode, "Default", "Echo", "Version");
QN_ENUM_TRAITS(TBackupTarget, "Default", "RemoteOnly", "LocalAndRemote", "LocalOnly");
QN_ENUM_TRAITS(TBatchSessionAction, "Undefined", "Backup", "Restore", "Purge", "Update");
QN_ENUM_TRAITS(TBatchStatus, "NONE", "PENDING", "RUNNING", "RUNNING_WARNING", "RUNNING_ERROR", "PAUSED",
               "COMPLETED", "COMPLETED_WARNING", "COMPLETED_ERROR", "CANCELED", "ABORTED");
QN_ENUM_TRAITS(TBatchProgressCause, "STEP", "FILE_NEW", "FILE_PROGRESS", "TERMINATED", "STATUS_CHANGED",
               "BACKUPSET_CHANGED");
QN_ENUM_TRAITS(TUpdateUrgency, "UNDEFINED", "NONE", "LOW", "MEDIUM", "HIGHT", "EMERGENCY", "CRITICAL");

#undef QN_ENUM_TRAITS

template <class T>
constexpr std::size_t EnumCount() {
  return TEnumTraits<T>::Names.size();
}

// The value name as declared ("COMPLETED_ERROR").
template <class T>
constexpr std::string_view EnumName(T Value) {
  const auto Ordinal = static_cast<std::size_t>(Value);
  return Ordinal < EnumCount<T>() ? TEnumTraits<T>::Names[Ordinal] : std::string_view();
}

// The value of an ordinal read from outside (registry, file, peer); none when out of range.
template <class T>
constexpr std::optional<T> EnumFromOrdinal(std::int64_t Ordinal) {
  if (Ordinal < 0 || Ordinal >= static_cast<std::int64_t>(EnumCount<T>())) return std::nullopt;
  return static_cast<T>(Ordinal);
}

// The value whose name equals Text, without regard to case; none when no name matches.
template <class T>
std::optional<T> EnumFromName(std::string_view Text) {
  for (std::size_t I = 0; I < EnumCount<T>(); ++I)
    if (QNUtils::SameText(TEnumTraits<T>::Names[I], Text)) return static_cast<T>(I);
  return std::nullopt;
}

// ---- Words of statuses and session actions ------------------------------------------------------

// The repository word of a backup target: "", "cloud", "mixed", "local".
std::string_view BackupTargetWord(TBackupTarget Target);

struct TBatchSessionActionHelper {
  // "", "backup", "restore", "purge", "update".
  static std::string_view ToString(TBatchSessionAction Action);
  // The action whose word equals Text without regard to case (the empty text gives Undefined);
  // any other text raises EInvalidCast "Can not convert "<Text>" to TBatchSessionAction".
  static TBatchSessionAction From(std::string_view Text);
  static TBatchSessionAction From(TScheduleAction Action);
};

struct TBatchStatusHelper {
  // The value name as declared, upper case; the profiles store it so.
  static std::string_view ToString(TBatchStatus Status);
  // The status whose name equals Text without regard to case; a text that names no status raises
  // EInvalidCast "Can not convert "<Text>" to TBatchStatus" (no value outside the enumeration).
  static TBatchStatus From(std::string_view Text);
  static bool InRunningMode(TBatchStatus Status) { return BATCH_STATUS_RUNNING_SET.Contains(Status); }
};

// ---- Events and batch interfaces -----------------------------------------------------------------

class IBatchState;
using TQNCoreOnProgressEvent =
    std::function<void(void* Sender, TFileOperation Operation, std::int64_t Position, std::int64_t EstimatedSize)>;
using TOnBatchProgress =
    std::function<void(void* Sender, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State)>;
using TOnStop = std::function<void(void* Sender)>;

// The read-only state of a batch run (the behaviour is the batch context's).
class IBatchState {
 public:
  virtual ~IBatchState() = default;
  virtual int GetActionCount() const = 0;
  virtual int GetCurrentActionIndex() const = 0;
  virtual std::string GetCurrentFile() const = 0;
  virtual int GetErrorCount() const = 0;
  virtual int GetWarningCount() const = 0;
  virtual int GetFileBackupedCount() const = 0;
  virtual std::int64_t GetFilePos() const = 0;
  virtual int GetFilePurgedCount() const = 0;
  virtual int GetFileRestoredCount() const = 0;
  virtual std::int64_t GetFileSize() const = 0;
  virtual TBatchEvent GetLastBatchEvent() const = 0;
  virtual int GetNewFileBackupedCount() const = 0;
  virtual TBatchStatus GetStatus() const = 0;
  virtual std::int64_t GetCurrentBackupSetId() const = 0;
};

class IWritableBatchState : public IBatchState {
 public:
  virtual void Clear() = 0;
  virtual void SetActionCount(int Value) = 0;
  virtual void SetCurrentActionIndex(int Value) = 0;
  virtual void SetStatus(TBatchStatus Value) = 0;
  virtual void SetCurrentFile(const std::string& Value) = 0;
  virtual void SetErrorCount(int Value) = 0;
  virtual void SetFileBackupedCount(int Value) = 0;
  virtual void SetFilePos(std::int64_t Value) = 0;
  virtual void SetFilePurgedCount(int Value) = 0;
  virtual void SetFileRestoredCount(int Value) = 0;
  virtual void SetFileSize(std::int64_t Value) = 0;
  virtual void SetLastBatchEvent(TBatchEvent Value) = 0;
  virtual void SetNewFileBackupedCount(int Value) = 0;
  virtual void SetCurrentBackupSetId(std::int64_t Value) = 0;
  virtual void IncNewFileBackupedCount() = 0;
  virtual void IncErrorCount() = 0;
  virtual void IncWarningCount() = 0;
  virtual void IncFileBackupedCount() = 0;
  virtual void IncFileRestoredCount() = 0;
  virtual void IncFilePurgedCount() = 0;
};

// The stop request of a running task.
class ITaskAbort {
 public:
  virtual ~ITaskAbort() = default;
  virtual bool GetStopped() const = 0;
  virtual void Stop(TBatchStatus Value) = 0;
  virtual TOnStop GetOnStop() const = 0;
  virtual void SetOnStop(TOnStop Value) = 0;
};

class IBatchContext : public ITaskAbort {
 public:
  virtual std::shared_ptr<QNLogHelper::ICompositeAppender> GetAppender() const = 0;
  virtual std::shared_ptr<IWritableBatchState> GetBatchState() const = 0;
  virtual void DoOnBatchProgress(TBatchProgressCauseSet Causes) = 0;
  virtual TOnBatchProgress GetOnBatchProgress() const = 0;
  virtual void SetOnBatchProgress(TOnBatchProgress Value) = 0;
  virtual void Clear() = 0;
};

}  // namespace QNCore
