#include "Platform/LogWriter/ULogWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

using namespace QNPlatform;

namespace {

// Records the messages it receives; can hold the appender thread inside WriteLog.
class TRecordingAppender : public ILogAppender {
 public:
  void WriteLog(const TLogItem& Item) override {
    std::unique_lock<std::mutex> lock(FMutex);
    FEntered = true;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return !FHeld; });
    if (Item.Message == "fail") throw std::runtime_error("cannot write");
    FMessages.push_back(Item.Message);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(FMutex);
    FHeld = true;
    FEntered = false;
  }
  void WaitUntilInside() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FEntered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FMutex);
    FHeld = false;
    FChanged.notify_all();
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FMessages;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FHeld = false, FEntered = false;
  std::vector<std::string> FMessages;
};

TLogItem Item(std::string Message, TLogLevel Level = TLogLevel::Info) {
  TLogItem item;
  item.Level = Level;
  item.Message = std::move(Message);
  return item;
}

}  // namespace

TEST(LogWriter, WritesInOrderAndFiltersBelowItsLevel) {
  auto appender = std::make_shared<TRecordingAppender>();
  TLogWriter writer({appender}, TLogLevel::Info);
  EXPECT_FALSE(writer.Log(Item("debug", TLogLevel::Debug)));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(writer.Log(Item(std::to_string(i))));
  writer.Flush();
  const auto messages = appender->Messages();
  ASSERT_EQ(messages.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(messages[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(LogWriter, FullQueueDropsOnlyThatLine) {
  auto appender = std::make_shared<TRecordingAppender>();
  TLogWriter writer({appender}, TLogLevel::Debug, 2);
  appender->Hold();
  ASSERT_TRUE(writer.Log(Item("1")));
  appender->WaitUntilInside();  // "1" has left the queue
  EXPECT_TRUE(writer.Log(Item("2")));
  EXPECT_TRUE(writer.Log(Item("3")));
  EXPECT_FALSE(writer.Log(Item("4")));
  EXPECT_FALSE(writer.Log(Item("5")));
  EXPECT_EQ(writer.DroppedCount(), 2u);
  appender->Release();
  writer.Flush();
  // The log goes on after the drops.
  EXPECT_TRUE(writer.Log(Item("6")));
  writer.Flush();
  EXPECT_EQ(appender->Messages(), (std::vector<std::string>{"1", "2", "3", "6"}));
}

TEST(LogWriter, AppenderErrorLosesOneLineAndIsReported) {
  auto appender = std::make_shared<TRecordingAppender>();
  std::vector<std::string> errors;
  TLogWriter writer({appender}, TLogLevel::Debug, 10, [&](const std::string& Text) { errors.push_back(Text); });
  writer.Log(Item("a"));
  writer.Log(Item("fail"));
  writer.Log(Item("b"));
  writer.Flush();
  EXPECT_EQ(appender->Messages(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"cannot write"}));
}

TEST(LogWriter, DestructionWritesWhatIsQueued) {
  auto appender = std::make_shared<TRecordingAppender>();
  {
    TLogWriter writer({appender}, TLogLevel::Debug);
    for (int i = 0; i < 50; ++i) writer.Log(Item("x"));
  }
  EXPECT_EQ(appender->Messages().size(), 50u);
}

TEST(SharedLogWriter, ResetWhileOtherThreadsLog) {
  TSharedLogWriter shared;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) shared.Log(Item("line"));
    });
  }
  std::vector<std::shared_ptr<TRecordingAppender>> appenders;
  for (int round = 0; round < 50; ++round) {
    appenders.push_back(std::make_shared<TRecordingAppender>());
    shared.Reset(std::make_shared<TLogWriter>(std::vector<std::shared_ptr<ILogAppender>>{appenders.back()},
                                              TLogLevel::Debug, 64));
    std::this_thread::yield();
    shared.Reset();  // cleared while the threads keep logging
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(shared.Log(Item("after")));
  EXPECT_EQ(shared.Get(), nullptr);
}
