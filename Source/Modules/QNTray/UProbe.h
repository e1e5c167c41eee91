// The tray agent's status probe: a thread that asks the scheduler for its status every
// ProbeDelay ms, or at once when poked, folds the answer into the few states the tray shows
// (TCompositeStatus), and tells its owner through FOnChange, run on the main thread by
// QNUtils::Synchronize, when something changed or the backups report an error.
// Create, Start, Probe, Terminate and the destructor belong to the owner's thread; the getters
// may be read from any thread (in FOnChange above all).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "QNCore/UEnumSet.h"
#include "QNScheduler/UIPC.Shared.h"

namespace QNTray {

enum class TCompositeStatusElt : std::uint8_t {
  csInitial,
  csRunning,
  csWorking,
  csNotRunning,
  csPaused,
  csNotify
};
using TCompositeStatus = QNCore::EnumSet<TCompositeStatusElt>;

// The states the tray shows for a status: [csNotRunning] for schsUnknown and schsStopped,
// [csRunning] for schsStarting, schsRunning and schsStopping, [csPaused] for schsPaused; with
// csWorking when jobs work and csNotify when the overall state is an error (above
// COMPLETED_WARNING: COMPLETED_ERROR, CANCELED, ABORTED).
TCompositeStatus CompositeStatusOf(QNScheduler::TSchedulerStatus State, int WorkingJobs,
                                   QNCore::TBatchStatus OverallState);

class TProbeStatusThread {
 public:
  using TNotifyEvent = std::function<void(TProbeStatusThread& Sender)>;

  // Created suspended: the owner sets the event, then starts it; the first probe runs at once.
  TProbeStatusThread(std::shared_ptr<QNScheduler::ISchedulerFacade> ShedulerIPCClient,
                     int ProbeDelay);
  TProbeStatusThread(const TProbeStatusThread&) = delete;
  TProbeStatusThread& operator=(const TProbeStatusThread&) = delete;
  // Terminate, then waits for the thread.
  ~TProbeStatusThread();

  void SetOnChange(TNotifyEvent OnChange) { FOnChange = std::move(OnChange); }
  void Start();
  // An immediate probe.
  void Probe();
  // Ends the thread at once (after the probe under way).
  void Terminate();

  QNScheduler::TSchedulerStatus SchedulerStatus() const;
  TCompositeStatus CompositeStatus() const;
  int WorkingJobs() const;
  int TotalJobs() const;

 private:
  void Execute();
  // One probe; true when FOnChange is due.
  bool ProbeOnce();

  std::shared_ptr<QNScheduler::ISchedulerFacade> FShedulerIPCClient;
  const int FProbeDelay;
  TNotifyEvent FOnChange;

  // FProbe, the auto-reset event, and the terminated mark.
  std::mutex FEventLock;
  std::condition_variable FEventSet;
  bool FProbe = true;  // signalled at creation: the first probe runs at once
  bool FTerminated = false;

  // Written by the probe thread only.
  mutable std::mutex FStateLock;
  QNScheduler::TSchedulerStatus FSchedulerStatus = QNScheduler::TSchedulerStatus::schsUnknown;
  TCompositeStatus FCompositeStatus{TCompositeStatusElt::csInitial};
  int FWorkingJobs = 0;
  int FTotalJobs = 0;

  std::thread FThread;
};

}  // namespace QNTray
