#include "QNCore/UBatchEngine.h"

#include "QNCore/UAccount.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackEnd.h"
#include "QNCore/UBackup.h"
#include "QNCore/UBatchLocal.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNCore/UKlxStatus.h"
#include "QNCore/UNetworkConnections.h"
#include "QNCore/URemoteRunner.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/USynchronize.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNLogHelper::SEVERITY_ERROR;
using QNLogHelper::SEVERITY_INFORMATION;
using QNLogHelper::SEVERITY_WARNING;
using QNShellHelper::TOpenFileMode;
using QNUtils::QNAssert;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TLogger;

namespace {

// The code of a server that takes no more events for the session.
constexpr std::int64_t TOO_MANY_EVENTS = 8;
// The code of BatchSessionOpen for a session it cannot reopen.
constexpr std::int64_t CANNOT_REOPEN = 5;

bool IsStopStatus(TBatchStatus Status) {
  return Status == TBatchStatus::PAUSED || Status == TBatchStatus::CANCELED || Status == TBatchStatus::ABORTED;
}

std::string LowerStatusName(TBatchStatus Status) { return QNUtils::WideLowerCase(EnumName(Status)); }

}  // namespace

// ---- TRemoteAppender ---------------------------------------------------------------------------

TRemoteAppender::TRemoteAppender(TActiveVyr* ActiveVyr, std::string SessionID, TBackupTarget Target)
    : FActiveVyr(ActiveVyr), FSessionID(std::move(SessionID)), FTarget(Target) {}

void TRemoteAppender::Append(QNLogHelper::TSeverity Severity, const std::string& Message, std::int32_t, bool) {
  if (FDisabled || Severity < SEVERITY_WARNING || !FActiveVyr->Get_Connected()) return;
  TBackEnd::TEvent event;
  event.SessionId = FSessionID;
  event.Repository = FTarget;
  event.Time = QNUtils::Now();
  event.Severity = Severity;
  event.MsgStr = Message;
  const std::shared_ptr<IKLXStatus> answer = FActiveVyr->GetConnection()->GetBackEnd().Notify({event});
  if (answer->GetCode() == 0) return;
  // A server that refuses one event refuses the next: the session sends no more.
  FDisabled = true;
  if (answer->GetCode() == TOO_MANY_EVENTS)
    TLogger::Warn("Too many events for this session. Upcoming events will not be sent to the server.");
  else
    answer->ToLogger();
}

// ---- TEngineHelper -----------------------------------------------------------------------------

TEngineHelper::TEngineHelper(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchContext> Context,
                             std::shared_ptr<QNPlatform::INetShares> Shares)
    : FContext(std::move(Context)), FActiveVyr(ActiveVyr) {
  QNAssert(FActiveVyr != nullptr, "TEngineHelper.Create: ActiveVyr expected");
  QNAssert(FContext != nullptr, "TEngineHelper.Create: Context expected");
  QNAssert(FActiveVyr->GetAccount() != nullptr, "TEngineHelper.Create: account expected");
  FNetworkConnections = std::make_unique<TNetworkConnectionManager>(std::move(Shares));
  FNetworkConnections->SetAppender(FContext->GetAppender());
  FActions = std::make_shared<TBatchActions>();
  FBatchHelper = std::make_unique<TBatchHelper>();
  FBatchHelper->SetContext(FContext);
  FCatalog = &FActiveVyr->GetAccount()->GetCatalog();
}

TEngineHelper::~TEngineHelper() = default;

IWritableBatchState& TEngineHelper::State() const { return *FContext->GetBatchState(); }

void TEngineHelper::Append(QNLogHelper::TSeverity Severity, const std::string& Message, bool Notify) {
  FContext->GetAppender()->Append(Severity, Message, 0, Notify);
}

TBatchStatus TEngineHelper::GetBatchStatus() const { return State().GetStatus(); }

void TEngineHelper::SetBatchStatus(TBatchStatus Value) { State().SetStatus(Value); }

void TEngineHelper::SetBackupSet(TBackupSet* Value) {
  if (Value == FBackupSet) return;
  FBackupSet = Value;
  State().SetCurrentBackupSetId(Value ? Value->Id() : -1);
}

