#include "QNScheduler/UScheduler.h"

#include <cerrno>
#include <chrono>

#include "QNCore/UEnvironment.h"
#include "QNUtils/UCreateProcessForAllUsers.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

namespace QNScheduler {

using namespace QNCore;
using QNUtils::DateTimeToMSecs;
using QNUtils::MSecsPerDay;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TLogger;

namespace {

constexpr std::int64_t MSECS_PER_MINUTE = 60000;
constexpr std::int64_t MSECS_PER_HOUR = 3600000;
// Every pattern of days that ever comes (a day 31, a weekday) comes within this span: longer
// windows (a clock moved on by years) are looked at over their last part only.
constexpr std::int64_t LONGEST_DAY_SCAN = 400;
constexpr int MINUTES_PER_DAY = 1440;

// Floor division: instants before 1899-12-30 belong to the day that begins before them.
std::int64_t FloorTo(std::int64_t Value, std::int64_t Unit) {
  const std::int64_t quotient = Value / Unit;
  return (Value % Unit != 0 && Value < 0) ? (quotient - 1) * Unit : quotient * Unit;
}

std::int64_t MsOf(TDateTime Value) {
  return DateTimeToMSecs(Value);
}
std::int64_t TimeOfDayMs(TDateTime Value) {
  return MsOf(Value) - FloorTo(MsOf(Value), MSecsPerDay);
}

// 1899-12-30, day 0, was a Saturday.
TDayOfWeek WeekdayOf(std::int64_t DayStart) {
  const std::int64_t day = DayStart / MSecsPerDay;
  return static_cast<TDayOfWeek>(((day % 7) + 7 + 5) % 7);
}

int DayOfMonthOf(std::int64_t DayStart) {
  return QNUtils::DecodeDateTime(QNUtils::MSecsToDateTime(DayStart)).Day;
}

bool DayFlagged(const IScheduleTask& Task, std::int64_t DayStart) {
  switch (Task.GetTaskType()) {
    case TScheduleTaskType::sttWeekly:
      return Task.GetDaysOfWeek(WeekdayOf(DayStart));
    case TScheduleTaskType::sttMonthly:
      return Task.GetDaysOfMonth(DayOfMonthOf(DayStart));
    default:
      return true;
  }
}

// An occurrence at one of Task's times on a flagged day of From .. To.
bool AnyTimeOnFlaggedDays(const IScheduleTask& Task, std::int64_t From, std::int64_t To) {
  const std::int64_t lastDay = FloorTo(To - 1, MSecsPerDay);
  const std::int64_t firstDay =
      std::max(FloorTo(From, MSecsPerDay), lastDay - LONGEST_DAY_SCAN * MSecsPerDay);
  for (std::int64_t day = firstDay; day <= lastDay; day += MSecsPerDay) {
    if (!DayFlagged(Task, day)) continue;
    for (int i = 0; i < Task.GetHoursCount(); ++i) {
      const std::int64_t t = day + Task.GetHours(i) * MSECS_PER_MINUTE;
      if (From <= t && t < To) return true;
    }
  }
  return false;
}

std::string DateTimeText(TDateTime Value) {
  return QNUtils::FormatDateTime("c", Value);
}

}  // namespace

// ---- Timing rules ------------------------------------------------------------------------------

std::optional<std::string> TaskDefect(const IScheduleTask& Task) {
  switch (Task.GetTaskType()) {
    case TScheduleTaskType::sttNone:
      return std::nullopt;
    case TScheduleTaskType::sttHourly:
      if (Task.GetMinute() > 59)
        return QNUtils::Format("minute %d of the hour", static_cast<int>(Task.GetMinute()));
      return std::nullopt;
    case TScheduleTaskType::sttDaily:
    case TScheduleTaskType::sttWeekly:
    case TScheduleTaskType::sttMonthly:
      for (int i = 0; i < Task.GetHoursCount(); ++i) {
        if (Task.GetHours(i) >= MINUTES_PER_DAY)
          return QNUtils::Format("time of day %d (minutes)", static_cast<int>(Task.GetHours(i)));
      }
      return std::nullopt;
  }
  return QNUtils::Format("unknown task type %d", static_cast<int>(Task.GetTaskType()));
}

bool IsTaskDue(const IScheduleTask& Task, TDateTime From, TDateTime To) {
  const std::int64_t from = MsOf(From), to = MsOf(To);
  if (to <= from || TaskDefect(Task)) return false;
  switch (Task.GetTaskType()) {
    case TScheduleTaskType::sttHourly: {
      if (to - from >= MSECS_PER_HOUR) return true;
      const std::int64_t first =
          FloorTo(from, MSECS_PER_HOUR) + Task.GetMinute() * MSECS_PER_MINUTE;
      for (std::int64_t t = first; t < to; t += MSECS_PER_HOUR) {
        if (t >= from) return true;
      }
      return false;
    }
    case TScheduleTaskType::sttDaily:
    case TScheduleTaskType::sttWeekly:
    case TScheduleTaskType::sttMonthly:
      return AnyTimeOnFlaggedDays(Task, from, to);
    default:
      return false;
  }
}

bool IsTimeOfDayCrossed(TDateTime TimeOfDay, TDateTime From, TDateTime To) {
  const std::int64_t from = MsOf(From), to = MsOf(To), offset = TimeOfDayMs(TimeOfDay);
  if (to <= from) return false;
  if (to - from >= MSecsPerDay) return true;
  for (std::int64_t day = FloorTo(from, MSecsPerDay); day < to; day += MSecsPerDay) {
    if (from <= day + offset && day + offset < to) return true;
  }
  return false;
}

bool ProfileAllowsShutdown(const IProfile& Profile, TDateTime Now) {
  const std::int64_t now = MsOf(Now), today = FloorTo(now, MSecsPerDay);
  const std::int64_t from = today + TimeOfDayMs(Profile.GetWorkingHourFrom());
  const std::int64_t to = today + TimeOfDayMs(Profile.GetWorkingHourTo());
  if (from <= now && now < to) return false;
  const std::int64_t until = from > now ? from : from + MSecsPerDay;
  for (int i = 0; i < Profile.GetScheduleTasksCount(); ++i) {
    if (IsTaskDue(*Profile.GetScheduleTasks(i), Now, QNUtils::MSecsToDateTime(until))) return false;
  }
  return true;
}

// ---- Services ----------------------------------------------------------------------------------

TSchedulerServices DefaultSchedulerServices() {
  TSchedulerServices services;
  services.Clock = [] { return QNUtils::Now(); };
  services.LoadProfiles = [] { return std::make_shared<TProfiles>(TProfileScope::psSystem); };
  services.ReloadSettings = [] { TEnvironment::Reload(); };
  services.StartAgents = [] {
    return QNUtils::CreateProcessForAllUsers(QNUtils::ModuleBaseDir() + AGENT_PROGRAM);
  };
  services.StartJob = [](TJobList& Jobs, const IJobPtr& Job) {
    return Jobs.StartNewJobThread(Job);
  };
  services.Jobs = DefaultJobServices();
  return services;
}

// ---- TSchedulerThread --------------------------------------------------------------------------

void TSchedulerThread::TControlEvent::Set() {
  {
    std::lock_guard guard(FLock);
    FSet = true;
  }
  FSignal.notify_one();
}

bool TSchedulerThread::TControlEvent::WaitFor(int Milliseconds) {
  std::unique_lock guard(FLock);
  const bool set =
      FSignal.wait_for(guard, std::chrono::milliseconds(Milliseconds), [this] { return FSet; });
  FSet = false;
  return set;
}

TSchedulerThread::TSchedulerThread(int CheckDelay, int MaxBatchThreads, TSchedulerServices Services)
    : FServices(std::move(Services)),
      FCheckDelay(CheckDelay),
      FJobs(MaxBatchThreads, FServices.Jobs, [this](const IJobPtr&) { WakeUp(); }) {}

TSchedulerThread::~TSchedulerThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
  std::lock_guard guard(FLock);
  FJobs.CancelJobs();
}

void TSchedulerThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

void TSchedulerThread::Stop() {
  if (FTerminated.load()) return;
  Terminate();
  if (!FThread.joinable()) return;
  {
    std::unique_lock guard(FEndLock);
    if (!FEndSignal.wait_for(guard, std::chrono::milliseconds(SCHEDULER_STOP_TIMEOUT),
                             [this] { return FEnded; }))
      throw QNUtils::Exception("TSchedulerThread: main thread shutdown failed.");
  }
  FThread.join();  // only the termination handler was left to run
}

void TSchedulerThread::Terminate() {
  if (FTerminated.exchange(true)) return;
  {
    std::lock_guard guard(FLock);
    FSchedulerStatus = TSchedulerStatus::schsStopping;
    FJobs.StopJobs();
    Publish();
  }
  WakeUp();
}

void TSchedulerThread::WakeUp() {
  FControlEvent.Set();
}

void TSchedulerThread::GetStatus(TSchedulerStatus& State, int& WorkingJobs,
                                 TBatchStatus& OverallState, int& TotalJobs) const {
  IProfilesPtr profiles;
  {
    std::lock_guard guard(FPublishedLock);
    profiles = FPublishedProfiles;
  }
  State = FSchedulerStatus.load();
  WorkingJobs = FWorkingJobs.load();
  TotalJobs = FTotalJobs.load();
  OverallState = profiles ? profiles->GetOverallBackupSetsStatus() : TBatchStatus::NONE;
}

