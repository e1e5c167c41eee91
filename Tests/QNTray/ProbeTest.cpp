// The status probe on a fake facade: the states it shows for each status, when it tells its
// owner, and that a failing probe never ends it. FOnChange runs inline (no synchronizer set).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "QNScheduler/TFakeSchedulerFacade.h"
#include "QNTray/UProbe.h"

namespace {

using namespace std::chrono_literals;
using QNCore::TBatchStatus;
using QNScheduler::TSchedulerStatus;
using QNTests::TFakeSchedulerFacade;
using QNTray::TCompositeStatus;
using QNTray::TProbeStatusThread;
using E = QNTray::TCompositeStatusElt;

TEST(ProbeTest, CompositeStatusOfEachStatus) {
  struct TCase {
    TSchedulerStatus State;
    int WorkingJobs;
    TBatchStatus Overall;
    TCompositeStatus Expected;
  };
  const TCase cases[] = {
      {TSchedulerStatus::schsUnknown, 0, TBatchStatus::NONE, {E::csNotRunning}},
      {TSchedulerStatus::schsStopped, 0, TBatchStatus::COMPLETED, {E::csNotRunning}},
      {TSchedulerStatus::schsStopped, 0, TBatchStatus::ABORTED, {E::csNotRunning, E::csNotify}},
      {TSchedulerStatus::schsStarting, 0, TBatchStatus::NONE, {E::csRunning}},
      {TSchedulerStatus::schsRunning, 0, TBatchStatus::COMPLETED_WARNING, {E::csRunning}},
      {TSchedulerStatus::schsRunning, 2, TBatchStatus::RUNNING_ERROR, {E::csRunning, E::csWorking}},
      {TSchedulerStatus::schsRunning,
       2,
       TBatchStatus::COMPLETED_ERROR,
       {E::csRunning, E::csWorking, E::csNotify}},
      {TSchedulerStatus::schsStopping,
       1,
       TBatchStatus::CANCELED,
       {E::csRunning, E::csWorking, E::csNotify}},
      {TSchedulerStatus::schsPaused, 0, TBatchStatus::PAUSED, {E::csPaused}},
      {TSchedulerStatus::schsPaused,
       3,
       TBatchStatus::ABORTED,
       {E::csPaused, E::csWorking, E::csNotify}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(QNTray::CompositeStatusOf(c.State, c.WorkingJobs, c.Overall).Bits(),
              c.Expected.Bits())
        << QNCore::EnumName(c.State) << " " << c.WorkingJobs << " " << QNCore::EnumName(c.Overall);
  }
}

// A probe thread on a fake facade whose changes are kept, with a wait for a number of probes.
class ProbeThreadTest : public ::testing::Test {
 protected:
  void StartProbe() {
    FProbe = std::make_unique<TProbeStatusThread>(FFacade, 60000);
    FProbe->SetOnChange([this](TProbeStatusThread& Sender) {
      std::lock_guard guard(FLock);
      FShown.push_back(Sender.CompositeStatus());
      FStates.push_back(Sender.SchedulerStatus());
      FCounts.emplace_back(Sender.WorkingJobs(), Sender.TotalJobs());
    });
    FFacade->SetAction([this](const char*) {
      std::function<void()> fail;
      {
        std::lock_guard guard(FLock);
        fail = FFail;
      }
      if (fail) fail();
    });
    FProbe->Start();
  }
  // Waits until the facade has been asked Count times in all (the first probe runs at the start).
  void WaitForProbes(int Count) {
    for (int i = 0; i < 1500 && FFacade->Statuses < Count; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GE(FFacade->Statuses, Count);
  }
  // Pokes the probe and waits for the probe Count.
  void ProbeUntil(int Count) {
    FProbe->Probe();
    WaitForProbes(Count);
  }
  // Ends the probe (after the probe under way) and gives what it showed.
  std::vector<TCompositeStatus> Stop() {
    FProbe.reset();
    std::lock_guard guard(FLock);
    return FShown;
  }
  void Fail(std::function<void()> Raise) {
    std::lock_guard guard(FLock);
    FFail = std::move(Raise);
  }

  std::shared_ptr<TFakeSchedulerFacade> FFacade = std::make_shared<TFakeSchedulerFacade>();
  std::unique_ptr<TProbeStatusThread> FProbe;
  std::mutex FLock;
  std::vector<TCompositeStatus> FShown;
  std::vector<std::pair<int, int>> FCounts;
  std::vector<TSchedulerStatus> FStates;
  std::function<void()> FFail;
};

TEST_F(ProbeThreadTest, FirstProbeRunsAtOnceAndAnUnchangedStatusIsNotReported) {
  FFacade->SetStatus({TSchedulerStatus::schsRunning, 0, TBatchStatus::COMPLETED, 4});
  StartProbe();
  WaitForProbes(1);
  ProbeUntil(2);
  ProbeUntil(3);
  EXPECT_EQ(Stop(), std::vector<TCompositeStatus>{TCompositeStatus{E::csRunning}});
}

TEST_F(ProbeThreadTest, CanceledIsReportedAtEveryProbe) {
  FFacade->SetStatus({TSchedulerStatus::schsRunning, 0, TBatchStatus::CANCELED, 1});
  StartProbe();
  WaitForProbes(1);
  ProbeUntil(2);
  ProbeUntil(3);
  const std::vector<TCompositeStatus> shown = Stop();
  EXPECT_EQ(shown.size(), 3u);
  for (const TCompositeStatus& s : shown)
    EXPECT_EQ(s, (TCompositeStatus{E::csRunning, E::csNotify}));
}

TEST_F(ProbeThreadTest, TwoOfFiveWorkingShowRunningAndWorking) {
  FFacade->SetStatus({TSchedulerStatus::schsRunning, 2, TBatchStatus::RUNNING, 5});
  StartProbe();
  WaitForProbes(1);
  EXPECT_EQ(Stop(), std::vector<TCompositeStatus>{(TCompositeStatus{E::csRunning, E::csWorking})});
  EXPECT_EQ(FStates, std::vector<TSchedulerStatus>{TSchedulerStatus::schsRunning});
  EXPECT_EQ(FCounts, (std::vector<std::pair<int, int>>{{2, 5}}));
}

TEST_F(ProbeThreadTest, ChangesOfJobsAndOfAClearedErrorAreReported) {
  FFacade->SetStatus({TSchedulerStatus::schsRunning, 0, TBatchStatus::ABORTED, 2});
  StartProbe();
  WaitForProbes(1);
  FFacade->SetStatus({TSchedulerStatus::schsRunning, 0, TBatchStatus::COMPLETED, 2});
  ProbeUntil(2);
  FFacade->SetStatus({TSchedulerStatus::schsRunning, 1, TBatchStatus::COMPLETED, 2});
  ProbeUntil(3);
  EXPECT_EQ(Stop(),
            (std::vector<TCompositeStatus>{
                {E::csRunning, E::csNotify}, {E::csRunning}, {E::csRunning, E::csWorking}}));
}

TEST_F(ProbeThreadTest, FailedProbeShowsNotRunningAndTheProbesGoOn) {
  FFacade->SetStatus({TSchedulerStatus::schsPaused, 0, TBatchStatus::COMPLETED, 1});
  Fail([] { throw std::runtime_error("broken facade"); });
  StartProbe();
  WaitForProbes(1);
  Fail([] { throw 7; });
  ProbeUntil(2);
  Fail(nullptr);
  ProbeUntil(3);
  EXPECT_EQ(Stop(), (std::vector<TCompositeStatus>{{E::csNotRunning}, {E::csPaused}}));
}

TEST_F(ProbeThreadTest, TerminateEndsAWaitingProbeAtOnce) {
  StartProbe();
  WaitForProbes(1);
  // The probe waits 60 s for its next turn: the end must not.
  FProbe->Terminate();
  EXPECT_EQ(Stop().size(), 1u);
}

}  // namespace
