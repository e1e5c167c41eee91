// The service-manager seam: what the control program asks of the system to install, run and
// remove a service. A service is named by its short name ("Tarn2Scheduler"). Every operation
// that the system refuses raises EServiceError with the system's own text; none waits for longer
// than the system's own time-outs. An object is used by one thread at a time.
#pragma once

#include <string>

#include "QNUtils/UExceptions.h"

namespace QNPlatform {

// The system refused an operation on a service; the message is the system's text.
QN_DECLARE_EXCEPTION(EServiceError, QNUtils::Exception);

// A service's run state as the system reports it.
enum class TServiceState { Inactive, Activating, Active, Deactivating, Failed, Unknown };

struct TServiceStatus {
  TServiceState State = TServiceState::Unknown;
  // How long the system expects a pending state (activating, deactivating) to last before the
  // next query is worth it, in milliseconds; 0 when it gives no estimate.
  int WaitHintMs = 0;
};

// The settings the service manager keeps for a service.
struct TServiceConfig {
  std::string Name;
  std::string DisplayName;
  // The full path of the service program.
  std::string Program;
};

class IServiceManager {
 public:
  IServiceManager() = default;
  IServiceManager(const IServiceManager&) = delete;
  IServiceManager& operator=(const IServiceManager&) = delete;
  virtual ~IServiceManager() = default;

  virtual bool IsInstalled(const std::string& Name) = 0;
  // Installs the service Config.Name as an own process of the system account, or gives an
  // installed one Config's settings, keeping whatever else it was given by others.
  virtual void Configure(const TServiceConfig& Config) = 0;
  // The service starts with the system (Enable) or only when asked (Disable).
  virtual void Enable(const std::string& Name) = 0;
  virtual void Disable(const std::string& Name) = 0;
  // Asks the service to start or stop; a stop of a service that does not run is no error. The
  // caller follows the outcome with QueryStatus.
  virtual void Start(const std::string& Name) = 0;
  virtual void Stop(const std::string& Name) = 0;
  // Removes the installed service. REQUIRES: it does not run.
  virtual void Remove(const std::string& Name) = 0;
  virtual TServiceStatus QueryStatus(const std::string& Name) = 0;
};

}  // namespace QNPlatform
