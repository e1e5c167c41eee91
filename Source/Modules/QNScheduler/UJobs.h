// Jobs of the scheduler service: one unattended run of the batch engine for one profile, for
// the backup set of one schedule task or for every set of the account; the thread that runs
// one attempt of a job; and the list that holds both, limits how many threads run at once and
// keeps one account from running two jobs at a time. A job survives its thread: a failed
// attempt that asks for a retry leaves the job waiting for its next start.
// Threading: the list has no lock of its own (the scheduler calls it under its lock). A job is
// shared by the scheduler and its thread: its status, marks, counters and times are guarded,
// and every operation of IJob is safe for concurrent use. The job thread alone uses its session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QNCore/UEnumSet.h"
#include "QNCore/UProfile.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {
class TActiveVyr;
class TBackupSet;
}  // namespace QNCore

namespace QNScheduler {

using QNCore::IBatchContext;
using QNCore::IProfilePtr;
using QNCore::IProfiles;
using QNCore::IScheduleTask;
using QNCore::IScheduleTaskPtr;
using QNCore::TBatchStatus;
using QNCore::TBatchStatusSet;
using QNCore::TScheduleAction;
using QNLogHelper::IAppenderPtr;
using QNUtils::TDateTime;

enum class TJobStateElt : std::uint8_t { asStopping, asFinished };
using TJobState = QNCore::EnumSet<TJobStateElt>;

class IJob;
using IJobPtr = std::shared_ptr<IJob>;
using TJobEvent = std::function<void(const IJobPtr& Sender)>;

// One run of one backup set by the batch engine, as a job asks for it.
struct TBackupSetRun {
  QNCore::TActiveVyr& Session;  // logged in with the job's profile
  std::shared_ptr<IBatchContext> Context;
  QNCore::TBackupSet& BackupSet;
  QNCore::TBatchMode Mode;
  int RetentionDays = -1;  // with bmPurgeDeletedFiles: the retention delay in days
};

// Runs one backup set: the batch engine in the service, a fake in tests. Runs on the job's
// thread; the engine reports through the run's context, whose stop request it polls.
class IBackupSetRunner {
 public:
  virtual ~IBackupSetRunner() = default;
  // True when the engine asks for another attempt.
  virtual bool Run(const TBackupSetRun& Run) = 0;
};

// The batch engine (TEngineHelper) for the set, in the run's mode, with the run's retention
// delay when it purges.
class TEngineBackupSetRunner : public IBackupSetRunner {
 public:
  bool Run(const TBackupSetRun& Run) override;
};

// What jobs take from outside; tests replace each part.
struct TJobServices {
  std::function<TDateTime()> Clock;  // local time
  // A draw in 0 .. Range-1.
  std::function<int(int Range)> Random;
  // The job's diary, whose source is the profile's account user name.
  std::function<IAppenderPtr(const IProfilePtr& Profile)> CreateDiary;
  std::shared_ptr<IBackupSetRunner> Runner;
  // The self-update check of a job thread (see CheckForUpdate); true when an installer started.
  std::function<bool(QNCore::TActiveVyr& Session)> UpdateCheck;
};

// The service's parts: the system clock, a random engine of the process, the diary of the
// profile's user, the batch engine, the update check below.
TJobServices DefaultJobServices();

// The update check of a job: only when the session is connected, asks the server for a new
// release (silently) and runs its installer unless the release failed before or automatic
// update is off (then only EMERGENCY and CRITICAL releases go on). Errors are logged and count
// as no update. True when an installer was started.
bool CheckForUpdate(QNCore::TActiveVyr& Session);

// The batch mode of a job's run: bmKeepNetworkConnexions; bmBackup for saBackupFull, bmRestore
// for saRestoreFull; bmPurgeDeletedFiles when PurgeDays is 0 or more, except for a restore,
// which never purges what the server holds.
QNCore::TBatchMode JobBatchMode(TScheduleAction Action, int PurgeDays);

class IJob {
 public:
  virtual ~IJob() = default;
  // The profile's account user name, and "/" and the task's backup set name with a task.
  virtual std::string GetJobName() const = 0;
  // Setting asFinished writes the summary to the diary; setting the current value does nothing.
  virtual void SetFinished(bool Value) = 0;
  virtual TScheduleAction GetAction() const = 0;
  virtual IAppenderPtr GetAppender() const = 0;
  // -1 for a job of every set (no task).
  virtual std::int64_t GetBackupSetId() const = 0;
  virtual std::string GetBackupSetName() const = 0;
  virtual bool IsFinished() const = 0;
  virtual IProfilePtr GetProfile() const = 0;
  // The batch status is a running status.
  virtual bool IsRunning() const = 0;
  virtual TDateTime GetStartTime() const = 0;
  virtual void SetStartTime(TDateTime Value) = 0;
  virtual TDateTime GetNextScheduledRetry() const = 0;
  virtual int GetRetries() const = 0;
  virtual TDateTime GetCreateTime() const = 0;
  virtual bool IsStopping() const = 0;
  // CANCELED or ABORTED.
  virtual bool IsAborted() const = 0;
  virtual bool IsPaused() const = 0;
  virtual std::shared_ptr<IBatchContext> GetBatchContext() const = 0;
  virtual TJobState GetState() const = 0;
  virtual bool GetNeedRetry() const = 0;
  virtual void SetNeedRetry(bool Value) = 0;
  virtual TBatchStatus GetStatus() const = 0;
  virtual void SetStatus(TBatchStatus Value) = 0;
  // Schedules the next attempt after a failed one: the count of attempts goes on while each
  // began within an hour of the previous one's start, and starts again after a longer one; the
  // wait comes from the retry table plus a random looseness. False (the job finished, its
  // summary written) once the count passes ATTEMTPS_MAX_RETRIES, or once the job failed
  // ATTEMPTS_MAX_TOTAL times in all (long attempts that fail would otherwise retry for ever).
  virtual bool Retry() = 0;
  // Stop requests: they act on a job whose attempt is under way (logging in, between sets, or
  // in the engine) or whose status is a running status, and not already stopping: asStopping,
  // and the batch context stops with CANCELED or PAUSED. NeedPause acts on nothing else.
  virtual void NeedCancel() = 0;
  virtual void NeedPause() = 0;
  // A paused job runs again: its stop mark cleared, status PENDING, so that the next pass
  // starts it. Any job: a next start in the future moves to now.
  virtual void Resume() = 0;
  // Tells the list that the job's thread ended.
  virtual void NotifyJobTerminated() = 0;

