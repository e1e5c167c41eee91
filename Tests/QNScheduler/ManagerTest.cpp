// The manager and the service host in the test process: real scheduler and job threads on the
// test peer, whose jobs run a batch engine that holds each set until the job is stopped; the
// event log and the stop requests are fakes. Shown: a stop while three jobs run, the refused
// install switches, a manager that cannot be made, a second start, the scheduler thread ending on
// its own, a server that cannot listen, a stop that overruns its bound, and who may control the
// scheduler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerStore.h"
#include "Platform/EventLog/UFakeEventLog.h"
#include "Platform/IPC/UIPCSocket.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNScheduler/UManager.h"
#include "QNScheduler/UService.h"
#include "QNUtils/UMessages.h"
#include "SchedulerTestSupport.h"
#include "ServiceTestSupport.h"

using namespace QNSchedulerTest;
using namespace QNServiceTest;
using QNPlatform::TEventType;
using QNPlatform::TFakeEventLog;
using QNUtils::ResMsg;

namespace {

constexpr const char* PASSWORD_HASH = "5F4DCC3B5AA765D61D8327DEB882CF99";  // "password"
const std::chrono::seconds LONG_WAIT(60);

// Runs each set until its job is stopped; an obstinate engine also waits for Release.
class THeldEngine : public IBackupSetRunner {
 public:
  explicit THeldEngine(bool Obstinate = false) : FObstinate(Obstinate) {}

  bool Run(const TBackupSetRun& Run) override {
    const std::shared_ptr<IWritableBatchState> state = Run.Context->GetBatchState();
    state->SetCurrentBackupSetId(Run.BackupSet.Id());
    state->SetStatus(TBatchStatus::RUNNING);
    std::unique_lock guard(FLock);
    ++FInside;
    FSignal.notify_all();
    while (!Run.Context->GetStopped() || (FObstinate && !FReleased)) {
      FSignal.wait_for(guard, std::chrono::milliseconds(5));
    }
    --FInside;
    ++FStopped;
    FSignal.notify_all();
    return false;
  }
  bool WaitInside(int Count) {
    std::unique_lock guard(FLock);
    return FSignal.wait_for(guard, LONG_WAIT, [&] { return FInside == Count; });
  }
  void Release() {
    std::lock_guard guard(FLock);
    FReleased = true;
    FSignal.notify_all();
  }
  int Inside() const {
    std::lock_guard guard(FLock);
    return FInside;
  }
  int Stopped() const {
    std::lock_guard guard(FLock);
    return FStopped;
  }

