#include "QNUtils/USynchronize.h"

#include <mutex>

namespace QNUtils {
namespace {

std::mutex SyncGuard;
TSynchronizer CurrentSynchronizer;

}  // namespace

void SetSynchronizer(TSynchronizer Synchronizer) {
  std::lock_guard guard(SyncGuard);
  CurrentSynchronizer = std::move(Synchronizer);
}

void Synchronize(const std::function<void()>& Call) {
  TSynchronizer synchronizer;
  {
    // A copy, so that the call runs without the guard and may itself change the synchronizer.
    std::lock_guard guard(SyncGuard);
    synchronizer = CurrentSynchronizer;
  }
  if (synchronizer) {
    synchronizer(Call);
  } else {
    Call();
  }
}

}  // namespace QNUtils