void TEngineHelper::SetRetentionDelay(int AValue) {
  FPurgeDeletedVersionsBefore =
      AValue < 0 ? QNUtils::TDateTime(-1.0) : QNUtils::TDateTime(QNUtils::DateOf(QNUtils::Now()).Value - AValue);
}

TBackupTarget TEngineHelper::GetSelectedBackupTarget() const {
  if (FForcedBackupTarget != TBackupTarget::Default) return FForcedBackupTarget;
  QNAssert(FBackupSet != nullptr, "TEngineHelper.GetSelectedBackupTarget: backup set expected");
  QNAssert(FBackupSet->BackupTarget() != TBackupTarget::Default,
           "TEngineHelper.GetSelectedBackupTarget: the backup set has no target");
  return FBackupSet->BackupTarget();
}

void TEngineHelper::ExecuteLocalAndRemote() {
  const TBackupTarget target = GetSelectedBackupTarget();
  try {
    try {
      Initialize();
      // The local copies hold the files' latest state only: a restore to a date of a set that is
      // also on the server takes the server's versions of that date alone.
      const bool toDate = FMode.Contains(TBatchModeElt::bmRestore) && FRestoreVersionsUntil.Value > 0;
      if ((target == TBackupTarget::LocalAndRemote && !toDate) || target == TBackupTarget::LocalOnly) {
        DoExecuteLocal();
        // The server part of a restore then only fetches what the local part did not bring back.
        if (FMode.Contains(TBatchModeElt::bmRestore)) FMode.Exclude(TBatchModeElt::bmNoCheckDateTime);
      }
      if (target == TBackupTarget::RemoteOnly || target == TBackupTarget::LocalAndRemote) DoExecuteRemote();
      // A stopped batch keeps the status of its stop request.
      if (!FContext->GetStopped()) {
        if (State().GetErrorCount() > 0)
          SetBatchStatus(TBatchStatus::COMPLETED_ERROR);
        else if (State().GetWarningCount() > 0)
          SetBatchStatus(TBatchStatus::COMPLETED_WARNING);
        else
          SetBatchStatus(TBatchStatus::COMPLETED);
      }
    } catch (const QNUtils::EAbort&) {
      if (!IsStopStatus(GetBatchStatus())) {
        TLogger::Error("Invalid BatchStatus on EAbort ==> Error assumed (TBatchStatus.ABORTED).");
        SetBatchStatus(TBatchStatus::ABORTED);
      }
      State().IncErrorCount();
      Append(SEVERITY_ERROR, ResMsg("Batch.Cancelled"));
    } catch (const std::exception& E) {
      SetBatchStatus(TBatchStatus::ABORTED);
      State().IncErrorCount();
      Append(SEVERITY_ERROR, ResMsgFmt("Batch.UnhandledException", std::string(E.what())), true);
      FNeedRetry = true;
    }
    BatchSessionEnd();
  } catch (...) {
    Finalize();
    AppendClosingLine();
    throw;
  }
  Finalize();
  AppendClosingLine();
}

void TEngineHelper::AppendClosingLine() {
  if (State().GetErrorCount() == 0 && !FContext->GetStopped())
    Append(SEVERITY_INFORMATION, ResMsg("Batch.Completed"));
  else
    Append(SEVERITY_ERROR, ResMsgFmt("Batch.CompletedWithErrors", State().GetErrorCount()));
}

void TEngineHelper::Initialize() {
  QNUtils::TDisableSleepMode::Aquire();
  BatchSessionBegin();
  FNeedRetry = false;
  if (FMode.Contains(TBatchModeElt::bmKeepNetworkConnexions)) FNetworkConnections->SetAutoClose(false);
  State().SetLastBatchEvent(TBatchEvent::FileSystemAnalysis);
  FContext->DoOnBatchProgress({TBatchProgressCause::STEP});
  const IProfilePtr& profile = FActiveVyr->GetAccount()->GetProfile();
  TOpenFileMode mode = profile->GetOpenFileMode();
  // Only a backup reads files that may be in use.
  if (!FMode.Contains(TBatchModeElt::bmBackup) && mode == TOpenFileMode::ofmVSSAlways) mode = TOpenFileMode::ofmSystem;
  FOpenFileHelper = CreateOpenFileHelper(mode);
  CreateVSS();
  EstablishNetworkConnections();
}

