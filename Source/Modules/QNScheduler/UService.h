// The scheduler service's host: a foreground process that a systemd unit (Type=notify) starts
// and stops. Its only work is to start the process's manager, tell the service manager it is
// ready once the IPC server listens, and stop the manager on SIGTERM or SIGINT (a system
// shutdown sends the same SIGTERM). Its fatal errors and its stop go to the event log. It never
// installs or removes itself: QNControl does.
// Threading: the service's methods run on the main thread, but the termination handler, which
// the manager calls on the scheduler thread.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "Platform/EventLog/UEventLog.h"
#include "Platform/ServiceHost/UServiceHost.h"
#include "QNScheduler/UManager.h"

namespace QNScheduler {

// The service's name, the source of its event-log entries.
inline constexpr const char* SERVICE_NAME = "Tarn2Scheduler";

// Exit codes: stopped on request; an install switch refused; any failure (no manager, no start,
// a stop that failed or overran, the scheduler thread ended on its own).
inline constexpr int EXIT_STOPPED = 0;
inline constexpr int EXIT_REFUSED = 1;
inline constexpr int EXIT_FAILED = 255;
// From the stop request to the end of the process, whatever the jobs do (ms): within a minute,
// and so well within the unit's own stop time-out.
inline constexpr int SERVICE_STOP_BOUND = 55000;

enum class TServiceStatus { StartPending, Running, StopPending, Stopped };

class TTarn2Scheduler {
 public:
  // GetManager gives the process's manager (TManager::Get); OnStopped runs (on any thread) when
  // the service reports itself stopped without a stop request.
  TTarn2Scheduler(QNPlatform::IEventLog& EventLog, std::function<TManager&()> GetManager,
                  std::function<void()> OnStopped);
  // ServiceDestroy.
  ~TTarn2Scheduler();
  TTarn2Scheduler(const TTarn2Scheduler&) = delete;
  TTarn2Scheduler& operator=(const TTarn2Scheduler&) = delete;

  // A request of the service manager (the signal number): logged before it is handled.
  void ControlHandler(int Code);
  // Gets the manager and its termination handler. False (logged, event-log error) on failure.
  bool ServiceCreate();
  void ServiceDestroy();
  // Starts the manager; Started. False (logged, event-log error) when it could not start.
  bool ServiceStart();
  // Stops the manager; Stopped. False when the manager failed to stop (logged, event-log error).
  bool ServiceStop();
  // Always raise EAbortInstall with the "Scheduler.Service.AbortInstall" text.
  [[noreturn]] void ServiceBeforeInstall();
  [[noreturn]] void ServiceBeforeUninstall();
  // After the scheduler thread ended on its own: the manager is stopped, so that the jobs the
  // thread left end too. A failure is logged.
  void EndManager();
  // The stop did not end within its bound: logged, event-log error.
  void ReportStopOverrun();
  TServiceStatus Status() const { return FStatus.load(); }

 private:
  bool StopManager();
  void OnManagerTerminated(TManager& Manager);
  // Line and the exception E (null for one without a message) in the technical log, and E's
  // message in the event log.
  void ReportFailure(const char* Line, const std::exception* E);

  QNPlatform::IEventLog& FEventLog;
  const std::function<TManager&()> FGetManager;
  const std::function<void()> FOnStopped;
  TManager* FManager = nullptr;
  std::atomic<TServiceStatus> FStatus{TServiceStatus::StartPending};
};

QN_DECLARE_EXCEPTION(EAbortInstall, QNUtils::Exception);

// What the host runs on; the program gives the system's, tests their own.
struct TServiceContext {
  QNPlatform::IEventLog* EventLog = nullptr;
  QNPlatform::IStopRequests* Stops = nullptr;
  std::function<TManager&()> GetManager = &TManager::Get;
  std::ostream* Messages = nullptr;  // for the refused switches
  int StopBoundMs = SERVICE_STOP_BOUND;
  // Ends the process when the stop overruns its bound.
  std::function<void()> Abandon = [] { EndProcess(EXIT_FAILED); };

  // Writes what the technical log holds, then ends the process with Code at once, without the
  // destructors of its objects (a scheduler thread that did not end would hold them).
  [[noreturn]] static void EndProcess(int Code);
};

// The service's life for the program's parameters Params: refuses "/INSTALL" and "/UNINSTALL"
// (any case, "-" too), else creates and starts the service, tells the service manager it is
// ready, and waits for a stop request or for the scheduler thread's end; the exit code.
int RunService(const std::vector<std::string>& Params, const TServiceContext& Context);

}  // namespace QNScheduler
