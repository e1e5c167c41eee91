// Passes of the scheduler thread driven under a fake clock: which jobs a pass makes and starts,
// the clock set back, a pause and its resume, working hours, the shutdown after the last
// backup, the restart of the jobs a reboot interrupted, broken tasks and failing passes, and the
// control requests. Started jobs are recorded (and, unless a test keeps them, dropped) instead
// of running, except where a test needs real job threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "Platform/Power/UPower.h"
#include "QNCore/UEnvironment.h"
#include "QNScheduler/UScheduler.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "SchedulerTestSupport.h"

using namespace QNSchedulerTest;
using QNUtils::EncodeDateTime;
using QNUtils::ResMsg;

namespace {

TDateTime At(int Day, int Hour, int Minute, int Second = 0) {
  return EncodeDateTime(2024, 4, Day, Hour, Minute, Second);
}
constexpr std::uint16_t HM(int Hour, int Minute) {
  return static_cast<std::uint16_t>(Hour * 60 + Minute);
}

// The Advanced values a test sets; every other value takes its default.
void LoadSettings(std::map<std::string, std::string> Values) {
  TEnvironment::LoadFrom([Values](std::string_view Name) {
    const auto found = Values.find(std::string(Name));
    return found == Values.end() ? std::string() : found->second;
  });
}

class SchedulerPassTest : public ::testing::Test {
 protected:
  SchedulerPassTest() { QNPlatform::SetPowerControl(FPower); }
  ~SchedulerPassTest() override {
    FScheduler.reset();
    QNPlatform::SetPowerControl(nullptr);
  }

  TSchedulerServices Services() {
    TSchedulerServices services;
    services.Clock = [this] { return FClock.Now(); };
    services.LoadProfiles = [this]() -> IProfilesPtr {
      ++FLoads;
      // Once: each hook serves the next load only.
      if (const auto hook = std::exchange(FBeforeLoad, nullptr)) hook();
      return FProfiles;
    };
    services.ReloadSettings = [] {};
    services.StartAgents = [this] { return ++FAgentStarts; };
    services.StartJob = [this](TJobList& Jobs, const IJobPtr& Job) {
      if (FRealJobs) return Jobs.StartNewJobThread(Job);
      FStarted.push_back(Job->GetJobName());
      // As a run that ended at once: the next start of its task makes a new job.
      if (!FKeepJobs) Jobs.RemoveJob(Job);
      return true;
    };
    services.Jobs = TestJobServices(FClock, FDiaries);
    return services;
  }

  void Begin(TDateTime Now, int MaxBatchThreads = 3) {
    FClock.Set(Now);
    FScheduler = std::make_unique<TSchedulerThread>(600000, MaxBatchThreads, Services());
    FScheduler->BeginLoop();
  }
  void PassAt(TDateTime Now) {
    FClock.Set(Now);
    FScheduler->Pass();
  }
  void SetProfiles(std::vector<IProfilePtr> Profiles) {
    FProfiles = std::make_shared<TFakeProfiles>(std::move(Profiles));
  }

  QNTests::TTestFolder FFolder;
  TJobTestSetup FSetup;
  TFakeClock FClock;
  TDiaries FDiaries;
  std::shared_ptr<QNPlatform::TFakePowerControl> FPower =
      std::make_shared<QNPlatform::TFakePowerControl>();
  IProfilesPtr FProfiles = std::make_shared<TFakeProfiles>();
  std::atomic<int> FLoads{0};
  std::function<void()> FBeforeLoad;
  int FAgentStarts = 0;
  bool FKeepJobs = false;
  bool FRealJobs = false;
  std::vector<std::string> FStarted;
  std::unique_ptr<TSchedulerThread> FScheduler;
};

using TNames = std::vector<std::string>;

}  // namespace

TEST_F(SchedulerPassTest, ATaskFiresOnceInThePassWhoseWindowHoldsIt) {
  auto alice = MakeProfile("alice");
  AddTask(*alice, TScheduleTaskType::sttHourly, 1, "Docs", {}, 30);
  SetProfiles({alice});
  Begin(At(1, 10, 29, 10));
  PassAt(At(1, 10, 30, 40));
  EXPECT_EQ(FStarted, TNames{"alice/Docs"});
  PassAt(At(1, 10, 32, 10));
  PassAt(At(1, 11, 29, 59));
  EXPECT_EQ(FStarted, TNames{"alice/Docs"});
  PassAt(At(1, 11, 31, 0));
  EXPECT_EQ(FStarted, (TNames{"alice/Docs", "alice/Docs"}));
}

