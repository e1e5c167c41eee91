#include "QNLogHelper/UDiaryThread.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "QNLogHelper/UDiaryRes.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNLogHelper {

using QNUtils::TLogger;

std::string GetDiaryLockName() { return "Global\\Vyr20_DIARY_LOCK"; }

TDiaryLock::TDiaryLock() : FLock(GetDiaryLockName()) {}

void TDiaryLock::Acquire() {
  switch (FLock.Acquire(GetDiaryLockTimeOut())) {
    case QNPlatform::TWaitResult::Acquired:
      return;
    case QNPlatform::TWaitResult::Abandoned:
      TLogger::Warn("Diary lock abandoned by a process that ended holding it");
      return;
    case QNPlatform::TWaitResult::TimedOut:
      break;
  }
  throw EDiaryLockTimedOut(QNUtils::ResMsg("LogHelper.DiaryLockTimedOut"));
}

namespace {

bool IsEvent(const TUpdateTask& Task) { return dynamic_cast<const TAppendTask*>(&Task) != nullptr; }

// The process's writer and its users; guards the first Allocate against the last Release.
std::mutex WriterGuard;
TDiaryThread* Writer = nullptr;
int UseCount = 0;

}  // namespace

TDiaryThread* TDiaryThread::Allocate() {
  std::lock_guard guard(WriterGuard);
  if (!Writer) Writer = new TDiaryThread();
  ++UseCount;
  return Writer;
}

void TDiaryThread::Release() {
  std::lock_guard guard(WriterGuard);
  if (!Writer || --UseCount > 0) return;
  Writer->Flush();
  delete Writer;  // logs what could not be written
  Writer = nullptr;
}

TDiaryThread::TDiaryThread() : FLockTimeOut(GetDiaryLockTimeOut()), FAutoFlush(GetDiaryAutoFlush()) {
  // Read again for every writer: a value changed in the store since the process started counts.
  const TDiarySettings settings = ReadWriterSettings();
  FHistoryDays = settings.HistoryDays;
  FMaxLines = settings.MaxLines;
  FThread = std::thread([this] { Execute(); });
}

TDiaryThread::~TDiaryThread() {
  {
    std::lock_guard lock(FQueuesMutex);
    FTerminated = true;
  }
  FFlushEvent.notify_all();
  FThread.join();
  // Counted once the thread has stopped: a pass that was still running may have written them.
  const auto lost = FDropped + static_cast<std::size_t>(std::count_if(
                                   FCurrentQueue.begin(), FCurrentQueue.end(),
                                   [](const TQueuedTask& Queued) { return IsEvent(*Queued.Task); }));
  if (lost > 0) TLogger::Error("Diary: %d events could not be written to %s and are lost", lost, GetDiaryFileName());
}

void TDiaryThread::Rotate() {
  if (FRotated && (FMaxLines <= 0 || FUpdateCount <= FMaxLines / 2)) return;
  FRotated = true;
  FUpdateCount = 0;
  // A history of 0 days or less means "no age limit", not "remove everything".
  const QNUtils::TDateTime cutOff(FHistoryDays > 0 ? QNUtils::Now().Value - FHistoryDays
                                                   : -std::numeric_limits<double>::infinity());
  Add(std::make_unique<TDeleteBeforeTask>(cutOff, FMaxLines));
}

void TDiaryThread::Add(std::unique_ptr<TUpdateTask> Task) {
  FCurrentQueue.push_back({++FLastSeq, std::move(Task)});
  ++FUpdateCount;
  TrimQueue();
}

void TDiaryThread::TrimQueue() {
  // Purge and clear tasks stay: they are few, and dropping one would change what the file keeps.
  auto oldest = FCurrentQueue.begin();
  while (FCurrentQueue.size() > DIARY_QUEUE_CAP) {
    oldest = std::find_if(oldest, FCurrentQueue.end(), [](const TQueuedTask& Queued) { return IsEvent(*Queued.Task); });
    if (oldest == FCurrentQueue.end()) return;
    oldest = FCurrentQueue.erase(oldest);
    ++FDropped;
  }
}

void TDiaryThread::ReportDropped() {
  std::size_t dropped;
  {
    std::lock_guard lock(FQueuesMutex);
    dropped = std::exchange(FDropped, 0);
  }
  if (dropped > 0) {
    TLogger::Error("Diary: %d events dropped, more than %d were waiting to be written to %s", dropped,
                   DIARY_QUEUE_CAP, GetDiaryFileName());
  }
}

