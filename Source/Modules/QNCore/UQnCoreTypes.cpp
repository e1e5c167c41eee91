#include "QNCore/UQnCoreTypes.h"

#include "QNCore/UError.h"
#include "QNUtils/UFormat.h"

namespace QNCore {

namespace {

constexpr std::array<std::string_view, 5> ACTION_WORDS = {"", "backup", "restore", "purge", "update"};
constexpr std::array<std::string_view, 4> TARGET_WORDS = {"", "cloud", "mixed", "local"};

}  // namespace

std::optional<TProtocolFeature> ProtocolFeatureFromOrdinal(std::int64_t Ordinal) {
  if (Ordinal < 1 || Ordinal > 7) return std::nullopt;
  return static_cast<TProtocolFeature>(Ordinal);
}

std::string_view BackupTargetWord(TBackupTarget Target) { return TARGET_WORDS.at(static_cast<std::size_t>(Target)); }

std::string_view TBatchSessionActionHelper::ToString(TBatchSessionAction Action) {
  return ACTION_WORDS.at(static_cast<std::size_t>(Action));
}

TBatchSessionAction TBatchSessionActionHelper::From(std::string_view Text) {
  for (std::size_t I = 0; I < ACTION_WORDS.size(); ++I)
    if (QNUtils::SameText(ACTION_WORDS[I], Text)) return static_cast<TBatchSessionAction>(I);
  throw EInvalidCast(QNUtils::Format("Can not convert \"%s\" to TBatchSessionAction", Text));
}

TBatchSessionAction TBatchSessionActionHelper::From(TScheduleAction Action) {
  switch (Action) {
    case TScheduleAction::saNone:
      return TBatchSessionAction::Undefined;
    case TScheduleAction::saRestore_old:
    case TScheduleAction::saRestoreFull:
      return TBatchSessionAction::Restore;
    case TScheduleAction::saBackup_old:
    case TScheduleAction::saBackupFull:
    case TScheduleAction::saSynchronize_old:
    case TScheduleAction::saSynchronizeFull_old:
      return TBatchSessionAction::Backup;
  }
  throw QNUtils::EAssertionFailed("UQnCoreTypes: schedule action out of range");
}

std::string_view TBatchStatusHelper::ToString(TBatchStatus Status) { return EnumName(Status); }

TBatchStatus TBatchStatusHelper::From(std::string_view Text) {
  if (auto Status = EnumFromName<TBatchStatus>(Text)) return *Status;
  throw EInvalidCast(QNUtils::Format("Can not convert \"%s\" to TBatchStatus", Text));
}

}  // namespace QNCore
