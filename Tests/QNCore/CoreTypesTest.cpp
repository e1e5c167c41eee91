#include <gtest/gtest.h>

#include "QNCore/UError.h"
#include "QNCore/UQnCoreTypes.h"

using namespace QNCore;

TEST(CoreTypesTest, OrdinalsFollowTheDeclaredOrder) {
  // Ordinals are stored in the registry and compared across modules.
  struct TRow {
    std::size_t Ordinal;
    std::string_view Name;
  };
  const TRow Statuses[] = {{0, "NONE"}, {5, "PAUSED"}, {7, "COMPLETED_WARNING"}, {10, "ABORTED"}};
  for (const TRow& R : Statuses) EXPECT_EQ(EnumName(static_cast<TBatchStatus>(R.Ordinal)), R.Name) << R.Name;
  EXPECT_EQ(EnumCount<TBatchStatus>(), 11u);
  EXPECT_EQ(EnumCount<FileStatus>(), 11u);
  EXPECT_EQ(EnumCount<TBatchModeElt>(), 9u);
  EXPECT_EQ(static_cast<int>(TBatchModeElt::bmKeepNetworkConnexions), 8);
  EXPECT_EQ(static_cast<int>(TProxyMode::pmSOCKSv5), 3);
  EXPECT_EQ(static_cast<int>(TUpdateUrgency::CRITICAL), 6);
  EXPECT_EQ(static_cast<int>(TBatchEvent::Finished), 10);
  EXPECT_EQ(EnumName(TScheduleAction::saSynchronizeFull_old), "saSynchronizeFull_old");
}

TEST(CoreTypesTest, OrdinalsFromOutsideAreChecked) {
  EXPECT_EQ(EnumFromOrdinal<TProxyMode>(2), TProxyMode::pmSOCKSv4);
  EXPECT_FALSE(EnumFromOrdinal<TProxyMode>(4));
  EXPECT_FALSE(EnumFromOrdinal<TProxyMode>(-1));
  EXPECT_FALSE(EnumFromOrdinal<TBatchStatus>(11));
  EXPECT_FALSE(ProtocolFeatureFromOrdinal(0));
  EXPECT_FALSE(ProtocolFeatureFromOrdinal(8));
  EXPECT_EQ(ProtocolFeatureFromOrdinal(1), TProtocolFeature::pfVersionBlockHashes);
  EXPECT_EQ(ProtocolFeatureFromOrdinal(7), TProtocolFeature::pfProtocol8);
}

TEST(CoreTypesTest, SessionActionWords) {
  const std::pair<TBatchSessionAction, std::string_view> Words[] = {{TBatchSessionAction::Undefined, ""},
                                                                   {TBatchSessionAction::Backup, "backup"},
                                                                   {TBatchSessionAction::Restore, "restore"},
                                                                   {TBatchSessionAction::Purge, "purge"},
                                                                   {TBatchSessionAction::Update, "update"}};
  for (const auto& [Action, Word] : Words) EXPECT_EQ(TBatchSessionActionHelper::ToString(Action), Word);

  const std::pair<std::string_view, TBatchSessionAction> Texts[] = {{"", TBatchSessionAction::Undefined},
                                                                   {"Backup", TBatchSessionAction::Backup},
                                                                   {"BACKUP", TBatchSessionAction::Backup},
                                                                   {"restore", TBatchSessionAction::Restore},
                                                                   {"Purge", TBatchSessionAction::Purge},
                                                                   {"UPDATE", TBatchSessionAction::Update}};
  for (const auto& [Text, Action] : Texts) EXPECT_EQ(TBatchSessionActionHelper::From(Text), Action) << Text;
}

TEST(CoreTypesTest, UnknownSessionActionWordRaisesInvalidCast) {
  try {
    TBatchSessionActionHelper::From("synchronize");
    FAIL() << "no exception";
  } catch (const EInvalidCast& E) {
    EXPECT_EQ(E.Message(), "Can not convert \"synchronize\" to TBatchSessionAction");
  }
}