QNShellHelper::IOpenFileHelperPtr TEngineHelper::CreateOpenFileHelper(TOpenFileMode Mode) {
  const std::shared_ptr<QNShellHelper::IShellHelper>& shell = FBatchHelper->ShellHelper();
  if (!shell->IsOpenFileModeAvailable(Mode)) {
    State().IncWarningCount();
    Append(SEVERITY_WARNING, ResMsgFmt("Batch.WarnOpenFileModeUnavailable", std::string("VSS not installed")));
    Mode = TOpenFileMode::ofmSystem;
  }
  FOFMode = Mode;
  return shell->CreateOpenFileHelper(Mode);
}

void TEngineHelper::Finalize() {
  CloseNetworkConnections();
  State().SetLastBatchEvent(TBatchEvent::Finished);
  FContext->DoOnBatchProgress({TBatchProgressCause::TERMINATED});
  QNUtils::TDisableSleepMode::Release();
}

void TEngineHelper::CreateVSS() {
  if (FOpenFileHelper->Get_OpenFileMode() == TOpenFileMode::ofmSystem || !FMode.Contains(TBatchModeElt::bmBackup))
    return;
  State().SetLastBatchEvent(TBatchEvent::CreatingVSS);
  FContext->DoOnBatchProgress({TBatchProgressCause::STEP});
  try {
    if (FBackupSet) {
      for (int i = 0; i < FBackupSet->Get_EntriesCount(); ++i) {
        const TBackupSetEntry& entry = *FBackupSet->Get_Entries(i);
        if (!entry.Deleted() && !entry.Get_Excluded() && !entry.Entry().Deleted())
          FOpenFileHelper->PreCheckPath(entry.Entry().Get_Path());
      }
    }
    for (const TEntry* entry : FEntries) FOpenFileHelper->PreCheckPath(entry->Get_Path());
    FOpenFileHelper->NeedSnapshot();
  } catch (const QNUtils::EAbort&) {
    throw;
  } catch (const std::exception& E) {
    // The batch goes on: files are read as they are.
    TLogger::Error(E.what());
    State().IncWarningCount();
    Append(SEVERITY_WARNING, ResMsgFmt("Batch.WarnDiskInaccessibleToVSS2", std::string(E.what())));
  }
}

void TEngineHelper::EstablishNetworkConnections() {
  const TNetworkConnectionList& list = FActiveVyr->GetAccount()->GetProfile()->GetNetworkConnexions();
  if (list.empty()) return;
  State().SetLastBatchEvent(TBatchEvent::EstablishingNetworkConnections);
  try {
    FNetworkConnections->OpenConnections(list, true);
  } catch (const QNUtils::EAbort&) {
    throw;
  } catch (const std::exception& E) {
    // The shares that could be mapped serve; what lies on the others fails file by file.
    TLogger::Error(E.what());
    State().IncErrorCount();
  }
}

void TEngineHelper::CloseNetworkConnections() {
  if (FMode.Contains(TBatchModeElt::bmKeepNetworkConnexions)) return;
  try {
    FNetworkConnections->CloseConnections();
  } catch (const std::exception& E) {
    TLogger::Error("Can not close network connections: %s", std::string(E.what()));
  }
}

void TEngineHelper::BatchSessionBegin() {
  SetBatchStatus(TBatchStatus::RUNNING);
  if (!FActiveVyr->Get_Connected()) return;
  TBatchSessionAction action;
  if (FMode.Contains(TBatchModeElt::bmBackup))
    action = TBatchSessionAction::Backup;
  else if (FMode.Contains(TBatchModeElt::bmRestore))
    action = TBatchSessionAction::Restore;
  else if (FMode.Contains(TBatchModeElt::bmPurgeDeletedFiles))
    action = TBatchSessionAction::Purge;
  else
    throw EProgrammerNotFound("TEngineHelper.BatchSessionBegin: Invalid Mode");
  if (!FBatchSessionId.empty()) TLogger::Info("Trying to reopen batch session id:%s", FBatchSessionId);
  const TBackupTarget target = GetSelectedBackupTarget();
  const std::int64_t setId = FBackupSet ? FBackupSet->Id() : 0;
  TBackEnd& backEnd = FActiveVyr->GetConnection()->GetBackEnd();
  auto answer = backEnd.BatchSessionOpen(FBatchSessionId, setId, target, action, TBatchStatus::RUNNING);
  if (answer->GetCode() == CANNOT_REOPEN) {
    TLogger::Warn("Cannot reopen  batch session id:%s, trying to start a new one", FBatchSessionId);
    answer = backEnd.BatchSessionOpen("", setId, target, action, TBatchStatus::NONE);
  }
  answer->ErrorCheck();
  if (!answer->GetResult()) throw EJSONError("BatchSessionOpen: the answer names no session");
  FBatchSessionId = answer->GetResult()->Id;
  TLogger::Info("Batch session open with id:%s", FBatchSessionId);
  FRemoteAppender = std::make_shared<TRemoteAppender>(FActiveVyr, FBatchSessionId, target);
  FContext->GetAppender()->RegisterAppender(FRemoteAppender);
}

