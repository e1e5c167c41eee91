// The scheduler thread, the clock of the service: it wakes at the latest every CheckDelay ms,
// or at once when poked, and in each pass reloads the settings and every user's profiles,
// cleans up ended job threads, finds the schedule tasks that fell due since the previous pass,
// pauses and resumes jobs at working-hour boundaries, starts due jobs, and shuts the machine
// down after the last backup when a profile asks for it. The timing rules are pure functions of
// instants; the thread reaches the clock, the profiles, the job runner, the power layer and the
// agent start through seams, so that tests drive passes without waiting.
// Threading: a pass and every control request run under one re-entrant lock; a status request
// takes none of it (it reads what the last operation published) and so never waits for a pass
// or for job threads. Job threads never take the lock; their end pokes the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QNCore/UProfile.h"
#include "QNScheduler/UIPC.Shared.h"
#include "QNScheduler/UJobs.h"
#include "QNScheduler/USchedulerConsts.h"

namespace QNScheduler {

using QNCore::IProfile;
using QNCore::IProfilesPtr;

// ---- Timing rules ------------------------------------------------------------------------------
// A window is From (included) to To (excluded); windows of consecutive passes join without gap
// or overlap, so that each occurrence of a task falls in exactly one of them. An occurrence is
// at a whole minute (second and millisecond 0). Windows may span hours or days (a pause).

// Why a task can never fall due: a type outside the enumeration, an hourly minute above 59, a
// time of day past 1439 minutes; none for a sound task (sttNone included, which is never due).
std::optional<std::string> TaskDefect(const IScheduleTask& Task);
// Whether an occurrence of Task lies in From .. To: hourly at its minute of every hour; daily
// at each of its times on every day; weekly and monthly the same on the days whose flag is set
// (a day 31 in a month of 30 days never comes). A broken task is never due.
bool IsTaskDue(const IScheduleTask& Task, TDateTime From, TDateTime To);
// Whether the time of day TimeOfDay (its fraction of a day) of some date lies in From .. To.
bool IsTimeOfDayCrossed(TDateTime TimeOfDay, TDateTime From, TDateTime To);
// Whether Profile lets the machine shut down at Now: Now is outside its working hours of today
// and none of its tasks falls due from Now until its working hours begin again.
bool ProfileAllowsShutdown(const IProfile& Profile, TDateTime Now);

// ---- The thread --------------------------------------------------------------------------------

struct TSchedulerServices {
  std::function<TDateTime()> Clock;  // local time
  // Every enabled user's profiles (psSystem).
  std::function<IProfilesPtr()> LoadProfiles;
  std::function<void()> ReloadSettings;
  // Starts the tray agent in every user session; how many were started.
  std::function<int()> StartAgents;
  // Starts a thread for a due job (TJobList::StartNewJobThread); true when started.
  std::function<bool(TJobList& Jobs, const IJobPtr& Job)> StartJob;
  TJobServices Jobs;
};

// The system clock, the store's profiles, TEnvironment::Reload, AGENT_PROGRAM beside the
// programs by CreateProcessForAllUsers, job threads, DefaultJobServices.
TSchedulerServices DefaultSchedulerServices();

class TSchedulerThread {
 public:
  // Status schsStarting; the thread is not started.
  TSchedulerThread(int CheckDelay, int MaxBatchThreads,
                   TSchedulerServices Services = DefaultSchedulerServices());
  // Terminate, then waits for the thread and ends every job.
  ~TSchedulerThread();
  TSchedulerThread(const TSchedulerThread&) = delete;
  TSchedulerThread& operator=(const TSchedulerThread&) = delete;

  // Runs on the scheduler thread when it ends, for whatever reason. Set before Start.
  void SetOnTerminated(std::function<void()> Handler) { FOnTerminated = std::move(Handler); }
  void Start();
  // Terminate, and waits at most SCHEDULER_STOP_TIMEOUT ms for the thread (its termination
  // handler included); past that raises
  // "TSchedulerThread: main thread shutdown failed.". Nothing when already told to terminate.
  void Stop();
  // Status schsStopping; every job cancelled for the service's stop (profiles keep the
  // jobs' running statuses, so that the next start restarts them); the thread poked.
  void Terminate();

  // The status, the job threads, the profiles' overall status (NONE before any list) and the
  // jobs, as the last operation left them.
  void GetStatus(TSchedulerStatus& State, int& WorkingJobs, QNCore::TBatchStatus& OverallState,
                 int& TotalJobs) const;
  // Running jobs pause and their threads end (waited for, bounded); schsRunning becomes schsPaused.
  void PauseJobs();
  // Paused jobs run again at the next pass; schsPaused becomes schsRunning.
  void ResumeJobs();
  void CancelJobs();
  // Cancels every job, then one job of every set for each profile; they start at the next pass
  // that is not paused.
  void BackupAll();
  void WakeUp();

  // The loop's parts, which the thread runs; tests drive them directly instead.
  // Once, before the first wait: profiles, the first check time, status schsRunning, the tray
  // agents, the jobs a reboot interrupted.
  void BeginLoop();
  // One pass after a wait. An error is logged, and the next pass runs.
  void Pass();
  // The jobs now, in list order.
  std::vector<IJobPtr> Jobs() const;

 private:
  // Auto-reset: several pokes before a wait make one pass.
  class TControlEvent {
   public:
    void Set();
    // True when set (and then reset), false at the time-out.
    bool WaitFor(int Milliseconds);

   private:
    std::mutex FLock;
    std::condition_variable FSignal;
    bool FSet = false;
  };

  void Execute();
  // REQUIRES: FLock held (here and below).
  void DoPass();
  void SetProfiles(IProfilesPtr Profiles);
  void Publish();
  void StartAgents();
  void RestartJobs();
  void WorkingHoursCheck(const IProfilePtr& Profile);
  void ScheduleTask(const IProfilePtr& Profile, const IScheduleTaskPtr& Task, int Index);
  void StartDueJobs(TDateTime Now);
  void ShutdownCheck();
  void LogBrokenTask(const IProfile& Profile, const IScheduleTask& Task, int Index,
                     const std::string& Defect);
  void LogError(const std::exception* E) const;

  const TSchedulerServices FServices;
  const int FCheckDelay;
  mutable std::recursive_mutex FLock;
  IProfilesPtr FProfiles;
  TControlEvent FControlEvent;
  TJobList FJobs;
  std::atomic<TSchedulerStatus> FSchedulerStatus{TSchedulerStatus::schsStarting};
  // The latest check time and the one before: the window of the pass that moved them.
  TDateTime FLast, FPrev;
  // Broken tasks already logged (one line each, not one a pass).
  std::set<std::string> FReportedDefects;

  // What GetStatus reads.
  mutable std::mutex FPublishedLock;
  IProfilesPtr FPublishedProfiles;
  std::atomic<int> FWorkingJobs{0};
  std::atomic<int> FTotalJobs{0};

  std::atomic<bool> FTerminated{false};
  std::function<void()> FOnTerminated;
  std::mutex FEndLock;
  std::condition_variable FEndSignal;
  bool FEnded = false;
  std::thread FThread;
};

}  // namespace QNScheduler
