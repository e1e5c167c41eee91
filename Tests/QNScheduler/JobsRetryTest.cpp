// A job's retries under a fake clock and a fixed random draw (1234 ms of looseness): the count
// within an hour and its waits, an attempt over an hour that starts the count again, the bound
// on all attempts, and what the diary shows of each attempt of a job whose server does not
// answer; then the stop requests, resume and the batch mode of a job.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Common/TTestFolder.h"
#include "Platform/Power/UPower.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UMessages.h"
#include "SchedulerTestSupport.h"

using namespace QNSchedulerTest;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

constexpr std::int64_t MINUTE = 60000;
constexpr int LOOSENESS = 1234;  // the fixed draw

class JobsRetryTest : public ::testing::Test {
 protected:
  JobsRetryTest() {
    // Stored, so that a job finds it; nothing listens on its port, so that every attempt fails.
    FProfile->SetPassword("password");
    FTask = AddTask(*FProfile, TScheduleTaskType::sttDaily, 1, "Docs", {600});
    FProfile->Save(false);
  }
  std::int64_t NowMs() const { return QNUtils::DateTimeToMSecs(FClock.Now()); }
  std::int64_t MsOf(TDateTime Value) const { return QNUtils::DateTimeToMSecs(Value); }
  // Retry after an attempt that began Minutes ago.
  bool RetryAfter(const IJobPtr& Job, int Minutes) {
    Job->SetStartTime(QNUtils::MSecsToDateTime(NowMs() - Minutes * MINUTE));
    return Job->Retry();
  }
  // Runs one attempt of Job on its thread and waits for its end.
  void RunAttempt(const IJobPtr& Job) {
    ASSERT_TRUE(FJobs->StartNewJobThread(Job));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (FJobs->ThreadCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      FJobs->CleanUpTerminatedThreads();
    }
    ASSERT_EQ(FJobs->ThreadCount(), 0);
  }

  QNTests::TTestFolder FFolder;
  TJobTestSetup FSetup;
  TFakeClock FClock;
  TDiaries FDiaries;
  std::shared_ptr<TProfile> FProfile = MakeProfile("alice", 1);
  IScheduleTaskPtr FTask;
  std::unique_ptr<TJobList> FJobs =
      std::make_unique<TJobList>(3, TestJobServices(FClock, FDiaries), nullptr);
};

}  // namespace

TEST_F(JobsRetryTest, RetriesCountWithinAnHourAndWaitByTheTable) {
  const IJobPtr job = FJobs->NewJob(FProfile, FTask);
  struct TRow {
    const char* Name;
    int AttemptMinutes;
    int Retries;
    std::int64_t Wait;
  };
  const std::vector<TRow> rows = {
      {"first failure", 10, 1, 120000},
      {"second within an hour", 10, 2, 300000},
      {"third within an hour", 60, 3, 900000},  // an hour exactly still counts
      {"an attempt of 90 minutes starts the count again", 90, 1, 120000},
      {"then on", 1, 2, 300000},
      {"", 1, 3, 900000},
      {"", 1, 4, 1800000},
      {"", 1, 5, 3600000},
      {"", 1, 6, 3600000},
      {"from the seventh, two hours", 1, 7, 7200000},
      {"", 1, 8, 7200000},
      {"", 1, 9, 7200000},
      {"the tenth", 1, 10, 7200000},
  };
  for (const TRow& row : rows) {
    ASSERT_TRUE(RetryAfter(job, row.AttemptMinutes)) << row.Name;
    EXPECT_EQ(job->GetRetries(), row.Retries) << row.Name;
    EXPECT_EQ(MsOf(job->GetNextScheduledRetry()), NowMs() + row.Wait + LOOSENESS) << row.Name;
    EXPECT_FALSE(job->IsFinished()) << row.Name;
    FClock.Advance(row.Wait + LOOSENESS);
  }
  // The eleventh consecutive failure ends the job, with its summary.
  EXPECT_FALSE(RetryAfter(job, 1));
  EXPECT_TRUE(job->IsFinished());
  const std::vector<std::string> messages = Messages(*FDiaries.Of("alice"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], ResMsgFmt("Scheduler.BackupedFilesCount", 0, 0, 0, 0));
  EXPECT_EQ(messages[1], ResMsg("Scheduler.CompletedError"));
}

// Mended: each attempt over an hour started the count again, so a job that always failed late
// retried for ever.
TEST_F(JobsRetryTest, AJobThatAlwaysFailsLateEndsAfterItsBoundOfAttempts) {
  const IJobPtr job = FJobs->NewJob(FProfile, FTask);
  for (int attempt = 1; attempt <= ATTEMPTS_MAX_TOTAL; ++attempt) {
    ASSERT_TRUE(RetryAfter(job, 90)) << attempt;
    EXPECT_EQ(job->GetRetries(), 1);
  }
  EXPECT_FALSE(RetryAfter(job, 90));
  EXPECT_TRUE(job->IsFinished());
}

