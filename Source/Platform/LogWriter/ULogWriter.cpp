#include "Platform/LogWriter/ULogWriter.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

namespace QNPlatform {

// One appender with its bounded queue and its thread.
class TLogWriter::TRunner {
 public:
  TRunner(std::shared_ptr<ILogAppender> Appender, std::size_t Capacity, const TAppenderErrorHandler& OnError)
      : FAppender(std::move(Appender)), FCapacity(Capacity == 0 ? 1 : Capacity), FOnError(OnError) {
    FThread = std::thread([this] { Run(); });
  }

  ~TRunner() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FStopping = true;
    }
    FWake.notify_all();
    FThread.join();
  }

  bool Push(const std::shared_ptr<const TLogItem>& Item) {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FQueue.size() >= FCapacity) {
        ++FDropped;
        return false;
      }
      FQueue.push_back(Item);
      ++FQueued;
    }
    FWake.notify_one();
    return true;
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(FMutex);
    const std::uint64_t target = FQueued;
    FDone.wait(lock, [&] { return FHandled >= target; });
  }

  std::uint64_t Dropped() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FDropped;
  }

 private:
  void Guarded(const std::function<void()>& Step) {
    try {
      Step();
    } catch (const std::exception& E) {
      Report(E.what());
    } catch (...) {
      Report("unknown error");
    }
  }

  void Report(const std::string& Text) {
    if (!FOnError) return;
    try {
      FOnError(Text);
    } catch (...) {
      // The error channel of a log cannot itself report; the item is lost either way.
    }
  }

  void Run() {
    Guarded([this] { FAppender->Setup(); });
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
      FWake.wait(lock, [&] { return FStopping || !FQueue.empty(); });
      if (FQueue.empty()) break;  // stopping, and everything queued is written
      std::shared_ptr<const TLogItem> item = std::move(FQueue.front());
      FQueue.pop_front();
      lock.unlock();
      Guarded([&] { FAppender->WriteLog(*item); });
      lock.lock();
      ++FHandled;
      FDone.notify_all();
    }
    lock.unlock();
    Guarded([this] { FAppender->TearDown(); });
  }

  std::shared_ptr<ILogAppender> FAppender;
  const std::size_t FCapacity;
  const TAppenderErrorHandler& FOnError;
  mutable std::mutex FMutex;
  std::condition_variable FWake;
  std::condition_variable FDone;
  std::deque<std::shared_ptr<const TLogItem>> FQueue;
  std::uint64_t FQueued = 0;
  std::uint64_t FHandled = 0;
  std::uint64_t FDropped = 0;
  bool FStopping = false;
  std::thread FThread;
};

TLogWriter::TLogWriter(std::vector<std::shared_ptr<ILogAppender>> Appenders, TLogLevel Level,
                       std::size_t QueueCapacity, TAppenderErrorHandler OnError)
    : FLevel(Level), FOnError(std::move(OnError)) {
  for (auto& appender : Appenders) {
    if (appender) FRunners.push_back(std::make_unique<TRunner>(std::move(appender), QueueCapacity, FOnError));
  }
}

TLogWriter::~TLogWriter() = default;

bool TLogWriter::Log(TLogItem Item) {
  if (Item.Level < FLevel) return false;
  const auto shared = std::make_shared<const TLogItem>(std::move(Item));
  bool taken = true;
  for (auto& runner : FRunners) taken = runner->Push(shared) && taken;
  return taken;
}

void TLogWriter::Flush() {
  for (auto& runner : FRunners) runner->Flush();
}

std::uint64_t TLogWriter::DroppedCount() const {
  std::uint64_t dropped = 0;
  for (const auto& runner : FRunners) dropped += runner->Dropped();
  return dropped;
}

std::shared_ptr<TLogWriter> TSharedLogWriter::Get() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWriter;
}

void TSharedLogWriter::Reset(std::shared_ptr<TLogWriter> Writer) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FWriter.swap(Writer);
  }
  // Writer now holds the previous one; its destruction (when this was the last reference)
  // drains its queues here, outside the lock, so that log calls are never held up by it.
}

bool TSharedLogWriter::Log(TLogItem Item) const {
  const std::shared_ptr<TLogWriter> writer = Get();
  return writer && writer->Log(std::move(Item));
}

}  // namespace QNPlatform
