#include "QNCore/UWorkerPool.h"

#include <algorithm>

namespace QNCore {

TWorkerPool::TWorkerPool(unsigned Threads) {
  const unsigned count = std::max(1u, Threads);
  FWorkers.reserve(count);
  for (unsigned i = 0; i < count; ++i) FWorkers.emplace_back([this] { Run(); });
}

TWorkerPool::~TWorkerPool() {
  {
    std::lock_guard guard(FLock);
    FStopping = true;
  }
  FWork.notify_all();
  for (std::thread& worker : FWorkers) worker.join();
}

TWorkerPool& TWorkerPool::Shared() {
  // Never destroyed: libraries the tasks use keep state per worker (OpenSSL's random generator)
  // that their own exit handlers free, which may run before a static pool would end its workers.
  static TWorkerPool* const pool = new TWorkerPool(std::thread::hardware_concurrency());
  return *pool;
}

void TWorkerPool::Post(std::function<void()> Job) {
  {
    std::lock_guard guard(FLock);
    FJobs.push_back(std::move(Job));
  }
  FWork.notify_one();
}

void TWorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(FLock);
      FWork.wait(lock, [this] { return FStopping || !FJobs.empty(); });
      if (FJobs.empty()) return;  // stopping, and nothing left to run
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    // A packaged task keeps its own exception for its future: nothing escapes here.
    job();
  }
}

}  // namespace QNCore