  // An attempt of the job is under way (from its thread's start to its end).
  virtual bool IsAttempting() const = 0;
  // The service stops: the statuses that the stop brings are not recorded in the profile, so
  // that its next start finds the running status and restarts the job.
  virtual void KeepProfileStatus() = 0;
};

class TJobList;

// One attempt of a job on a thread of its own, with its own session.
class TJobThread {
 public:
  // Waits for the thread (without bound: by then Terminate and the bounded waits have run);
  // a job left with a running status becomes ABORTED.
  ~TJobThread();
  TJobThread(const TJobThread&) = delete;
  TJobThread& operator=(const TJobThread&) = delete;

  void Start();
  // The terminate request: the job's NeedCancel, and the session's network link dropped so that
  // a transfer in progress fails at once. Errors of both are ignored.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // The attempt's body has returned.
  bool Ended() const;
  // Waits until Ended or Deadline; true when ended.
  bool WaitUntil(std::chrono::steady_clock::time_point Deadline) const;
  const IJobPtr& GetJob() const { return FJob; }

 private:
  friend class TJobList;
  // Job is one of the list's.
  TJobThread(IJobPtr Job, const TJobServices& Services);
  void Execute();
  void RunJob();
  // Sets Installing (and runs nothing) when the update check started an installer.
  void RunBackupSet(const QNCore::IProfile& Profile, QNCore::TBackupSet& BackupSet,
                    bool& Installing);
  void CheckForAbort() const;

  IJobPtr FJob;
  TJobServices FServices;
  std::unique_ptr<QNCore::TActiveVyr> FActiveVyr;
  bool FUpdateChecked = false;
  std::atomic<bool> FTerminated{false};
  mutable std::mutex FEndLock;
  mutable std::condition_variable FEndSignal;
  bool FEnded = false;
  std::thread FThread;
};

class TJobList {
 public:
  // OnJobTerminated runs on a job's thread when that thread ends.
  TJobList(int MaxBatchThreads, TJobServices Services, TJobEvent OnJobTerminated);
  // Cancels every job and waits for every thread.
  ~TJobList();
  TJobList(const TJobList&) = delete;
  TJobList& operator=(const TJobList&) = delete;

  // A new job, appended; Task null for a job of every set.
  IJobPtr NewJob(const IProfilePtr& Profile, const IScheduleTaskPtr& Task);
  // The first job of the same profile and of the task's backup set; null when none.
  IJobPtr GetJob(const IProfilePtr& Profile, const IScheduleTask& Task) const;
  // The profile's first job of every set; null when none.
  IJobPtr GetJob(const IProfilePtr& Profile) const;
  // The profile's jobs whose status is in IncludeStatus, in list order.
  std::vector<IJobPtr> GetJobsFor(const IProfilePtr& Profile, TBatchStatusSet IncludeStatus) const;
  void RemoveJob(const IJobPtr& Job);
  // Jobs of profiles no longer in Profiles: cancelled while running, else removed.
  void ClearOrphanTasks(const IProfiles& Profiles);
  // A job thread runs a job of that profile.
  bool IsProfileConnected(const IProfilePtr& Profile) const;
  void PauseJobs();
  void ResumeJobs();
  // Every job cancelled, its thread ended, the list emptied.
  void CancelJobs();
  // CancelJobs for the service's stop: the profiles keep the statuses the jobs had.
  void StopJobs();
  // True when a thread was started for Job; false at the thread limit or while the profile's
  // account runs another job (the job waits for a later pass).
  bool StartNewJobThread(const IJobPtr& Job);
  // Every thread's job cancelled, the thread told to end and waited for, all together at most
  // JOB_THREADS_STOP_TIMEOUT ms (a thread still running then stays in the list, logged); then
  // CleanUpTerminatedThreads.
  void TerminateBatchThreads();
  // Removes the ended threads (and their jobs when finished); tells threads whose job is
  // stopping to end. True when a thread was removed.
  bool CleanUpTerminatedThreads();

  const std::vector<IJobPtr>& Jobs() const { return FList; }
  int ThreadCount() const { return static_cast<int>(FBatchThreads.size()); }

 private:
  friend class TJob;
  void JobTerminated(const IJobPtr& Job) const;

  int FMaxBatchThreads;
  TJobServices FServices;
  TJobEvent FOnJobTerminated;
  std::vector<IJobPtr> FList;
  std::vector<std::unique_ptr<TJobThread>> FBatchThreads;
};

// Whether two profiles are one: their ids compared ignoring letter case, everywhere.
bool SameProfile(const QNCore::IProfile& A, const QNCore::IProfile& B);

}  // namespace QNScheduler
