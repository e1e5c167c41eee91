#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "QNCore/UBatch.h"
#include "QNCore/UStackTrace.h"
#include "QNUtils/UExceptions.h"

using namespace QNCore;

namespace {

const std::string BANNER_TOP = "**** Exception ***************************";
const std::string BANNER_BOTTOM = "******************************************";

// What Call writes to the standard error.
std::string StandardErrorOf(const std::function<void()>& Call) {
  const QNTests::TTempFolder folder;
  const std::string path = folder / "stderr";
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, STDERR_FILENO);
  close(file);
  Call();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return QNTests::ReadFile(path);
}

// The messages of a log file, in order.
std::vector<std::string> LogMessages(const std::string& File) {
  std::vector<std::string> messages;
  std::ifstream log(File, std::ios::binary);
  for (std::string text; std::getline(log, text);) {
    if (const auto line = QNTests::ParseLogLine(text)) messages.push_back(line->Message);
  }
  return messages;
}

// The index of the first message equal to Message from From on; the size when there is none.
std::size_t Find(const std::vector<std::string>& Messages, const std::string& Message,
                 std::size_t From = 0) {
  for (std::size_t i = From; i < Messages.size(); ++i) {
    if (Messages[i] == Message) return i;
  }
  return Messages.size();
}

// Puts the hook back as the library installed it, whatever the test did to it.
struct THookRestore {
  ~THookRestore() {
    UninstallExceptionHook();
    SetApplicationOnException(nullptr);
    InstallExceptionHook();
  }
};

TEST(StackTrace, UnhandledExceptionIsLoggedWithTheStackThenShown) {
  QNTests::TLogWatch watch;
  const std::string shown = StandardErrorOf(
      [] { ApplicationHandleException(nullptr, QNUtils::EConvertError("no such format")); });
  EXPECT_EQ(shown, "EConvertError: no such format\n");

  const std::vector<QNTests::TLogLine> lines = watch.WaitFor("Stack trace:");
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> block = {BANNER_TOP, "EConvertError :no such format",
                                          BANNER_BOTTOM, "Stack trace:"};
  for (std::size_t i = 0; i < block.size(); ++i) {
    const QNTests::TLogLine& line = lines[lines.size() - block.size() + i];
    EXPECT_EQ(line.Message, block[i]);
    EXPECT_EQ(line.Level, "ERRO") << line.Message;
  }
  // Frame 0 is the hook, demangled, in the core library.
  const std::vector<QNTests::TLogLine> frames = watch.Lines("ERRO", " (libQNCore.so)");
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].Message.starts_with(
      "    #0 QNCore::TLogExceptionHelper::LogThenShowException(void*, std::exception const&)+0x"))
      << frames[0].Message;
}

TEST(StackTrace, HandlerInstalledBeforeTheHookRunsOnceTheLogHoldsTheException) {
  const THookRestore restore;
  UninstallExceptionHook();
  int sender = 0;
  std::vector<std::string> calls;
  SetApplicationOnException([&](void* Sender, const std::exception& E) {
    EXPECT_EQ(Sender, &sender);
    // Read at once, without waiting for the log's writer.
    const std::vector<std::string> messages = LogMessages(QNTests::ProcessLogFile());
    const std::size_t at = Find(messages, "EConvertError :late");
    const bool logged = at + 2 < messages.size() && messages[at + 2] == "Stack trace:";
    calls.push_back(std::string(E.what()) + (logged ? " after the log" : " before the log"));
  });
  InstallExceptionHook();

  ApplicationHandleException(&sender, QNUtils::EAbort("silent"));
  ApplicationHandleException(&sender, QNUtils::EConvertError("late"));
  EXPECT_EQ(calls, std::vector<std::string>{"late after the log"});
}

struct TNotAnException {};

// Child: an exception that nothing catches leaves a worker thread. The terminate handler installed
// before the hook keeps the process alive until the parent has read the log.
TEST(StackTraceChild, DISABLED_EscapesAThread) {
  QNTests::WriteFile(QNTests::ChildParameter("QN_TEST_LOG_NAME"), QNTests::ProcessLogFile());
  UninstallExceptionHook();
  std::set_terminate([] {
    QNTests::SignalParent();
    QNTests::WaitForParent();
    std::_Exit(3);
  });
  InstallExceptionHook();
  auto context = std::make_shared<TBacthObserver>();
  context->SetOnBatchProgress([](void*, TBatchProgressCauseSet,
                                 const std::shared_ptr<IBatchState>&) { throw TNotAnException(); });
  std::thread([&] { context->DoOnBatchProgress({TBatchProgressCause::STEP}); }).join();
  FAIL() << "the exception did not end the program";
}

TEST(StackTrace, ExceptionEscapingAThreadIsLoggedWithTheStackWhereItWasThrown) {
  const QNTests::TTempFolder folder;
  const std::string nameFile = folder / "log-name";
  QNTests::TTestChild child("StackTraceChild.DISABLED_EscapesAThread",
                            {"QN_TEST_LOG_NAME=" + nameFile});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForSignal());
  const std::vector<std::string> messages = LogMessages(QNTests::ReadFile(nameFile));
  child.Signal();
  EXPECT_EQ(child.Wait(), 3);  // the earlier handler ran after the hook

  const std::size_t at = Find(messages, "Unhandled exception: the program ends");
  ASSERT_LT(at + 4, messages.size());
  EXPECT_EQ(messages[at + 1], BANNER_TOP);
  EXPECT_EQ(messages[at + 2], "(anonymous namespace)::TNotAnException :");
  EXPECT_EQ(messages[at + 3], BANNER_BOTTOM);
  EXPECT_EQ(messages[at + 4], "Stack trace:");
  // Nothing was unwound: the frame that called the throwing handler is on the stack, by name.
  bool thrower = false;
  for (std::size_t i = at + 5; i < messages.size(); ++i) {
    thrower = thrower || (messages[i].find(" QNCore::TCustomBatchContext::DoOnBatchProgress("
                                           "QNCore::EnumSet<QNCore::TBatchProgressCause>)+0x") !=
                              std::string::npos &&
                          messages[i].ends_with(" (libQNCore.so)"));
  }
  EXPECT_TRUE(thrower);
}

}  // namespace
