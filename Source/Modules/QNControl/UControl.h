// The service control program: installs, reconfigures, starts, stops and removes the scheduler
// service through the service-manager layer, as its switches ask, and tells the result by its
// exit code. Its texts are its own (it loads no message table). One thread runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/ServiceControl/UServiceManager.h"

namespace QNControl {

inline constexpr const char* SERVICE_NAME = "Tarn2Scheduler";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Dravik Quenlar 2 - Scheduler";
// The service program, beside this one.
inline constexpr const char* SERVICE_PROGRAM = "QNScheduler";
inline constexpr const char* MESSAGE_CAPTION = "Dravik Quenlar 2 - SchedulerService";

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_INVALID_COMMAND_LINE = 1;
// A system error, the service program missing, or any other error.
inline constexpr int EXIT_FAILED = 2;
// Installed for "INSTALL", not installed for "START", "STOP" and "UNINSTALL".
inline constexpr int EXIT_WRONG_INSTALL_STATE = 3;

// The longest time a start or a stop is followed until the service is running or has ended: above
// systemd's own time-outs, so that the system decides first.
inline constexpr int SERVICE_WAIT_BOUND_MS = 120000;
// The pause between two looks at a pending service: its wait hint within these bounds.
inline constexpr int MIN_WAIT_HINT_MS = 1000;
inline constexpr int MAX_WAIT_HINT_MS = 10000;

struct TControlFlags {
  bool Install = false;
  bool SafeInstall = false;
  bool Uninstall = false;
  bool Start = false;
  bool Stop = false;
  bool Silent = false;
};

// The switches among Params (the program's arguments): each after "-" or "/", in any case; other
// arguments are ignored. "UNINSTALL" implies "STOP".
TControlFlags ReadSwitches(const std::vector<std::string>& Params);
// False for no action at all and for the combinations that contradict each other.
bool IsValidCombination(const TControlFlags& Flags);
// The text of the usage box, headed by the program's copyright text.
std::string UsageText(const std::string& LegalCopyright);

enum class TMessageIcon { Warning, Error, Information };

// What the program uses of the machine; tests give each part their own.
struct TControlContext {
  QNPlatform::IServiceManager* Services = nullptr;
  // The folder of this program, with a trailing "/".
  std::string ProgramFolder;
  std::string LegalCopyright;
  std::function<bool()> IsAdministrator;
  // A message box with the caption MESSAGE_CAPTION.
  std::function<void(TMessageIcon Icon, const std::string& Text)> ShowMessage;
  // A steady clock in milliseconds, and a pause, for following a pending service.
  std::function<std::int64_t()> NowMs;
  std::function<void(int Ms)> Sleep;
};

// The machine's context over Services: this program's folder and copyright text, administrator
// rights as the effective user id 0, message boxes on standard error, the steady clock.
TControlContext SystemContext(QNPlatform::IServiceManager& Services);

// Does what the switches among Params ask; the exit code. Messages go to Context.ShowMessage
// unless "SILENT" is given. Never raises.
int RunControl(const std::vector<std::string>& Params, const TControlContext& Context);

}  // namespace QNControl
