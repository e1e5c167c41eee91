// The facade the scheduler's IPC server answers with: each operation is the same operation of
// the process's manager. Safe for concurrent use as far as the manager's operations are.
#pragma once

#include <functional>

#include "QNScheduler/UIPC.Shared.h"

namespace QNScheduler {

class TIPCBackEnd : public ISchedulerFacade {
 public:
  // Manager gives the process's manager (TManager::Get) at each call.
  explicit TIPCBackEnd(std::function<ISchedulerFacade&()> Manager);

  void Status(TSchedulerStatus& State, int& WorkingJobs, QNCore::TBatchStatus& OverallState,
              int& TotalJobs) override;
  void Cancel() override;
  void Pause() override;
  void Resume() override;
  void BackupAll() override;

 private:
  std::function<ISchedulerFacade&()> FManager;
};

}  // namespace QNScheduler