void TEngineHelper::BatchSessionEnd() {
  if (FRemoteAppender) {
    FRemoteAppender->CloseSession();
    FContext->GetAppender()->UnregisterAppender(FRemoteAppender);
    FRemoteAppender.reset();
  }
  if (!FActiveVyr->Get_Connected() || FBatchSessionId.empty()) return;
  const TBatchStatus status = GetBatchStatus();
  FActiveVyr->GetConnection()->GetBackEnd().BatchSessionSetStatus(FBatchSessionId, status)->ErrorCheck();
  TLogger::Info("Batch session id:%s set to state \"%s\"", FBatchSessionId, LowerStatusName(status));
}

void TEngineHelper::DoExecuteLocal() {
  TAccount* account = FActiveVyr->GetAccount();
  QNAssert(account != nullptr && account->CatalogLoaded(), "TEngineHelper.DoExecuteLocal: catalog expected");
  if (FRemoteAppender) FRemoteAppender->SetCurrentTarget(TBackupTarget::LocalOnly);
  try {
    const IProfilePtr& profile = account->GetProfile();
    TBatchLocal local(FContext.get(), FCatalog, profile, FBackupSet);
    Append(SEVERITY_INFORMATION, ResMsg("Batch.StartingLocal"));
    local.SetBackupPath(profile->GetLocalBackupPath());
    local.SetRestoreToPath(FTargetDir);
    local.SetOpenFileHelper(FOpenFileHelper);
    local.SetEntriesToRestore(FEntries);
    local.SetPurgeArchiveBefore(FPurgeDeletedVersionsBefore);
    local.ProcessBackupSet(FMode);
    FNeedRetry = local.GetNeedRetry();
  } catch (const QNUtils::EAbort&) {
    throw;
  } catch (const std::exception& E) {
    SetBatchStatus(TBatchStatus::ABORTED);
    State().IncErrorCount();
    Append(SEVERITY_ERROR, ResMsgFmt("Batch.UnhandledException", std::string(E.what())), true);
    FNeedRetry = true;
  }
}

void TEngineHelper::DoExecuteRemote() {
  if (FRemoteAppender) FRemoteAppender->SetCurrentTarget(TBackupTarget::RemoteOnly);
  if (FActiveVyr->GetLoggedMode() != TLoggedMode::OnLine) {
    State().IncErrorCount();
    Append(SEVERITY_ERROR, ResMsgFmt("Batch.UnhandledException", FActiveVyr->GetOnLineConnectionErrorMessage()), true);
    FNeedRetry = true;
    return;
  }
  try {
    State().SetLastBatchEvent(TBatchEvent::FileSystemAnalysis);
    FContext->DoOnBatchProgress({TBatchProgressCause::STEP});
    Append(SEVERITY_INFORMATION, ResMsg("Batch.StartingRemote"));
    FActiveVyr->CheckConnected();
    FBatchHelper->Entries() = FEntries;
    FBatchHelper->SetRestoreVersionsUntil(FRestoreVersionsUntil);
    FBatchHelper->SetPurgeDeletedVersionsBefore(FPurgeDeletedVersionsBefore);
    FBatchHelper->SetBackupSet(FBackupSet);
    FBatchHelper->SetTargetDir(FTargetDir);
    FBatchHelper->ShellHelper()->SetPatternFilters(FActiveVyr->GetAccount()->GetProfile()->GetPatternFilters());
    FBatchHelper->Reset(FActions, FMode);
    if (FContext->GetStopped()) {
      // The stop came after planning's last poll; the status stays the stop request's.
      Append(SEVERITY_ERROR, ResMsg("Batch.Cancelled"));
      State().IncErrorCount();
    } else {
      TRemoteRunner runner(FActiveVyr, FActions, FOpenFileHelper, FContext);
      runner.Run();
      // A retry the local part asked for stands.
      if (runner.NeedRetry()) FNeedRetry = true;
    }
  } catch (...) {
    FOpenFileHelper.reset();
    throw;
  }
  // Releases the snapshot.
  FOpenFileHelper.reset();
}

