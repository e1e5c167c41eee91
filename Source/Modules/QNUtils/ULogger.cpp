#include "QNUtils/ULogger.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "Platform/Files/UFolders.h"
#include "Platform/LogWriter/ULogWriter.h"
#include "QNUtils/UEnvInfo.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UQNFileAppender.h"
#include "QNUtils/UUtils.h"

namespace QNUtils {
namespace {

using QNPlatform::TLogLevel;

// The process's logger. The writer sits behind TSharedLogWriter, so that clearing it at the
// end of the process never races with lines logged by other threads. The state itself is never
// destroyed: libraries that end after this one may still call in, and then find it finished.
struct TLoggerState {
  std::mutex Lock;  // creation and the end of the process
  std::unique_ptr<TLogger> Instance;
  bool Finished = false;
  std::atomic<bool> ProgramDataLog{false};
  QNPlatform::TSharedLogWriter Writer;
  // The process the state belongs to. A forked child inherits it without the writer's threads,
  // and with whatever lock another thread held at the fork: it must not touch any of it.
  const pid_t Owner = getpid();
};

TLoggerState& State() {
  static TLoggerState* const state = new TLoggerState;
  return *state;
}

bool InForkedChild() { return getpid() != State().Owner; }

// Unit finalization: the closing line, then the writer, whose destruction writes its queue.
struct TLoggerFinalization {
  ~TLoggerFinalization() {
    if (InForkedChild()) return;
    TLoggerState& state = State();
    bool exists;
    {
      std::lock_guard<std::mutex> lock(state.Lock);
      exists = state.Instance != nullptr;
    }
    if (exists) TLogger::Info("**** Terminated *************************");
    std::lock_guard<std::mutex> lock(state.Lock);
    state.Finished = true;
    state.Writer.Reset();
  }
} LoggerFinalization;

// Reports a failing log file once per process on the standard error: the log cannot report
// about itself, and a silent log would hide why it is empty.
void ReportAppenderError(const std::string& Text) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) std::fprintf(stderr, "Technical log: %s (further errors are not shown)\n", Text.c_str());
}

}  // namespace

std::string LogFolderName(std::string_view ProgramFile) {
  const std::string folder = ProgramFile.find('/') == std::string_view::npos
                                 ? std::string()
                                 : QNPlatform::NameOf(QNPlatform::FolderOf(ProgramFile));
  if (folder == "/") return {};
  std::string lower(folder);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view suffix : {"debug", "release", "win32", "win64"}) {
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return "Quelnar";
    }
  }
  return std::string(folder);
}

TLogger* TLogger::GetLogger() {
  if (InForkedChild()) return nullptr;
  TLoggerState& state = State();
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(state.Lock);
    if (state.Finished) return nullptr;
    if (!state.Instance) {
      try {
        auto instance = std::make_unique<TLogger>();
        try {
          const std::string folder = GetLogDir();
          if (folder.empty()) throw EInOutError("no home folder to log into");
          auto appender = std::make_shared<TQNFileAppender>(LOGGER_FILE_COUNT, LOGGER_FILE_MAX_SIZE, folder,
                                                            TFileAppenderOptions{}, "%s.%2.2d.log",
                                                            "%0:s %2:4.4s [%1:6x] %3:s", TLogEncoding::Ansi);
          state.Writer.Reset(std::make_shared<QNPlatform::TLogWriter>(
              std::vector<std::shared_ptr<QNPlatform::ILogAppender>>{appender}, TLogLevel::Info,
              QNPlatform::TLogWriter::DefaultQueueCapacity, ReportAppenderError));
        } catch (const std::exception& E) {
          // Without a writer the process logs nothing, but the logger itself exists.
          ReportAppenderError(E.what());
        }
        state.Instance = std::move(instance);
        created = true;
      } catch (const std::exception&) {
        return nullptr;  // the next call tries again
      }
    }
  }
  if (created) {
    try {
      LogHeaderInfo();
    } catch (const std::exception&) {
      // The header is a courtesy; a failing part of it must not stop the program.
    }
  }
  return state.Instance.get();
}

void TLogger::Log(TLogType LogType, std::string_view Msg) {
  if (LogType < GetLogType() || !GetLogger()) return;
  try {
    QNPlatform::TLogItem item;
    item.Level = static_cast<TLogLevel>(LogType);
    item.Message.assign(Msg);
    item.TimeStamp = std::chrono::system_clock::now();
    item.ThreadId = static_cast<std::int64_t>(syscall(SYS_gettid));
    // A full queue drops this one line; the writer stays for the next ones.
    State().Writer.Log(std::move(item));
  } catch (const std::exception&) {
    // Out of memory while queueing: the line is lost, the caller must not be disturbed.
  }
}

std::string ExceptionClassName(const std::exception& E) {
  if (const auto* own = dynamic_cast<const Exception*>(&E)) return own->ClassName();
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(E).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name ? name : typeid(E).name();
  std::free(name);
  return text;
}

void TLogger::Exception(const std::exception& E) {
  Error("**** Exception ***************************");
  Error("%s :%s", ExceptionClassName(E), std::string(E.what()));
  Error("******************************************");
}

void TLogger::Flush() {
  if (InForkedChild()) return;
  if (const std::shared_ptr<QNPlatform::TLogWriter> writer = State().Writer.Get()) writer->Flush();
}

