#include "QNTray/UIPC.Client.h"

#include <string>

#include "QNUtils/UDateUtils.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNTray {

namespace {

using QNPlatform::EIPCError;
using QNPlatform::TIPCData;
using QNPlatform::TIPCMessage;

constexpr std::string_view INVALID_RESPONSE = "Invalid IPC response.";

[[noreturn]] void RaiseIPCError(const EIPCError& E) {
  throw EIPCClientException(QNUtils::Format("IPC Error (%d): %s", E.ErrorCode(), E.Message()));
}

template <class T>
T CheckedOrdinal(std::uint32_t Ordinal) {
  const std::optional<T> value = QNCore::EnumFromOrdinal<T>(Ordinal);
  if (!value) throw EIPCClientException(std::string(INVALID_RESPONSE));
  return *value;
}

}  // namespace

TShedulerIPCClient::TShedulerIPCClient() : TShedulerIPCClient(TTimeouts{}) {}

TShedulerIPCClient::TShedulerIPCClient(TTimeouts Timeouts)
    : FTimeouts(Timeouts), FClient(std::string(QNScheduler::SCHEDULER_SERVER_NAME)) {}

void TShedulerIPCClient::Connect() {
  try {
    FClient.Connect(FTimeouts.ConnectMs);
  } catch (const EIPCError& E) {
    RaiseIPCError(E);
  }
}

TIPCData TShedulerIPCClient::SendRequest(std::string_view Action, int TimeoutMs) {
  if (!FClient.Connected()) Connect();
  TIPCMessage request;
  request.ID = QNUtils::FormatDateTime("c", QNUtils::Now());
  request.Data.SetString(QNScheduler::IPC_ACTION, Action);
  TIPCMessage reply;
  try {
    // A kept connection may have died meanwhile (a service restart, the server's idle time-out):
    // the request goes once more on a new one. The pack has closed the dead one.
    if (!FClient.Request(request, reply, TimeoutMs)) {
      Connect();
      if (!FClient.Request(request, reply, TimeoutMs))
        throw EIPCClientException(std::string(INVALID_RESPONSE));
    }
  } catch (const EIPCError& E) {
    RaiseIPCError(E);
  }
  try {
    const std::string className = reply.Data.ReadString(QNScheduler::IPC_EXCEPTION_CLASS);
    if (!className.empty()) {
      throw EIPCClientRemoteException(
          QNUtils::Format("Sheduler error (%s) : %s", className,
                          reply.Data.ReadString(QNScheduler::IPC_EXCEPTION)));
    }
  } catch (const QNPlatform::EIPCFormatError&) {
    throw EIPCClientException(std::string(INVALID_RESPONSE));
  }
  return std::move(reply.Data);
}

void TShedulerIPCClient::Status(QNScheduler::TSchedulerStatus& State, int& WorkingJobs,
                                QNCore::TBatchStatus& OverallState, int& TotalJobs) {
  State = QNScheduler::TSchedulerStatus::schsUnknown;
  WorkingJobs = 0;
  OverallState = QNCore::TBatchStatus::NONE;
  TotalJobs = 0;
  std::lock_guard guard(FMonitor);
  try {
    const TIPCData reply = SendRequest(QNScheduler::ACTION_STATUS, FTimeouts.StatusMs);
    try {
      State = CheckedOrdinal<QNScheduler::TSchedulerStatus>(
          reply.ReadCardinal(QNScheduler::IPC_RESULT));
      WorkingJobs = reply.ReadInteger(QNScheduler::IPC_WORKING_JOBS);
      TotalJobs = reply.ReadInteger(QNScheduler::IPC_TOTAL_JOBS);
      OverallState =
          CheckedOrdinal<QNCore::TBatchStatus>(reply.ReadCardinal(QNScheduler::IPC_OVERALL_STATE));
    } catch (const QNPlatform::EIPCFormatError&) {
      throw EIPCClientException(std::string(INVALID_RESPONSE));
    }
  } catch (const std::exception& E) {
    // The tray shows the service as not running; the next probe asks again.
    State = QNScheduler::TSchedulerStatus::schsUnknown;
    QNUtils::TLogger::Debug("TShedulerIPCClient: no status: %s", std::string(E.what()));
  }
}

void TShedulerIPCClient::SendControl(std::string_view Action) {
  std::lock_guard guard(FMonitor);
  SendRequest(Action, FTimeouts.ControlMs);
}

void TShedulerIPCClient::Cancel() {
  SendControl(QNScheduler::ACTION_CANCEL);
}

void TShedulerIPCClient::Pause() {
  SendControl(QNScheduler::ACTION_PAUSE);
}

void TShedulerIPCClient::Resume() {
  SendControl(QNScheduler::ACTION_RESUME);
}

void TShedulerIPCClient::BackupAll() {
  SendControl(QNScheduler::ACTION_BACKUP_ALL);
}

}  // namespace QNTray
