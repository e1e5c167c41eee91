// The scheduler's IPC server: answers the tray agents' status and control requests on the
// socket "QNScheduler-2.0" with the operations of a facade. "status" is answered to every local
// user; "pause", "resmue", "cancel" and "backupall" only to root and to the users the control
// check admits (those whose profiles the scheduler runs); each control request is logged with
// the caller's uid and pid. A failed request is answered with the error values and the
// connection stays usable.
// Start, Stop and the destructor belong to one owner thread; requests are answered on the IPC
// pack's workers, several at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "Platform/IPC/UIPCServer.h"
#include "QNScheduler/UIPC.Shared.h"

namespace QNScheduler {

// May the user Uid (not root) control the scheduler? Called on the server's workers, several at
// a time.
using TControlAccess = std::function<bool(uid_t Uid)>;

// A control request of a user the control check does not admit.
QN_DECLARE_EXCEPTION(EIPCAccessDenied, EIPCException);
// An action the server does not know (the dictionary's not-found error).
QN_DECLARE_EXCEPTION(EListError, QNUtils::Exception);

class TShedulerIPCServer {
 public:
  // Does not listen yet. Facade and ControlAccess are shared with the workers, which may outlive
  // the server by the end of a request that Stop did not wait for.
  TShedulerIPCServer(std::shared_ptr<ISchedulerFacade> Facade, TControlAccess ControlAccess,
                     QNPlatform::TIPCServerOptions Options = {});
  TShedulerIPCServer(const TShedulerIPCServer&) = delete;
  TShedulerIPCServer& operator=(const TShedulerIPCServer&) = delete;
  // Stop.
  ~TShedulerIPCServer();

  // Starts listening; raises QNPlatform::EIPCError (or QNUtils::EOSError) when it cannot.
  void Start();
  // Stops listening; waits at most the pack's stop time for the requests being answered.
  void Stop() noexcept;
  bool Listening() const { return FIPCServer->Listening(); }

 private:
  struct THandler;
  std::shared_ptr<const THandler> FHandler;  // the action table, the facade, the control check
  std::unique_ptr<QNPlatform::TIPCServer> FIPCServer;
};

}  // namespace QNScheduler
