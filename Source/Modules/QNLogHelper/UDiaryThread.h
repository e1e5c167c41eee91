// The diary's cross-process lock and the one writer thread of a process, which collects the
// update tasks of every diary of the process and applies them to the file in passes: take the
// lock, load, apply, save, release, so that concurrent processes never lose each other's events.
// Thread-safe: tasks may be queued and flushes requested from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Locks/UNamedMutex.h"
#include "QNLogHelper/UDiaryData.h"
#include "QNLogHelper/UQNLogIntf.h"

namespace QNLogHelper {

// The diary lock was held elsewhere for the whole LockTimeOut; the message is the message-table
// text "LogHelper.DiaryLockTimedOut".
using QNUtils::Exception;
QN_DECLARE_EXCEPTION(EDiaryLockTimedOut, Exception);

// "Global\Vyr20_DIARY_LOCK": one lock for every session of the machine.
std::string GetDiaryLockName();

class TDiaryLock {
 public:
  // Creates or opens the named mutex, not owned. Raises QNUtils::EOSError on failure.
  TDiaryLock();
  // Waits at most LockTimeOut ms. A mutex abandoned by a dead holder counts as acquired (with
  // a warning line). Raises EDiaryLockTimedOut on time-out, QNUtils::EOSError on failure.
  void Acquire();
  void Release() { FLock.Release(); }

 private:
  QNPlatform::TNamedMutex FLock;
};

// Holds the diary lock for one scope.
class TDiaryLockGuard {
 public:
  explicit TDiaryLockGuard(TDiaryLock& Lock) : FLock(Lock) { FLock.Acquire(); }
  TDiaryLockGuard(const TDiaryLockGuard&) = delete;
  TDiaryLockGuard& operator=(const TDiaryLockGuard&) = delete;
  ~TDiaryLockGuard() { FLock.Release(); }

 private:
  TDiaryLock& FLock;
};

// One queued change of the diary.
class TUpdateTask {
 public:
  virtual ~TUpdateTask() = default;
  virtual void Update(TDiaryData& Data) = 0;
};

class TAppendTask : public TUpdateTask {
 public:
  explicit TAppendTask(TDiaryEvent Event) : FEvent(std::move(Event)) {}
  void Update(TDiaryData& Data) override { Data.Append(FEvent); }

 private:
  TDiaryEvent FEvent;
};

class TClearTask : public TUpdateTask {
 public:
  void Update(TDiaryData& Data) override { Data.Clear(); }
};

// The purge rule with cut-off FTime (minus infinity: no age limit) and maximum count FMaxLines.
class TDeleteBeforeTask : public TUpdateTask {
 public:
  TDeleteBeforeTask(QNUtils::TDateTime Time, int MaxLines) : FTime(Time), FMaxLines(MaxLines) {}
  void Update(TDiaryData& Data) override { Data.DeleteBefore(FTime, FMaxLines); }

 private:
  QNUtils::TDateTime FTime;
  int FMaxLines;
};

// Tasks waiting for the file beyond this many make the oldest queued events go (counted and
// logged): the file never gives back more than DIARY_LOAD_CAP events, since a load cuts the
// oldest ones, so a writer that cannot reach its file for long keeps no more in memory than the
// file could hold.
inline constexpr std::size_t DIARY_QUEUE_CAP = DIARY_LOAD_CAP;

class TDiaryThread {
 public:
  // The process's writer, created (and started) on first use; every Allocate needs a Release.
  // Allocate and Release of several threads are serialised. Raises QNUtils::EOSError when the
  // diary lock cannot be created.
  static TDiaryThread* Allocate();
  // The last Release flushes the writer (bounded, as Flush) and destroys it.
  static void Release();

  // Reads HistoryDays and MaxLines from the settings store again and starts the thread.
  TDiaryThread();
  TDiaryThread(const TDiaryThread&) = delete;
  TDiaryThread& operator=(const TDiaryThread&) = delete;
  // Stops the thread after its pass in progress; tasks still queued are dropped, and the events
  // among them (with those dropped earlier) logged as lost.
  ~TDiaryThread();

  // Queues Task, preceded by a purge task when one is due. Beyond DIARY_QUEUE_CAP queued tasks
  // the oldest queued event is dropped; the next pass logs how many were.
  void Enqueue(std::unique_ptr<TUpdateTask> Task);
  // Asks for a pass and waits until every task queued before the call is in the file, or was
  // dropped as above (true). Returns false, leaving the tasks queued for a later pass, as soon
  // as a pass that began after the call failed (lock time-out, unreadable or unwritable file),
  // and at the latest after twice LockTimeOut plus 30 s.
  bool Flush();
  // Tasks queued and not yet written.
  std::size_t PendingCount();

  TDiaryLock& DiaryLock() { return FDiaryLock; }
  int Get_HistoryDays();
  // Used by the next purge task.
  void Set_HistoryDays(int Value);
  void Set_WhenCorrupted(TCorruptionBehavior Value) { FWhenCorrupted = Value; }

 private:
  struct TQueuedTask {
    std::uint64_t Seq;
    std::unique_ptr<TUpdateTask> Task;
  };

  void Execute();
  void ThreadMain();
  bool ProcessFlushQueue(std::deque<TQueuedTask>& FlushQueue);
  // REQUIRES: FQueuesMutex held (these three).
  void Rotate();
  void Add(std::unique_ptr<TUpdateTask> Task);
  void TrimQueue();
  // Logs the events dropped since the last report, if any.
  void ReportDropped();

  TDiaryLock FDiaryLock;
  std::atomic<TCorruptionBehavior> FWhenCorrupted{TCorruptionBehavior::cbIgnore};
  const int FLockTimeOut;
  const int FAutoFlush;

  std::mutex FQueuesMutex;  // guards every field below; never held while waiting for the lock
  std::condition_variable FFlushEvent;    // asks the writer for a pass
  std::condition_variable FFlushedEvent;  // a pass ended
  bool FFlushRequested = false;
  bool FTerminated = false;
  bool FRotated = false;
  int FUpdateCount = 0;
  int FHistoryDays;
  int FMaxLines;
  std::deque<TQueuedTask> FCurrentQueue;
  std::uint64_t FLastSeq = 0;           // of the last task queued
  std::uint64_t FWrittenSeq = 0;        // every task up to this one is in the file
  std::uint64_t FPassesStarted = 0;
  std::uint64_t FLastFailedPass = 0;
  std::size_t FInFlight = 0;            // tasks of the pass in progress
  std::size_t FDropped = 0;             // events dropped from a full queue, not yet reported

  std::thread FThread;
};

}  // namespace QNLogHelper
