#include "QNScheduler/UJobs.h"

#include <algorithm>
#include <optional>
#include <random>

#include "QNCore/UActiveVyr.h"
#include "QNCore/UBatch.h"
#include "QNCore/UBatchEngine.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UUpdater.h"
#include "QNLogHelper/UDiary.h"
#include "QNScheduler/USchedulerConsts.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNScheduler {

using namespace QNCore;
using QNLogHelper::SEVERITY_ERROR;
using QNLogHelper::SEVERITY_INFORMATION;
using QNLogHelper::SEVERITY_WARNING;
using QNLogHelper::TSeverity;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TLogger;

namespace {

constexpr std::int64_t MSECS_PER_HOUR = 3600000;

// The platform's default date and time text.
std::string DateTimeText(TDateTime Value) {
  return QNUtils::FormatDateTime("c", Value);
}

// What an attempt's sets counted before the state was cleared for the next set.
struct TSetTotals {
  int NewFiles = 0, Files = 0, Restored = 0, Errors = 0;
  std::optional<TBatchStatus> Status;  // none before the first set ended
};

// How bad a final status is for a summary: success, warning, anything else.
int Badness(TBatchStatus Status) {
  if (Status == TBatchStatus::COMPLETED) return 0;
  return Status == TBatchStatus::COMPLETED_WARNING ? 1 : 2;
}

}  // namespace

bool SameProfile(const IProfile& A, const IProfile& B) {
  return QNUtils::SameText(A.GetProfileID(), B.GetProfileID());
}

TBatchMode JobBatchMode(TScheduleAction Action, int PurgeDays) {
  TBatchMode mode{TBatchModeElt::bmKeepNetworkConnexions};
  if (Action == TScheduleAction::saBackupFull) mode.Include(TBatchModeElt::bmBackup);
  if (Action == TScheduleAction::saRestoreFull) mode.Include(TBatchModeElt::bmRestore);
  if (PurgeDays >= 0 && Action != TScheduleAction::saRestoreFull)
    mode.Include(TBatchModeElt::bmPurgeDeletedFiles);
  return mode;
}

// ---- TJob --------------------------------------------------------------------------------------

class TJob final : public IJob, public std::enable_shared_from_this<TJob> {
 public:
  TJob(TJobList& Parent, IProfilePtr Profile, IScheduleTaskPtr Task, const TJobServices& Services);
  ~TJob() override;
  TJob(const TJob&) = delete;
  TJob& operator=(const TJob&) = delete;

  std::string GetJobName() const override;
  void SetFinished(bool Value) override;
  TScheduleAction GetAction() const override { return FAction; }
  IAppenderPtr GetAppender() const override { return FAppender; }
  std::int64_t GetBackupSetId() const override { return FBackupSetId; }
  std::string GetBackupSetName() const override { return FBackupSetName; }
  bool IsFinished() const override { return GetState().Contains(TJobStateElt::asFinished); }
  IProfilePtr GetProfile() const override { return FProfile; }
  bool IsRunning() const override { return TBatchStatusHelper::InRunningMode(GetStatus()); }
  TDateTime GetStartTime() const override;
  void SetStartTime(TDateTime Value) override;
  TDateTime GetNextScheduledRetry() const override;
  int GetRetries() const override;
  TDateTime GetCreateTime() const override { return FCreateTime; }
  bool IsStopping() const override { return GetState().Contains(TJobStateElt::asStopping); }
  bool IsAborted() const override;
  bool IsPaused() const override { return GetStatus() == TBatchStatus::PAUSED; }
  std::shared_ptr<IBatchContext> GetBatchContext() const override { return FBatchContext; }
  TJobState GetState() const override;
  bool GetNeedRetry() const override;
  void SetNeedRetry(bool Value) override;
  TBatchStatus GetStatus() const override { return FBatchContext->GetBatchState()->GetStatus(); }
  void SetStatus(TBatchStatus Value) override { FBatchContext->GetBatchState()->SetStatus(Value); }
  bool Retry() override;
  void NeedCancel() override { StopRequest(TBatchStatus::CANCELED); }
  void NeedPause() override { StopRequest(TBatchStatus::PAUSED); }
  void Resume() override;
  void NotifyJobTerminated() override;
  bool IsAttempting() const override;
  void KeepProfileStatus() override { FKeepProfileStatus = true; }

