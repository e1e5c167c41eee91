// The scheduler service's manager: it owns the scheduler thread and the IPC server, starts the
// thread and then the server, stops them in the other order, and answers the server's facade
// with the thread's operations. The server admits control requests from root and from the users
// whose profiles the scheduler runs.
// Threading: Start, Stop and the destructor belong to the service's thread; the facade's
// operations run on the server's workers, several at a time, once Start has created the thread;
// the termination handler runs on the scheduler thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/IPC/UIPCServer.h"
#include "QNScheduler/UIPC.Server.h"
#include "QNScheduler/UIPC.Shared.h"
#include "QNScheduler/UScheduler.h"

namespace QNScheduler {

// Whether a profile of Profiles (none when null) belongs to the user Uid: the users that the
// server admits, with root, to control the scheduler.
bool RunsProfilesOf(const QNCore::IProfiles* Profiles, uid_t Uid);

class TManager : public ISchedulerFacade {
 public:
  using TManagerEvent = std::function<void(TManager& Manager)>;

  // The process's manager on the system's services, created on first call. Raises what its
  // creation raises; the next call tries again.
  static TManager& Get();

  // Creates the IPC server (not yet listening) and lowers the process's priority. Services are
  // those of the scheduler thread; its profile list also decides who may control it.
  explicit TManager(TSchedulerServices Services = DefaultSchedulerServices(),
                    QNPlatform::TIPCServerOptions ServerOptions = {});
  // Frees the IPC server, then the scheduler thread.
  ~TManager() override;
  TManager(const TManager&) = delete;
  TManager& operator=(const TManager&) = delete;

  // Creates the scheduler thread with the machine's CheckDelay and MaxBatchThreads, starts it,
  // then starts the IPC server; nothing when the thread exists. When the server cannot listen
  // the thread is stopped again and the server's error raised.
  void Start();
  // Stops the IPC server, then the scheduler thread: raises "TSchedulerThread: main thread
  // shutdown failed." when the thread does not end in time (it is then left running).
  void Stop();
  // Runs on the scheduler thread when it ends, for whatever reason, after the IPC server
  // stopped. An empty handler detaches it; once this returns, the earlier handler no longer runs.
  void SetOnTerminated(TManagerEvent Handler);
  // On the service's thread, as Start and Stop.
  bool Listening() const;

  // The scheduler thread's GetStatus, CancelJobs, PauseJobs, ResumeJobs and BackupAll. Before
  // Start they raise EIPCException.
  void Status(TSchedulerStatus& State, int& WorkingJobs, QNCore::TBatchStatus& OverallState,
              int& TotalJobs) override;
  void Cancel() override;
  void Pause() override;
  void Resume() override;
  void BackupAll() override;

 private:
  TSchedulerThread& Thread() const;
  void StopServer();
  // The scheduler thread's termination handler.
  void SchedulerTerminated();

  const TSchedulerServices FServices;
  // Start and Stop of the server from the service's thread and from the termination handler.
  std::mutex FServerLock;
  std::unique_ptr<TShedulerIPCServer> FIPCServer;
  // Made by Start before the server listens, kept until the destructor: the workers read it
  // without a lock.
  std::unique_ptr<TSchedulerThread> FSchedulerThread;
  std::mutex FHandlerLock;
  TManagerEvent FOnTerminated;
};

}  // namespace QNScheduler