void TEngineHelper::BackupNewFiles(const std::vector<std::string>& NewFiles, bool Encrypted) {
  State().Clear();
  State().SetLastBatchEvent(TBatchEvent::FileSystemAnalysis);
  FContext->DoOnBatchProgress({TBatchProgressCause::STEP});
  const QNShellHelper::IOpenFileHelperPtr helper =
      CreateOpenFileHelper(FActiveVyr->GetAccount()->GetProfile()->GetOpenFileMode());
  if (helper->NeedsPreCheck())
    for (const std::string& path : NewFiles) helper->PreCheckPath(path);
  const int count = static_cast<int>(NewFiles.size());
  State().SetActionCount(count);
  State().SetLastBatchEvent(TBatchEvent::FileSystemAnalysis);
  FContext->DoOnBatchProgress({TBatchProgressCause::STEP});
  Append(SEVERITY_INFORMATION, ResMsg("Batch.StartingRemote"));
  bool warningGiven = !helper->NeedsPreCheck();
  for (int i = 0; i < count; ++i) {
    const std::string& path = NewFiles[static_cast<std::size_t>(i)];
    if (FContext->GetStopped()) {
      Append(SEVERITY_WARNING, ResMsg("Batch.Cancelled"));
      State().IncWarningCount();
      return;
    }
    if (!FActiveVyr->Get_Connected()) {
      SetBatchStatus(TBatchStatus::ABORTED);
      Append(SEVERITY_ERROR, ResMsg("Batch.Disconnected"));
      return;
    }
    try {
      const QNShellHelper::IShellFilePtr opened = OpenForBackup(*helper, path, *FContext, warningGiven);
      State().SetCurrentFile(path);
      State().SetLastBatchEvent(TBatchEvent::Backuping);
      State().SetFileSize(0);
      State().SetFilePos(-1);
      State().SetCurrentActionIndex(i);
      FContext->DoOnBatchProgress({TBatchProgressCause::FILE_NEW, TBatchProgressCause::FILE_PROGRESS});
      FCatalog->BackupNew(*opened, Encrypted);
      Append(SEVERITY_INFORMATION, ResMsgFmt("Batch.Saved", path));
      State().IncFileBackupedCount();
    } catch (const QNUtils::EAbort&) {
      throw;
    } catch (const std::exception& E) {
      State().IncErrorCount();
      Append(SEVERITY_ERROR, E.what());
    }
  }
  AppendClosingLine();
  State().SetCurrentActionIndex(count);
  State().SetLastBatchEvent(TBatchEvent::Finished);
  FContext->DoOnBatchProgress({TBatchProgressCause::TERMINATED});
}

// ---- Threads -----------------------------------------------------------------------------------

TWorkerThread::~TWorkerThread() { Shutdown(); }

void TWorkerThread::Start() {
  QNAssert(!FThread.joinable(), "TWorkerThread.Start: already started");
  FThread = std::thread([this] { Execute(FTerminate.get_token()); });
}

void TWorkerThread::Terminate() { FTerminate.request_stop(); }

bool TWorkerThread::Terminated() const { return FTerminate.stop_requested(); }

void TWorkerThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
  if (FFatalException) std::rethrow_exception(std::exchange(FFatalException, nullptr));
}

void TWorkerThread::Shutdown() noexcept {
  if (!FThread.joinable()) return;
  Terminate();
  FThread.join();
}