  // For the job's thread.
  // An attempt begins: status PENDING (a status left by the previous attempt must not read as
  // this one's), the counts of its sets start again.
  void BeginAttempt();
  // The attempt's thread is done with the job.
  void AttemptEnded();
  // A stop request acted during this attempt (a pause lifted since included).
  bool StopRequested() const;
  // Before each set: raises the silent abort when a stop was asked (checked together with the
  // new PENDING status, so that no stop request is lost in between); the state is cleared for
  // the set, its counts kept for the summary.
  void BeginBackupSet();
  // The end of an attempt: a retry scheduled, the attempts used up, or the job finished.
  void EndAttempt();
  void Append(TSeverity Severity, const std::string& Message, bool Notify = false);

 private:
  void StopRequest(TBatchStatus Status);
  void OnBatchProgress(TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State);
  void WriteSummary();

  TJobList* FParentList;
  const TJobServices FServices;
  const std::shared_ptr<TBacthObserver> FBatchContext;
  const IProfilePtr FProfile;
  const IScheduleTaskPtr FTask;
  // Taken from the task when the job is made: the task belongs to the scheduler's profiles.
  const TScheduleAction FAction;
  const std::int64_t FBackupSetId;
  const std::string FBackupSetName;
  const TDateTime FCreateTime;
  IAppenderPtr FAppender;
  std::mutex FDiaryLock;
  std::atomic<bool> FKeepProfileStatus{false};

  // Guards what follows, and orders stop requests with the steps of the attempt.
  mutable std::mutex FLock;
  TJobState FState;
  int FRetries = 0;
  int FAttempts = 0;  // failed attempts in all
  TDateTime FStartTime;
  TDateTime FNextScheduledRetry;
  bool FNeedRetry = false;
  bool FAttempting = false;
  bool FStopRequested = false;
  TSetTotals FDone;
};

TJob::TJob(TJobList& Parent, IProfilePtr Profile, IScheduleTaskPtr Task,
           const TJobServices& Services)
    : FParentList(&Parent),
      FServices(Services),
      FBatchContext(std::make_shared<TBacthObserver>()),
      FProfile(std::move(Profile)),
      FTask(std::move(Task)),
      FAction(FTask ? FTask->GetAction() : TScheduleAction::saBackupFull),
      FBackupSetId(FTask ? FTask->GetBackupSetId() : -1),
      FBackupSetName(FTask ? FTask->GetBackupSetName() : std::string()),
      FCreateTime(FServices.Clock()),
      FStartTime(FCreateTime) {
  FAppender = FServices.CreateDiary(FProfile);
  FAppender->StartSession();
  FBatchContext->GetAppender()->RegisterAppender(FAppender);
  FBatchContext->SetOnBatchProgress(
      [this](void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State) {
        OnBatchProgress(Causes, State);
      });
}

TJob::~TJob() {
  FBatchContext->SetOnBatchProgress(nullptr);
  FAppender->CloseSession();
}

std::string TJob::GetJobName() const {
  std::string name = FProfile->GetUsername();
  if (FTask) name += "/" + FBackupSetName;
  return name;
}

TDateTime TJob::GetStartTime() const {
  std::lock_guard guard(FLock);
  return FStartTime;
}

void TJob::SetStartTime(TDateTime Value) {
  std::lock_guard guard(FLock);
  FStartTime = Value;
}

TDateTime TJob::GetNextScheduledRetry() const {
  std::lock_guard guard(FLock);
  return FNextScheduledRetry;
}

int TJob::GetRetries() const {
  std::lock_guard guard(FLock);
  return FRetries;
}

bool TJob::IsAborted() const {
  const TBatchStatus status = GetStatus();
  return status == TBatchStatus::CANCELED || status == TBatchStatus::ABORTED;
}

TJobState TJob::GetState() const {
  std::lock_guard guard(FLock);
  return FState;
}

bool TJob::GetNeedRetry() const {
  std::lock_guard guard(FLock);
  return FNeedRetry;
}

void TJob::SetNeedRetry(bool Value) {
  std::lock_guard guard(FLock);
  FNeedRetry = Value;
}

bool TJob::IsAttempting() const {
  std::lock_guard guard(FLock);
  return FAttempting;
}

bool TJob::StopRequested() const {
  std::lock_guard guard(FLock);
  return FStopRequested;
}

