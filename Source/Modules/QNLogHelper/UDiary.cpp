#include "QNLogHelper/UDiary.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <typeinfo>

#include "QNLogHelper/UDiaryRes.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNLogHelper {

using QNUtils::TLogger;

namespace {

constexpr const char* NOT_AVAILABLE = "N/A";
// The sizes of the name buffers of the system calls the diary was designed around, terminator
// included.
constexpr std::size_t USER_NAME_BUFFER = 257;
constexpr std::size_t COMPUTER_NAME_BUFFER = 16;

std::atomic<std::uint16_t> FactoryLanguage{0};

std::string MessageFileName() { return QNUtils::ModuleBaseDir() + "Messages/Log.txt"; }

// Library start-up: the factory's language and the library's message table.
const bool LibraryInitialized = [] {
  FactoryLanguage = QNUtils::GetUserDefaultLangID();
  try {
    QNUtils::LoadModuleMessages("Log");
  } catch (const std::exception& E) {
    // Texts then show as missing resources; the diary itself works without them.
    TLogger::Error("Diary messages not loaded: %s", E.what());
  }
  return true;
}();

std::string NameOrNotAvailable(const std::string& Name, std::size_t Buffer) {
  return Name.empty() || QNUtils::Utf16Length(Name) >= Buffer ? NOT_AVAILABLE : Name;
}

std::mutex SyncGuard;
TSynchronizer CurrentSynchronizer;

// The class name of an appender object for the log, without its namespace.
std::string ClassNameOf(const IAppender& Appender) {
  const char* mangled = typeid(Appender).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::string DiaryUserName(const std::string& Name) { return NameOrNotAvailable(Name, USER_NAME_BUFFER); }

std::string DiaryComputerName(const std::string& Name) { return NameOrNotAvailable(Name, COMPUTER_NAME_BUFFER); }

std::int32_t DiaryRandom() {
  thread_local std::mt19937 generator;
  thread_local pid_t seededIn = 0;
  // A forked child inherits the generator's state: it seeds again, or it would draw the same
  // ids as its parent and its siblings.
  if (seededIn != getpid()) {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
    generator.seed(seed);
    seededIn = getpid();
  }
  std::uniform_int_distribution<std::int32_t> range(0, 2147483646);
  return range(generator);
}

void SetSynchronizer(TSynchronizer Synchronizer) {
  std::lock_guard guard(SyncGuard);
  CurrentSynchronizer = std::move(Synchronizer);
}

void Synchronize(const std::function<void()>& Call) {
  TSynchronizer synchronizer;
  {
    std::lock_guard guard(SyncGuard);
    synchronizer = CurrentSynchronizer;
  }
  if (synchronizer) {
    synchronizer(Call);
  } else {
    Call();
  }
}

// ---------------------------------------------------------------------------------------------
// TDiary

TDiary::TDiary(std::string Source)
    : FSource(std::move(Source)),
      FUserName(DiaryUserName(QNUtils::GetCurrentUserName())),
      FComputerName(DiaryComputerName(QNUtils::GetComputerName())) {
  FDiaryThread = TDiaryThread::Allocate();
}

TDiary::~TDiary() {
  FDiaryData.reset();
  TDiaryThread::Release();
}

void TDiary::Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) {
  TDiaryEvent event;
  const std::int64_t low = DiaryRandom();
  event.Id = low + static_cast<std::int64_t>(DiaryRandom()) * (std::int64_t{1} << 32);
  event.Session = FSession;
  event.Severity = Severity;
  event.Time = QNUtils::Now();
  event.Source = FSource;
  event.User = FUserName;
  event.Computer = FComputerName;
  event.Message = Message;
  event.Data = Data;
  event.Notify = Notify;
  FDiaryThread->Enqueue(std::make_unique<TAppendTask>(std::move(event)));
}

bool TDiary::TryFlush() { return FDiaryThread->Flush(); }

void TDiary::Flush() {
  if (!TryFlush()) {
    TLogger::Error("Diary: %d events not written to %s yet", FDiaryThread->PendingCount(), GetDiaryFileName());
  }
}

void TDiary::StartSession() {
  CloseSession();
  do {
    FSession = DiaryRandom();
  } while (FSession == 0);
}

void TDiary::InternalLoad() {
  if (FDiaryData) return;
  try {
    TDiaryLockGuard guard(FDiaryThread->DiaryLock());
    FDiaryData = std::make_unique<TDiaryData>(GetDiaryFileName());
    FDiaryData->Load();
  } catch (const std::exception& E) {
    if (FWhenCorrupted == TCorruptionBehavior::cbFail) {
      FDiaryData.reset();
      throw;
    }
    TLogger::Warn("Diary read incompletely: %s", E.what());
  }
}

int TDiary::Get_Count() {
  InternalLoad();
  return FDiaryData ? static_cast<int>(FDiaryData->Events().size()) : 0;
}

TDiaryEvent TDiary::Get_Items(int Index) {
  if (Index < 0 || Index >= Get_Count()) {
    throw QNUtils::EArgumentOutOfRangeException(QNUtils::Format("List index out of bounds (%d)", Index));
  }
  return FDiaryData->Events()[static_cast<std::size_t>(Index)];
}

void TDiary::Reload() {
  Flush();
  FDiaryData.reset();
  InternalLoad();
}

void TDiary::Clear() {
  InternalLoad();
  FDiaryThread->Enqueue(std::make_unique<TClearTask>());
}

int TDiary::Get_HistoryDays() { return FDiaryThread->Get_HistoryDays(); }

void TDiary::Set_HistoryDays(int Value) {
  WriteDiaryHistoryDays(Value);
  FDiaryThread->Set_HistoryDays(Value);
}

void TDiary::Set_WhenCorrupted(TCorruptionBehavior Value) {
  FWhenCorrupted = Value;
  FDiaryThread->Set_WhenCorrupted(Value);
}

std::string TDiary::Get_FileName() { return GetDiaryFileName(); }

// ---------------------------------------------------------------------------------------------
// Appenders

QNUtils::TLogType TLogAppender::LogTypeOf(TSeverity Severity) {
  if (Severity >= SEVERITY_ERROR) return QNUtils::TLogType::Error;
  if (Severity >= SEVERITY_WARNING) return QNUtils::TLogType::Warning;
  if (Severity >= SEVERITY_INFORMATION) return QNUtils::TLogType::Info;
  return QNUtils::TLogType::Debug;
}

void TLogAppender::Append(TSeverity Severity, const std::string& Message, std::int32_t, bool) {
  TLogger::Log(LogTypeOf(Severity), std::string_view(Message));
}

void TStringAppender::Append(TSeverity Severity, const std::string& Message, std::int32_t, bool) {
  if (Severity == SEVERITY_ERROR || Severity == SEVERITY_ALL) {
    ++FErrorCount;
    FMessages += "[X] ";
  } else if (Severity == SEVERITY_WARNING) {
    ++FWarningCount;
    FMessages += "[!] ";
  } else {
    ++FOtherCount;
  }
  FMessages += Message;
  FMessages += "\r\n";
}

void TStringAppender::StartSession() {
  FMessages.clear();
  FErrorCount = FWarningCount = FOtherCount = 0;
}

const char* TCompositeAppender::OpName(TAppenderOp Op) {
  switch (Op) {
    case TAppenderOp::aoAppend:
      return "aoAppend";
    case TAppenderOp::aoFlush:
      return "aoFlush";
    case TAppenderOp::aoStartSession:
      return "aoStartSession";
    case TAppenderOp::aoCloseSession:
      return "aoCloseSession";
  }
  return "?";
}

void TCompositeAppender::RegisterAppender(IAppenderPtr Appender) { FAppenders.push_back(std::move(Appender)); }

void TCompositeAppender::UnregisterAppender(const IAppenderPtr& Appender) {
  const auto found = std::find(FAppenders.begin(), FAppenders.end(), Appender);
  if (found != FAppenders.end()) FAppenders.erase(found);
}

void TCompositeAppender::Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) {
  Perform(TAppenderOp::aoAppend, Severity, Message, Data, Notify);
}

