#include "Platform/ServiceControl/UFakeServiceManager.h"

namespace QNPlatform {

void TFakeServiceManager::Install(const TServiceConfig& Config, TServiceState State) {
  FServices[Config.Name] = TService{Config, false, State};
}

std::optional<TServiceConfig> TFakeServiceManager::Config(const std::string& Name) const {
  const auto found = FServices.find(Name);
  if (found == FServices.end()) return std::nullopt;
  return found->second.Config;
}

bool TFakeServiceManager::IsEnabled(const std::string& Name) const {
  const auto found = FServices.find(Name);
  return found != FServices.end() && found->second.Enabled;
}

TServiceState TFakeServiceManager::State(const std::string& Name) const {
  const auto found = FServices.find(Name);
  return found == FServices.end() ? TServiceState::Unknown : found->second.State;
}

void TFakeServiceManager::Record(TOperation Operation, const char* Verb, const std::string& Name) {
  if (Verb) FCalls.push_back(std::string(Verb) + " " + Name);
  const auto failure = FFailures.find(Operation);
  if (failure == FFailures.end()) return;
  const std::string message = failure->second;
  FFailures.erase(failure);
  throw EServiceError(message);
}

TFakeServiceManager::TService& TFakeServiceManager::Enter(TOperation Operation, const char* Verb,
                                                          const std::string& Name) {
  Record(Operation, Verb, Name);
  const auto found = FServices.find(Name);
  if (found == FServices.end()) throw EServiceError("Unit " + Name + ".service not found.");
  return found->second;
}

bool TFakeServiceManager::IsInstalled(const std::string& Name) {
  return FServices.count(Name) != 0;
}

void TFakeServiceManager::Configure(const TServiceConfig& Config) {
  Record(TOperation::Configure, "Configure", Config.Name);
  FServices[Config.Name].Config = Config;
}

void TFakeServiceManager::Enable(const std::string& Name) {
  Enter(TOperation::Enable, "Enable", Name).Enabled = true;
}

void TFakeServiceManager::Disable(const std::string& Name) {
  Enter(TOperation::Disable, "Disable", Name).Enabled = false;
}

void TFakeServiceManager::Run(TOperation Operation, const char* Verb, const std::string& Name,
                              TServiceState Default) {
  TService& service = Enter(Operation, Verb, Name);
  const auto outcome = FOutcomes.find(Operation);
  service.State = outcome == FOutcomes.end() ? Default : outcome->second;
  if (FScriptedPending) {
    std::tie(FPending, FPendingQueries) = *FScriptedPending;
    FScriptedPending.reset();
  }
}

void TFakeServiceManager::Start(const std::string& Name) {
  Run(TOperation::Start, "Start", Name, TServiceState::Active);
}

void TFakeServiceManager::Stop(const std::string& Name) {
  Run(TOperation::Stop, "Stop", Name, TServiceState::Inactive);
}

void TFakeServiceManager::Remove(const std::string& Name) {
  const TService& service = Enter(TOperation::Remove, "Remove", Name);
  QNUtils::QNAssert(
      service.State == TServiceState::Inactive || service.State == TServiceState::Failed,
      "TFakeServiceManager: a running service removed");
  FServices.erase(Name);
}

TServiceStatus TFakeServiceManager::QueryStatus(const std::string& Name) {
  const TService& service = Enter(TOperation::Query, nullptr, Name);
  if (FPendingQueries == 0) return {service.State, 0};
  if (FPendingQueries > 0) --FPendingQueries;
  return FPending;
}

}  // namespace QNPlatform
