// The process-wide technical log: one rotating text file per program, written asynchronously.
// Every method may be called from any thread; a line only queues and returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "QNUtils/UFormat.h"

namespace QNUtils {

// Levels, in order; written as "DEBUG", "INFO", "WARNING", "ERROR", "FATAL".
enum class TLogType { Debug, Info, Warning, Error, Fatal };

class TLogger {
 public:
  // The process's logger, created on first call; nullptr when creation failed (the next call
  // tries again).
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

  static TLogType GetLogType();
  static std::string GetLogDir();
  static void LogHeaderInfo();
};

// Same as TLogger::GetLogger.
TLogger* Logger();
// Chooses the machine data folder (true) or the user's data folder (false, the default) as
// the base of the log folder; only effective before the first log call.
void SetProgramDataLog(bool Value);

}  // namespace QNUtils