TEST_F(JobsRetryTest, EachAttemptOfAJobWhoseServerDoesNotAnswerIsInTheDiaryUntilTheEleventhEndsIt) {
  const IJobPtr job = FJobs->NewJob(FProfile, FTask);
  const std::string failure = ResMsgFmt("Batch.UnhandledException", ResMsg("LocalCacheMissing"));
  for (int attempt = 1; attempt <= ATTEMTPS_MAX_RETRIES + 1; ++attempt) {
    RunAttempt(job);
    FClock.Advance(MINUTE);
  }
  std::vector<TDiaryLine> expected;
  for (int attempt = 1; attempt <= ATTEMTPS_MAX_RETRIES + 1; ++attempt) {
    expected.push_back({20000,
                        attempt == 1
                            ? ResMsg("Scheduler.Begin") + " (Docs)"
                            : ResMsgFmt("Scheduler.Retrying", attempt - 1, ATTEMTPS_MAX_RETRIES),
                        false});
    expected.push_back({40000, failure, true});
    if (attempt <= ATTEMTPS_MAX_RETRIES) {
      // The clock stands still during an attempt: the next one is due after the table's wait.
      const std::int64_t waits[] = {0, 120000, 300000, 900000, 1800000, 3600000, 3600000, 7200000};
      const std::int64_t next = QNUtils::DateTimeToMSecs(FClock.Now()) -
                                (ATTEMTPS_MAX_RETRIES + 2 - attempt) * MINUTE +
                                waits[std::min(attempt, 7)] + LOOSENESS;
      expected.push_back({20000,
                          ResMsgFmt("Scheduler.NextAttempt",
                                    QNUtils::FormatDateTime("c", QNUtils::MSecsToDateTime(next))),
                          attempt > ATTEMPTS_BEFORE_SIGNAL});
    }
  }
  expected.push_back({20000, ResMsgFmt("Scheduler.BackupedFilesCount", 0, 0, 0, 0), false});
  expected.push_back({40000, ResMsgFmt("Scheduler.Errors", 1), true});
  expected.push_back({40000, ResMsg("Scheduler.CompletedError"), true});
  expected.push_back({40000, ResMsg("Scheduler.CancelAttempts"), true});
  EXPECT_EQ(FDiaries.Of("alice")->Lines(), expected);
  EXPECT_TRUE(job->IsFinished());
}

TEST_F(JobsRetryTest, StopRequestsActOnRunningJobsAndResumeMakesAPausedJobRunAgain) {
  const IJobPtr job = FJobs->NewJob(FProfile, FTask);
  job->NeedPause();  // neither running nor in an attempt
  job->NeedCancel();
  EXPECT_EQ(job->GetStatus(), TBatchStatus::NONE);
  EXPECT_FALSE(job->IsStopping());

  job->SetStatus(TBatchStatus::RUNNING_WARNING);
  job->NeedPause();
  EXPECT_TRUE(job->IsPaused());
  EXPECT_TRUE(job->IsStopping());
  job->NeedCancel();  // already stopping
  EXPECT_TRUE(job->IsPaused());

  ASSERT_TRUE(RetryAfter(job, 1));  // a later start, that resume brings forward
  job->Resume();
  EXPECT_EQ(job->GetStatus(), TBatchStatus::PENDING);
  EXPECT_FALSE(job->IsStopping());
  EXPECT_EQ(MsOf(job->GetNextScheduledRetry()), NowMs());

  job->SetStatus(TBatchStatus::RUNNING);
  job->NeedCancel();
  EXPECT_EQ(job->GetStatus(), TBatchStatus::CANCELED);
  EXPECT_TRUE(job->IsAborted());
  job->Resume();
  EXPECT_EQ(job->GetStatus(), TBatchStatus::CANCELED);
}

// Mended: restore tasks got bmPurgeDeletedFiles like backups.
TEST(JobsModeTest, TheBatchModeOfAJobFollowsItsActionAndItsPurgeDays) {
  using enum TBatchModeElt;
  struct TRow {
    TScheduleAction Action;
    int PurgeDays;
    TBatchMode Mode;
  };
  const std::vector<TRow> rows = {
      {TScheduleAction::saBackupFull, -1, {bmKeepNetworkConnexions, bmBackup}},
      {TScheduleAction::saBackupFull, 0, {bmKeepNetworkConnexions, bmBackup, bmPurgeDeletedFiles}},
      {TScheduleAction::saBackupFull, 90, {bmKeepNetworkConnexions, bmBackup, bmPurgeDeletedFiles}},
      {TScheduleAction::saRestoreFull, 90, {bmKeepNetworkConnexions, bmRestore}},
      {TScheduleAction::saRestoreFull, -1, {bmKeepNetworkConnexions, bmRestore}},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(JobBatchMode(row.Action, row.PurgeDays).Bits(), row.Mode.Bits())
        << static_cast<int>(row.Action) << " " << row.PurgeDays;
  }
}
