#include "QNScheduler/USchedulerConsts.h"

#include "QNUtils/UUtils.h"

namespace QNScheduler {

namespace {

int ReadPositive(const char* Name, int Default) {
  const int value =
      QNUtils::RegReadInteger(QNUtils::TRootKey::LocalMachine, SCHEDULER_KEY, Name, Default);
  return value >= 1 ? value : Default;
}

}  // namespace

TSchedulerSettings ReadSchedulerSettings() {
  TSchedulerSettings settings;
  settings.CheckDelay = ReadPositive("CheckDelay", DEFAULT_CHECK_DELAY);
  settings.MaxBatchThreads = ReadPositive("MaxBatchThreads", DEFAULT_MAX_BATCH_THREADS);
  return settings;
}

}  // namespace QNScheduler
