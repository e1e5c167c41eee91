// The process-wide technical log: one rotating text file per program, written asynchronously.
// Every method may be called from any thread; a line only queues and returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "QNUtils/UFormat.h"

namespace QNUtils {

// Levels, in order; written as "DEBUG", "INFO", "WARNING", "ERROR", "FATAL".
enum class TLogType { Debug, Info, Warning, Error, Fatal };

// Older generations kept, and the size limit of the current file in kilobytes.
inline constexpr int LOGGER_FILE_COUNT = 31;
inline constexpr int LOGGER_FILE_MAX_SIZE = 10240;

class TLogger {
 public:
  // The process's logger, created on first call; nullptr when creation failed (the next call
  // tries again), and in a process forked from a logging one until it execs: the inherited
  // writer has no threads there and its locks may be held, so such a child logs nothing.
  static TLogger* GetLogger();

  static void Log(TLogType LogType, std::string_view Msg);
  static void Debug(std::string_view Msg) { Log(TLogType::Debug, Msg); }
  static void Info(std::string_view Msg) { Log(TLogType::Info, Msg); }
  static void Warn(std::string_view Msg) { Log(TLogType::Warning, Msg); }
  static void Error(std::string_view Msg) { Log(TLogType::Error, Msg); }
  // Written at the Error level.
  static void Fatal(std::string_view Msg) { Log(TLogType::Error, Msg); }

  // The forms with arguments format in the caller's thread; a format that does not fit its
  // arguments raises EConvertError to the caller.
  template <class A1, class... A>
  static void Log(TLogType LogType, std::string_view Fmt, const A1& Arg1, const A&... Args) {
    Log(LogType, std::string_view(Format(Fmt, Arg1, Args...)));
  }
  template <class A1, class... A>
  static void Debug(std::string_view Fmt, const A1& Arg1, const A&... Args) {
    Log(TLogType::Debug, Fmt, Arg1, Args...);
  }
  template <class A1, class... A>
  static void Info(std::string_view Fmt, const A1& Arg1, const A&... Args) {
    Log(TLogType::Info, Fmt, Arg1, Args...);
  }
  template <class A1, class... A>
  static void Warn(std::string_view Fmt, const A1& Arg1, const A&... Args) {
    Log(TLogType::Warning, Fmt, Arg1, Args...);
  }
  template <class A1, class... A>
  static void Error(std::string_view Fmt, const A1& Arg1, const A&... Args) {
    Log(TLogType::Error, Fmt, Arg1, Args...);
  }
  template <class A1, class... A>
  static void Fatal(std::string_view Fmt, const A1& Arg1, const A&... Args) {
    Log(TLogType::Error, Fmt, Arg1, Args...);
  }

  // Three Error lines: a banner, "%s :%s" (class name, message), a banner.
  static void Exception(const std::exception& E);
  // Returns once every line logged before the call has been written (or dropped), for a
  // program that is about to end without its finalisation.
  static void Flush();

  static TLogType GetLogType();
  // "<data folder>/<LogFolderName>/log": the user's data folder (UserDataDir, whose home comes
  // from the user database when $HOME is not set), or with SetProgramDataLog the machine's.
  // "" when the user has no home folder: the process then logs nothing, since no other folder
  // would be the user's alone. The log files themselves are written only into a folder that no
  // other user may write (see TQNFileAppender).
  static std::string GetLogDir();
  static void LogHeaderInfo();
};

// The name of the log's folder under the data folder for a program file: the name of the folder
// that holds it, or "Quelnar" when that name ends (ignoring case) with Debug, Release, Win32 or
// Win64.
std::string LogFolderName(std::string_view ProgramFile);
// The class name a log line shows for an exception: the suite's own class name, else the
// demangled C++ type name.
std::string ExceptionClassName(const std::exception& E);

// Kinds of result a method trace shows at its exit.
enum class TMethodLoggerResultType { mlrUnassigned, mlrtBoolean, mlrInteger, mlrString, mlrHResult, mlrDWORD };

// Traces one method: the entry line at creation, the exit line with the result and the elapsed
// time at destruction, indented by the calling thread's nesting depth. Entry, exit and Debug
// lines are written at Debug, so the process logger (level Info) drops them. Keep the object
// on the stack of the method, on one thread; a result variable must be declared before it.
class IMethodLogger {
 public:
  virtual ~IMethodLogger() = default;
  // Four blanks, then Msg (unformatted), at Debug or at LogType.
  virtual void Log(std::string_view Msg) = 0;
  virtual void Log(TLogType LogType, std::string_view Msg) = 0;
  // Indented one level below the entry line, formatted, at LogType.
  virtual void LogArgs(TLogType LogType, std::string_view Fmt, std::span<const TFormatArg> Args) = 0;
  // Msg (unformatted), then " [%d ms]" since the previous Debug line, indented like LogArgs.
  virtual void Debug(std::string_view Msg) = 0;
  virtual void DebugArgs(std::string_view Fmt, std::span<const TFormatArg> Args) = 0;
  // The three lines of TLogger::Exception, the banners with four blanks, the text indented.
  virtual void Exception(const std::exception& E) = 0;

