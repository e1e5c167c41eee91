// What the suites of the service host share: a bounded wait and the status a facade reports.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace QNServiceTest
