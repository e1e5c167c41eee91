// What the scheduler service and the tray agents share about the scheduler's IPC: the facade of
// its five operations, the status it reports, and the names that cross the socket. The server
// (UIPC.Server) answers the requests with a facade; the tray's client (UIPC.Client) is one.
// Thread-safe: declarations and constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UExceptions.h"

namespace QNScheduler {

// Sent as an integer: the values and their order are fixed.
enum class TSchedulerStatus : std::uint8_t {
  schsUnknown,   // the status was not obtained (client side only)
  schsStarting,  // scheduler thread created, loop not yet running
  schsRunning,
  schsStopping,
  schsStopped,
  schsPaused,
};

// The scheduler's status and control operations. The server calls them on its worker threads,
// several at a time; an implementation is safe for concurrent use.
class ISchedulerFacade {
 public:
  virtual ~ISchedulerFacade() = default;
  // WorkingJobs: job threads running; OverallState: the combined status of every profile's
  // backup sets (NONE before the profile lists are loaded); TotalJobs: jobs known.
  virtual void Status(TSchedulerStatus& State, int& WorkingJobs, QNCore::TBatchStatus& OverallState,
                      int& TotalJobs) = 0;
  virtual void Cancel() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void BackupAll() = 0;
};

// Base of the scheduler IPC's exceptions.
QN_DECLARE_EXCEPTION(EIPCException, QNUtils::Exception);

// The server name of the scheduler's socket.
inline constexpr std::string_view SCHEDULER_SERVER_NAME = "QNScheduler-2.0";

// Request values, and the actions (the resume action is spelt as the tray agents send it).
inline constexpr std::string_view IPC_ACTION = ".action";
inline constexpr std::string_view ACTION_STATUS = "status";
inline constexpr std::string_view ACTION_RESUME = "resmue";
inline constexpr std::string_view ACTION_PAUSE = "pause";
inline constexpr std::string_view ACTION_CANCEL = "cancel";
inline constexpr std::string_view ACTION_BACKUP_ALL = "backupall";

// Reply values: the status's four, and the two of a failed request (a non-empty class marks it).
inline constexpr std::string_view IPC_RESULT = ".result";
inline constexpr std::string_view IPC_WORKING_JOBS = "wk";
inline constexpr std::string_view IPC_TOTAL_JOBS = "wj";
inline constexpr std::string_view IPC_OVERALL_STATE = "ws";
inline constexpr std::string_view IPC_EXCEPTION = ".exception";
inline constexpr std::string_view IPC_EXCEPTION_CLASS = ".exceptionClass";

}  // namespace QNScheduler

namespace QNCore {

template <>
struct TEnumTraits<QNScheduler::TSchedulerStatus> {
  static constexpr std::string_view TypeName = "TSchedulerStatus";
  static constexpr auto Names = std::to_array<std::string_view>(
      {"schsUnknown", "schsStarting", "schsRunning", "schsStopping", "schsStopped", "schsPaused"});
};

}  // namespace QNCore
