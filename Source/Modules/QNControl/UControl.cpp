#include "QNControl/UControl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "QNUtils/UEnvInfo.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UUtils.h"

namespace QNControl {

using QNPlatform::TServiceState;

namespace {

constexpr const char* NOT_INSTALLED = "The service is not installed.";

bool HasSwitch(const std::vector<std::string>& Params, const char* Switch) {
  return QNUtils::FindCmdLineSwitch(Params, Switch, "-/", true);
}

// Why the command ends early: the box to show and the exit code.
struct TEnd {
  int ExitCode;
  TMessageIcon Icon;
  std::string Text;
};

// The state a start or a stop ends in: while the service reports Pending, looks again after its
// wait hint (within the hint bounds), for at most SERVICE_WAIT_BOUND_MS.
TServiceState WaitWhile(TServiceState Pending, const TControlContext& Context) {
  const std::int64_t started = Context.NowMs();
  QNPlatform::TServiceStatus status = Context.Services->QueryStatus(SERVICE_NAME);
  while (status.State == Pending) {
    const std::int64_t left = SERVICE_WAIT_BOUND_MS - (Context.NowMs() - started);
    if (left <= 0) break;
    const int hint = std::clamp(status.WaitHintMs, MIN_WAIT_HINT_MS, MAX_WAIT_HINT_MS);
    Context.Sleep(static_cast<int>(std::min<std::int64_t>(hint, left)));
    status = Context.Services->QueryStatus(SERVICE_NAME);
  }
  return status.State;
}

// The steps of the command in their order; a step that cannot be done ends the command with its
// box and exit code, and the steps done before stay done. Nothing when all are done.
std::optional<TEnd> Run(const TControlFlags& Flags, const TControlContext& Context,
                        const std::function<void(TMessageIcon, const std::string&)>& Show) {
  QNPlatform::IServiceManager& services = *Context.Services;
  // Only root may change the system's services; asking anyway would fail halfway.
  if (!Context.IsAdministrator()) {
    return TEnd{EXIT_FAILED, TMessageIcon::Error, QNUtils::SysErrorMessage(EACCES)};
  }
  bool installed = services.IsInstalled(SERVICE_NAME);

  if (Flags.Install || Flags.SafeInstall) {
    const std::string program = Context.ProgramFolder + SERVICE_PROGRAM;
    if (!QNUtils::TWin32File::FileExists(program)) {
      return TEnd{EXIT_FAILED, TMessageIcon::Error,
                  "The service executable is not in the same directory as SchedulerService."};
    }
    if (installed && !Flags.SafeInstall) {
      return TEnd{EXIT_WRONG_INSTALL_STATE, TMessageIcon::Information,
                  "The service is already installed."};
    }
    services.Configure({SERVICE_NAME, SERVICE_DISPLAY_NAME, program});
    services.Enable(SERVICE_NAME);
    // The service logs to syslog under its own name, which needs no event source registered.
    Show(TMessageIcon::Information, "Service installed successfully.");
    installed = true;
  }

  if (Flags.Start) {
    if (!installed) return TEnd{EXIT_WRONG_INSTALL_STATE, TMessageIcon::Information, NOT_INSTALLED};
    services.Start(SERVICE_NAME);
    // A start that the system accepted may still fail in the service: only running counts.
    if (WaitWhile(TServiceState::Activating, Context) != TServiceState::Active) {
      return TEnd{EXIT_FAILED, TMessageIcon::Error, "The service did not start."};
    }
  }

  if (Flags.Stop) {
    if (!installed) return TEnd{EXIT_WRONG_INSTALL_STATE, TMessageIcon::Information, NOT_INSTALLED};
    services.Stop(SERVICE_NAME);
    // A service that failed has ended too (systemd keeps "failed" until it starts again).
    const TServiceState ended = WaitWhile(TServiceState::Deactivating, Context);
    if (ended != TServiceState::Inactive && ended != TServiceState::Failed) {
      return TEnd{EXIT_FAILED, TMessageIcon::Error, "The service did not stop."};
    }
  }

  if (Flags.Uninstall) {
    if (!installed) return TEnd{EXIT_WRONG_INSTALL_STATE, TMessageIcon::Information, NOT_INSTALLED};
    services.Disable(SERVICE_NAME);
    services.Remove(SERVICE_NAME);
    Show(TMessageIcon::Information, "Service uninstalled successfully.");
  }
  return std::nullopt;
}

const char* IconName(TMessageIcon Icon) {
  switch (Icon) {
    case TMessageIcon::Warning:
      return "warning";
    case TMessageIcon::Error:
      return "error";
    case TMessageIcon::Information:
      break;
  }
  return "information";
}

}  // namespace

TControlFlags ReadSwitches(const std::vector<std::string>& Params) {
  TControlFlags flags;
  flags.Install = HasSwitch(Params, "INSTALL");
  flags.SafeInstall = HasSwitch(Params, "SAFEINSTALL");
  flags.Uninstall = HasSwitch(Params, "UNINSTALL");
  flags.Start = HasSwitch(Params, "START");
  flags.Stop = HasSwitch(Params, "STOP") || flags.Uninstall;
  flags.Silent = HasSwitch(Params, "SILENT");
  return flags;
}

bool IsValidCombination(const TControlFlags& Flags) {
  const bool any =
      Flags.Install || Flags.SafeInstall || Flags.Uninstall || Flags.Start || Flags.Stop;
  return any && !(Flags.Install && Flags.Uninstall) && !(Flags.SafeInstall && Flags.Uninstall) &&
         !(Flags.Start && Flags.Stop) && !(Flags.Install && Flags.Stop) &&
         !(Flags.Uninstall && Flags.Start);
}

std::string UsageText(const std::string& LegalCopyright) {
  // "/SAFEINSTALL" reconfigures an installed service (what the installer relies on when it
  // updates), so its line says so.
  return QNUtils::Format(
      "%s.\n\r\n\rUsage: SchedulerService ( /INSTALL [/START] | /UNINSTALL [/STOP] ) "
      "[/SILENT]\n\r\n\r"
      "\t/INSTALL\tInstall scheduler NT service\n\r\t\t(fails if service already installed)\n\r"
      "\t/SAFEINSTALL\tInstall scheduler NT service, or reconfigure it\n\r\t\tif already "
      "installed\n\r"
      "\t/START\t\tStart the service after installing\n\r"
      "\t/UNINSTALL\tUninstall scheduler NT service\n\r"
      "\t/STOP\t\tStop the service before uninstalling\n\r"
      "\t/SILENT\t\tDon't display any message",
      LegalCopyright);
}

TControlContext SystemContext(QNPlatform::IServiceManager& Services) {
  TControlContext context;
  context.Services = &Services;
  context.ProgramFolder = QNUtils::ModuleBaseDir();
  context.LegalCopyright = QNUtils::TEnvInfo::LegalCopyRight();
  context.IsAdministrator = [] { return geteuid() == 0; };
  context.ShowMessage = [](TMessageIcon Icon, const std::string& Text) {
    std::fprintf(stderr, "%s (%s)\n%s\n", MESSAGE_CAPTION, IconName(Icon), Text.c_str());
  };
  context.NowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  context.Sleep = [](int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); };
  return context;
}

int RunControl(const std::vector<std::string>& Params, const TControlContext& Context) {
  const TControlFlags flags = ReadSwitches(Params);
  const auto show = [&](TMessageIcon Icon, const std::string& Text) {
    if (!flags.Silent) Context.ShowMessage(Icon, Text);
  };
  if (!IsValidCombination(flags)) {
    show(TMessageIcon::Warning, UsageText(Context.LegalCopyright));
    return EXIT_INVALID_COMMAND_LINE;
  }
  try {
    const std::optional<TEnd> end = Run(flags, Context, show);
    if (!end) return EXIT_DONE;
    show(end->Icon, end->Text);
    return end->ExitCode;
  } catch (const std::exception& error) {
    // The system's text of a refused operation, or the message of any other failure.
    show(TMessageIcon::Error, error.what());
    return EXIT_FAILED;
  }
}

}  // namespace QNControl