// Mended: after the clock was set back, the window began at the earlier time, and the tasks of
// the hour already covered fired again.
TEST_F(SchedulerPassTest, AClockSetBackSchedulesNothingUntilItPassesTheLatestCheckTime) {
  auto alice = MakeProfile("alice");
  AddTask(*alice, TScheduleTaskType::sttHourly, 1, "Docs", {}, 30);
  SetProfiles({alice});
  Begin(At(1, 10, 0));
  PassAt(At(1, 10, 31));
  ASSERT_EQ(FStarted, TNames{"alice/Docs"});
  PassAt(At(1, 10, 20));  // set back an hour ... and some
  PassAt(At(1, 10, 25));
  PassAt(At(1, 10, 35));
  EXPECT_EQ(FStarted, TNames{"alice/Docs"});
  PassAt(At(1, 11, 31));
  EXPECT_EQ(FStarted, (TNames{"alice/Docs", "alice/Docs"}));
}

TEST_F(SchedulerPassTest, TheFirstPassAfterAPauseCoversTheWholePauseAndFiresEachTaskOnce) {
  auto alice = MakeProfile("alice");
  AddTask(*alice, TScheduleTaskType::sttHourly, 1, "Docs", {}, 30);
  AddTask(*alice, TScheduleTaskType::sttDaily, 2, "Photos", {HM(11, 0)});
  SetProfiles({alice});
  Begin(At(1, 10, 0));
  PassAt(At(1, 10, 1));
  FScheduler->PauseJobs();
  TSchedulerStatus state;
  int working, total;
  TBatchStatus overall;
  FScheduler->GetStatus(state, working, overall, total);
  EXPECT_EQ(state, TSchedulerStatus::schsPaused);
  PassAt(At(1, 11, 0, 30));
  PassAt(At(1, 12, 0, 30));
  EXPECT_TRUE(FStarted.empty());
  FScheduler->ResumeJobs();
  PassAt(At(1, 12, 1));
  EXPECT_EQ(FStarted, (TNames{"alice/Docs", "alice/Photos"}));
  PassAt(At(1, 12, 2));
  EXPECT_EQ(FStarted.size(), 2u);
  FScheduler->GetStatus(state, working, overall, total);
  EXPECT_EQ(state, TSchedulerStatus::schsRunning);
}

TEST_F(SchedulerPassTest, WorkingHoursPauseRunningJobsAtTheirStartAndResumeThemAtTheirEnd) {
  auto alice = MakeProfile("alice");
  alice->SetOperatingRangeRestriction(TOperatingRangeRestriction::PauseInWorkedHours);
  alice->SetWorkingHourFrom(TDateTime(9 / 24.0));
  alice->SetWorkingHourTo(TDateTime(17 / 24.0));
  AddTask(*alice, TScheduleTaskType::sttDaily, 1, "Docs", {HM(8, 30)});
  SetProfiles({alice});
  FKeepJobs = true;
  Begin(At(1, 8, 29, 10));
  PassAt(At(1, 8, 30, 40));
  ASSERT_EQ(FScheduler->Jobs().size(), 1u);
  const IJobPtr job = FScheduler->Jobs()[0];
  job->SetStatus(TBatchStatus::RUNNING);  // as its engine runs
  PassAt(At(1, 8, 59, 10));
  EXPECT_EQ(job->GetStatus(), TBatchStatus::RUNNING);
  PassAt(At(1, 9, 0, 40));
  EXPECT_EQ(job->GetStatus(), TBatchStatus::PAUSED);
  EXPECT_TRUE(job->IsStopping());
  PassAt(At(1, 12, 0));
  EXPECT_EQ(FStarted.size(), 1u);
  // Mended: a resumed job kept its stop mark and a running status, and never ran again.
  PassAt(At(1, 17, 0, 30));
  EXPECT_EQ(job->GetStatus(), TBatchStatus::PENDING);
  EXPECT_FALSE(job->IsStopping());
  EXPECT_EQ(FStarted, (TNames{"alice/Docs", "alice/Docs"}));
}

