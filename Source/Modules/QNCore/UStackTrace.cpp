#include "QNCore/UStackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNCore {
namespace {

using QNUtils::TLogger;

constexpr int MAX_FRAMES = 64;

struct THookState {
  std::mutex Lock;
  bool Installed = false;
  TExceptionEvent OnException;  // the application's slot
  TExceptionEvent SavedOnException;
  std::terminate_handler SavedTerminate = nullptr;
};

// Never destroyed: libraries that end after this one may still hand exceptions to the slot.
THookState& HookState() {
  static THookState* const state = new THookState;
  return *state;
}

// A thrown object that is no std::exception, logged like one under the name of its type.
class TForeignException : public QNUtils::Exception {
 public:
  explicit TForeignException(std::string TypeName)
      : Exception(""), FTypeName(std::move(TypeName)) {}
  const char* ClassName() const noexcept override { return FTypeName.c_str(); }

 private:
  std::string FTypeName;
};

std::string Demangled(const char* Name) {
  int status = 0;
  char* text = abi::__cxa_demangle(Name, nullptr, nullptr, &status);
  std::string result = status == 0 && text ? text : Name;
  std::free(text);
  return result;
}

const char* BaseName(const char* Path) {
  const char* slash = std::strrchr(Path, '/');
  return slash ? slash + 1 : Path;
}

std::string FrameText(void* Address) {
  const auto at = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(Address));
  Dl_info info{};
  if (dladdr(Address, &info) == 0 || !info.dli_fname) return QNUtils::Format("?? [0x%x]", at);
  if (info.dli_sname && info.dli_saddr) {
    const auto start = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    return QNUtils::Format("%s+0x%x (%s)", Demangled(info.dli_sname), at - start,
                           BaseName(info.dli_fname));
  }
  const auto base = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  return QNUtils::Format("?? (%s+0x%x)", BaseName(info.dli_fname), at - base);
}

// The stack from the caller of LogStack on.
[[gnu::noinline]] void LogStack() {
  TLogger::Error("Stack trace:");
  const std::vector<std::string> frames = StackTrace(1);
  for (std::size_t i = 0; i < frames.size(); ++i)
    TLogger::Error("    #%d %s", static_cast<int>(i), frames[i]);
}

void LogCurrentException() {
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    TLogger::Error("std::terminate called without an active exception");
    return;
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& E) {
    TLogger::Exception(E);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    TLogger::Exception(TForeignException(type ? Demangled(type->name()) : "unknown"));
  }
}

// One dying thread at a time logs its end; the first one's handler ends the process.
std::mutex TerminateLock;
thread_local bool InTerminate = false;

[[noreturn]] void LogThenTerminate() {
  // A failure on the way out of this thread goes straight to the end.
  if (!InTerminate) {
    InTerminate = true;
    std::lock_guard<std::mutex> lock(TerminateLock);
    try {
      TLogger::Error("Unhandled exception: the program ends");
      LogCurrentException();
      LogStack();
      TLogger::Flush();
    } catch (...) {
      // What could not be logged is lost; the standard handler must still show it.
    }
    std::terminate_handler previous;
    {
      std::lock_guard<std::mutex> state(HookState().Lock);
      previous = HookState().SavedTerminate;
    }
    if (previous) previous();
  }
  std::abort();
}

// The library's initialisation and finalisation.
struct TExceptionHookUnit {
  TExceptionHookUnit() { InstallExceptionHook(); }
  ~TExceptionHookUnit() { UninstallExceptionHook(); }
} ExceptionHookUnit;

}  // namespace

TExceptionEvent GetApplicationOnException() {
  std::lock_guard<std::mutex> lock(HookState().Lock);
  return HookState().OnException;
}

void SetApplicationOnException(TExceptionEvent Handler) {
  std::lock_guard<std::mutex> lock(HookState().Lock);
  HookState().OnException = std::move(Handler);
}

void ApplicationHandleException(void* Sender, const std::exception& E) {
  if (dynamic_cast<const QNUtils::EAbort*>(&E)) return;
  const TExceptionEvent handler = GetApplicationOnException();
  if (handler) {
    handler(Sender, E);
  } else {
    ShowException(E);
  }
}

void ShowException(const std::exception& E) {
  std::fprintf(stderr, "%s: %s\n", QNUtils::ExceptionClassName(E).c_str(), E.what());
  std::fflush(stderr);
}

[[gnu::noinline]] std::vector<std::string> StackTrace(int Skip) {
  // The caller's frame is found by its return address: a sanitizer's wrapper of backtrace may
  // come first.
  void* const caller = __builtin_return_address(0);
  std::vector<void*> frames(static_cast<std::size_t>(4 + std::max(Skip, 0) + MAX_FRAMES));
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  int first = 1;
  for (int i = 0; i < count; ++i) {
    if (frames[static_cast<std::size_t>(i)] == caller) {
      first = i;
      break;
    }
  }
  first += std::max(Skip, 0);
  std::vector<std::string> texts;
  for (int i = first; i < count && texts.size() < MAX_FRAMES; ++i) {
    texts.push_back(FrameText(frames[static_cast<std::size_t>(i)]));
  }
  return texts;
}

void TLogExceptionHelper::LogThenShowException(void* Sender, const std::exception& E) {
  try {
    TLogger::Exception(E);
    LogStack();
    TLogger::Flush();
  } catch (const std::exception&) {
    // What could not be logged is lost; the exception must still be shown.
  }
  TExceptionEvent previous;
  {
    std::lock_guard<std::mutex> lock(HookState().Lock);
    previous = HookState().SavedOnException;
  }
  if (previous) {
    previous(Sender, E);
  } else {
    ShowException(E);
  }
}

void InstallExceptionHook() {
  // The first backtrace loads the unwinder, which allocates: better now than in a failing program.
  void* warmUp[1];
  backtrace(warmUp, 1);
  THookState& state = HookState();
  std::lock_guard<std::mutex> lock(state.Lock);
  if (state.Installed) return;
  state.SavedOnException = std::move(state.OnException);
  state.OnException = TLogExceptionHelper::LogThenShowException;
  state.SavedTerminate = std::set_terminate(LogThenTerminate);
  state.Installed = true;
}

void UninstallExceptionHook() {
  THookState& state = HookState();
  std::lock_guard<std::mutex> lock(state.Lock);
  if (!state.Installed) return;
  state.OnException = std::move(state.SavedOnException);
  state.SavedOnException = nullptr;
  if (std::get_terminate() == LogThenTerminate) std::set_terminate(state.SavedTerminate);
  state.SavedTerminate = nullptr;
  state.Installed = false;
}

}  // namespace QNCore
