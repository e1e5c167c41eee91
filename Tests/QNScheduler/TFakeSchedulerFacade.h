// A scheduler facade for the IPC tests of both ends: it reports the status it is given, counts
// the calls of each operation, and runs a test's action inside an operation (to fail or to wait
// there). Safe for concurrent use: the server calls it from several workers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "QNScheduler/UIPC.Shared.h"

namespace QNTests {

class TFakeSchedulerFacade : public QNScheduler::ISchedulerFacade {
 public:
  struct TStatus {
    QNScheduler::TSchedulerStatus State = QNScheduler::TSchedulerStatus::schsRunning;
    int WorkingJobs = 1;
    QNCore::TBatchStatus OverallState = QNCore::TBatchStatus::COMPLETED;
    int TotalJobs = 3;
  };

  void SetStatus(const TStatus& Status) {
    std::lock_guard guard(FLock);
    FStatus = Status;
  }
  // Runs inside the operation named ("Status", "Cancel", "Pause", "Resume", "BackupAll");
  // what it raises, the operation raises.
  void SetAction(std::function<void(const char* Operation)> Action) {
    std::lock_guard guard(FLock);
    FAction = std::move(Action);
  }

  void Status(QNScheduler::TSchedulerStatus& State, int& WorkingJobs,
              QNCore::TBatchStatus& OverallState, int& TotalJobs) override {
    // Counted once the status is read (or the action failed), so that a test may change it
    // once the count has moved.
    struct TCount {
      std::atomic<int>& Count;
      ~TCount() { ++Count; }
    } count{Statuses};
    Act("Status");
    std::lock_guard guard(FLock);
    State = FStatus.State;
    WorkingJobs = FStatus.WorkingJobs;
    OverallState = FStatus.OverallState;
    TotalJobs = FStatus.TotalJobs;
  }
  void Cancel() override {
    ++Cancels;
    Act("Cancel");
  }
  void Pause() override {
    ++Pauses;
    Act("Pause");
  }
  void Resume() override {
    ++Resumes;
    Act("Resume");
  }
  void BackupAll() override {
    ++BackupAlls;
    Act("BackupAll");
  }

  std::atomic<int> Statuses{0}, Cancels{0}, Pauses{0}, Resumes{0}, BackupAlls{0};

 private:
  void Act(const char* Operation) {
    std::function<void(const char*)> action;
    {
      std::lock_guard guard(FLock);
      action = FAction;
    }
    if (action) action(Operation);
  }

  std::mutex FLock;
  TStatus FStatus;
  std::function<void(const char*)> FAction;
};

}  // namespace QNTests