  // Four blanks, then Fmt formatted with the arguments, at Debug.
  template <class A1, class... A>
  void Log(std::string_view Fmt, const A1& Arg1, const A&... Args) {
    Log(TLogType::Debug, std::string_view(Format(Fmt, Arg1, Args...)));
  }
  void Info(std::string_view Msg) { Log(TLogType::Info, Msg); }
  void Warn(std::string_view Msg) { Log(TLogType::Warning, Msg); }
  void Error(std::string_view Msg) { Log(TLogType::Error, Msg); }
  void Fatal(std::string_view Msg) { Log(TLogType::Error, Msg); }
  template <class A1, class... A>
  void Log(TLogType LogType, std::string_view Fmt, const A1& Arg1, const A&... Args) {
    const TFormatArg list[] = {TFormatArg(Arg1), TFormatArg(Args)...};
    LogArgs(LogType, Fmt, list);
  }
  template <class A1, class... A>
  void Info(std::string_view Fmt, const A1& Arg1, const A&... Args) { Log(TLogType::Info, Fmt, Arg1, Args...); }
  template <class A1, class... A>
  void Warn(std::string_view Fmt, const A1& Arg1, const A&... Args) { Log(TLogType::Warning, Fmt, Arg1, Args...); }
  template <class A1, class... A>
  void Error(std::string_view Fmt, const A1& Arg1, const A&... Args) { Log(TLogType::Error, Fmt, Arg1, Args...); }
  template <class A1, class... A>
  void Fatal(std::string_view Fmt, const A1& Arg1, const A&... Args) { Log(TLogType::Error, Fmt, Arg1, Args...); }
  template <class A1, class... A>
  void Debug(std::string_view Fmt, const A1& Arg1, const A&... Args) {
    const TFormatArg list[] = {TFormatArg(Arg1), TFormatArg(Args)...};
    DebugArgs(Fmt, list);
  }
};

class TMethodLogger final : public IMethodLogger {
 public:
  explicit TMethodLogger(std::string MethodName);
  TMethodLogger(std::string MethodName, std::int32_t* HResult);  // shown as "HRESULT=%08.8x"
  TMethodLogger(std::string MethodName, std::uint32_t* Result);  // shown as "Result=%d(%08.8x)"
  TMethodLogger(std::string MethodName, bool* Result);           // shown as "Result=True"/"False"
  // The entry line adds a blank and Fmt formatted with Args (raises EConvertError when they
  // do not fit).
  template <class A1, class... A>
  TMethodLogger(std::string MethodName, std::string_view Fmt, const A1& Arg1, const A&... Args)
      : TMethodLogger(std::move(MethodName), nullptr, TMethodLoggerResultType::mlrUnassigned,
                      Format(Fmt, Arg1, Args...)) {}
  template <class R, class A1, class... A>
    requires(std::is_same_v<R, std::int32_t> || std::is_same_v<R, std::uint32_t> || std::is_same_v<R, bool>)
  TMethodLogger(std::string MethodName, R* ResultVar, std::string_view Fmt, const A1& Arg1, const A&... Args)
      : TMethodLogger(std::move(MethodName), ResultVar, KindOf<R>(), Format(Fmt, Arg1, Args...)) {}
  ~TMethodLogger() override;
  TMethodLogger(const TMethodLogger&) = delete;
  TMethodLogger& operator=(const TMethodLogger&) = delete;

  void Log(std::string_view Msg) override;
  void Log(TLogType LogType, std::string_view Msg) override;
  void LogArgs(TLogType LogType, std::string_view Fmt, std::span<const TFormatArg> Args) override;
  void Debug(std::string_view Msg) override;
  void DebugArgs(std::string_view Fmt, std::span<const TFormatArg> Args) override;
  void Exception(const std::exception& E) override;
  using IMethodLogger::Debug;
  using IMethodLogger::Log;

  int IndentLevel() const { return FIndentLevel; }
  // The text between the parentheses of the exit line ("" without a result variable).
  std::string ResultText() const;
  // The entry line as written (without the level and time of the log line).
  const std::string& EntryLine() const { return FEntryLine; }

 private:
  template <class R>
  static constexpr TMethodLoggerResultType KindOf() {
    if constexpr (std::is_same_v<R, bool>) return TMethodLoggerResultType::mlrtBoolean;
    if constexpr (std::is_same_v<R, std::int32_t>) return TMethodLoggerResultType::mlrHResult;
    return TMethodLoggerResultType::mlrDWORD;
  }
  TMethodLogger(std::string MethodName, void* Result, TMethodLoggerResultType Kind, const std::string& Details);
  std::string Indent(int Extra) const;

  std::string FMethodName;
  int FIndentLevel;
  std::chrono::steady_clock::time_point FStopWatch;
  std::chrono::steady_clock::time_point FPartialStopWatch;
  void* FPResult;
  TMethodLoggerResultType FResutltType;
  std::string FEntryLine;
};

// Same as TLogger::GetLogger.
TLogger* Logger();
// Chooses the machine data folder (true) or the user's data folder (false, the default) as
// the base of the log folder; only effective before the first log call.
void SetProgramDataLog(bool Value);

}  // namespace QNUtils