void TJob::Append(TSeverity Severity, const std::string& Message, bool Notify) {
  std::lock_guard guard(FDiaryLock);
  FAppender->Append(Severity, Message, 0, Notify);
}

void TJob::SetFinished(bool Value) {
  {
    std::lock_guard guard(FLock);
    if (FState.Contains(TJobStateElt::asFinished) == Value) return;
    if (Value) {
      FState.Include(TJobStateElt::asFinished);
    } else {
      FState.Exclude(TJobStateElt::asFinished);
    }
  }
  if (Value) WriteSummary();
}

void TJob::WriteSummary() {
  const std::shared_ptr<IWritableBatchState> state = FBatchContext->GetBatchState();
  TSetTotals totals;
  {
    std::lock_guard guard(FLock);
    totals = FDone;
  }
  // The sets of an all-sets job count together; the worst status stands for them.
  totals.NewFiles += state->GetNewFileBackupedCount();
  totals.Files += state->GetFileBackupedCount();
  totals.Restored += state->GetFileRestoredCount();
  totals.Errors += state->GetErrorCount();
  TBatchStatus status = state->GetStatus();
  if (totals.Status && Badness(*totals.Status) > Badness(status)) status = *totals.Status;

  Append(SEVERITY_INFORMATION,
         ResMsgFmt("Scheduler.BackupedFilesCount", totals.NewFiles + totals.Files + totals.Restored,
                   totals.NewFiles, totals.Files, totals.Restored));
  if (totals.Errors > 0) Append(SEVERITY_ERROR, ResMsgFmt("Scheduler.Errors", totals.Errors), true);
  if (status == TBatchStatus::COMPLETED) {
    Append(SEVERITY_INFORMATION, ResMsg("Scheduler.CompletedSuccess"));
  } else if (status == TBatchStatus::COMPLETED_WARNING) {
    Append(SEVERITY_INFORMATION, ResMsg("Scheduler.CompletedWarning"));
  } else {
    Append(SEVERITY_ERROR, ResMsg("Scheduler.CompletedError"),
           status != TBatchStatus::CANCELED && status != TBatchStatus::ABORTED);
  }
}

bool TJob::Retry() {
  const TDateTime now = FServices.Clock();
  bool usedUp;
  {
    std::lock_guard guard(FLock);
    const std::int64_t ran = QNUtils::DateTimeToMSecs(now) - QNUtils::DateTimeToMSecs(FStartTime);
    FRetries = ran <= MSECS_PER_HOUR ? FRetries + 1 : 1;
    ++FAttempts;
    usedUp = FRetries > ATTEMTPS_MAX_RETRIES || FAttempts > ATTEMPTS_MAX_TOTAL;
    if (!usedUp) {
      const int index =
          std::min<int>(FRetries, static_cast<int>(ATTEMTPS_RETRIES_WAIT_TIME.size()) - 1);
      const std::int64_t wait = ATTEMTPS_RETRIES_WAIT_TIME[static_cast<std::size_t>(index)] +
                                FServices.Random(ATTEMPTS_LOOSENESS_DELAY);
      FNextScheduledRetry = QNUtils::MSecsToDateTime(QNUtils::DateTimeToMSecs(now) + wait);
    }
  }
  SetFinished(usedUp);
  return !usedUp;
}

void TJob::StopRequest(TBatchStatus Status) {
  std::lock_guard guard(FLock);
  if (FState.Contains(TJobStateElt::asStopping)) return;
  if (!FAttempting && !TBatchStatusHelper::InRunningMode(GetStatus())) return;
  FState.Include(TJobStateElt::asStopping);
  FStopRequested = true;
  FBatchContext->Stop(Status);
}

void TJob::Resume() {
  std::lock_guard guard(FLock);
  if (GetStatus() == TBatchStatus::PAUSED) {
    FState.Exclude(TJobStateElt::asStopping);
    SetStatus(TBatchStatus::PENDING);
  }
  const TDateTime now = FServices.Clock();
  if (QNUtils::DateTimeToMSecs(FNextScheduledRetry) > QNUtils::DateTimeToMSecs(now))
    FNextScheduledRetry = now;
}

void TJob::NotifyJobTerminated() {
  FParentList->JobTerminated(shared_from_this());
}

void TJob::BeginAttempt() {
  std::lock_guard guard(FLock);
  FAttempting = true;
  FStopRequested = false;
  FDone = {};
  FBatchContext->GetBatchState()->Clear();
  SetStatus(TBatchStatus::PENDING);
}