void TDiaryThread::Enqueue(std::unique_ptr<TUpdateTask> Task) {
  std::lock_guard lock(FQueuesMutex);
  Rotate();
  Add(std::move(Task));
}

bool TDiaryThread::Flush() {
  std::unique_lock lock(FQueuesMutex);
  const std::uint64_t target = FLastSeq;
  if (FWrittenSeq >= target) return true;
  const std::uint64_t passesBefore = FPassesStarted;
  FFlushRequested = true;
  FFlushEvent.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2LL * FLockTimeOut + 30000);
  FFlushedEvent.wait_until(lock, deadline,
                           [&] { return FWrittenSeq >= target || FLastFailedPass > passesBefore; });
  return FWrittenSeq >= target;
}

std::size_t TDiaryThread::PendingCount() {
  std::lock_guard lock(FQueuesMutex);
  return FCurrentQueue.size() + FInFlight;
}

int TDiaryThread::Get_HistoryDays() {
  std::lock_guard lock(FQueuesMutex);
  return FHistoryDays;
}

void TDiaryThread::Set_HistoryDays(int Value) {
  std::lock_guard lock(FQueuesMutex);
  FHistoryDays = Value;
}

void TDiaryThread::Execute() {
  std::unique_lock lock(FQueuesMutex);
  while (true) {
    FFlushEvent.wait_for(lock, std::chrono::milliseconds(FAutoFlush),
                         [this] { return FFlushRequested || FTerminated; });
    if (FTerminated) break;
    FFlushRequested = false;
    // Nothing to write: no need to take the lock other processes wait for.
    if (FCurrentQueue.empty()) continue;
    lock.unlock();
    ThreadMain();
    lock.lock();
  }
}

void TDiaryThread::ThreadMain() {
  std::uint64_t pass;
  {
    std::lock_guard lock(FQueuesMutex);
    pass = ++FPassesStarted;
  }
  std::deque<TQueuedTask> flushQueue;
  bool written = false;
  try {
    TDiaryLockGuard guard(FDiaryLock);
    {
      std::lock_guard lock(FQueuesMutex);
      flushQueue.swap(FCurrentQueue);
      FInFlight = flushQueue.size();
    }
    written = flushQueue.empty() || ProcessFlushQueue(flushQueue);
  } catch (const std::exception& E) {
    // The lock timed out or could not be taken: the tasks wait for the next pass.
    TLogger::Warn("Diary writer pass failed: %s", E.what());
  }
  {
    std::lock_guard lock(FQueuesMutex);
    if (written) {
      if (!flushQueue.empty()) FWrittenSeq = flushQueue.back().Seq;
    } else {
      FLastFailedPass = pass;
      // Back to the front, in order, ahead of what was queued during the pass.
      while (!flushQueue.empty()) {
        FCurrentQueue.push_front(std::move(flushQueue.back()));
        flushQueue.pop_back();
      }
      TrimQueue();
    }
    FInFlight = 0;
  }
  FFlushedEvent.notify_all();
  ReportDropped();
}

bool TDiaryThread::ProcessFlushQueue(std::deque<TQueuedTask>& FlushQueue) {
  TDiaryData data(GetDiaryFileName());
  try {
    data.Load();
  } catch (const EReadError& E) {
    if (FWhenCorrupted == TCorruptionBehavior::cbFail) {
      TLogger::Error("Diary file unreadable, nothing written: %s", E.Message());
      return false;
    }
    // The damaged file is kept aside at the save; what could be read goes on.
    TLogger::Warn("Diary file damaged, keeping the %d events read: %s", data.Events().size(), E.Message());
  } catch (const std::exception& E) {
    // The file is there but cannot be opened or read: saving over it would lose it.
    TLogger::Error("Diary file cannot be read, nothing written: %s", E.what());
    return false;
  }
  for (const TQueuedTask& queued : FlushQueue) {
    try {
      queued.Task->Update(data);
    } catch (const std::exception& E) {
      TLogger::Error("Diary task failed and skipped: %s", E.what());
    }
  }
  try {
    data.Save();
  } catch (const std::exception& E) {
    TLogger::Error("Diary file cannot be written: %s", E.what());
    return false;
  }
  return true;
}

}  // namespace QNLogHelper
