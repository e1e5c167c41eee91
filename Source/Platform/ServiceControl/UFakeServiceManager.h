// The scriptable service-manager layer for tests of the code above it: installed services with
// their settings, enabled flag and run state, failures injected per operation, and the states a
// start or a stop passes through before it ends. It records every call that changes a service.
// One thread uses an object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ServiceControl/UServiceManager.h"

namespace QNPlatform {

class TFakeServiceManager : public IServiceManager {
 public:
  enum class TOperation { Configure, Enable, Disable, Start, Stop, Remove, Query };

  // A service installed by someone else, disabled, in State.
  void Install(const TServiceConfig& Config, TServiceState State = TServiceState::Inactive);
  // The next call of Operation raises EServiceError with Message and changes nothing.
  void FailNext(TOperation Operation, const std::string& Message) {
    FFailures[Operation] = Message;
  }
  // The state the next Start (Active by default) or Stop (Inactive by default) ends in.
  void SetOutcome(TOperation Operation, TServiceState State) { FOutcomes[Operation] = State; }
  // After the next Start or Stop, the first Queries queries (every one when negative) answer
  // Pending before the service reaches its outcome.
  void SetPending(TServiceStatus Pending, int Queries) { FScriptedPending = {{Pending, Queries}}; }

  // Configure, Enable, Disable, Start, Stop and Remove as they were called, failed ones too:
  // "Configure Tarn2Scheduler", "Start Tarn2Scheduler" ...
  const std::vector<std::string>& Calls() const { return FCalls; }
  // The settings of an installed service.
  std::optional<TServiceConfig> Config(const std::string& Name) const;
  bool IsEnabled(const std::string& Name) const;
  // The state the service has reached (pending states not counted).
  TServiceState State(const std::string& Name) const;

  bool IsInstalled(const std::string& Name) override;
  void Configure(const TServiceConfig& Config) override;
  void Enable(const std::string& Name) override;
  void Disable(const std::string& Name) override;
  void Start(const std::string& Name) override;
  void Stop(const std::string& Name) override;
  void Remove(const std::string& Name) override;
  TServiceStatus QueryStatus(const std::string& Name) override;

 private:
  struct TService {
    TServiceConfig Config;
    bool Enabled = false;
    TServiceState State = TServiceState::Inactive;
  };
  // Records the call (Verb non-null) and raises the failure scripted for Operation.
  void Record(TOperation Operation, const char* Verb, const std::string& Name);
  // Record, then the installed service Name; raises EServiceError when there is none.
  TService& Enter(TOperation Operation, const char* Verb, const std::string& Name);
  // Start and Stop: the service goes to the outcome of Operation, or else to Default.
  void Run(TOperation Operation, const char* Verb, const std::string& Name, TServiceState Default);

  std::map<std::string, TService> FServices;
  std::map<TOperation, std::string> FFailures;
  std::map<TOperation, TServiceState> FOutcomes;
  std::optional<std::pair<TServiceStatus, int>> FScriptedPending;
  TServiceStatus FPending;
  int FPendingQueries = 0;  // left to answer with FPending; negative: every one
  std::vector<std::string> FCalls;
};

}  // namespace QNPlatform