void TJob::AttemptEnded() {
  std::lock_guard guard(FLock);
  FAttempting = false;
}

void TJob::BeginBackupSet() {
  std::lock_guard guard(FLock);
  if (FStopRequested) throw QNUtils::EAbort("");
  const std::shared_ptr<IWritableBatchState> state = FBatchContext->GetBatchState();
  if (state->GetStatus() != TBatchStatus::PENDING) {  // a set ran before this one
    FDone.NewFiles += state->GetNewFileBackupedCount();
    FDone.Files += state->GetFileBackupedCount();
    FDone.Restored += state->GetFileRestoredCount();
    FDone.Errors += state->GetErrorCount();
    const TBatchStatus status = state->GetStatus();
    if (!FDone.Status || Badness(status) > Badness(*FDone.Status)) FDone.Status = status;
  }
  state->Clear();
  SetStatus(TBatchStatus::PENDING);
}

void TJob::EndAttempt() {
  if (!GetNeedRetry()) {
    SetFinished(true);
    return;
  }
  if (Retry()) {
    Append(SEVERITY_INFORMATION,
           ResMsgFmt("Scheduler.NextAttempt", DateTimeText(GetNextScheduledRetry())),
           GetRetries() > ATTEMPTS_BEFORE_SIGNAL);
    SetFinished(false);
  } else {
    FBatchContext->GetBatchState()->IncErrorCount();
    Append(SEVERITY_ERROR, ResMsg("Scheduler.CancelAttempts"), true);
  }
}

void TJob::OnBatchProgress(TBatchProgressCauseSet Causes,
                           const std::shared_ptr<IBatchState>& State) {
  if (!Causes.Contains(TBatchProgressCause::STATUS_CHANGED) &&
      !Causes.Contains(TBatchProgressCause::BACKUPSET_CHANGED))
    return;
  const std::int64_t id = State->GetCurrentBackupSetId();
  if (id == -1 || FKeepProfileStatus) return;
  // The tray shows the overall status from these values, and a restart after a reboot reads them.
  FProfile->SetBatchStatus(id, State->GetStatus());
  FProfile->SetBacthAction(id, TBatchSessionActionHelper::From(FAction));
}

// ---- TJobThread --------------------------------------------------------------------------------

namespace {

TJob& JobOf(const IJobPtr& Job) {
  return static_cast<TJob&>(*Job);
}

}  // namespace

TJobThread::TJobThread(IJobPtr Job, const TJobServices& Services)
    : FJob(std::move(Job)), FServices(Services), FActiveVyr(std::make_unique<TActiveVyr>()) {}

TJobThread::~TJobThread() {
  if (FThread.joinable()) FThread.join();
  FActiveVyr.reset();
  if (FJob->IsRunning()) FJob->SetStatus(TBatchStatus::ABORTED);
}

void TJobThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

void TJobThread::Terminate() {
  FTerminated = true;
  try {
    FJob->NeedCancel();
  } catch (const std::exception& E) {
    TLogger::Warn("JobList: cancel of %s failed: %s", FJob->GetJobName(), E.what());
  }
  FActiveVyr->DisconnectNetwork();
}

bool TJobThread::Ended() const {
  std::lock_guard guard(FEndLock);
  return FEnded;
}

bool TJobThread::WaitUntil(std::chrono::steady_clock::time_point Deadline) const {
  std::unique_lock guard(FEndLock);
  return FEndSignal.wait_until(guard, Deadline, [this] { return FEnded; });
}

void TJobThread::CheckForAbort() const {
  if (FTerminated || JobOf(FJob).StopRequested() || FJob->IsPaused()) throw QNUtils::EAbort("");
}

