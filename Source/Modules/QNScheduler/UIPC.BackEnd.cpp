#include "QNScheduler/UIPC.BackEnd.h"

#include <utility>

namespace QNScheduler {

TIPCBackEnd::TIPCBackEnd(std::function<ISchedulerFacade&()> Manager)
    : FManager(std::move(Manager)) {}

void TIPCBackEnd::Status(TSchedulerStatus& State, int& WorkingJobs,
                         QNCore::TBatchStatus& OverallState, int& TotalJobs) {
  FManager().Status(State, WorkingJobs, OverallState, TotalJobs);
}

void TIPCBackEnd::Cancel() {
  FManager().Cancel();
}

void TIPCBackEnd::Pause() {
  FManager().Pause();
}

void TIPCBackEnd::Resume() {
  FManager().Resume();
}

void TIPCBackEnd::BackupAll() {
  FManager().BackupAll();
}

}  // namespace QNScheduler
