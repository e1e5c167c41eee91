// The diary object behind IDiary, the library's appenders and the log factory. A diary queues
// its appends for the process's writer thread and reads a private copy of the shared file.
// Threading: one diary, string or composite appender is used by one thread at a time; the sync
// adapter may be called from any thread; the factory's language is process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QNLogHelper/UDiaryData.h"
#include "QNLogHelper/UDiaryThread.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/ULogger.h"

namespace QNLogHelper {

// A draw uniform in 0..2147483646 from a generator of the calling thread, seeded from the
// system's random source (again in a forked child), so that threads and processes started at
// the same instant draw different event ids and session numbers.
std::int32_t DiaryRandom();

// The names a diary puts into its events, from the system's: the user name when it fits the
// 257-character buffer the diary was designed around (256 and the terminator), the computer
// name when it fits 16 (15 and the terminator); otherwise, or when empty, "N/A". Characters
// count as UTF-16 code units.
std::string DiaryUserName(const std::string& Name);
std::string DiaryComputerName(const std::string& Name);

// Runs a call on the program's main thread and waits for it: GUI programs back it with their
// event loop, headless programs leave the default, which runs the call inline. A synchronizer
// called on the main thread itself must run the call directly. Exceptions of the call reach
// the caller of Synchronize.
using TSynchronizer = std::function<void(const std::function<void()>& Call)>;
// An empty synchronizer restores the inline default. Thread-safe.
void SetSynchronizer(TSynchronizer Synchronizer);
void Synchronize(const std::function<void()>& Call);

class TDiary : public IDiary {
 public:
  // Takes the process's writer (creating it on first use). Raises QNUtils::EOSError when the
  // diary lock cannot be created.
  explicit TDiary(std::string Source);
  TDiary(const TDiary&) = delete;
  TDiary& operator=(const TDiary&) = delete;
  // Gives the writer back; the last diary of the process returns once its events are written
  // (or, past the flush bound, after logging that they could not be).
  ~TDiary() override;

  // Queues the event; the private copy does not see it before Reload.
  void Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) override;
  void Flush() override;
  bool TryFlush() override;
  // Draws a session number other than 0.
  void StartSession() override;
  void CloseSession() override { FSession = 0; }
  // Reads load the private copy first. With cbFail a lock time-out or unreadable file raises
  // (EDiaryLockTimedOut, EReadError, QNUtils::EOSError); with cbIgnore reads see what could be
  // read, nothing when the lock was not taken.
  int Get_Count() override;
  TDiaryEvent Get_Items(int Index) override;
  void Reload() override;
  // Queues the removal of every event; the private copy keeps them until Reload.
  void Clear() override;
  // The notification flag is not kept in the file.
  void ClearNotification(int) override {}
  int Get_HistoryDays() override;
  // Writes HistoryDays to the user's settings and hands it to the writer's next purge.
  void Set_HistoryDays(int Value) override;
  TCorruptionBehavior Get_WhenCorrupted() override { return FWhenCorrupted; }
  // Also the writer's behaviour, process-wide: the last setter wins.
  void Set_WhenCorrupted(TCorruptionBehavior Value) override;
  std::string Get_FileName() override;

  std::int32_t Session() const { return FSession; }

 private:
  void InternalLoad();

  TDiaryThread* FDiaryThread;
  std::unique_ptr<TDiaryData> FDiaryData;
  std::int32_t FSession = 0;
  std::string FSource;
  std::string FUserName;
  std::string FComputerName;
  TCorruptionBehavior FWhenCorrupted = TCorruptionBehavior::cbIgnore;
};

// Does nothing.
class TNullAppender : public IAppender {
 public:
  void Append(TSeverity, const std::string&, std::int32_t, bool) override {}
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}
};

// Writes each message to the technical log at the level of its severity.
class TLogAppender : public IAppender {
 public:
  // 40000 and above Error, from 30000 Warning, from 20000 Info, below Debug.
  static QNUtils::TLogType LogTypeOf(TSeverity Severity);
  void Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) override;
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}
};

// Collects one task's messages as lines ending in CR LF: "[X] " before errors (40000 and the
// lowest integer), "[!] " before warnings (30000), the others bare.
class TStringAppender : public IStringAppender {
 public:
  void Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) override;
  void Flush() override {}
  // Empties the text and the counters.
  void StartSession() override;
  void CloseSession() override {}
  std::string GetMessages() override { return FMessages; }
  int GetErrorCount() override { return FErrorCount; }
  int GetWarningCount() override { return FWarningCount; }
  int GetOtherCount() override { return FOtherCount; }

 private:
  std::string FMessages;
  int FErrorCount = 0;
  int FWarningCount = 0;
  int FOtherCount = 0;
};

// Fans each call out from the last registered appender to the first. An appender that raises
// is logged and removed (that entry, by its position), and the others still get the call.
class TCompositeAppender : public ICompositeAppender {
 public:
  enum class TAppenderOp { aoAppend, aoFlush, aoStartSession, aoCloseSession };
  static const char* OpName(TAppenderOp Op);

  // The same appender may be registered twice.
  void RegisterAppender(IAppenderPtr Appender) override;
  // Removes the first entry that is Appender; nothing when absent.
  void UnregisterAppender(const IAppenderPtr& Appender) override;
  void Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) override;
  void Flush() override { Perform(TAppenderOp::aoFlush); }
  void StartSession() override { Perform(TAppenderOp::aoStartSession); }
  void CloseSession() override { Perform(TAppenderOp::aoCloseSession); }

  std::size_t Count() const { return FAppenders.size(); }

 private:
  void Perform(TAppenderOp Op, TSeverity Severity = 0, const std::string& Message = {}, std::int32_t Data = 0,
               bool Notify = false);

  std::vector<IAppenderPtr> FAppenders;
};

// Runs the wrapped appender's calls on the main thread (Synchronize) and waits for them, so an
// appender that touches windows can be called from worker threads. Never raises: failures of
// the wrapped appender and of the synchronised call are logged and swallowed.
class TAppenderSyncAdapter : public IAppender {
 public:
  explicit TAppenderSyncAdapter(IAppenderPtr SyncAppender) : FSyncAppender(std::move(SyncAppender)) {}
  void Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) override;
  void Flush() override;
  void StartSession() override;
  void CloseSession() override;

 private:
  void Forward(const std::function<void()>& Call) noexcept;

  IAppenderPtr FSyncAppender;
};

class TLogFactory : public ILogFactory {
 public:
  IDiaryPtr CreateDiary(const std::string& Source) override;
  // The process's diary language: the user's default language at library start-up.
  std::uint16_t Get_Language() override;
  // Loads "Messages/Log.txt" beside the programs for Value when it differs from the current one.
  void Set_Language(std::uint16_t Value) override;
};

}  // namespace QNLogHelper
