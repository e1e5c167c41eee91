// The tray agent's side of the scheduler's IPC: a scheduler facade whose operations are
// requests to the service over its socket. The connection opens on the first request and is
// kept; a dead one costs one reconnect and resend, unseen by the caller. Every request has a
// read time-out, so a service that never answers gives an error in bounded time.
// Safe for concurrent use: one request at a time per client object (the probe thread and the
// tray window's commands share one).
#pragma once

#include <mutex>
#include <string_view>

#include "Platform/IPC/UIPCClient.h"
#include "QNScheduler/UIPC.Shared.h"

namespace QNTray {

// "IPC Error (%d): %s" with the transport's errno and description, or "Invalid IPC response.".
QN_DECLARE_EXCEPTION(EIPCClientException, QNScheduler::EIPCException);
// "Sheduler error (%s) : %s" with the service's exception class and message.
QN_DECLARE_EXCEPTION(EIPCClientRemoteException, EIPCClientException);

class TShedulerIPCClient : public QNScheduler::ISchedulerFacade {
 public:
  struct TTimeouts {
    int ConnectMs = 1000;
    // A status waits while a scheduling pass runs: short, so that a window command never
    // waits long behind the probe.
    int StatusMs = 5000;
    // "pause", "cancel" and "backupall" return once the jobs concerned have ended.
    int ControlMs = 120000;
  };

  TShedulerIPCClient();
  explicit TShedulerIPCClient(TTimeouts Timeouts);

  // Sets the four outputs to 0, then asks. Any failure is swallowed (logged at debug level) and
  // leaves State schsUnknown and the counts as far as read; a ".result" or "ws" outside its
  // enumeration is such a failure.
  void Status(QNScheduler::TSchedulerStatus& State, int& WorkingJobs,
              QNCore::TBatchStatus& OverallState, int& TotalJobs) override;
  // Raise EIPCClientException or EIPCClientRemoteException.
  void Cancel() override;
  void Pause() override;
  void Resume() override;
  void BackupAll() override;

 private:
  // The reply's values to Action. REQUIRES: FMonitor held.
  QNPlatform::TIPCData SendRequest(std::string_view Action, int TimeoutMs);
  // A control request, under the monitor.
  void SendControl(std::string_view Action);
  void Connect();

  TTimeouts FTimeouts;
  std::mutex FMonitor;
  QNPlatform::TIPCClient FClient;
};

}  // namespace QNTray