void TSchedulerThread::PauseJobs() {
  {
    std::lock_guard guard(FLock);
    if (FSchedulerStatus == TSchedulerStatus::schsRunning) {
      TLogger::Info("Scheduler: Enter in pause status");
      FSchedulerStatus = TSchedulerStatus::schsPaused;
    }
    FJobs.PauseJobs();
    Publish();
  }
  WakeUp();
}

void TSchedulerThread::ResumeJobs() {
  {
    std::lock_guard guard(FLock);
    FJobs.ResumeJobs();
    if (FSchedulerStatus == TSchedulerStatus::schsPaused) {
      TLogger::Info("Scheduler: Resume from pause status");
      FSchedulerStatus = TSchedulerStatus::schsRunning;
    }
    Publish();
  }
  WakeUp();
}

void TSchedulerThread::CancelJobs() {
  {
    std::lock_guard guard(FLock);
    FJobs.CancelJobs();
    Publish();
  }
  WakeUp();
}

void TSchedulerThread::BackupAll() {
  const IProfilesPtr profiles = FServices.LoadProfiles();
  bool made = false;
  {
    std::lock_guard guard(FLock);
    FJobs.CancelJobs();
    for (int i = 0; i < profiles->GetProfilesCount(); ++i) {
      const IProfilePtr profile = profiles->GetProfiles(i);
      if (FJobs.GetJob(profile)) continue;
      FJobs.NewJob(profile, nullptr);
      made = true;
    }
    Publish();
  }
  if (made) WakeUp();
}

std::vector<IJobPtr> TSchedulerThread::Jobs() const {
  std::lock_guard guard(FLock);
  return FJobs.Jobs();
}

void TSchedulerThread::SetProfiles(IProfilesPtr Profiles) {
  FProfiles = std::move(Profiles);
  std::lock_guard guard(FPublishedLock);
  FPublishedProfiles = FProfiles;
}

void TSchedulerThread::Publish() {
  FWorkingJobs = FJobs.ThreadCount();
  FTotalJobs = static_cast<int>(FJobs.Jobs().size());
}

void TSchedulerThread::LogError(const std::exception* E) const {
  if (E && *E->what()) {
    TLogger::Error(ResMsgFmt("Scheduler.Control.UnhandledException", E->what()));
  } else {
    TLogger::Error(ResMsg("Scheduler.Control.UnhandledError"));
  }
}

void TSchedulerThread::Execute() {
  TLogger::Info("Scheduler started");
  try {
    BeginLoop();
    while (true) {
      TLogger::Debug("SchedulerThread: Waiting for delay or event.");
      if (FControlEvent.WaitFor(FCheckDelay)) {
        TLogger::Debug("SchedulerThread: Awakened by an event.");
      } else {
        TLogger::Debug("SchedulerThread: Awakened by timeout.");
      }
      if (FTerminated) {
        TLogger::Debug("SchedulerThread: Terminated set, exiting thread.");
        break;
      }
      Pass();
    }
  } catch (const std::exception& E) {
    LogError(&E);
  } catch (...) {
    LogError(nullptr);
  }
  TLogger::Info("Scheduler stopped");
  {
    std::lock_guard guard(FEndLock);
    FEnded = true;
  }
  FEndSignal.notify_all();
  if (FOnTerminated) FOnTerminated();
}