TEST_F(SchedulerPassTest, TheMachineShutsDownAfterTheLastJobUnlessAJobWaitsForARetry) {
  // The job's thread finds no stored profile of that id: the attempt ends, the job is finished.
  FRealJobs = true;
  auto alice = MakeProfile("alice");
  alice->SetWorkingHourFrom(TDateTime(9 / 24.0));
  alice->SetWorkingHourTo(TDateTime(17 / 24.0));
  alice->SetShutdownAfterBackup(true);
  AddTask(*alice, TScheduleTaskType::sttDaily, 1, "Docs", {HM(20, 0)});
  SetProfiles({alice});
  Begin(At(1, 19, 59, 30));
  PassAt(At(1, 20, 0, 30));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FPower->Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FScheduler->Pass();
  }
  ASSERT_EQ(FPower->Requests().size(), 1u);
  const QNPlatform::TShutdownRequest request = FPower->Requests()[0];
  EXPECT_EQ(request.Message, ResMsg("Scheduler.ShutdownMessage"));
  EXPECT_EQ(request.TimeoutSeconds, 300u);
  EXPECT_FALSE(request.Force);
  EXPECT_FALSE(request.Reboot);
  EXPECT_TRUE(FDiaries.Of("alice")->Count(ResMsg("Scheduler.CompletedError")) > 0);
}

// Mended: the shutdown check looked at the job threads; a job waiting for its retry keeps the
// machine up.
TEST_F(SchedulerPassTest, AJobWaitingForARetryKeepsTheMachineUp) {
  FRealJobs = true;
  // Stored, so that its job logs in; nothing listens on its port: the job waits for a retry.
  auto bob = MakeProfile("bob", 1);
  bob->SetPassword("password");
  bob->SetShutdownAfterBackup(true);
  AddTask(*bob, TScheduleTaskType::sttDaily, 1, "Docs", {HM(20, 0)});
  dynamic_cast<TProfile&>(*bob).Save(false);
  SetProfiles({bob});
  Begin(At(1, 19, 59, 30));
  PassAt(At(1, 20, 0, 30));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  TSchedulerStatus state;
  int working = 1, total = 0;
  TBatchStatus overall;
  while (working != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FScheduler->Pass();
    FScheduler->GetStatus(state, working, overall, total);
  }
  ASSERT_EQ(working, 0);
  EXPECT_EQ(total, 1);
  EXPECT_TRUE(FPower->Requests().empty());
  const IJobPtr job = FScheduler->Jobs().at(0);
  EXPECT_EQ(job->GetRetries(), 1);
  EXPECT_FALSE(job->IsFinished());
}

TEST_F(SchedulerPassTest, TheJobsARebootInterruptedStartAgainByTheirRecordedStatusAndAction) {
  struct TRow {
    const char* Name;
    bool RestartSetting;
    TBatchStatus Recorded;
    TBatchSessionAction Action;
    bool Job;
    TBatchStatus After;
  };
  const std::vector<TRow> rows = {
      {"PENDING with the setting off", false, TBatchStatus::PENDING, TBatchSessionAction::Backup,
       true, TBatchStatus::PENDING},
      {"RUNNING with the setting off", false, TBatchStatus::RUNNING, TBatchSessionAction::Backup,
       false, TBatchStatus::ABORTED},
      {"RUNNING_ERROR with the setting on", true, TBatchStatus::RUNNING_ERROR,
       TBatchSessionAction::Backup, true, TBatchStatus::RUNNING_ERROR},
      {"RUNNING with a different action", true, TBatchStatus::RUNNING, TBatchSessionAction::Restore,
       false, TBatchStatus::ABORTED},
      {"PENDING with a different action", true, TBatchStatus::PENDING, TBatchSessionAction::Restore,
       false, TBatchStatus::PENDING},
      {"COMPLETED", true, TBatchStatus::COMPLETED, TBatchSessionAction::Backup, false,
       TBatchStatus::COMPLETED},
  };
  int n = 0;
  for (const TRow& row : rows) {
    LoadSettings({{"RestartJobsOnReboot", row.RestartSetting ? "1" : "0"}});
    auto profile = MakeProfile("user" + std::to_string(++n));
    AddTask(*profile, TScheduleTaskType::sttDaily, 1, "Docs", {HM(3, 0)});
    profile->SetBatchStatus(1, row.Recorded);
    profile->SetBacthAction(1, row.Action);
    SetProfiles({profile});
    Begin(At(1, 10, 0));
    EXPECT_EQ(FScheduler->Jobs().size(), row.Job ? 1u : 0u) << row.Name;
    EXPECT_EQ(profile->GetBatchStatus(1), row.After) << row.Name;
  }
}

