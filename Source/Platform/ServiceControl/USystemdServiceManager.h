// The service-manager layer of systemd: a service is the unit "<Name>.service", a file in the unit
// folder, driven by running systemctl with argument vectors (no shell). The unit runs the service
// program as root, in the foreground, ready once it notifies systemd, and starts with the system
// once enabled. An object is used by one thread at a time; what it writes, only root may write
// in the system's unit folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/Process/UChildProcess.h"
#include "Platform/ServiceControl/UServiceManager.h"

namespace QNPlatform {

inline constexpr const char* SYSTEMD_UNIT_FOLDER = "/etc/systemd/system";
// What systemd grants the service to stop before it kills it: above the 60 s within which the
// scheduler ends its jobs.
inline constexpr int SERVICE_STOP_TIMEOUT_SEC = 90;

// The unit text of a new service Config.
std::string UnitText(const TServiceConfig& Config);
// The unit text Existing with the lines this layer owns ("Description" in [Unit]; "Type",
// "ExecStart", "User" and "TimeoutStopSec" in [Service]; "WantedBy" in [Install]) set to Config's
// values: the first line of each owned key is replaced, later ones are dropped, a missing one is
// added at the end of its section (a missing section at the end). Every other line (comments,
// further keys, continued lines) is kept as it is. UnitText is this over an empty text.
// Raises EServiceError when a value of Config cannot be written in a unit (a control character).
std::string RewriteUnit(const std::string& Existing, const TServiceConfig& Config);
// The run state of "systemctl show -p ActiveState" output ("ActiveState=active").
TServiceState ParseActiveState(const std::string& ShowOutput);

class TSystemdServiceManager : public IServiceManager {
 public:
  // Runs Argv (Argv[0] the program's full path) to its end, its output collected in Output; the
  // exit code, or -1 as RunProgram gives it.
  using TRunner = std::function<int(const std::vector<std::string>& Argv, std::string& Output)>;

  // Units are written to UnitFolder and driven by the program Systemctl (empty: the machine has
  // none, and every command fails) through Runner.
  explicit TSystemdServiceManager(std::string UnitFolder = SYSTEMD_UNIT_FOLDER,
                                  std::string Systemctl = FindSystemProgram("systemctl"),
                                  TRunner Runner = RunProgram);

  // The unit of the service Name ("<Name>.service"), and its file. Raise EServiceError for a
  // name that is no unit name (letters, digits and "-_.:@", beginning with a letter or digit).
  static std::string UnitName(const std::string& Name);
  std::string UnitPath(const std::string& Name) const;

  // Installed when its unit file is in the unit folder.
  bool IsInstalled(const std::string& Name) override;
  // Writes the unit (RewriteUnit over the installed one), replacing the file whole, then
  // "daemon-reload".
  void Configure(const TServiceConfig& Config) override;
  void Enable(const std::string& Name) override;
  void Disable(const std::string& Name) override;
  // "start" and "stop" wait for systemd's job: a start until the service is ready or has failed
  // (systemd's start time-out), a stop until it has ended (SERVICE_STOP_TIMEOUT_SEC, then killed).
  void Start(const std::string& Name) override;
  void Stop(const std::string& Name) override;
  // Deletes the unit file, then "daemon-reload".
  void Remove(const std::string& Name) override;
  // systemd gives no wait hint: WaitHintMs is 0.
  TServiceStatus QueryStatus(const std::string& Name) override;

 private:
  // Runs systemctl with Arguments; raises EServiceError with systemctl's own text when it fails.
  std::string Systemctl(const std::vector<std::string>& Arguments);

  std::string FUnitFolder;
  std::string FSystemctl;
  TRunner FRunner;
};

}  // namespace QNPlatform
