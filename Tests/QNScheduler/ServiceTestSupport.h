// What the suites of the service host share: a bounded wait, the status a facade reports, and
// the process settings under which job threads run in the test process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Power/UPower.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNScheduler/UIPC.Shared.h"

namespace QNServiceTest {

// Waits (at most Limit) until Done.
template <class F>
bool Eventually(F Done, std::chrono::milliseconds Limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline QNScheduler::TSchedulerStatus StatusOf(QNScheduler::ISchedulerFacade& Facade) {
  QNScheduler::TSchedulerStatus state;
  int working, total;
  QNCore::TBatchStatus overall;
  Facade.Status(state, working, overall, total);
  return state;
}

// While it lives: the default Advanced settings, every user's profiles those of the test's user
// alone (in the test's settings folder), and a keep-awake that holds nothing.
class TJobsScope {
 public:
  TJobsScope() {
    QNCore::TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    QNCore::SetProfileAccounts([] {
      return std::vector<QNPlatform::TAccount>{
          {.Name = "", .Home = "/nonexistent", .Uid = geteuid()}};
    });
    QNPlatform::SetKeepAwake(std::make_shared<QNPlatform::TFakeKeepAwake>());
  }
  ~TJobsScope() {
    QNPlatform::SetKeepAwake(nullptr);
    QNCore::SetProfileAccounts({});
    QNCore::DropUserProfiles();
  }
  TJobsScope(const TJobsScope&) = delete;
  TJobsScope& operator=(const TJobsScope&) = delete;
};

}  // namespace QNServiceTest
