// What a service run by the service manager (a systemd unit of Type=notify) exchanges with it:
// the stop request, which comes as SIGTERM (a system shutdown sends the same) or, run by hand,
// as SIGINT; and the readiness notice, a datagram to $NOTIFY_SOCKET.
#pragma once

#include <string_view>

namespace QNPlatform {

// Where a service waits for its stop. WaitForStop belongs to one thread; Wake may be called from
// any thread.
class IStopRequests {
 public:
  IStopRequests() = default;
  IStopRequests(const IStopRequests&) = delete;
  IStopRequests& operator=(const IStopRequests&) = delete;
  virtual ~IStopRequests() = default;

  // Blocks until a stop is asked (its signal number) or Wake is called (0). A Wake before the
  // wait counts, and every later wait returns 0 at once.
  virtual int WaitForStop() = 0;
  virtual void Wake() = 0;
};

// SIGTERM and SIGINT taken as stop requests: from construction on they are blocked in the calling
// thread, and so in every thread it starts afterwards, and read from a descriptor; none of them
// ends the process by its default action. REQUIRES: built first in main, before any thread
// exists (a thread started earlier would still take the signal and die). Raises QNUtils::EOSError
// when the system gives no descriptor.
class TStopSignals : public IStopRequests {
 public:
  TStopSignals();
  ~TStopSignals() override;

  int WaitForStop() override;
  void Wake() override;

 private:
  int FSignals = -1;  // signalfd
  int FWake = -1;     // eventfd
};

// Sends State (e.g. "READY=1") to the service manager when $NOTIFY_SOCKET is set (a path, or an
// abstract name after "@"). True when sent, or when no manager listens for it.
bool NotifyServiceManager(std::string_view State);

}  // namespace QNPlatform