// Mended: each task of a set made a job of its own, and both ran the same set.
TEST_F(SchedulerPassTest, TwoTasksOfOneSetRestartOneJob) {
  auto alice = MakeProfile("alice");
  AddTask(*alice, TScheduleTaskType::sttDaily, 1, "Docs", {HM(3, 0)});
  AddTask(*alice, TScheduleTaskType::sttWeekly, 1, "Docs", {HM(4, 0)});
  alice->SetBatchStatus(1, TBatchStatus::PENDING);
  alice->SetBacthAction(1, TBatchSessionAction::Backup);
  SetProfiles({alice});
  Begin(At(1, 10, 0));
  ASSERT_EQ(FScheduler->Jobs().size(), 1u);
  PassAt(At(1, 10, 1));
  EXPECT_EQ(FStarted, TNames{"alice/Docs"});
}

// Mended: an error in a pass ended the scheduler thread, and with it the service.
TEST_F(SchedulerPassTest, BrokenTasksAndAFailingPassAreLoggedAndTheNextPassRuns) {
  auto alice = MakeProfile("alice");
  AddTask(*alice, static_cast<TScheduleTaskType>(9), 1, "Odd", {HM(10, 30)});
  AddTask(*alice, TScheduleTaskType::sttHourly, 2, "Minutes", {}, 75);
  AddTask(*alice, TScheduleTaskType::sttDaily, 3, "Late", {1440});
  AddTask(*alice, TScheduleTaskType::sttHourly, 4, "Docs", {}, 30);
  SetProfiles({alice});
  Begin(At(1, 10, 29, 10));
  const QNTests::TLogWatch watch;
  FBeforeLoad = [] { throw QNUtils::Exception("the accounts cannot be read"); };
  PassAt(At(1, 10, 29, 40));
  EXPECT_EQ(watch.LevelOf("Scheduler: unexpected error: the accounts cannot be read"), "ERRO");
  PassAt(At(1, 10, 30, 40));
  PassAt(At(1, 11, 31, 0));
  EXPECT_EQ(FStarted, (TNames{"alice/Docs", "alice/Docs"}));
  QNUtils::TLogger::Info("broken tasks test: end of passes");
  const std::vector<QNTests::TLogLine> lines = watch.WaitFor("broken tasks test: end of passes");
  for (const std::string defect :
       {"task 1 of \"alice\" (backup set \"Odd\") is never due: unknown task type 9",
        "task 2 of \"alice\" (backup set \"Minutes\") is never due: minute 75 of the hour",
        "task 3 of \"alice\" (backup set \"Late\") is never due: time of day 1440 (minutes)"}) {
    const auto count =
        std::count_if(lines.begin(), lines.end(), [&](const QNTests::TLogLine& Line) {
          return Line.Level == "WARN" && Line.Message == "Scheduler: " + defect;
        });
    EXPECT_EQ(count, 1) << defect;  // once, not at every pass
  }
}

// Mended: a status request waited for the scheduler's lock, and so for a whole pass or for the
// job threads a pause was ending.
TEST_F(SchedulerPassTest, AStatusRequestNeverWaitsForAPass) {
  SetProfiles({MakeProfile("alice")});
  Begin(At(1, 10, 0));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  FBeforeLoad = [&] {
    entered.set_value();
    released.wait();
  };
  std::thread pass([this] { FScheduler->Pass(); });
  entered.get_future().wait();
  TSchedulerStatus state;
  int working = -1, total = -1;
  TBatchStatus overall = TBatchStatus::ABORTED;
  FScheduler->GetStatus(state, working, overall, total);  // the pass holds the lock meanwhile
  release.set_value();
  pass.join();
  EXPECT_EQ(state, TSchedulerStatus::schsRunning);
  EXPECT_EQ(working, 0);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(overall, TBatchStatus::NONE);
}