void TJobThread::Execute() {
  TJob& job = JobOf(FJob);
  QNUtils::TDisableSleepMode::Aquire();
  const std::shared_ptr<IWritableBatchState> state = job.GetBatchContext()->GetBatchState();
  // The attempt's end after a failure; its own errors are only logged.
  const auto failed = [&](const std::string& Message) {
    try {
      if (job.IsPaused()) {
        job.Append(SEVERITY_WARNING, ResMsg("Scheduler.JobPaused"));
      } else if (job.IsAborted()) {
        state->IncErrorCount();
        job.Append(SEVERITY_ERROR, ResMsg("Batch.UnhandledAbort"));
        job.SetFinished(true);
      } else if (job.StopRequested()) {
        // Paused, and resumed before the attempt had ended: the job waits for its next start.
        job.Append(SEVERITY_WARNING, ResMsg("Scheduler.JobPaused"));
      } else if (!Message.empty()) {
        TLogger::Error("JobList: %s failed: %s", job.GetJobName(), Message);
        job.Append(SEVERITY_ERROR, ResMsgFmt("Batch.UnhandledException", Message), true);
        state->IncErrorCount();
        job.EndAttempt();
      } else {
        state->IncErrorCount();
        job.Append(SEVERITY_ERROR, ResMsg("Batch.UnhandledError"), true);
        job.EndAttempt();
      }
    } catch (const std::exception& Inner) {
      TLogger::Error("JobList: end of %s failed: %s", job.GetJobName(), Inner.what());
    }
  };
  try {
    job.BeginAttempt();
    if (job.GetRetries() == 0) {
      std::string begin = ResMsg("Scheduler.Begin");
      if (!job.GetBackupSetName().empty()) begin += " (" + job.GetBackupSetName() + ")";
      job.Append(SEVERITY_INFORMATION, begin);
    } else {
      job.Append(SEVERITY_INFORMATION,
                 ResMsgFmt("Scheduler.Retrying", job.GetRetries(), ATTEMTPS_MAX_RETRIES));
    }
    RunJob();
    job.EndAttempt();
  } catch (const std::exception& E) {
    failed(E.what());
  } catch (...) {
    failed({});
  }
  job.AttemptEnded();
  QNUtils::TDisableSleepMode::Release();
  {
    std::lock_guard guard(FEndLock);
    FEnded = true;
  }
  FEndSignal.notify_all();
  job.NotifyJobTerminated();
}

void TJobThread::RunJob() {
  const IProfilePtr known = FJob->GetProfile();
  const IProfilePtr profile = FActiveVyr->Get_Profiles(TProfileScope::psSystem)
                                  ->FindProfile(known->GetProfileID(), known->GetWindowsID());
  // The job then ends here through the error branch, as a missing set does: nothing to retry.
  if (!profile) throw QNUtils::Exception(ResMsg("Scheduler.ProfileNotFound"));
  FJob->SetStartTime(FServices.Clock());
  FJob->SetNeedRetry(true);
  FActiveVyr->Login(profile,
                    {TLoginModeRequest::OnLineIfPosssible, TLoginModeRequest::SchedulerPassword});
  // Offline, the sets cannot reach the server: the job must come back once it answers, even
  // when no set gets as far as asking for it (no catalog cache to work from).
  FJob->SetNeedRetry(FActiveVyr->GetLoggedMode() != TLoggedMode::OnLine);
  CheckForAbort();
  TCatalog& catalog = FActiveVyr->GetAccount()->GetCatalog();
  bool installing = false;
  if (FJob->GetBackupSetId() == -1 && FJob->GetBackupSetName().empty()) {
    for (int i = 0; i < catalog.BackupSetsCount() && !installing; ++i) {
      RunBackupSet(*profile, *catalog.Get_BackupSets(i), installing);
      CheckForAbort();
    }
  } else {
    TBackupSet* set = catalog.GetBackupSet(FJob->GetBackupSetId());
    if (!set) set = catalog.GetBackupSet(FJob->GetBackupSetName());
    if (!set) throw QNUtils::Exception(ResMsg("Scheduler.BackupSetNotFound"));
    RunBackupSet(*profile, *set, installing);
  }
  // A stop that came while the last set ended must not read as the job's completion.
  CheckForAbort();
  FActiveVyr->Logout();
  try {
    FActiveVyr->Disconnect();
  } catch (const std::exception&) {
    // Logged out already: the connection's end changes nothing for the job.
  }
  try {
    FJob->GetAppender()->Flush();
  } catch (const std::exception&) {
    // The diary's writer keeps the events queued for its next pass.
  }
}

