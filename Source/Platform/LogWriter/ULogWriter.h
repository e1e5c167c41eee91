// A small asynchronous log writer: callers queue items and return; every appender runs on its
// own thread and sees the items in the order they were queued. Each appender's queue is
// bounded: when it is full the one item is dropped (and counted), later items go through.
// Log, Flush and DroppedCount are safe for concurrent use; an appender is only ever called on
// its own thread and must never log through the writer that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QNPlatform {

enum class TLogLevel { Debug, Info, Warning, Error, Fatal };

struct TLogItem {
  TLogLevel Level = TLogLevel::Info;
  std::string Message;
  std::string Tag;
  std::chrono::system_clock::time_point TimeStamp;
  std::int64_t ThreadId = 0;
};

// An output of the writer. Setup runs once on the appender's thread before the first item,
// TearDown once after the last. An exception from any of them loses that item (or nothing, for
// Setup/TearDown), goes to the writer's error handler, and the appender keeps receiving items.
class ILogAppender {
 public:
  virtual ~ILogAppender() = default;
  virtual void Setup() {}
  virtual void WriteLog(const TLogItem& Item) = 0;
  virtual void TearDown() {}
};

// Called on an appender's thread with the text of an exception that appender raised.
using TAppenderErrorHandler = std::function<void(const std::string& ErrorText)>;

class TLogWriter {
 public:
  static constexpr std::size_t DefaultQueueCapacity = 50'000;

  // Starts one thread per appender. Items below Level are filtered out at the call.
  TLogWriter(std::vector<std::shared_ptr<ILogAppender>> Appenders, TLogLevel Level,
             std::size_t QueueCapacity = DefaultQueueCapacity, TAppenderErrorHandler OnError = {});
  // Writes what is queued, tears the appenders down and joins their threads.
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // False when the item was filtered out or dropped by at least one full queue.
  bool Log(TLogItem Item);
  // Returns when every item queued before the call has been handed to every appender.
  void Flush();
  std::uint64_t DroppedCount() const;
  TLogLevel Level() const { return FLevel; }

 private:
  class TRunner;
  TLogLevel FLevel;
  TAppenderErrorHandler FOnError;  // before the runners, which refer to it until they stop
  std::vector<std::unique_ptr<TRunner>> FRunners;
};

// The process's one writer, replaceable while other threads log through it: a log call holds
// its own reference for the length of the call, so a writer is destroyed (and its queues
// written) only after the last call that saw it has returned. Safe for concurrent use.
class TSharedLogWriter {
 public:
  std::shared_ptr<TLogWriter> Get() const;
  // Installs Writer (may be null) and releases the previous one outside the lock.
  void Reset(std::shared_ptr<TLogWriter> Writer = nullptr);
  // False when there is no writer or the writer did not take the item.
  bool Log(TLogItem Item) const;

 private:
  mutable std::mutex FLock;
  std::shared_ptr<TLogWriter> FWriter;
};

}  // namespace QNPlatform
