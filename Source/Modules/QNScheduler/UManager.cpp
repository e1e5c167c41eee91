#include "QNScheduler/UManager.h"

#include <string>
#include <utility>

#include "QNScheduler/UIPC.BackEnd.h"
#include "QNScheduler/USchedulerConsts.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UNTImport.h"

namespace QNScheduler {

using QNUtils::TLogger;

bool RunsProfilesOf(const QNCore::IProfiles* Profiles, uid_t Uid) {
  const std::string user = std::to_string(Uid);
  for (int i = 0; Profiles && i < Profiles->GetProfilesCount(); ++i) {
    if (Profiles->GetProfiles(i)->GetWindowsID() == user) return true;
  }
  return false;
}

TManager& TManager::Get() {
  static TManager manager;
  return manager;
}

TManager::TManager(TSchedulerServices Services, QNPlatform::TIPCServerOptions ServerOptions)
    : FServices(std::move(Services)) {
  // The facade is this manager: for the process's one, the same as TManager::Get.
  auto backEnd = std::make_shared<TIPCBackEnd>([this]() -> ISchedulerFacade& { return *this; });
  FIPCServer = std::make_unique<TShedulerIPCServer>(
      std::move(backEnd),
      // The list the scheduler itself reads: the profiles of the users it runs.
      [this](uid_t Uid) { return RunsProfilesOf(FServices.LoadProfiles().get(), Uid); },
      ServerOptions);
  QNUtils::LowerProcessClass();
}

TManager::~TManager() {
  FIPCServer.reset();
  FSchedulerThread.reset();
}

void TManager::Start() {
  TLogger::Debug("TManager: starting.");
  if (FSchedulerThread) return;
  const TSchedulerSettings settings = ReadSchedulerSettings();
  FSchedulerThread =
      std::make_unique<TSchedulerThread>(settings.CheckDelay, settings.MaxBatchThreads, FServices);
  FSchedulerThread->SetOnTerminated([this] { SchedulerTerminated(); });
  FSchedulerThread->Start();
  try {
    std::lock_guard guard(FServerLock);
    FIPCServer->Start();
  } catch (...) {
    // A service that nobody can reach must not go on scheduling unseen.
    try {
      FSchedulerThread->Stop();
    } catch (const std::exception& E) {
      TLogger::Exception(E);
    }
    throw;
  }
  TLogger::Debug("TManager: started.");
}

void TManager::Stop() {
  TLogger::Debug("TManager: stop request.");
  StopServer();
  if (FSchedulerThread) FSchedulerThread->Stop();
  TLogger::Debug("TManager: stopped.");
}

void TManager::SetOnTerminated(TManagerEvent Handler) {
  std::lock_guard guard(FHandlerLock);
  FOnTerminated = std::move(Handler);
}

bool TManager::Listening() const {
  return FIPCServer->Listening();
}

void TManager::StopServer() {
  std::lock_guard guard(FServerLock);
  FIPCServer->Stop();
}

void TManager::SchedulerTerminated() {
  StopServer();
  // Called under the lock, so that a service detaching its handler knows it no longer runs.
  std::lock_guard guard(FHandlerLock);
  if (FOnTerminated) FOnTerminated(*this);
}

TSchedulerThread& TManager::Thread() const {
  if (!FSchedulerThread) throw EIPCException("TManager: the scheduler is not started.");
  return *FSchedulerThread;
}

void TManager::Status(TSchedulerStatus& State, int& WorkingJobs, QNCore::TBatchStatus& OverallState,
                      int& TotalJobs) {
  Thread().GetStatus(State, WorkingJobs, OverallState, TotalJobs);
}

void TManager::Cancel() {
  Thread().CancelJobs();
}

void TManager::Pause() {
  Thread().PauseJobs();
}

void TManager::Resume() {
  Thread().ResumeJobs();
}

void TManager::BackupAll() {
  Thread().BackupAll();
}

}  // namespace QNScheduler