 private:
  const bool FObstinate;
  mutable std::mutex FLock;
  std::condition_variable FSignal;
  int FInside = 0;
  int FStopped = 0;
  bool FReleased = false;
};

// Stop requests that the test makes.
class TFakeStops : public QNPlatform::IStopRequests {
 public:
  int WaitForStop() override {
    std::unique_lock guard(FLock);
    FWaited = true;
    FSignal.wait(guard, [this] { return FWoken || FStop != 0; });
    return FWoken ? 0 : FStop;
  }
  void Wake() override {
    std::lock_guard guard(FLock);
    FWoken = true;
    FSignal.notify_all();
  }
  void Request(int Signal) {
    std::lock_guard guard(FLock);
    FStop = Signal;
    FSignal.notify_all();
  }
  bool Waited() const {
    std::lock_guard guard(FLock);
    return FWaited;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FSignal;
  bool FWoken = false;
  bool FWaited = false;
  int FStop = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml"),
        FServer(FLibrary),
        FStore(FServer, {{"alice", PASSWORD_HASH, 0, "ok", ""},
                         {"bob", PASSWORD_HASH, 0, "ok", ""},
                         {"carol", PASSWORD_HASH, 0, "ok", ""}}) {}

  // A stored profile of User with one backup set on the peer, in the scheduler's list.
  void AddAccount(const std::string& User) {
    TActiveVyr session;
    session.Connect("127.0.0.1", FServer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    session.Login(User, "password");
    session.GetConnection()->GetBackEnd().CreateBackupSet("Docs");
    session.Disconnect();
    auto profile = MakeProfile(User, FServer.Port());
    profile->SetPassword("password");
    profile->SetSavePassword(true);
    profile->Save(false);
    FProfiles.push_back(profile);
  }
  // The scheduler's services on the system clock and the test's profiles, agents and engine.
  TSchedulerServices Services() {
    TSchedulerServices services;
    services.Clock = [] { return QNUtils::Now(); };
    services.LoadProfiles = [this] {
      ++FLoads;
      return std::make_shared<TFakeProfiles>(FProfiles);
    };
    services.ReloadSettings = [] {};
    services.StartAgents = [] { return 0; };
    services.StartJob = [](TJobList& Jobs, const IJobPtr& Job) {
      return Jobs.StartNewJobThread(Job);
    };
    services.Jobs = TestJobServices(FClock, FDiaries);
    services.Jobs.Runner = FEngine;
    return services;
  }
  TServiceContext Context(TManager& Manager) {
    TServiceContext context;
    context.EventLog = &FEventLog;
    context.Stops = &FStops;
    context.GetManager = [&Manager]() -> TManager& { return Manager; };
    context.Messages = &FMessages;
    return context;
  }
  // RunService on a thread of its own.
  std::future<int> RunInBackground(const TServiceContext& Context) {
    return std::async(std::launch::async, [Context] { return RunService({}, Context); });
  }

  QNTests::TTestFolder FFolder;
  const TJobTestSetup FSetup;
  QNCore::TKLXXMLLibrary FLibrary;
  QNTestPeer::TPeerKLXServer FServer;
  QNTestPeer::TPeerStore FStore;
  std::vector<IProfilePtr> FProfiles;
  std::atomic<int> FLoads{0};
  TFakeClock FClock;
  TDiaries FDiaries;
  std::shared_ptr<THeldEngine> FEngine = std::make_shared<THeldEngine>();
  TFakeEventLog FEventLog;
  TFakeStops FStops;
  std::ostringstream FMessages;
};

}  // namespace

TEST_F(ManagerTest, AStopWhileThreeJobsRunEndsThemAndWritesTheStoppedEntry) {
  for (const char* user : {"alice", "bob", "carol"}) AddAccount(user);
  TManager manager(Services());
  std::future<int> run = RunInBackground(Context(manager));
  ASSERT_TRUE(Eventually(
      [&] { return FStops.Waited() && StatusOf(manager) == TSchedulerStatus::schsRunning; }));
  manager.BackupAll();
  ASSERT_TRUE(FEngine->WaitInside(3));
  const QNTests::TLogWatch watch;
  FStops.Request(SIGTERM);
  ASSERT_EQ(run.wait_for(LONG_WAIT), std::future_status::ready);
  EXPECT_EQ(run.get(), EXIT_STOPPED);
  EXPECT_EQ(FEngine->Inside(), 0);
  EXPECT_EQ(FEngine->Stopped(), 3);
  EXPECT_FALSE(manager.Listening());
  EXPECT_EQ(watch.LevelOf("TQNSchedulerService: stopped."), "INFO");
  EXPECT_EQ(watch.LevelOf("TQNSchedulerService: service stopped."), "INFO");
  EXPECT_EQ(FEventLog.Entries(), (std::vector<TFakeEventLog::TEntry>{
                                     {TEventType::Success, ResMsg("Scheduler.Service.Stopped")}}));
}

TEST_F(ManagerTest, TheInstallSwitchesAreRefusedAndChangeNothing) {
  bool made = false;
  TServiceContext context;
  context.EventLog = &FEventLog;
  context.Stops = &FStops;
  context.GetManager = [&made]() -> TManager& {
    made = true;
    throw std::runtime_error("no manager for a refused switch");
  };
  for (const char* param : {"/install", "/UNINSTALL", "-Install"}) {
    std::ostringstream messages;
    context.Messages = &messages;
    EXPECT_EQ(RunService({param}, context), EXIT_REFUSED) << param;
    EXPECT_EQ(messages.str(), ResMsg("Scheduler.Service.AbortInstall") + "\n") << param;
  }
  EXPECT_NE(ResMsg("Scheduler.Service.AbortInstall").find("QNControl"), std::string::npos);
  EXPECT_FALSE(made);
  EXPECT_FALSE(FStops.Waited());
  EXPECT_TRUE(FEventLog.Entries().empty());
  EXPECT_FALSE(std::filesystem::exists(QNPlatform::IPCSocketFolder()));
}

TEST_F(ManagerTest, AManagerThatCannotBeMadeFailsTheServiceWithItsMessage) {
  TServiceContext context;
  context.EventLog = &FEventLog;
  context.Stops = &FStops;
  context.GetManager = []() -> TManager& { throw std::runtime_error("no manager here"); };
  const QNTests::TLogWatch watch;
  EXPECT_EQ(RunService({}, context), EXIT_FAILED);
  EXPECT_EQ(watch.LevelOf("TQNSchedulerService: service creation failed."), "ERRO");
  EXPECT_EQ(FEventLog.Entries(),
            (std::vector<TFakeEventLog::TEntry>{{TEventType::Error, "no manager here"}}));
  EXPECT_FALSE(FStops.Waited());
}

TEST_F(ManagerTest, ASecondStartKeepsTheRunningThread) {
  TManager manager(Services());
  manager.Start();
  ASSERT_TRUE(Eventually([&] { return StatusOf(manager) == TSchedulerStatus::schsRunning; }));
  manager.Start();
  EXPECT_TRUE(manager.Listening());
  EXPECT_EQ(StatusOf(manager), TSchedulerStatus::schsRunning);
  manager.Stop();
  // A second thread would have loaded the profiles when it began, stopped or not.
  EXPECT_EQ(FLoads.load(), 1);
  EXPECT_FALSE(manager.Listening());
}

// Mended: the service only reported itself stopped, and the process ran on without scheduler.
TEST_F(ManagerTest, TheSchedulerThreadEndingOnItsOwnEndsTheServiceWithAFailure) {
  TSchedulerServices services = Services();
  services.Clock = []() -> TDateTime { throw std::runtime_error("no clock"); };
  TManager manager(std::move(services));
  const QNTests::TLogWatch watch;
  EXPECT_EQ(RunService({}, Context(manager)), EXIT_FAILED);
  EXPECT_EQ(watch.LevelOf("TQNSchedulerService: abnormal terminaison."), "ERRO");
  EXPECT_FALSE(manager.Listening());
  EXPECT_TRUE(FEventLog.Entries().empty());  // no stop entry: nobody asked for a stop
}

// Mended: the start was reported as done while nobody could reach the scheduler.
TEST_F(ManagerTest, AServerThatCannotListenFailsTheStart) {
  const std::string folder = QNPlatform::IPCSocketFolder();
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);  // a folder that others may write is refused
  TManager manager(Services());
  EXPECT_EQ(RunService({}, Context(manager)), EXIT_FAILED);
  EXPECT_FALSE(FStops.Waited());
  EXPECT_FALSE(manager.Listening());
  EXPECT_EQ(StatusOf(manager), TSchedulerStatus::schsStopping);  // the thread stopped again
  const std::vector<TFakeEventLog::TEntry> entries = FEventLog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Type, TEventType::Error);
  EXPECT_FALSE(entries[0].Message.empty());
}

