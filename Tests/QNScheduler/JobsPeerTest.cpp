// Jobs on the test peer: job threads log in with stored profiles of the test's user and run
// their sets through a fake batch engine that records each run, reports like the engine (the
// set's id, a running status, counts, a final status) and, when a test holds it, waits in the
// set until released or stopped. Shown: which sets a job runs and with which mode, the diary of
// each attempt, retries when the server is gone, the thread limit, one account at a time,
// pause and resume, cancel during login, and the statuses recorded in the profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerStore.h"
#include "Platform/Power/UPower.h"
#include "QNCore/UAccount.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UMessages.h"
#include "SchedulerTestSupport.h"

using namespace QNSchedulerTest;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

constexpr const char* PASSWORD_HASH = "5F4DCC3B5AA765D61D8327DEB882CF99";  // "password"
const std::chrono::seconds LONG_WAIT(60);

// Waits (at most a minute) until Done.
template <class F>
bool Eventually(F Done) {
  const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TFakeEngine : public IBackupSetRunner {
 public:
  struct TRunRecord {
    std::string User, Set;
    std::uint64_t Mode;
    int RetentionDays;
    TLoggedMode Logged;
  };
  struct TOutcome {
    TBatchStatus Status = TBatchStatus::COMPLETED;
    int NewFiles = 0, Files = 0, Errors = 0;
    bool NeedRetry = false;
  };

  bool Run(const TBackupSetRun& Run) override {
    const std::string user = Run.Session.GetAccount()->GetUsername();
    TOutcome outcome;
    {
      std::unique_lock guard(FLock);
      FRuns.push_back({user, Run.BackupSet.Name(), Run.Mode.Bits(), Run.RetentionDays,
                       Run.Session.GetLoggedMode()});
      if (const auto found = FOutcomes.find(Run.BackupSet.Name()); found != FOutcomes.end())
        outcome = found->second;
    }
    const std::shared_ptr<IWritableBatchState> state = Run.Context->GetBatchState();
    state->SetCurrentBackupSetId(Run.BackupSet.Id());
    state->SetStatus(TBatchStatus::RUNNING);
    {
      std::unique_lock guard(FLock);
      FMaxInside = std::max(FMaxInside, ++FInside[user]);
      FSignal.notify_all();
      // An engine polls the stop request in every loop.
      while (FHeld.contains(user) && !Run.Context->GetStopped())
        FSignal.wait_for(guard, std::chrono::milliseconds(5));
      --FInside[user];
    }
    if (Run.Context->GetStopped()) return false;
    for (int i = 0; i < outcome.NewFiles; ++i) state->IncNewFileBackupedCount();
    for (int i = 0; i < outcome.Files; ++i) state->IncFileBackupedCount();
    for (int i = 0; i < outcome.Errors; ++i) state->IncErrorCount();
    state->SetStatus(outcome.Status);
    return outcome.NeedRetry;
  }

  void SetOutcome(const std::string& Set, TOutcome Outcome) {
    std::lock_guard guard(FLock);
    FOutcomes[Set] = Outcome;
  }
  // Runs of User's sets wait in the set until Release (or a stop).
  void Hold(const std::string& User) {
    std::lock_guard guard(FLock);
    FHeld.insert(User);
  }
  void Release(const std::string& User) {
    std::lock_guard guard(FLock);
    FHeld.erase(User);
    FSignal.notify_all();
  }
  bool WaitInside(const std::string& User) {
    std::unique_lock guard(FLock);
    return FSignal.wait_for(guard, LONG_WAIT, [&] { return FInside[User] > 0; });
  }
  std::vector<TRunRecord> Runs() const {
    std::lock_guard guard(FLock);
    return FRuns;
  }
  std::vector<std::string> SetsRun() const {
    std::vector<std::string> sets;
    for (const TRunRecord& run : Runs()) sets.push_back(run.Set);
    return sets;
  }
  int MaxInsideOneAccount() const {
    std::lock_guard guard(FLock);
    return FMaxInside;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FSignal;
  std::vector<TRunRecord> FRuns;
  std::map<std::string, TOutcome> FOutcomes;
  std::set<std::string> FHeld;
  std::map<std::string, int> FInside;
  int FMaxInside = 0;
};

std::vector<QNTestPeer::TPeerAccount> Accounts(const std::vector<std::string>& Users) {
  std::vector<QNTestPeer::TPeerAccount> accounts;
  for (const std::string& user : Users) {
    QNTestPeer::TPeerAccount account;
    account.User = user;
    account.PasswordHash = PASSWORD_HASH;
    accounts.push_back(account);
  }
  return accounts;
}

class JobsPeerTest : public ::testing::Test {
 protected:
  JobsPeerTest()
      : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml"),
        FServer(FLibrary),
        FStore(FServer, Accounts({"alice", "bob", "carol", "dave"})) {
    FServices.Runner = FEngine;
  }
  ~JobsPeerTest() override {
    FJobs.reset();
    DropUserProfiles();
  }

  TJobList& Jobs(int MaxBatchThreads = 3) {
    if (!FJobs) FJobs = std::make_unique<TJobList>(MaxBatchThreads, FServices, nullptr);
    return *FJobs;
  }
  // Backup sets of User on the peer, in this order; their ids.
  std::vector<std::int64_t> MakeSets(const std::string& User,
                                     const std::vector<std::string>& Names) {
    TActiveVyr session;
    session.Connect("127.0.0.1", FServer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    session.Login(User, "password");
    std::vector<std::int64_t> ids;
    for (const std::string& name : Names)
      ids.push_back(session.GetConnection()->GetBackEnd().CreateBackupSet(name));
    session.Disconnect();
    return ids;
  }
  // A stored profile of User on the peer, with a daily task for each set (id, name).
  std::shared_ptr<TProfile> StoredProfile(const std::string& User,
                                          std::vector<std::pair<std::int64_t, std::string>> Sets,
                                          int PurgeDays = -1,
                                          TScheduleAction Action = TScheduleAction::saBackupFull) {
    auto profile = MakeProfile(User, FServer.Port());
    profile->SetPassword("password");
    profile->SetSavePassword(true);  // the scheduler's copy is stored with it
    profile->SetDaysBeforePurgeDeletedFiles(PurgeDays);
    for (const auto& [id, name] : Sets)
      AddTask(*profile, TScheduleTaskType::sttDaily, id, name, {600})->SetAction(Action);
    profile->Save(false);
    return profile;
  }
  // Starts Job's thread and waits until the list has no thread left.
  void RunToEnd(const IJobPtr& Job) {
    ASSERT_TRUE(Jobs().StartNewJobThread(Job));
    WaitForThreads(0);
  }
  void WaitForThreads(int Count) {
    EXPECT_TRUE(Eventually([&] {
      Jobs().CleanUpTerminatedThreads();
      return Jobs().ThreadCount() <= Count;
    }));
  }
  std::shared_ptr<TRecordingDiary> Diary(const std::string& User) const {
    return FDiaries.Of(User);
  }

  QNTests::TTestFolder FFolder;
  TJobTestSetup FSetup;
  QNCore::TKLXXMLLibrary FLibrary;
  QNTestPeer::TPeerKLXServer FServer;
  QNTestPeer::TPeerStore FStore;
  TFakeClock FClock;
  TDiaries FDiaries;
  std::shared_ptr<TFakeEngine> FEngine = std::make_shared<TFakeEngine>();
  TJobServices FServices = TestJobServices(FClock, FDiaries);
  std::unique_ptr<TJobList> FJobs;
};

using TSets = std::vector<std::string>;
using enum TBatchModeElt;

}  // namespace

TEST_F(JobsPeerTest, ATasksJobRunsItsSetAndRecordsItsStatusInTheProfile) {
  const std::vector<std::int64_t> ids = MakeSets("alice", {"Docs", "Photos"});
  const auto alice = StoredProfile("alice", {{ids[1], "Photos"}}, 7);
  FEngine->SetOutcome("Photos", {.Status = TBatchStatus::COMPLETED, .NewFiles = 2, .Files = 1});
  const IJobPtr job = Jobs().NewJob(alice, alice->GetScheduleTasks(0));
  RunToEnd(job);
  ASSERT_EQ(FEngine->Runs().size(), 1u) << ::testing::PrintToString(Diary("alice")->Lines());
  const TFakeEngine::TRunRecord run = FEngine->Runs()[0];
  EXPECT_EQ(run.User, "alice");
  EXPECT_EQ(run.Set, "Photos");
  EXPECT_EQ(run.Mode, (TBatchMode{bmKeepNetworkConnexions, bmBackup, bmPurgeDeletedFiles}.Bits()));
  EXPECT_EQ(run.RetentionDays, 7);
  EXPECT_EQ(run.Logged, TLoggedMode::OnLine);
  EXPECT_EQ(Diary("alice")->Lines(),
            (std::vector<TDiaryLine>{
                {20000, ResMsg("Scheduler.Begin") + " (Photos)", false},
                {20000, ResMsgFmt("Scheduler.BackupSetName", "Photos"), false},
                {20000, ResMsgFmt("Scheduler.BackupedFilesCount", 3, 2, 1, 0), false},
                {20000, ResMsg("Scheduler.CompletedSuccess"), false}}));
  EXPECT_TRUE(job->IsFinished());
  EXPECT_TRUE(Jobs().Jobs().empty());  // removed with its thread
  EXPECT_EQ(alice->GetBatchStatus(ids[1]), TBatchStatus::COMPLETED);
  EXPECT_EQ(alice->GetBatchAction(ids[1]), TBatchSessionAction::Backup);
}

// Mended: the summary counted the last set only, with its status alone.
TEST_F(JobsPeerTest, AnAllSetsJobRunsEverySetInCatalogOrderAndSumsThemUp) {
  MakeSets("alice", {"Docs", "Photos", "Music"});
  const auto alice = StoredProfile("alice", {});
  FEngine->SetOutcome("Docs", {.Status = TBatchStatus::COMPLETED, .NewFiles = 1});
  FEngine->SetOutcome("Photos", {.Status = TBatchStatus::COMPLETED_ERROR, .Files = 2, .Errors = 1});
  FEngine->SetOutcome("Music", {.Status = TBatchStatus::COMPLETED, .Files = 4});
  RunToEnd(Jobs().NewJob(alice, nullptr));
  EXPECT_EQ(FEngine->SetsRun(), (TSets{"Docs", "Photos", "Music"}));
  EXPECT_EQ(Diary("alice")->Lines(),
            (std::vector<TDiaryLine>{
                {20000, ResMsg("Scheduler.Begin"), false},
                {20000, ResMsgFmt("Scheduler.BackupSetName", "Docs"), false},
                {20000, ResMsgFmt("Scheduler.BackupSetName", "Photos"), false},
                {20000, ResMsgFmt("Scheduler.BackupSetName", "Music"), false},
                {20000, ResMsgFmt("Scheduler.BackupedFilesCount", 7, 1, 6, 0), false},
                {40000, ResMsgFmt("Scheduler.Errors", 1), true},
                {40000, ResMsg("Scheduler.CompletedError"), true}}));
}

TEST_F(JobsPeerTest, ASetIsFoundByNameAndAMissingSetEndsTheAttempt) {
  MakeSets("alice", {"Docs", "Photos"});
  const auto alice = StoredProfile("alice", {{999, "photos"}, {998, "Nope"}});
  RunToEnd(Jobs().NewJob(alice, alice->GetScheduleTasks(0)));
  EXPECT_EQ(FEngine->SetsRun(), TSets{"Photos"});
  const IJobPtr missing = Jobs().NewJob(alice, alice->GetScheduleTasks(1));
  RunToEnd(missing);
  EXPECT_EQ(FEngine->SetsRun(), TSets{"Photos"});
  const std::vector<TDiaryLine> lines = Diary("alice")->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            (TDiaryLine{
                40000, ResMsgFmt("Batch.UnhandledException", ResMsg("Scheduler.BackupSetNotFound")),
                true}));
  EXPECT_TRUE(missing->IsFinished());  // nothing to retry
}

TEST_F(JobsPeerTest, PurgeDaysAndTheActionGiveTheMode) {
  struct TRow {
    const char* Name;
    int PurgeDays;
    TScheduleAction Action;
    TBatchMode Mode;
    int Retention;
  };
  const std::vector<TRow> rows = {
      {"never purge", -1, TScheduleAction::saBackupFull, {bmKeepNetworkConnexions, bmBackup}, -1},
      // A stored 0 reads back as never: the profile's rule.
      {"0 days", 0, TScheduleAction::saBackupFull, {bmKeepNetworkConnexions, bmBackup}, -1},
      {"30 days",
       30,
       TScheduleAction::saBackupFull,
       {bmKeepNetworkConnexions, bmBackup, bmPurgeDeletedFiles},
       30},
      {"a restore never purges",
       30,
       TScheduleAction::saRestoreFull,
       {bmKeepNetworkConnexions, bmRestore},
       -1},
  };
  const std::vector<std::int64_t> ids = MakeSets("alice", {"Docs"});
  for (const TRow& row : rows) {
    const auto alice = StoredProfile("alice", {{ids[0], "Docs"}}, row.PurgeDays, row.Action);
    RunToEnd(Jobs().NewJob(alice, alice->GetScheduleTasks(0)));
    ASSERT_FALSE(FEngine->Runs().empty()) << row.Name;
    EXPECT_EQ(FEngine->Runs().back().Mode, row.Mode.Bits()) << row.Name;
    EXPECT_EQ(FEngine->Runs().back().RetentionDays, row.Retention) << row.Name;
  }
}

// Mended: offline, the job ran what it could from the cache and ended without a retry when no
// set asked for one.
TEST_F(JobsPeerTest, AJobWhoseServerIsGoneRetries) {
  const std::vector<std::int64_t> ids = MakeSets("alice", {"Docs"});
  const auto alice = StoredProfile("alice", {{ids[0], "Docs"}});
  RunToEnd(Jobs().NewJob(alice, alice->GetScheduleTasks(0)));  // leaves the catalog cache
  FServer.Stop();
  const IJobPtr job = Jobs().NewJob(alice, alice->GetScheduleTasks(0));
  RunToEnd(job);
  ASSERT_EQ(FEngine->Runs().size(), 2u);
  EXPECT_EQ(FEngine->Runs()[1].Logged, TLoggedMode::OffLine);
  EXPECT_FALSE(job->IsFinished());
  EXPECT_EQ(job->GetRetries(), 1);
  EXPECT_EQ(Jobs().Jobs().size(), 1u);
}

TEST_F(JobsPeerTest, AtMostMaxBatchThreadsRunAndOneAccountRunsOneJobAtATime) {
  std::vector<IJobPtr> jobs;
  for (const std::string user : {"alice", "bob", "carol", "dave"}) {
    const std::vector<std::int64_t> ids = MakeSets(user, {"Docs", "Photos"});
    const auto profile = StoredProfile(user, {{ids[0], "Docs"}, {ids[1], "Photos"}});
    FEngine->Hold(user);
    jobs.push_back(Jobs(3).NewJob(profile, profile->GetScheduleTasks(0)));
    if (user == std::string("alice"))
      jobs.push_back(Jobs().NewJob(profile, profile->GetScheduleTasks(1)));
  }
  // alice/Docs, alice/Photos, bob, carol, dave
  EXPECT_TRUE(Jobs().StartNewJobThread(jobs[0]));
  EXPECT_FALSE(Jobs().StartNewJobThread(jobs[1]));  // alice is connected
  EXPECT_TRUE(Jobs().StartNewJobThread(jobs[2]));
  EXPECT_TRUE(Jobs().StartNewJobThread(jobs[3]));
  EXPECT_FALSE(Jobs().StartNewJobThread(jobs[4]));  // three threads run
  for (const std::string user : {"alice", "bob", "carol"})
    ASSERT_TRUE(FEngine->WaitInside(user)) << user;
  FEngine->Release("bob");
  WaitForThreads(2);
  EXPECT_FALSE(Jobs().StartNewJobThread(jobs[1]));  // alice still runs
  EXPECT_TRUE(Jobs().StartNewJobThread(jobs[4]));
  for (const std::string user : {"alice", "carol", "dave"}) FEngine->Release(user);
  WaitForThreads(0);
  EXPECT_TRUE(Jobs().StartNewJobThread(jobs[1]));
  WaitForThreads(0);
  EXPECT_EQ(FEngine->Runs().size(), 5u);
  EXPECT_EQ(FEngine->MaxInsideOneAccount(), 1);
}

TEST_F(JobsPeerTest, APausedJobStaysPausedWhenItsThreadEndsAndCompletesAfterItsResume) {
  const std::vector<std::int64_t> ids = MakeSets("alice", {"Docs"});
  const auto alice = StoredProfile("alice", {{ids[0], "Docs"}});
  FEngine->Hold("alice");
  const IJobPtr job = Jobs().NewJob(alice, alice->GetScheduleTasks(0));
  ASSERT_TRUE(Jobs().StartNewJobThread(job));
  ASSERT_TRUE(FEngine->WaitInside("alice"));
  Jobs().PauseJobs();  // ends the thread and its link, and waits
  EXPECT_EQ(Jobs().ThreadCount(), 0);
  EXPECT_EQ(job->GetStatus(), TBatchStatus::PAUSED);
  EXPECT_FALSE(job->IsFinished());
  FEngine->Release("alice");
  Jobs().ResumeJobs();
  EXPECT_EQ(job->GetStatus(), TBatchStatus::PENDING);
  RunToEnd(job);
  EXPECT_EQ(
      Messages(*Diary("alice")),
      (TSets{ResMsg("Scheduler.Begin") + " (Docs)", ResMsgFmt("Scheduler.BackupSetName", "Docs"),
             ResMsg("Scheduler.JobPaused"), ResMsg("Scheduler.Begin") + " (Docs)",
             ResMsgFmt("Scheduler.BackupSetName", "Docs"),
             ResMsgFmt("Scheduler.BackupedFilesCount", 0, 0, 0, 0),
             ResMsg("Scheduler.CompletedSuccess")}));
  EXPECT_EQ(Diary("alice")->Lines()[2].Severity, 30000);
  EXPECT_TRUE(job->IsFinished());
}

// Mended: a cancel while the job logged in found no running status, and the attempt went on
// (or ended as a notified "Batch.UnhandledException").
TEST_F(JobsPeerTest, ACancelDuringLoginEndsTheAttemptCancelled) {
  const std::vector<std::int64_t> ids = MakeSets("alice", {"Docs"});
  const auto alice = StoredProfile("alice", {{ids[0], "Docs"}});
  QNTestPeer::TPeerFaults faults;
  faults.DelayProcedure = "TryLogin";
  faults.DelayMs = 2000;
  FServer.SetFaults(faults);
  const IJobPtr job = Jobs().NewJob(alice, alice->GetScheduleTasks(0));
  const auto logins = [&] {
    const std::vector<std::string> calls = FServer.CallLog();
    return std::count(calls.begin(), calls.end(), "TryLogin");
  };
  const auto before = logins();
  ASSERT_TRUE(Jobs().StartNewJobThread(job));
  ASSERT_TRUE(Eventually([&] { return logins() > before; }));
  Jobs().CancelJobs();
  EXPECT_EQ(Jobs().ThreadCount(), 0);
  EXPECT_TRUE(FEngine->Runs().empty());
  EXPECT_EQ(job->GetStatus(), TBatchStatus::CANCELED);
  EXPECT_EQ(Diary("alice")->Lines(),
            (std::vector<TDiaryLine>{
                {20000, ResMsg("Scheduler.Begin") + " (Docs)", false},
                {40000, ResMsg("Batch.UnhandledAbort"), false},
                {20000, ResMsgFmt("Scheduler.BackupedFilesCount", 0, 0, 0, 0), false},
                {40000, ResMsgFmt("Scheduler.Errors", 1), true},
                {40000, ResMsg("Scheduler.CompletedError"), false}}));
}

// Mended: the service's stop recorded CANCELED, and the next start did not restart the job.
TEST_F(JobsPeerTest, TheServicesStopLeavesTheRunningStatusInTheProfile) {
  const std::vector<std::int64_t> ids = MakeSets("alice", {"Docs"});
  const auto alice = StoredProfile("alice", {{ids[0], "Docs"}});
  FEngine->Hold("alice");
  ASSERT_TRUE(Jobs().StartNewJobThread(Jobs().NewJob(alice, alice->GetScheduleTasks(0))));
  ASSERT_TRUE(FEngine->WaitInside("alice"));
  EXPECT_EQ(alice->GetBatchStatus(ids[0]), TBatchStatus::RUNNING);
  Jobs().StopJobs();
  EXPECT_EQ(Jobs().ThreadCount(), 0);
  EXPECT_EQ(alice->GetBatchStatus(ids[0]), TBatchStatus::RUNNING);

  // A cancel asked by a user is recorded.
  ASSERT_TRUE(Jobs().StartNewJobThread(Jobs().NewJob(alice, alice->GetScheduleTasks(0))));
  ASSERT_TRUE(Eventually([&] { return FEngine->Runs().size() == 2; }));
  ASSERT_TRUE(FEngine->WaitInside("alice"));
  Jobs().CancelJobs();
  EXPECT_EQ(alice->GetBatchStatus(ids[0]), TBatchStatus::CANCELED);
}

TEST_F(JobsPeerTest, AnAllSetsJobRunsNoFurtherSetOnceAnInstallerStarted) {
  MakeSets("alice", {"Docs", "Photos"});
  const auto alice = StoredProfile("alice", {});
  int checks = 0;
  FServices.UpdateCheck = [&](TActiveVyr&) {
    ++checks;
    return true;
  };
  const IJobPtr job = Jobs().NewJob(alice, nullptr);
  RunToEnd(job);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(FEngine->Runs().empty());
  EXPECT_FALSE(job->IsFinished());  // it asked for a retry
  EXPECT_EQ(job->GetRetries(), 1);
}

TEST_F(JobsPeerTest, RootRecordingAUsersStatusLeavesTheFileTheUsersAndPrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "only root writes another user's profile";
  constexpr uid_t OTHER_USER = 65534;
  const std::string home = FFolder.HomeOf(OTHER_USER, OTHER_USER);
  if (home.empty()) GTEST_SKIP() << "cannot give a home to " << OTHER_USER;
  SetProfileAccounts([home] {
    return std::vector<QNPlatform::TAccount>{{.Name = "", .Home = home, .Uid = OTHER_USER}};
  });
  TProfileValues values;
  values.WindowsID = std::to_string(OTHER_USER);
  values.Username = "nobody";
  values.Hostname = "127.0.0.1";
  values.Port = FServer.Port();
  auto profile = std::make_shared<TProfile>(values);
  AddTask(*profile, TScheduleTaskType::sttDaily, 5, "Docs", {600});
  profile->Save(false);
  const IJobPtr job = Jobs().NewJob(profile, profile->GetScheduleTasks(0));
  job->GetBatchContext()->GetBatchState()->SetCurrentBackupSetId(5);
  job->SetStatus(TBatchStatus::RUNNING);
  EXPECT_EQ(profile->GetBatchStatus(5), TBatchStatus::RUNNING);
  const std::string file = home + "/.config/quenlar/settings.ini";
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
  EXPECT_EQ(info.st_uid, OTHER_USER);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(JobsPeerTest, TheUpdateCheckOfAJobFollowsTheUrgencyAndTheAutoUpdateSetting) {
  const auto calls = [&](const std::string& Procedure) {
    const std::vector<std::string> log = FServer.CallLog();
    return std::count(log.begin(), log.end(), Procedure);
  };
  TActiveVyr session;
  EXPECT_FALSE(CheckForUpdate(session));  // not connected: nothing asked
  EXPECT_EQ(calls("GetUpdateInfo"), 0);
  session.Connect("127.0.0.1", FServer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  session.Login("alice", "password");
  const auto offer = [&](const std::string& Urgency) {
    FStore.SetUpdateInfo(
        R"({"code":0,"result":{"version":"9.0.0.0","date":"2027-01-02","url":"https://updates.invalid/setup.sh","notes":"","channel":"final","urgency":")" +
        Urgency + R"("}})");
  };
  struct TRow {
    const char* Name;
    std::function<void()> Setup;
    std::string Line, Level;
    bool Downloads;
  };
  const std::vector<TRow> rows = {
      {"nothing offered", [&] { FStore.SetUpdateInfo(R"({"code":0})"); }, "Scheduler is up to date",
       "INFO", false},
      {"low with automatic update off",
       [&] {
         TEnvironment::SetAutoUpdate(false);
         offer("low");
       },
       "Scheduler autoupdate is disabled. This update will be ignored", "INFO", false},
      {"emergency with automatic update off", [&] { offer("emergency"); },
       "Scheduler autoupdate is disabled but update urgency is EMERGENCY. This update will be "
       "forced",
       "WARN", true},
  };
  for (const TRow& row : rows) {
    row.Setup();
    const auto downloads = calls("GetFile");
    const QNTests::TLogWatch watch;
    // The peer serves no installer: no update is ever started here.
    EXPECT_FALSE(CheckForUpdate(session)) << row.Name;
    EXPECT_EQ(watch.LevelOf(row.Line), row.Level) << row.Name;
    EXPECT_EQ(calls("GetFile") > downloads, row.Downloads) << row.Name;
  }
  TEnvironment::SetAutoUpdate(true);
}

// ---- With the batch engine
// -----------------------------------------------------------------------

class JobsEngineTest : public JobsPeerTest {
 protected:
  JobsEngineTest() {
    FServices.Runner = std::make_shared<TEngineBackupSetRunner>();
    QNTests::WriteFile(FFolder / "src/a.txt", "alpha");
    QNTests::WriteFile(FFolder / "src/b.txt", "beta");
  }
  // alice's set "Docs" of the folder src, kept on the server; its id.
  std::int64_t MakeFolderSet() {
    TActiveVyr session;
    session.Connect("127.0.0.1", FServer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    session.Login("alice", "password");
    TCatalog& catalog = session.GetAccount()->GetCatalog();
    TBackupSet* set = catalog.CreateBackupSet("Docs");
    set->AddEntry(*catalog.AddDirectory(FFolder / "src"), false);
    const std::int64_t id = set->Id();
    session.Disconnect();
    return id;
  }
  std::shared_ptr<TProfile> EngineProfile(std::int64_t Set, TScheduleAction Action,
                                          int PurgeDays = -1) {
    auto profile = StoredProfile("alice", {{Set, "Docs"}}, PurgeDays, Action);
    // The machine has no snapshot tool: files are read directly.
    profile->SetOpenFileMode(QNShellHelper::TOpenFileMode::ofmSystem);
    profile->Save(false);
    return profile;
  }
};

TEST_F(JobsEngineTest, AScheduledBackupAndRestoreRunThroughTheBatchEngine) {
  const std::int64_t set = MakeFolderSet();
  auto alice = EngineProfile(set, TScheduleAction::saBackupFull, 30);
  const IJobPtr backup = Jobs().NewJob(alice, alice->GetScheduleTasks(0));
  RunToEnd(backup);
  std::vector<TDiaryLine> lines = Diary("alice")->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].Message, ResMsg("Scheduler.Begin") + " (Docs)");
  EXPECT_EQ(lines[lines.size() - 2].Message, ResMsgFmt("Scheduler.BackupedFilesCount", 2, 2, 0, 0));
  EXPECT_EQ(lines.back(), (TDiaryLine{20000, ResMsg("Scheduler.CompletedSuccess"), false}));
  EXPECT_EQ(FStore.Versions().size(), 2u);
  EXPECT_EQ(alice->GetBatchStatus(set), TBatchStatus::COMPLETED);
  EXPECT_EQ(alice->GetBatchAction(set), TBatchSessionAction::Backup);

  std::filesystem::remove(FFolder / "src/a.txt");
  alice = EngineProfile(set, TScheduleAction::saRestoreFull, 30);
  RunToEnd(Jobs().NewJob(alice, alice->GetScheduleTasks(0)));
  lines = Diary("alice")->Lines();
  EXPECT_EQ(lines[lines.size() - 2].Message, ResMsgFmt("Scheduler.BackupedFilesCount", 1, 0, 0, 1));
  EXPECT_EQ(lines.back().Message, ResMsg("Scheduler.CompletedSuccess"));
  EXPECT_EQ(QNTests::ReadFile(FFolder / "src/a.txt"), "alpha");
  EXPECT_EQ(alice->GetBatchAction(set), TBatchSessionAction::Restore);
}

TEST_F(JobsEngineTest, AJobWhoseServerIsGoneRetriesThroughTheEngine) {
  const std::int64_t set = MakeFolderSet();
  const auto alice = EngineProfile(set, TScheduleAction::saBackupFull);
  RunToEnd(Jobs().NewJob(alice, alice->GetScheduleTasks(0)));  // leaves the catalog cache
  FServer.Stop();
  const IJobPtr job = Jobs().NewJob(alice, alice->GetScheduleTasks(0));
  RunToEnd(job);
  EXPECT_FALSE(job->IsFinished());
  EXPECT_EQ(job->GetRetries(), 1);
  EXPECT_EQ(Diary("alice")->Lines().back().Message,
            ResMsgFmt("Scheduler.NextAttempt",
                      QNUtils::FormatDateTime("c", job->GetNextScheduledRetry())));
}
