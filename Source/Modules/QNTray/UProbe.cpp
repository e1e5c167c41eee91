#include "QNTray/UProbe.h"

#include <chrono>
#include <string>

#include "QNUtils/ULogger.h"
#include "QNUtils/USynchronize.h"

namespace QNTray {

using QNScheduler::TSchedulerStatus;

TCompositeStatus CompositeStatusOf(TSchedulerStatus State, int WorkingJobs,
                                   QNCore::TBatchStatus OverallState) {
  TCompositeStatus result;
  switch (State) {
    case TSchedulerStatus::schsUnknown:
    case TSchedulerStatus::schsStopped:
      result = {TCompositeStatusElt::csNotRunning};
      break;
    case TSchedulerStatus::schsStarting:
    case TSchedulerStatus::schsRunning:
    case TSchedulerStatus::schsStopping:
      result = {TCompositeStatusElt::csRunning};
      break;
    case TSchedulerStatus::schsPaused:
      result = {TCompositeStatusElt::csPaused};
      break;
  }
  if (WorkingJobs != 0) result.Include(TCompositeStatusElt::csWorking);
  if (OverallState > QNCore::TBatchStatus::COMPLETED_WARNING)
    result.Include(TCompositeStatusElt::csNotify);
  return result;
}

TProbeStatusThread::TProbeStatusThread(
    std::shared_ptr<QNScheduler::ISchedulerFacade> ShedulerIPCClient, int ProbeDelay)
    : FShedulerIPCClient(std::move(ShedulerIPCClient)), FProbeDelay(ProbeDelay) {}

TProbeStatusThread::~TProbeStatusThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void TProbeStatusThread::Start() {
  QNUtils::QNAssert(!FThread.joinable(), "UProbe: the probe thread is started already");
  FThread = std::thread(&TProbeStatusThread::Execute, this);
}

void TProbeStatusThread::Probe() {
  std::lock_guard guard(FEventLock);
  FProbe = true;
  FEventSet.notify_all();
}

void TProbeStatusThread::Terminate() {
  std::lock_guard guard(FEventLock);
  FTerminated = true;
  FProbe = true;
  FEventSet.notify_all();
}

void TProbeStatusThread::Execute() {
  for (;;) {
    {
      std::unique_lock lock(FEventLock);
      FEventSet.wait_for(lock, std::chrono::milliseconds(FProbeDelay),
                         [&] { return FProbe || FTerminated; });
      FProbe = false;
      if (FTerminated) return;
    }
    if (ProbeOnce() && FOnChange) QNUtils::Synchronize([&] { FOnChange(*this); });
  }
}

bool TProbeStatusThread::ProbeOnce() {
  TSchedulerStatus state = TSchedulerStatus::schsUnknown;
  int working = 0, total = 0;
  QNCore::TBatchStatus overall = QNCore::TBatchStatus::NONE;
  try {
    FShedulerIPCClient->Status(state, working, overall, total);
  } catch (const std::exception& E) {
    // A failed probe shows the service as not running; the next one asks again.
    QNUtils::TLogger::Error("TProbeStatusThread: the status probe failed: %s",
                            std::string(E.what()));
    state = TSchedulerStatus::schsUnknown;
  } catch (...) {
    QNUtils::TLogger::Error("TProbeStatusThread: the status probe failed.");
    state = TSchedulerStatus::schsUnknown;
  }
  const TCompositeStatus composite = CompositeStatusOf(state, working, overall);
  std::lock_guard guard(FStateLock);
  // A change of the shown states counts too: the first probe leaves csInitial even when the
  // service is not running, and an error that has cleared takes csNotify away.
  const bool changed = state != FSchedulerStatus || working != FWorkingJobs ||
                       total != FTotalJobs || composite != FCompositeStatus;
  FSchedulerStatus = state;
  FWorkingJobs = working;
  FTotalJobs = total;
  FCompositeStatus = composite;
  return changed || composite.Contains(TCompositeStatusElt::csNotify);
}

TSchedulerStatus TProbeStatusThread::SchedulerStatus() const {
  std::lock_guard guard(FStateLock);
  return FSchedulerStatus;
}

TCompositeStatus TProbeStatusThread::CompositeStatus() const {
  std::lock_guard guard(FStateLock);
  return FCompositeStatus;
}

int TProbeStatusThread::WorkingJobs() const {
  std::lock_guard guard(FStateLock);
  return FWorkingJobs;
}

int TProbeStatusThread::TotalJobs() const {
  std::lock_guard guard(FStateLock);
  return FTotalJobs;
}

}  // namespace QNTray