void TWorkerThread::Execute(const std::stop_token& Token) {
  const TInterruptibleThredHelper::TRegistration registration(Token);
  try {
    Initialize();
    try {
      DoExecute();
    } catch (...) {
      Finalize();
      throw;
    }
    Finalize();
  } catch (...) {
    // Kept for WaitFor, as the thread's own end must not take the process with it.
    FFatalException = std::current_exception();
  }
}

TCommonEngineThread::TCommonEngineThread(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchContext> Context)
    : FActiveVyr(ActiveVyr), FEngineHelper(std::make_unique<TEngineHelper>(ActiveVyr, std::move(Context))) {
  FEngineHelper->Context()->SetOnBatchProgress(
      [this](void* Sender, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State) {
        BatchProgressed(Sender, Causes, State);
      });
}

TCommonEngineThread::~TCommonEngineThread() {
  Shutdown();
  // The context may outlive the thread.
  FEngineHelper->Context()->SetOnBatchProgress(nullptr);
}

TOnBatchProgress TCommonEngineThread::GetOnBatchProgress() const {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  return FOnBatchProgress;
}

void TCommonEngineThread::SetOnBatchProgress(TOnBatchProgress Value) {
  std::lock_guard<std::mutex> lock(FHandlerLock);
  FOnBatchProgress = std::move(Value);
}

void TCommonEngineThread::BatchProgressed(void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>&) {
  std::lock_guard<std::mutex> lock(FSyncLock);
  FSyncCauses = Causes;
  if (GetOnBatchProgress()) QNUtils::Synchronize([this] { DoOnBatchProgress(); });
}

void TCommonEngineThread::DoOnBatchProgress() {
  const TOnBatchProgress handler = GetOnBatchProgress();
  if (handler) handler(this, FSyncCauses, GetContext()->GetBatchState());
}

TBatchThread::TBatchThread(TActiveVyr* ActiveVyr, std::shared_ptr<IBatchContext> Context, TBackupSet* BackupSet,
                           const std::vector<TEntry*>& Entries, TBatchMode Mode, TBackupTarget BackupTarget,
                           const std::string& TargetDir, QNUtils::TDateTime RestoreVersionsUntil,
                           QNUtils::TDateTime PurgeDeletedVersionsBefore)
    : TCommonEngineThread(ActiveVyr, std::move(Context)) {
  TEngineHelper& engine = Engine();
  engine.SetMode(Mode);
  engine.SetBackupSet(BackupSet);
  engine.SetEntries(Entries);
  engine.SetRestoreVersionsUntil(RestoreVersionsUntil);
  engine.SetPurgeDeletedVersionsBefore(PurgeDeletedVersionsBefore);
  engine.SetTargetDir(TargetDir);
  engine.SetBackupTarget(BackupTarget);
}

void TBatchThread::DoExecute() { Engine().ExecuteLocalAndRemote(); }

TBackupThread::TBackupThread(TActiveVyr* ActiveVyr, std::vector<std::string> Files, bool Encrypted,
                             std::shared_ptr<IBatchContext> Context)
    : TCommonEngineThread(ActiveVyr, std::move(Context)), FFiles(std::move(Files)), FEncrypted(Encrypted) {
  Engine().SetMode({TBatchModeElt::bmBackup});
  Engine().SetBackupTarget(TBackupTarget::RemoteOnly);
}

void TBackupThread::DoExecute() {
  ActiveVyr()->SetOnProgressEvent(
      [this](void* Sender, TFileOperation Operation, std::int64_t Position, std::int64_t EstimatedSize) {
        OnThreadFacadeProgress(Sender, Operation, Position, EstimatedSize);
      });
  try {
    Engine().BackupNewFiles(FFiles, FEncrypted);
  } catch (...) {
    ActiveVyr()->SetOnProgressEvent(nullptr);
    throw;
  }
  ActiveVyr()->SetOnProgressEvent(nullptr);
}

void TBackupThread::OnThreadFacadeProgress(void*, TFileOperation, std::int64_t Position, std::int64_t EstimatedSize) {
  IWritableBatchState& state = *GetContext()->GetBatchState();
  state.SetFileSize(EstimatedSize);
  state.SetFilePos(Position);
  GetContext()->DoOnBatchProgress({TBatchProgressCause::FILE_PROGRESS});
}

}  // namespace QNCore