void TSchedulerThread::BeginLoop() {
  std::lock_guard guard(FLock);
  FLast = FPrev = FServices.Clock();
  try {
    FServices.ReloadSettings();
    SetProfiles(FServices.LoadProfiles());
    if (FSchedulerStatus == TSchedulerStatus::schsStarting)
      FSchedulerStatus = TSchedulerStatus::schsRunning;
    StartAgents();
    RestartJobs();
  } catch (const std::exception& E) {
    LogError(&E);
  } catch (...) {
    LogError(nullptr);
  }
  Publish();
}

void TSchedulerThread::Pass() {
  std::lock_guard guard(FLock);
  try {
    DoPass();
  } catch (const std::exception& E) {
    LogError(&E);
  } catch (...) {
    LogError(nullptr);
  }
  Publish();
}

void TSchedulerThread::DoPass() {
  FServices.ReloadSettings();
  SetProfiles(FServices.LoadProfiles());
  // A job waiting for a retry stays in the list: the machine stays up for it.
  if (FJobs.CleanUpTerminatedThreads() && FJobs.Jobs().empty()) ShutdownCheck();
  const TSchedulerStatus status = FSchedulerStatus;
  // Check times stay where they are: the first pass after a resume covers the whole pause.
  if (status == TSchedulerStatus::schsStopping || status == TSchedulerStatus::schsStopped ||
      status == TSchedulerStatus::schsPaused)
    return;
  const TDateTime now = FServices.Clock();
  // A clock set back schedules nothing until it passes the latest check time again; the
  // window then begins there, so no occurrence falls in two windows.
  if (MsOf(now) < MsOf(FLast)) return;
  FPrev = FLast;
  FLast = now;
  FJobs.ClearOrphanTasks(*FProfiles);
  for (int i = 0; i < FProfiles->GetProfilesCount(); ++i) {
    const IProfilePtr profile = FProfiles->GetProfiles(i);
    WorkingHoursCheck(profile);
    for (int t = 0; t < profile->GetScheduleTasksCount(); ++t)
      ScheduleTask(profile, profile->GetScheduleTasks(t), t);
  }
  StartDueJobs(now);
}

void TSchedulerThread::ScheduleTask(const IProfilePtr& Profile, const IScheduleTaskPtr& Task,
                                    int Index) {
  if (const std::optional<std::string> defect = TaskDefect(*Task)) {
    LogBrokenTask(*Profile, *Task, Index, *defect);
    return;
  }
  if (!IsTaskDue(*Task, FPrev, FLast)) return;
  if (const IJobPtr job = FJobs.GetJob(Profile, *Task)) {
    TLogger::Warn(
        ResMsgFmt("Scheduler.Overlapping", job->GetJobName(), DateTimeText(job->GetCreateTime())));
    // A job waiting for a retry runs now.
    if (!job->IsRunning() && !job->IsPaused()) job->Resume();
  } else {
    FJobs.NewJob(Profile, Task);
  }
}

void TSchedulerThread::LogBrokenTask(const IProfile& Profile, const IScheduleTask& Task, int Index,
                                     const std::string& Defect) {
  const std::string key = Profile.GetProfileID() + "/" + std::to_string(Index) + "/" + Defect;
  if (!FReportedDefects.insert(key).second) return;
  TLogger::Warn("Scheduler: task %d of \"%s\" (backup set \"%s\") is never due: %s", Index + 1,
                Profile.GetUsername(), Task.GetBackupSetName(), Defect);
}

void TSchedulerThread::StartDueJobs(TDateTime Now) {
  for (const IJobPtr& job : std::vector<IJobPtr>(FJobs.Jobs())) {
    if (job->IsRunning() || job->IsStopping() || job->IsAttempting() || job->IsFinished()) continue;
    if (MsOf(job->GetNextScheduledRetry()) > MsOf(Now)) continue;
    FServices.StartJob(FJobs, job);
  }
}

