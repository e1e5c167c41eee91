// The event diary's public types: severities, the diary record, and the appender, diary and
// factory interfaces through which every deliverable reports a batch's progress.
// Interfaces are reference-counted (held by std::shared_ptr); each implementation states its
// own threading rule.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "QNUtils/UDateUtils.h"

namespace QNLogHelper {

using TSeverity = std::int32_t;

constexpr TSeverity SEVERITY_ALL = std::numeric_limits<std::int32_t>::min();
constexpr TSeverity SEVERITY_TRACE = 5000;
constexpr TSeverity SEVERITY_DEBUG = 10000;
constexpr TSeverity SEVERITY_INFORMATION = 20000;
constexpr TSeverity SEVERITY_WARNING = 30000;
constexpr TSeverity SEVERITY_ERROR = 40000;
constexpr TSeverity SEVERITY_OFF = std::numeric_limits<std::int32_t>::max();

// One diary record. Computer and Notify live in memory only: the diary file does not hold them.
struct TDiaryEvent {
  std::int64_t Id = 0;
  std::int32_t Session = 0;
  TSeverity Severity = 0;
  QNUtils::TDateTime Time;
  std::string Source;
  std::string User;
  std::string Computer;
  std::string Message;
  std::int32_t Data = 0;
  bool Notify = false;
};

// What a diary does when its file cannot be read.
enum class TCorruptionBehavior { cbIgnore, cbFail };

// An event sink. StartSession and CloseSession bracket one batch run; Flush asks the sink to
// write what it holds.
class IAppender {
 public:
  virtual ~IAppender() = default;
  virtual void Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) = 0;
  virtual void Flush() = 0;
  virtual void StartSession() = 0;
  virtual void CloseSession() = 0;
};
using IAppenderPtr = std::shared_ptr<IAppender>;

// Keeps the messages as text and counts errors, warnings and the others.
class IStringAppender : public IAppender {
 public:
  virtual std::string GetMessages() = 0;
  virtual int GetErrorCount() = 0;
  virtual int GetWarningCount() = 0;
  virtual int GetOtherCount() = 0;
};

// Fans every call out to its registered appenders, the last registered first.
class ICompositeAppender : public IAppender {
 public:
  virtual void RegisterAppender(IAppenderPtr Appender) = 0;
  virtual void UnregisterAppender(const IAppenderPtr& Appender) = 0;
};

// The diary of one source: appends are queued for the process's writer thread; reads see a
// private copy of the file as it was at the last Reload.
class IDiary : public IAppender {
 public:
  virtual int Get_Count() = 0;
  // Raises QNUtils::EArgumentOutOfRangeException outside 0..Count-1 (0 = oldest).
  virtual TDiaryEvent Get_Items(int Index) = 0;
  virtual void Reload() = 0;
  virtual void Clear() = 0;
  virtual void ClearNotification(int Index) = 0;
  virtual int Get_HistoryDays() = 0;
  virtual void Set_HistoryDays(int Value) = 0;
  virtual TCorruptionBehavior Get_WhenCorrupted() = 0;
  virtual void Set_WhenCorrupted(TCorruptionBehavior Value) = 0;
  virtual std::string Get_FileName() = 0;
  // Flush that says whether it succeeded: false when some queued event could not be written to
  // the file within the lock time-out (it stays queued for the next pass). Flush itself logs
  // that case, since IAppender's Flush has no result.
  virtual bool TryFlush() = 0;
};
using IDiaryPtr = std::shared_ptr<IDiary>;

class ILogFactory {
 public:
  virtual ~ILogFactory() = default;
  virtual IDiaryPtr CreateDiary(const std::string& Source) = 0;
  virtual std::uint16_t Get_Language() = 0;
  virtual void Set_Language(std::uint16_t Value) = 0;
};

}  // namespace QNLogHelper