// Mended: a job that did not end held the stop for a minute and more, past the unit's patience.
TEST_F(ManagerTest, AStopThatOverrunsItsBoundEndsTheProcess) {
  FEngine = std::make_shared<THeldEngine>(true);
  AddAccount("alice");
  TManager manager(Services());
  TServiceContext context = Context(manager);
  context.StopBoundMs = 200;
  std::promise<void> abandoned;
  context.Abandon = [&abandoned] { abandoned.set_value(); };
  std::future<int> run = RunInBackground(context);
  ASSERT_TRUE(Eventually(
      [&] { return FStops.Waited() && StatusOf(manager) == TSchedulerStatus::schsRunning; }));
  manager.BackupAll();
  ASSERT_TRUE(FEngine->WaitInside(1));
  FStops.Request(SIGTERM);
  EXPECT_EQ(abandoned.get_future().wait_for(LONG_WAIT), std::future_status::ready);
  FEngine->Release();  // the real process is gone by now; here the stop may end
  ASSERT_EQ(run.wait_for(LONG_WAIT), std::future_status::ready);
  const std::vector<TFakeEventLog::TEntry> entries = FEventLog.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], (TFakeEventLog::TEntry{TEventType::Error,
                                               "TSchedulerThread: main thread shutdown failed."}));
}

TEST(ManagerControlTest, TheUsersWithProfilesMayControlTheScheduler) {
  TProfileValues values;
  values.WindowsID = "1000";
  values.Username = "alice";
  const TFakeProfiles profiles({std::make_shared<TProfile>(values)});
  EXPECT_TRUE(RunsProfilesOf(&profiles, 1000));
  EXPECT_FALSE(RunsProfilesOf(&profiles, 1001));
  EXPECT_FALSE(RunsProfilesOf(&profiles, 10000));  // not a prefix match
  EXPECT_FALSE(RunsProfilesOf(nullptr, 1000));
}
