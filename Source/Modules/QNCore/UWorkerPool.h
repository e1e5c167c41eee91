// A pool of worker threads for work that is cut into independent tasks (the stored forms of the
// chunks or blocks a transfer engine sends or receives), and TOrderedTasks, the results of such
// tasks taken back in the order they were handed in. The pool is safe for concurrent use; a
// TOrderedTasks belongs to one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace QNCore {

class TWorkerPool {
 public:
  // Threads workers (at least one).
  explicit TWorkerPool(unsigned Threads);
  // Runs the tasks still queued, then ends the workers.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // The process's pool, one worker per hardware thread, created on first use and kept until
  // the process ends.
  static TWorkerPool& Shared();
  unsigned ThreadCount() const noexcept { return static_cast<unsigned>(FWorkers.size()); }

  // Queues Task; the future gives its result or rethrows what it raised. A task must not wait
  // for another task of the same pool.
  template <class F>
  auto Submit(F&& Task) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(Task));
    std::future<R> result = task->get_future();
    Post([task] { (*task)(); });
    return result;
  }

 private:
  void Post(std::function<void()> Job);
  void Run();

  std::mutex FLock;
  std::condition_variable FWork;
  std::deque<std::function<void()>> FJobs;
  bool FStopping = false;
  std::vector<std::thread> FWorkers;
};

// Results of pool tasks in the order they were added; ready values may be mixed in. Destruction
// waits for the tasks still running (their results are dropped), so a task may use anything that
// outlives the TOrderedTasks.
template <class T>
class TOrderedTasks {
 public:
  explicit TOrderedTasks(TWorkerPool& Pool) : FPool(Pool) {}
  ~TOrderedTasks() {
    for (auto& item : FItems)
      if (item.Pending.valid()) item.Pending.wait();
  }
  TOrderedTasks(const TOrderedTasks&) = delete;
  TOrderedTasks& operator=(const TOrderedTasks&) = delete;

  // Task's result takes the next place.
  template <class F>
  void Add(F&& Task) {
    FItems.push_back({FPool.Submit(std::forward<F>(Task)), std::nullopt});
  }
  // Value takes the next place as it is.
  void AddReady(T Value) { FItems.push_back({{}, std::move(Value)}); }
  std::size_t Count() const noexcept { return FItems.size(); }
  bool Empty() const noexcept { return FItems.empty(); }
  // The oldest result, waiting for it; what its task raised is raised here. REQUIRES: not Empty.
  T TakeFirst() {
    TItem item = std::move(FItems.front());
    FItems.pop_front();
    return item.Ready ? std::move(*item.Ready) : item.Pending.get();
  }

 private:
  struct TItem {
    std::future<T> Pending;
    std::optional<T> Ready;
  };
  TWorkerPool& FPool;
  std::deque<TItem> FItems;
};

}  // namespace QNCore