void TCompositeAppender::Perform(TAppenderOp Op, TSeverity Severity, const std::string& Message, std::int32_t Data,
                                 bool Notify) {
  // Downwards, so that removing a failed entry leaves the entries still to visit in place.
  for (std::size_t i = FAppenders.size(); i-- > 0;) {
    if (i >= FAppenders.size()) continue;  // an appender unregistered others during its call
    const IAppenderPtr appender = FAppenders[i];
    try {
      switch (Op) {
        case TAppenderOp::aoAppend:
          appender->Append(Severity, Message, Data, Notify);
          break;
        case TAppenderOp::aoFlush:
          appender->Flush();
          break;
        case TAppenderOp::aoStartSession:
          appender->StartSession();
          break;
        case TAppenderOp::aoCloseSession:
          appender->CloseSession();
          break;
      }
    } catch (...) {
      // A failing sink must not stop the batch that reports to it: it is dropped for good.
      TLogger::Error("Excpetion on %s in %s: appender removed", OpName(Op), ClassNameOf(*appender));
      if (i < FAppenders.size() && FAppenders[i] == appender) FAppenders.erase(FAppenders.begin() + i);
    }
  }
}

void TAppenderSyncAdapter::Forward(const std::function<void()>& Call) noexcept {
  try {
    Synchronize(Call);
  } catch (const std::exception& E) {
    TLogger::Warn("Synchronised appender call failed: %s", E.what());
  } catch (...) {
    TLogger::Warn("Synchronised appender call failed");
  }
}

void TAppenderSyncAdapter::Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) {
  Forward([&] { FSyncAppender->Append(Severity, Message, Data, Notify); });
}
void TAppenderSyncAdapter::Flush() {
  Forward([&] { FSyncAppender->Flush(); });
}
void TAppenderSyncAdapter::StartSession() {
  Forward([&] { FSyncAppender->StartSession(); });
}
void TAppenderSyncAdapter::CloseSession() {
  Forward([&] { FSyncAppender->CloseSession(); });
}

// ---------------------------------------------------------------------------------------------
// TLogFactory

IDiaryPtr TLogFactory::CreateDiary(const std::string& Source) { return std::make_shared<TDiary>(Source); }

std::uint16_t TLogFactory::Get_Language() {
  return FactoryLanguage;
}

void TLogFactory::Set_Language(std::uint16_t Value) {
  if (Value == Get_Language()) return;
  QNUtils::LoadMessagesFromFile(MessageFileName(), Value);
  FactoryLanguage = Value;
}

}  // namespace QNLogHelper