TEST(CoreTypesTest, SessionActionOfScheduleAction) {
  const std::pair<TScheduleAction, TBatchSessionAction> Rows[] = {
      {TScheduleAction::saNone, TBatchSessionAction::Undefined},
      {TScheduleAction::saBackup_old, TBatchSessionAction::Backup},
      {TScheduleAction::saBackupFull, TBatchSessionAction::Backup},
      {TScheduleAction::saRestore_old, TBatchSessionAction::Restore},
      {TScheduleAction::saRestoreFull, TBatchSessionAction::Restore},
      {TScheduleAction::saSynchronize_old, TBatchSessionAction::Backup},
      {TScheduleAction::saSynchronizeFull_old, TBatchSessionAction::Backup}};
  for (const auto& [Schedule, Session] : Rows)
    EXPECT_EQ(TBatchSessionActionHelper::From(Schedule), Session) << EnumName(Schedule);
}

TEST(CoreTypesTest, BatchStatusWords) {
  EXPECT_EQ(TBatchStatusHelper::ToString(TBatchStatus::COMPLETED_ERROR), "COMPLETED_ERROR");
  EXPECT_EQ(TBatchStatusHelper::From("completed_warning"), TBatchStatus::COMPLETED_WARNING);
  EXPECT_EQ(TBatchStatusHelper::From("RUNNING"), TBatchStatus::RUNNING);
  // No value outside the enumeration: a text that names no status is an error.
  EXPECT_THROW(TBatchStatusHelper::From("FINISHED"), EInvalidCast);
  EXPECT_THROW(TBatchStatusHelper::From(""), EInvalidCast);
}

TEST(CoreTypesTest, RunningMode) {
  const std::pair<TBatchStatus, bool> Rows[] = {
      {TBatchStatus::RUNNING, true},  {TBatchStatus::RUNNING_WARNING, true}, {TBatchStatus::RUNNING_ERROR, true},
      {TBatchStatus::PAUSED, false},  {TBatchStatus::PENDING, false},        {TBatchStatus::COMPLETED, false},
      {TBatchStatus::NONE, false},    {TBatchStatus::ABORTED, false}};
  for (const auto& [Status, Running] : Rows)
    EXPECT_EQ(TBatchStatusHelper::InRunningMode(Status), Running) << EnumName(Status);
}

TEST(CoreTypesTest, RepositoryWordsAndNamesWithoutCase) {
  EXPECT_EQ(BackupTargetWord(TBackupTarget::Default), "");
  EXPECT_EQ(BackupTargetWord(TBackupTarget::RemoteOnly), "cloud");
  EXPECT_EQ(BackupTargetWord(TBackupTarget::LocalAndRemote), "mixed");
  EXPECT_EQ(BackupTargetWord(TBackupTarget::LocalOnly), "local");
  EXPECT_EQ(EnumFromName<TUpdateUrgency>("critical"), TUpdateUrgency::CRITICAL);
  EXPECT_EQ(EnumFromName<TUpdateUrgency>("Hight"), TUpdateUrgency::HIGHT);
  EXPECT_FALSE(EnumFromName<TUpdateUrgency>("urgent"));
}

TEST(CoreTypesTest, EnumSetOperations) {
  TBatchMode Mode = {TBatchModeElt::bmBackup, TBatchModeElt::bmKeepNetworkConnexions};
  EXPECT_TRUE(Mode.Contains(TBatchModeElt::bmBackup));
  EXPECT_FALSE(Mode.Contains(TBatchModeElt::bmRestore));
  Mode.Include(TBatchModeElt::bmPurgeDeletedFiles).Exclude(TBatchModeElt::bmBackup);
  EXPECT_EQ(Mode, (TBatchMode{TBatchModeElt::bmPurgeDeletedFiles, TBatchModeElt::bmKeepNetworkConnexions}));
  EXPECT_EQ(Mode.Bits(), (1u << 2) | (1u << 8));
  const TBatchMode Other = {TBatchModeElt::bmPurgeDeletedFiles, TBatchModeElt::bmRestore};
  EXPECT_EQ(Mode & Other, TBatchMode{TBatchModeElt::bmPurgeDeletedFiles});
  EXPECT_EQ((Mode | Other).Bits(), (1u << 2) | (1u << 3) | (1u << 8));
  EXPECT_EQ(Mode - Other, TBatchMode{TBatchModeElt::bmKeepNetworkConnexions});
  EXPECT_TRUE(TBatchMode().Empty());
  EXPECT_FALSE(BATCH_STATUS_RUNNING_SET.Contains(TBatchStatus::PAUSED));
}