void TJobThread::RunBackupSet(const IProfile& Profile, TBackupSet& BackupSet, bool& Installing) {
  CheckForAbort();
  JobOf(FJob).BeginBackupSet();
  const int purgeDays = Profile.GetDaysBeforePurgeDeletedFiles();
  const TBatchMode mode = JobBatchMode(FJob->GetAction(), purgeDays);
  if (!FUpdateChecked) {
    FUpdateChecked = true;
    if (FServices.UpdateCheck(*FActiveVyr)) {
      FJob->SetNeedRetry(true);
      TLogger::Warn("Cancel job due to installing an udpate");
      Installing = true;
      return;
    }
  }
  JobOf(FJob).Append(SEVERITY_INFORMATION, ResMsgFmt("Scheduler.BackupSetName", BackupSet.Name()));
  QNUtils::QNAssert(FServices.Runner != nullptr, "UJobs: no batch engine to run the set");
  const TBackupSetRun run{*FActiveVyr, FJob->GetBatchContext(), BackupSet, mode,
                          mode.Contains(TBatchModeElt::bmPurgeDeletedFiles) ? purgeDays : -1};
  if (FServices.Runner->Run(run)) FJob->SetNeedRetry(true);
}

// ---- TJobList ----------------------------------------------------------------------------------

TJobList::TJobList(int MaxBatchThreads, TJobServices Services, TJobEvent OnJobTerminated)
    : FMaxBatchThreads(MaxBatchThreads),
      FServices(std::move(Services)),
      FOnJobTerminated(std::move(OnJobTerminated)) {}

TJobList::~TJobList() {
  CancelJobs();
}

void TJobList::JobTerminated(const IJobPtr& Job) const {
  if (FOnJobTerminated) FOnJobTerminated(Job);
}

IJobPtr TJobList::NewJob(const IProfilePtr& Profile, const IScheduleTaskPtr& Task) {
  FList.push_back(std::make_shared<TJob>(*this, Profile, Task, FServices));
  return FList.back();
}

IJobPtr TJobList::GetJob(const IProfilePtr& Profile, const IScheduleTask& Task) const {
  for (const IJobPtr& job : FList) {
    if (job->GetBackupSetId() == Task.GetBackupSetId() && SameProfile(*job->GetProfile(), *Profile))
      return job;
  }
  return nullptr;
}

IJobPtr TJobList::GetJob(const IProfilePtr& Profile) const {
  for (const IJobPtr& job : FList) {
    if (job->GetBackupSetId() == -1 && SameProfile(*job->GetProfile(), *Profile)) return job;
  }
  return nullptr;
}

std::vector<IJobPtr> TJobList::GetJobsFor(const IProfilePtr& Profile,
                                          TBatchStatusSet IncludeStatus) const {
  std::vector<IJobPtr> jobs;
  for (const IJobPtr& job : FList) {
    if (SameProfile(*job->GetProfile(), *Profile) && IncludeStatus.Contains(job->GetStatus()))
      jobs.push_back(job);
  }
  return jobs;
}

void TJobList::RemoveJob(const IJobPtr& Job) {
  std::erase(FList, Job);
}

void TJobList::ClearOrphanTasks(const IProfiles& Profiles) {
  for (std::size_t i = FList.size(); i-- > 0;) {
    const IJobPtr job = FList[i];
    if (Profiles.GetProfile(job->GetProfile()->GetProfileID())) continue;
    if (job->IsRunning() || job->IsAttempting()) {
      job->NeedCancel();
    } else {
      RemoveJob(job);
    }
  }
}

bool TJobList::IsProfileConnected(const IProfilePtr& Profile) const {
  return std::any_of(FBatchThreads.begin(), FBatchThreads.end(),
                     [&](const std::unique_ptr<TJobThread>& Thread) {
                       return SameProfile(*Thread->GetJob()->GetProfile(), *Profile);
                     });
}

void TJobList::PauseJobs() {
  for (const IJobPtr& job : FList) job->NeedPause();
  TerminateBatchThreads();
}

void TJobList::ResumeJobs() {
  for (const IJobPtr& job : FList) job->Resume();
}

void TJobList::CancelJobs() {
  for (const IJobPtr& job : FList) job->NeedCancel();
  TerminateBatchThreads();
  FList.clear();
}

void TJobList::StopJobs() {
  for (const IJobPtr& job : FList) job->KeepProfileStatus();
  for (const std::unique_ptr<TJobThread>& thread : FBatchThreads)
    thread->GetJob()->KeepProfileStatus();
  CancelJobs();
}

