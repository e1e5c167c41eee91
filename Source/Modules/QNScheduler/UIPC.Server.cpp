#include "QNScheduler/UIPC.Server.h"

#include <map>
#include <string>
#include <utility>

#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNScheduler {

namespace {

using QNPlatform::TIPCData;
using QNPlatform::TIPCMessage;
using QNPlatform::TIPCPeer;

// What a failure that carries no message is answered with.
constexpr std::string_view NO_MESSAGE_TEXT = "Unexcepted error";
constexpr std::string_view NO_MESSAGE_CLASS = "Unknown";

void WriteError(TIPCData& Reply, const std::string& Message, const std::string& ClassName) {
  if (Message.empty()) {
    Reply.SetString(IPC_EXCEPTION, NO_MESSAGE_TEXT);
    Reply.SetString(IPC_EXCEPTION_CLASS, NO_MESSAGE_CLASS);
  } else {
    Reply.SetString(IPC_EXCEPTION, Message);
    Reply.SetString(IPC_EXCEPTION_CLASS, ClassName);
  }
}

}  // namespace

struct TShedulerIPCServer::THandler {
  struct TProc {
    bool Control;  // pause, resume, cancel, start of all backups
    std::function<void(ISchedulerFacade& Facade, TIPCData& Reply)> Call;
  };
  std::map<std::string, TProc, std::less<>> FProcs;
  std::shared_ptr<ISchedulerFacade> FFacade;
  TControlAccess FControlAccess;

  void Answer(const TIPCPeer& Peer, const TIPCMessage& Request, TIPCMessage& Reply) const {
    try {
      const std::string action = Request.Data.ReadString(IPC_ACTION);
      const auto proc = FProcs.find(action);
      if (proc == FProcs.end()) throw EListError("Item not found");
      if (proc->second.Control) Admit(Peer, action);
      proc->second.Call(*FFacade, Reply.Data);
    } catch (const std::exception& E) {
      WriteError(Reply.Data, E.what(), QNUtils::ExceptionClassName(E));
    } catch (...) {
      WriteError(Reply.Data, "", "");
    }
  }

  void Admit(const TIPCPeer& Peer, const std::string& Action) const {
    const auto uid = static_cast<std::int64_t>(Peer.Uid);
    const auto pid = static_cast<std::int64_t>(Peer.Pid);
    if (Peer.Uid != 0 && !(FControlAccess && FControlAccess(Peer.Uid))) {
      QNUtils::TLogger::Warn("TShedulerIPCServer: \"%s\" refused to uid %d (pid %d).", Action, uid,
                             pid);
      throw EIPCAccessDenied(QNUtils::ResMsg("Scheduler.IPC.ControlRefused"));
    }
    QNUtils::TLogger::Info("TShedulerIPCServer: \"%s\" asked by uid %d (pid %d).", Action, uid,
                           pid);
  }
};

TShedulerIPCServer::TShedulerIPCServer(std::shared_ptr<ISchedulerFacade> Facade,
                                       TControlAccess ControlAccess,
                                       QNPlatform::TIPCServerOptions Options) {
  auto handler = std::make_shared<THandler>();
  handler->FFacade = std::move(Facade);
  handler->FControlAccess = std::move(ControlAccess);
  handler->FProcs.emplace(
      ACTION_STATUS, THandler::TProc{false, [](ISchedulerFacade& F, TIPCData& Reply) {
                                       TSchedulerStatus state = TSchedulerStatus::schsUnknown;
                                       int working = 0, total = 0;
                                       QNCore::TBatchStatus overall = QNCore::TBatchStatus::NONE;
                                       F.Status(state, working, overall, total);
                                       Reply.SetInteger(IPC_RESULT, static_cast<int>(state));
                                       Reply.SetInteger(IPC_WORKING_JOBS, working);
                                       Reply.SetInteger(IPC_TOTAL_JOBS, total);
                                       Reply.SetInteger(IPC_OVERALL_STATE,
                                                        static_cast<int>(overall));
                                     }});
  handler->FProcs.emplace(
      ACTION_RESUME, THandler::TProc{true, [](ISchedulerFacade& F, TIPCData&) { F.Resume(); }});
  handler->FProcs.emplace(ACTION_PAUSE,
                          THandler::TProc{true, [](ISchedulerFacade& F, TIPCData&) { F.Pause(); }});
  handler->FProcs.emplace(
      ACTION_CANCEL, THandler::TProc{true, [](ISchedulerFacade& F, TIPCData&) { F.Cancel(); }});
  handler->FProcs.emplace(
      ACTION_BACKUP_ALL,
      THandler::TProc{true, [](ISchedulerFacade& F, TIPCData&) { F.BackupAll(); }});
  FHandler = handler;
  FIPCServer = std::make_unique<QNPlatform::TIPCServer>(
      std::string(SCHEDULER_SERVER_NAME),
      [handler = FHandler](const TIPCPeer& Peer, const TIPCMessage& Request, TIPCMessage& Reply) {
        handler->Answer(Peer, Request, Reply);
      },
      Options);
}

TShedulerIPCServer::~TShedulerIPCServer() {
  Stop();
}

void TShedulerIPCServer::Start() {
  FIPCServer->Start();
}

void TShedulerIPCServer::Stop() noexcept {
  FIPCServer->Stop();
}

}  // namespace QNScheduler
