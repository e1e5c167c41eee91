#include "QNScheduler/UService.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNScheduler {

using QNPlatform::TEventType;
using QNUtils::TLogger;

namespace {

// The Windows event log's longest description of a failure without message.
constexpr std::size_t MAX_SYSTEM_TEXT = 1024;

// Runs Overrun once Milliseconds pass before the object's end.
class TStopBound {
 public:
  TStopBound(int Milliseconds, std::function<void()> Overrun)
      : FThread([this, Milliseconds, Overrun = std::move(Overrun)] {
          std::unique_lock guard(FLock);
          if (!FSignal.wait_for(guard, std::chrono::milliseconds(Milliseconds),
                                [this] { return FDone; }))
            Overrun();
        }) {}
  ~TStopBound() {
    {
      std::lock_guard guard(FLock);
      FDone = true;
    }
    FSignal.notify_all();
    FThread.join();
  }
  TStopBound(const TStopBound&) = delete;
  TStopBound& operator=(const TStopBound&) = delete;

 private:
  std::mutex FLock;
  std::condition_variable FSignal;
  bool FDone = false;
  std::thread FThread;  // last: it uses the members above
};

}  // namespace

// ---- TTarn2Scheduler ---------------------------------------------------------------------------

TTarn2Scheduler::TTarn2Scheduler(QNPlatform::IEventLog& EventLog,
                                 std::function<TManager&()> GetManager,
                                 std::function<void()> OnStopped)
    : FEventLog(EventLog), FGetManager(std::move(GetManager)), FOnStopped(std::move(OnStopped)) {}

TTarn2Scheduler::~TTarn2Scheduler() {
  ServiceDestroy();
}

void TTarn2Scheduler::ControlHandler(int Code) {
  TLogger::Debug("TQNSchedulerService: service controler called with control code %8.8x.", Code);
}

bool TTarn2Scheduler::ServiceCreate() {
  try {
    FManager = &FGetManager();
    FManager->SetOnTerminated([this](TManager& Manager) { OnManagerTerminated(Manager); });
    return true;
  } catch (const std::exception& E) {
    ReportFailure("TQNSchedulerService: service creation failed.", &E);
  } catch (...) {
    ReportFailure("TQNSchedulerService: service creation failed.", nullptr);
  }
  FManager = nullptr;
  return false;
}

void TTarn2Scheduler::ServiceDestroy() {
  if (FManager) FManager->SetOnTerminated({});
}

bool TTarn2Scheduler::ServiceStart() {
  TLogger::Debug("TQNSchedulerService: service starting.");
  try {
    FManager->Start();
  } catch (const std::exception& E) {
    ReportFailure(nullptr, &E);
    return false;
  } catch (...) {
    ReportFailure(nullptr, nullptr);
    return false;
  }
  // The scheduler thread may have ended already, and the service reported itself stopped.
  TServiceStatus starting = TServiceStatus::StartPending;
  FStatus.compare_exchange_strong(starting, TServiceStatus::Running);
  TLogger::Info("TQNSchedulerService: service started.");
  return true;
}

bool TTarn2Scheduler::ServiceStop() {
  TLogger::Debug("TQNSchedulerService: stop request.");
  FStatus = TServiceStatus::StopPending;
  if (!StopManager()) return false;
  FStatus = TServiceStatus::Stopped;
  TLogger::Info("TQNSchedulerService: service stopped.");
  return true;
}

bool TTarn2Scheduler::StopManager() {
  FManager->SetOnTerminated({});
  try {
    FManager->Stop();
  } catch (const std::exception& E) {
    ReportFailure("TQNSchedulerService: service shutdow failed.", &E);
    return false;
  } catch (...) {
    ReportFailure("TQNSchedulerService: service shutdow failed.", nullptr);
    return false;
  }
  TLogger::Info("TQNSchedulerService: stopped.");
  FEventLog.Write(TEventType::Success, QNUtils::ResMsg("Scheduler.Service.Stopped"));
  return true;
}

void TTarn2Scheduler::ServiceBeforeInstall() {
  throw EAbortInstall(QNUtils::ResMsg("Scheduler.Service.AbortInstall"));
}

void TTarn2Scheduler::ServiceBeforeUninstall() {
  ServiceBeforeInstall();
}

void TTarn2Scheduler::EndManager() {
  try {
    FManager->Stop();
  } catch (const std::exception& E) {
    ReportFailure("TQNSchedulerService: service shutdow failed.", &E);
  } catch (...) {
    ReportFailure("TQNSchedulerService: service shutdow failed.", nullptr);
  }
}

void TTarn2Scheduler::ReportStopOverrun() {
  const QNUtils::Exception overrun("TSchedulerThread: main thread shutdown failed.");
  ReportFailure("TQNSchedulerService: service shutdow failed.", &overrun);
}

void TTarn2Scheduler::OnManagerTerminated(TManager&) {
  TServiceStatus current = FStatus.load();
  while (current != TServiceStatus::Stopped && current != TServiceStatus::StopPending) {
    if (FStatus.compare_exchange_weak(current, TServiceStatus::Stopped)) {
      TLogger::Error("TQNSchedulerService: abnormal terminaison.");
      FOnStopped();
      return;
    }
  }
}

void TTarn2Scheduler::ReportFailure(const char* Line, const std::exception* E) {
  const int error = errno;
  if (Line) TLogger::Error(Line);
  std::string message = E ? E->what() : "";
  if (E) TLogger::Exception(*E);
  if (message.empty()) message = QNUtils::SysErrorMessage(error).substr(0, MAX_SYSTEM_TEXT);
  FEventLog.Write(TEventType::Error, message);
}

// ---- The service's life ------------------------------------------------------------------------

void TServiceContext::EndProcess(int Code) {
  TLogger::Flush();
  _exit(Code);
}

int RunService(const std::vector<std::string>& Params, const TServiceContext& Context) {
  TLogger::GetLogger();
  QNUtils::LoadModuleMessages("Scheduler");
  TTarn2Scheduler service(*Context.EventLog, Context.GetManager,
                          [&Context] { Context.Stops->Wake(); });
  const bool install = QNUtils::FindCmdLineSwitch(Params, "INSTALL", "-/", true);
  if (install || QNUtils::FindCmdLineSwitch(Params, "UNINSTALL", "-/", true)) {
    try {
      if (install) service.ServiceBeforeInstall();
      service.ServiceBeforeUninstall();
    } catch (const EAbortInstall& E) {
      *Context.Messages << E.what() << std::endl;
    }
    return EXIT_REFUSED;
  }
  if (!service.ServiceCreate() || !service.ServiceStart()) return EXIT_FAILED;
  if (!QNPlatform::NotifyServiceManager("READY=1"))
    TLogger::Warn(
        "TQNSchedulerService: the service manager was not told that the service is ready.");
  const int signal = Context.Stops->WaitForStop();
  const TStopBound bound(Context.StopBoundMs, [&] {
    service.ReportStopOverrun();
    Context.Abandon();
  });
  if (signal == 0) {
    service.EndManager();
    return EXIT_FAILED;
  }
  service.ControlHandler(signal);
  return service.ServiceStop() ? EXIT_STOPPED : EXIT_FAILED;
}

}  // namespace QNScheduler
