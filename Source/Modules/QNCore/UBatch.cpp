#include "QNCore/UBatch.h"

#include "QNLogHelper/UDiary.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNCore {
namespace {

bool IsStopped(TBatchStatus Status) {
  return Status == TBatchStatus::PAUSED || Status == TBatchStatus::CANCELED ||
         Status == TBatchStatus::ABORTED;
}

// A stop request stands until its owner prepares a new run or resumes a paused one. Whatever
// else the engine sets after the request (the CANCELED of a late check, an error or completion
// status from its counters) would hide that the batch was stopped, or how: the scheduler keeps
// a paused job for later and ends a cancelled one.
bool MayReplace(TBatchStatus Current, TBatchStatus Value) {
  switch (Current) {
    case TBatchStatus::PAUSED:
      return Value == TBatchStatus::PENDING || TBatchStatusHelper::InRunningMode(Value);
    case TBatchStatus::CANCELED:
      return Value == TBatchStatus::PENDING;
    default:
      return true;
  }
}

}  // namespace

// ---- TCustomBatchContext ----------------------------------------------------------------------

TCustomBatchContext::TCustomBatchContext() : FBatchState(std::make_shared<TBatchState>(this)) {
  auto appender = std::make_shared<QNLogHelper::TCompositeAppender>();
  appender->RegisterAppender(std::make_shared<QNLogHelper::TLogAppender>());
  FAppender = std::move(appender);
}

TCustomBatchContext::~TCustomBatchContext() {
  FBatchState->FContext = nullptr;
}

bool TCustomBatchContext::GetStopped() const {
  return IsStopped(FBatchState->GetStatus());
}

void TCustomBatchContext::Stop(TBatchStatus Value) {
  QNUtils::QNAssert(Value == TBatchStatus::PAUSED || Value == TBatchStatus::CANCELED,
                    "TBatchState.Stop incorrect value to stop processing");
  if (!FBatchState->ChangeStatus(Value, true)) return;
  DoOnBatchProgress({TBatchProgressCause::STATUS_CHANGED});
  DoOnBatchSetAborted();
}

void TCustomBatchContext::DoOnBatchSetAborted() {
  std::lock_guard<std::recursive_mutex> call(FStopCallLock);
  const TOnStop handler = GetOnStop();
  if (handler) handler(this);
}

TOnStop TCustomBatchContext::GetOnStop() const {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  return FOnStop;
}

void TCustomBatchContext::SetOnStop(TOnStop Value) {
  std::lock_guard<std::recursive_mutex> call(FStopCallLock);
  std::lock_guard<std::mutex> lock(FHandlerLock);
  FOnStop = std::move(Value);
}

std::shared_ptr<IWritableBatchState> TCustomBatchContext::GetBatchState() const {
  return FBatchState;
}

void TCustomBatchContext::DoOnBatchProgress(TBatchProgressCauseSet Causes) {
  const TOnBatchProgress handler = GetOnBatchProgress();
  if (!handler) return;
  try {
    handler(this, Causes, FBatchState);
  } catch (const std::exception& E) {
    QNUtils::TLogger::Error("Exception in TCustomBatchObserver.DoOnBatchProgress => ignored :" +
                            std::string(E.what()));
  }
}

TOnBatchProgress TCustomBatchContext::GetOnBatchProgress() const {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  return FOnBatchProgress;
}

void TCustomBatchContext::SetOnBatchProgress(TOnBatchProgress Value) {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  FOnBatchProgress = std::move(Value);
}

void TCustomBatchContext::Clear() {
  FBatchState->Clear();
  SetOnBatchProgress(nullptr);
  SetOnStop(nullptr);
}

// ---- TBatchState ------------------------------------------------------------------------------

std::string TBatchState::GetCurrentFile() const {
  std::lock_guard<std::mutex> lock(FCurrentFileLock);
  return FCurrentFile;
}

void TBatchState::SetCurrentFile(const std::string& Value) {
  std::lock_guard<std::mutex> lock(FCurrentFileLock);
  FCurrentFile = Value;
}

void TBatchState::Clear() {
  FActionCount = 0;
  FCurrentActionIndex = -1;
  FErrorCount = 0;
  FWarningCount = 0;
  FFileBackupedCount = 0;
  FNewFileBackupedCount = 0;
  FFileRestoredCount = 0;
  FFilePurgedCount = 0;
  FLastBatchEvent = TBatchEvent::None;
  FFilePos = -1;
  FFileSize = 0;
  SetCurrentFile("");
}

bool TBatchState::ChangeStatus(TBatchStatus Value, bool StopRequest) {
  TBatchStatus current = FStatus;
  do {
    if (current == Value || (StopRequest ? IsStopped(current) : !MayReplace(current, Value)))
      return false;
  } while (!FStatus.compare_exchange_weak(current, Value));
  return true;
}

void TBatchState::SetStatus(TBatchStatus Value) {
  if (ChangeStatus(Value, false)) Fire(TBatchProgressCause::STATUS_CHANGED);
}

void TBatchState::SetCurrentBackupSetId(std::int64_t Value) {
  if (FCurrentBackupSetId.exchange(Value) != Value) Fire(TBatchProgressCause::BACKUPSET_CHANGED);
}

void TBatchState::Fire(TBatchProgressCause Cause) {
  if (TCustomBatchContext* context = FContext) context->DoOnBatchProgress({Cause});
}

// ---- TBatchActions ----------------------------------------------------------------------------

bool TBatchActions::First() {
  FPosition = -1;
  return !FElements.empty();
}

bool TBatchActions::MoveNext() {
  if (Eof()) return false;
  ++FPosition;
  return FPosition < GetTotalCount();
}

TBatchElement& TBatchActions::GetCurrent() {
  if (FPosition < 0 || FPosition >= GetTotalCount())
    throw QNUtils::Exception(QNUtils::ResMsg("IteratorFinished"));
  return *FElements[static_cast<std::size_t>(FPosition)];
}

void TBatchActions::Clear() {
  FPosition = -1;
  FElements.clear();
  FFileToBackupCount = 0;
  FNewFileToBackupCount = 0;
  FFileToRestoreCount = 0;
  FFileToPurgeCount = 0;
}

void TBatchActions::AddNew(std::unique_ptr<TBatchElement> Element) {
  QNUtils::QNAssert(Element != nullptr, "TBatchActions.AddNew: element expected");
  switch (Element->Action) {
    case TBatchElementAction::baBackupNewVersion: ++FFileToBackupCount; break;
    case TBatchElementAction::baBackupNewFile: ++FNewFileToBackupCount; break;
    case TBatchElementAction::baRestore: ++FFileToRestoreCount; break;
    case TBatchElementAction::baPurge: ++FFileToPurgeCount; break;
    case TBatchElementAction::baAmbiguous:
    case TBatchElementAction::baCreateLocalDir:
    case TBatchElementAction::baCreateRemoteDir:
    case TBatchElementAction::baRestoreCopyTo: break;
    default: throw QNUtils::EAssertionFailed("Invalid batch action type");
  }
  FElements.push_back(std::move(Element));
}

}  // namespace QNCore
