// The worker pool and its ordered results: order kept whatever order the tasks end in, errors
// raised as their class, and no task outliving the results it belongs to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "QNCore/UBackup.h"
#include "QNCore/UWorkerPool.h"

using namespace QNCore;

namespace {

TEST(WorkerPool, ResultsComeInTheOrderGivenWhateverOrderTasksEnd) {
  TWorkerPool pool(4);
  // Task i waits for task i + 1 to have ended, so the tasks end last to first.
  std::vector<std::promise<void>> ended(4);
  std::vector<std::shared_future<void>> next;
  for (auto& e : ended) next.push_back(e.get_future().share());
  TOrderedTasks<int> tasks(pool);
  for (int i = 0; i < 4; ++i) {
    tasks.Add([i, &ended, &next] {
      if (i < 3) next[static_cast<std::size_t>(i) + 1].wait();
      ended[static_cast<std::size_t>(i)].set_value();
      return i * 10;
    });
    if (i == 1) tasks.AddReady(-1);
  }
  std::vector<int> results;
  while (!tasks.Empty()) results.push_back(tasks.TakeFirst());
  EXPECT_EQ(results, (std::vector<int>{0, 10, -1, 20, 30}));
}

TEST(WorkerPool, TaskErrorsKeepTheirClassAndLaterResultsStillCome) {
  TOrderedTasks<int> tasks(TWorkerPool::Shared());
  tasks.Add([]() -> int { throw EBbackupNotEnoughSpace("full"); });
  tasks.Add([] { return 7; });
  try {
    tasks.TakeFirst();
    ADD_FAILURE() << "no error";
  } catch (const EBbackupNotEnoughSpace& E) {
    EXPECT_EQ(E.Message(), "full");
  }
  EXPECT_EQ(tasks.TakeFirst(), 7);
}

TEST(WorkerPool, DroppedResultsWaitForTheirTasks) {
  std::atomic<bool> done{false};
  std::promise<void> started;
  {
    TOrderedTasks<int> tasks(TWorkerPool::Shared());
    tasks.Add([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
      return 0;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(done) << "the task still ran when its results were dropped";
}

TEST(WorkerPool, DestructionRunsTheTasksStillQueued) {
  std::atomic<int> ran{0};
  {
    TWorkerPool pool(1);
    for (int i = 0; i < 5; ++i) (void)pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 5);
}

}  // namespace