void TSchedulerThread::WorkingHoursCheck(const IProfilePtr& Profile) {
  if (Profile->GetOperatingRangeRestriction() != TOperatingRangeRestriction::PauseInWorkedHours)
    return;
  const bool start = IsTimeOfDayCrossed(Profile->GetWorkingHourFrom(), FPrev, FLast);
  const bool end = IsTimeOfDayCrossed(Profile->GetWorkingHourTo(), FPrev, FLast);
  if (start && !end) {
    const std::vector<IJobPtr> jobs = FJobs.GetJobsFor(Profile, BATCH_STATUS_RUNNING_SET);
    if (jobs.empty()) return;
    TLogger::Info(ResMsg("Scheduler.WorkingHourPause"));
    for (const IJobPtr& job : jobs) job->NeedPause();
  } else if (end && !start) {
    const std::vector<IJobPtr> jobs = FJobs.GetJobsFor(Profile, {TBatchStatus::PAUSED});
    if (jobs.empty()) return;
    TLogger::Info(ResMsg("Scheduler.WorkingHourResume"));
    for (const IJobPtr& job : jobs) job->Resume();
  }
}

void TSchedulerThread::ShutdownCheck() {
  const TDateTime now = FServices.Clock();
  bool wanted = false;
  for (int i = 0; i < FProfiles->GetProfilesCount(); ++i) {
    const IProfilePtr profile = FProfiles->GetProfiles(i);
    if (!profile->GetShutdownAfterBackup()) continue;
    wanted = true;
    if (!ProfileAllowsShutdown(*profile, now)) return;
  }
  if (!wanted) return;
  TLogger::Info("Scheduler: shutdown required");
  if (!QNUtils::ShutDown("", ResMsg("Scheduler.ShutdownMessage"), DEFAULT_SHUTDOWN_TIMEOUT, false,
                         false))
    TLogger::Warn("Scheduler: shutdow failed: %s", QNUtils::SysErrorMessage(errno));
}

void TSchedulerThread::StartAgents() {
  try {
    TLogger::Debug("Try to restart agents on all connected Windows users");
    if (TEnvironment::GetStartAgentWithScheduler()) {
      TLogger::Debug("Agent started for %d users", FServices.StartAgents());
    } else {
      TLogger::Info("Start agent with scheduler is disabled");
    }
  } catch (const std::exception& E) {
    TLogger::Error("Scheduler: the agents could not be started: %s", E.what());
  }
}

void TSchedulerThread::RestartJobs() {
  TLogger::Debug("Restart Runnings jobs");
  int made = 0;
  for (int i = 0; i < FProfiles->GetProfilesCount(); ++i) {
    const IProfilePtr profile = FProfiles->GetProfiles(i);
    for (int t = 0; t < profile->GetScheduleTasksCount(); ++t) {
      const IScheduleTaskPtr task = profile->GetScheduleTasks(t);
      // Two tasks of one set share the set's recorded status: one job serves both.
      if (FJobs.GetJob(profile, *task)) continue;
      const std::int64_t id = task->GetBackupSetId();
      const TBatchStatus status = profile->GetBatchStatus(id);
      const bool running = TBatchStatusHelper::InRunningMode(status);
      const std::string statusName(TBatchStatusHelper::ToString(status));
      const std::string user = profile->GetUsername(), set = task->GetBackupSetName();
      if (status == TBatchStatus::PENDING || (running && TEnvironment::GetRestartJobsOnReboot())) {
        const TBatchSessionAction recorded = profile->GetBatchAction(id);
        const TBatchSessionAction expected = TBatchSessionActionHelper::From(task->GetAction());
        if (recorded == expected) {
          TLogger::Info("Restart the task \"%s-%s\" because of its last known state was \"%s\"",
                        user, set, statusName);
          FJobs.NewJob(profile, task);
          ++made;
          continue;
        }
        TLogger::Debug(
            "Can not reschedule task %s-%s due to different actions: Task \"%s\"/Registry \"%s\"",
            user, set, std::string(TBatchSessionActionHelper::ToString(expected)),
            std::string(TBatchSessionActionHelper::ToString(recorded)));
      }
      if (running) {
        TLogger::Warn("Aborting job on restart %s-%s : Last registry status was \"%s\"", user, set,
                      statusName);
        profile->SetBatchStatus(id, TBatchStatus::ABORTED);
      }
    }
  }
  TLogger::Debug("%d restarted jobs", made);
}

}  // namespace QNScheduler