TLogType TLogger::GetLogType() { return TLogType::Info; }

std::string TLogger::GetLogDir() {
  const std::string base = State().ProgramDataLog ? QNPlatform::MachineDataDir() : QNPlatform::UserDataDir();
  // Without a home there is no user's data folder, and no other one is the user's alone: the
  // program logs nothing then.
  if (base.empty()) return {};
  return base + "/" + LogFolderName(ModuleFileName()) + "/log";
}

void TLogger::LogHeaderInfo() {
  Info("**** Starting ***************************");
  Info("Application: %s (Version %s, Platform %s) ", TEnvInfo::Application(), TEnvInfo::Version(),
       TEnvInfo::Architecture());
  Info("Path       : %s", TEnvInfo::Path());
  Info("host       : %s", TEnvInfo::Host());
  Info("OS         : %s", TEnvInfo::OS());
  Info("User       : %s", TEnvInfo::User());
  Info("-----------------------------------------");
}

TLogger* Logger() { return TLogger::GetLogger(); }

void SetProgramDataLog(bool Value) {
  TLoggerState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  if (!state.Instance) state.ProgramDataLog = Value;
}

}  // namespace QNUtils

namespace QNUtils {
namespace {

// The nesting depth of method traces on this thread.
thread_local int MethodDepth = 0;

std::int64_t MilliSecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

TMethodLogger::TMethodLogger(std::string MethodName)
    : TMethodLogger(std::move(MethodName), nullptr, TMethodLoggerResultType::mlrUnassigned, std::string()) {}
TMethodLogger::TMethodLogger(std::string MethodName, std::int32_t* HResult)
    : TMethodLogger(std::move(MethodName), HResult, TMethodLoggerResultType::mlrHResult, std::string()) {}
TMethodLogger::TMethodLogger(std::string MethodName, std::uint32_t* Result)
    : TMethodLogger(std::move(MethodName), Result, TMethodLoggerResultType::mlrDWORD, std::string()) {}
TMethodLogger::TMethodLogger(std::string MethodName, bool* Result)
    : TMethodLogger(std::move(MethodName), Result, TMethodLoggerResultType::mlrtBoolean, std::string()) {}

TMethodLogger::TMethodLogger(std::string MethodName, void* Result, TMethodLoggerResultType Kind,
                             const std::string& Details)
    : FMethodName(std::move(MethodName)),
      FIndentLevel(MethodDepth++),
      FStopWatch(std::chrono::steady_clock::now()),
      FPartialStopWatch(FStopWatch),
      FPResult(Result),
      FResutltType(Kind) {
  FEntryLine = Indent(0) + "==> " + FMethodName + (Details.empty() ? "" : " " + Details);
  TLogger::Debug(FEntryLine);
}

TMethodLogger::~TMethodLogger() {
  try {
    TLogger::Debug(Indent(0) + Format("<== %s (%s) [%d ms]", FMethodName, ResultText(), MilliSecondsSince(FStopWatch)));
  } catch (const std::exception&) {
    // A destructor must not throw; the exit line is only a trace.
  }
  --MethodDepth;
}

std::string TMethodLogger::Indent(int Extra) const {
  return std::string(static_cast<std::size_t>(FIndentLevel + Extra) * 4, ' ');
}

std::string TMethodLogger::ResultText() const {
  if (!FPResult) return {};
  switch (FResutltType) {
    case TMethodLoggerResultType::mlrtBoolean:
      return Format("Result=%s", *static_cast<const bool*>(FPResult) ? "True" : "False");
    case TMethodLoggerResultType::mlrHResult:
      return Format("HRESULT=%08.8x", *static_cast<const std::int32_t*>(FPResult));
    case TMethodLoggerResultType::mlrDWORD: {
      const std::uint32_t value = *static_cast<const std::uint32_t*>(FPResult);
      return Format("Result=%d(%08.8x)", value, value);
    }
    default:
      return "Unknown";
  }
}

void TMethodLogger::Log(std::string_view Msg) { Log(TLogType::Debug, Msg); }

void TMethodLogger::Log(TLogType LogType, std::string_view Msg) {
  TLogger::Log(LogType == TLogType::Fatal ? TLogType::Error : LogType, "    " + std::string(Msg));
}

void TMethodLogger::LogArgs(TLogType LogType, std::string_view Fmt, std::span<const TFormatArg> Args) {
  TLogger::Log(LogType == TLogType::Fatal ? TLogType::Error : LogType, Indent(1) + FormatArgs(Fmt, Args));
}

void TMethodLogger::Debug(std::string_view Msg) {
  const std::int64_t partial = MilliSecondsSince(FPartialStopWatch);
  FPartialStopWatch = std::chrono::steady_clock::now();
  TLogger::Debug(Indent(1) + std::string(Msg) + Format(" [%d ms]", partial));
}

void TMethodLogger::DebugArgs(std::string_view Fmt, std::span<const TFormatArg> Args) {
  Debug(std::string_view(FormatArgs(Fmt, Args)));
}

void TMethodLogger::Exception(const std::exception& E) {
  TLogger::Error("    **** Exception ***************************");
  TLogger::Error(Indent(1) + Format("%s :%s", ExceptionClassName(E), std::string(E.what())));
  TLogger::Error("    ******************************************");
}

}  // namespace QNUtils