TEST_F(SchedulerPassTest, BackupAllCancelsTheJobsAndQueuesOneJobOfEverySetPerProfile) {
  auto alice = MakeProfile("alice");
  AddTask(*alice, TScheduleTaskType::sttHourly, 1, "Docs", {}, 30);
  auto bob = MakeProfile("bob");
  SetProfiles({alice, bob});
  FKeepJobs = true;
  Begin(At(1, 10, 29, 10));
  PassAt(At(1, 10, 30, 40));
  ASSERT_EQ(FScheduler->Jobs().size(), 1u);
  FScheduler->BackupAll();
  const std::vector<IJobPtr> jobs = FScheduler->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->GetJobName(), "alice");
  EXPECT_EQ(jobs[1]->GetJobName(), "bob");
  EXPECT_EQ(jobs[0]->GetBackupSetId(), -1);
  EXPECT_EQ(jobs[0]->GetAction(), TScheduleAction::saBackupFull);
}

TEST_F(SchedulerPassTest, TheAgentsStartWithTheSchedulerUnlessSwitchedOff) {
  Begin(At(1, 10, 0));
  EXPECT_EQ(FAgentStarts, 1);
  LoadSettings({{"StartAgentWithScheduler", "0"}});
  Begin(At(1, 10, 0));
  EXPECT_EQ(FAgentStarts, 1);
}

TEST_F(SchedulerPassTest, TheThreadPassesWhenPokedAndStopsOnRequest) {
  auto alice = MakeProfile("alice");
  AddTask(*alice, TScheduleTaskType::sttHourly, 1, "Docs", {}, 30);
  SetProfiles({alice});
  FClock.Set(At(1, 10, 29, 50));
  TSchedulerThread scheduler(600000, 3, Services());
  std::promise<void> ended;
  scheduler.SetOnTerminated([&] { ended.set_value(); });
  scheduler.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FLoads < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  FClock.Set(At(1, 10, 30, 10));
  scheduler.WakeUp();
  while (FLoads < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  scheduler.Stop();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(FStarted, TNames{"alice/Docs"});
  TSchedulerStatus state;
  int working, total;
  TBatchStatus overall;
  scheduler.GetStatus(state, working, overall, total);
  EXPECT_EQ(state, TSchedulerStatus::schsStopping);
}

TEST_F(SchedulerPassTest, AHundredProfilesOfTwentyDueTasksRunThreeJobThreadsAtMost) {
  FRealJobs = true;
  std::vector<IProfilePtr> profiles;
  for (int p = 0; p < 100; ++p) {
    auto profile = MakeProfile("user" + std::to_string(p));
    for (int t = 1; t <= 20; ++t)
      AddTask(*profile, TScheduleTaskType::sttHourly, t, "Set" + std::to_string(t), {}, 30);
    profiles.push_back(profile);
  }
  SetProfiles(profiles);
  Begin(At(1, 10, 29, 10), 3);
  PassAt(At(1, 10, 30, 40));
  TSchedulerStatus state;
  int working, total;
  TBatchStatus overall;
  FScheduler->GetStatus(state, working, overall, total);
  EXPECT_EQ(working, 3);
  EXPECT_EQ(total, 2000);
}

TEST(SchedulerSettingsTest, CheckDelayAndMaxBatchThreadsComeFromTheMachinesSchedulerKey) {
  const QNTests::TTestFolder folder;
  using QNUtils::TRootKey;
  EXPECT_EQ(ReadSchedulerSettings().CheckDelay, 90000);
  EXPECT_EQ(ReadSchedulerSettings().MaxBatchThreads, 3);
  QNUtils::RegWriteInteger(TRootKey::LocalMachine, SCHEDULER_KEY, "CheckDelay", 15000);
  QNUtils::RegWriteInteger(TRootKey::LocalMachine, SCHEDULER_KEY, "MaxBatchThreads", 5);
  EXPECT_EQ(ReadSchedulerSettings().CheckDelay, 15000);
  EXPECT_EQ(ReadSchedulerSettings().MaxBatchThreads, 5);
  // A wait of nothing would spin, and with no thread no job would ever run: both keep their
  // defaults.
  QNUtils::RegWriteInteger(TRootKey::LocalMachine, SCHEDULER_KEY, "CheckDelay", 0);
  QNUtils::RegWriteString(TRootKey::LocalMachine, SCHEDULER_KEY, "MaxBatchThreads", "many");
  EXPECT_EQ(ReadSchedulerSettings().CheckDelay, 90000);
  EXPECT_EQ(ReadSchedulerSettings().MaxBatchThreads, 3);
}