bool TJobList::StartNewJobThread(const IJobPtr& Job) {
  TLogger::Debug("JobList: run \"%s\" job for \"%s\".",
                 std::string(TBatchSessionActionHelper::ToString(
                     TBatchSessionActionHelper::From(Job->GetAction()))),
                 Job->GetJobName());
  if (static_cast<int>(FBatchThreads.size()) >= FMaxBatchThreads) {
    TLogger::Warn("JobList: Too much thread running, can't start \"%s\". Will try again later.",
                  Job->GetJobName());
    return false;
  }
  if (IsProfileConnected(Job->GetProfile())) {
    TLogger::Warn(
        "JobList: account already connected in another job, can't start \"%s\". will try again "
        "later",
        Job->GetJobName());
    return false;
  }
  FBatchThreads.push_back(std::unique_ptr<TJobThread>(new TJobThread(Job, FServices)));
  FBatchThreads.back()->Start();
  TLogger::Info("JobList: %s started", Job->GetJobName());
  return true;
}

void TJobList::TerminateBatchThreads() {
  for (const std::unique_ptr<TJobThread>& thread : FBatchThreads) thread->Terminate();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(JOB_THREADS_STOP_TIMEOUT);
  for (const std::unique_ptr<TJobThread>& thread : FBatchThreads) {
    if (!thread->WaitUntil(deadline)) {
      TLogger::Warn("JobList: %s did not end within %d ms; it is left to end on its own",
                    thread->GetJob()->GetJobName(), JOB_THREADS_STOP_TIMEOUT);
    }
  }
  CleanUpTerminatedThreads();
}

bool TJobList::CleanUpTerminatedThreads() {
  bool removed = false;
  for (std::size_t i = FBatchThreads.size(); i-- > 0;) {
    TJobThread& thread = *FBatchThreads[i];
    if (thread.Ended()) {
      const IJobPtr job = thread.GetJob();
      FBatchThreads.erase(FBatchThreads.begin() + static_cast<std::ptrdiff_t>(i));
      if (job->IsFinished()) RemoveJob(job);
      removed = true;
    } else if (thread.GetJob()->IsStopping() && !thread.Terminated()) {
      thread.Terminate();
    }
  }
  return removed;
}

// ---- Services ----------------------------------------------------------------------------------

bool TEngineBackupSetRunner::Run(const TBackupSetRun& Run) {
  TEngineHelper engine(&Run.Session, Run.Context);
  engine.SetBackupSet(&Run.BackupSet);
  engine.SetMode(Run.Mode);
  if (Run.Mode.Contains(TBatchModeElt::bmPurgeDeletedFiles))
    engine.SetRetentionDelay(Run.RetentionDays);
  engine.ExecuteLocalAndRemote();
  return engine.NeedRetry();
}

bool CheckForUpdate(TActiveVyr& Session) {
  try {
    if (!Session.Get_Connected()) return false;
    TUpdater updater(Session);
    updater.SetSilent(true);
    const TUpdateUrgency urgency = updater.NewReleaseQuery();
    if (urgency == TUpdateUrgency::UNDEFINED || urgency == TUpdateUrgency::NONE) {
      TLogger::Info("Scheduler is up to date");
      return false;
    }
    if (updater.IsSameLastUpdateTry()) {
      TLogger::Warn("Version (%s) identical to the one that has already failed : udpate skipped",
                    updater.GetVersion());
      return false;
    }
    if (!TEnvironment::GetAutoUpdate()) {
      if (urgency < TUpdateUrgency::EMERGENCY) {
        TLogger::Info("Scheduler autoupdate is disabled. This update will be ignored");
        return false;
      }
      TLogger::Warn(
          "Scheduler autoupdate is disabled but update urgency is EMERGENCY. This update will be "
          "forced");
    }
    return updater.Process();
  } catch (const std::exception& E) {
    TLogger::Error("Scheduler: update check failed: %s", E.what());
    return false;
  }
}

TJobServices DefaultJobServices() {
  TJobServices services;
  services.Clock = [] { return QNUtils::Now(); };
  services.Random = [](int Range) {
    static std::mutex lock;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard guard(lock);
    return std::uniform_int_distribution<int>(0, Range - 1)(engine);
  };
  services.CreateDiary = [](const IProfilePtr& Profile) -> IAppenderPtr {
    QNLogHelper::TLogFactory factory;
    factory.Set_Language(QNUtils::GetUserDefaultLangID());
    return factory.CreateDiary(Profile->GetUsername());
  };
  services.Runner = std::make_shared<TEngineBackupSetRunner>();
  services.UpdateCheck = CheckForUpdate;
  return services;
}

}  // namespace QNScheduler
