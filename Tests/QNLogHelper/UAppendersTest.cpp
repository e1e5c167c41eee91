#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

#include "Common/TLogWatch.h"
#include "QNLogHelper/TDiaryTestFolder.h"
#include "QNLogHelper/UDiary.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

using namespace QNLogHelper;
using namespace QNLogHelperTests;
using namespace QNTests;

namespace {

using TCalls = std::vector<std::string>;

// Records every call as "<name> <operation> [severity message data notify]"; fails the calls
// numbered in FailOn (1 = its first call).
class TRecordingAppender : public IAppender {
 public:
  TRecordingAppender(std::string Name, TCalls& Calls, std::set<int> FailOn = {})
      : FName(std::move(Name)), FCalls(Calls), FFailOn(std::move(FailOn)) {}
  void Append(TSeverity Severity, const std::string& Message, std::int32_t Data, bool Notify) override {
    Record("Append " + std::to_string(Severity) + " " + Message + " " + std::to_string(Data) + " " +
           (Notify ? "1" : "0"));
  }
  void Flush() override { Record("Flush"); }
  void StartSession() override { Record("StartSession"); }
  void CloseSession() override { Record("CloseSession"); }
  std::thread::id LastThread;

 private:
  void Record(const std::string& Call) {
    LastThread = std::this_thread::get_id();
    if (FFailOn.count(++FCount)) {
      FCalls.push_back(FName + "! " + Call);
      throw QNUtils::Exception("appender failed");
    }
    FCalls.push_back(FName + " " + Call);
  }
  std::string FName;
  TCalls& FCalls;
  std::set<int> FFailOn;
  int FCount = 0;
};

}  // namespace

TEST(CompositeAppender, CallsTheLastRegisteredFirstWithTheArgumentsUnchanged) {
  TCalls calls;
  TCompositeAppender composite;
  for (const char* name : {"A", "B", "C"}) composite.RegisterAppender(std::make_shared<TRecordingAppender>(name, calls));
  composite.Append(35000, "text", -7, true);
  composite.Flush();
  composite.StartSession();
  composite.CloseSession();
  EXPECT_EQ(calls, (TCalls{"C Append 35000 text -7 1", "B Append 35000 text -7 1", "A Append 35000 text -7 1",
                           "C Flush", "B Flush", "A Flush", "C StartSession", "B StartSession", "A StartSession",
                           "C CloseSession", "B CloseSession", "A CloseSession"}));
}

TEST(CompositeAppender, FailingAppenderIsRemovedAndTheOthersStillGetTheEvent) {
  TCalls calls;
  TCompositeAppender composite;
  composite.RegisterAppender(std::make_shared<TRecordingAppender>("A", calls));
  composite.RegisterAppender(std::make_shared<TRecordingAppender>("B", calls, std::set<int>{1}));
  composite.RegisterAppender(std::make_shared<TRecordingAppender>("C", calls));
  const TLogWatch watch;
  EXPECT_NO_THROW(composite.Append(SEVERITY_ERROR, "x", 0, false));
  EXPECT_EQ(watch.LevelOf("Excpetion on aoAppend in TRecordingAppender: appender removed"), "ERRO");
  composite.Append(SEVERITY_ERROR, "y", 0, false);
  EXPECT_EQ(calls, (TCalls{"C Append 40000 x 0 0", "B! Append 40000 x 0 0", "A Append 40000 x 0 0",
                           "C Append 40000 y 0 0", "A Append 40000 y 0 0"}));
  EXPECT_EQ(composite.Count(), 2u);
}

TEST(CompositeAppender, RemovesTheFailedEntryByPositionNotTheFirstEqualOne) {
  TCalls calls;
  TCompositeAppender composite;
  // X is registered twice and fails on its first call only, which is its last entry's call.
  auto x = std::make_shared<TRecordingAppender>("X", calls, std::set<int>{1});
  composite.RegisterAppender(x);
  composite.RegisterAppender(std::make_shared<TRecordingAppender>("Y", calls));
  composite.RegisterAppender(x);
  composite.Append(SEVERITY_INFORMATION, "1", 0, false);
  composite.Append(SEVERITY_INFORMATION, "2", 0, false);
  EXPECT_EQ(calls, (TCalls{"X! Append 20000 1 0 0", "Y Append 20000 1 0 0", "X Append 20000 1 0 0",
                           "Y Append 20000 2 0 0", "X Append 20000 2 0 0"}));
}

TEST(CompositeAppender, UnregisterRemovesTheFirstEqualEntry) {
  TCalls calls;
  TCompositeAppender composite;
  auto a = std::make_shared<TRecordingAppender>("A", calls);
  auto b = std::make_shared<TRecordingAppender>("B", calls);
  composite.RegisterAppender(a);
  composite.RegisterAppender(b);
  composite.RegisterAppender(a);
  composite.UnregisterAppender(a);
  composite.UnregisterAppender(std::make_shared<TRecordingAppender>("absent", calls));
  composite.Flush();
  EXPECT_EQ(calls, (TCalls{"A Flush", "B Flush"}));
}

TEST(CompositeAppender, OperationNames) {
  using TOp = TCompositeAppender::TAppenderOp;
  EXPECT_STREQ(TCompositeAppender::OpName(TOp::aoAppend), "aoAppend");
  EXPECT_STREQ(TCompositeAppender::OpName(TOp::aoFlush), "aoFlush");
  EXPECT_STREQ(TCompositeAppender::OpName(TOp::aoStartSession), "aoStartSession");
  EXPECT_STREQ(TCompositeAppender::OpName(TOp::aoCloseSession), "aoCloseSession");
}

TEST(StringAppender, PrefixesAndCounters) {
  TStringAppender appender;
  appender.Append(SEVERITY_WARNING, "x", 0, false);
  appender.Append(SEVERITY_ERROR, "y", 0, false);
  appender.Append(SEVERITY_INFORMATION, "z", 0, false);
  appender.Append(35000, "between", 0, false);
  appender.Append(SEVERITY_ALL, "lowest", 0, false);
  appender.Append(50000, "above", 0, false);
  EXPECT_EQ(appender.GetMessages(), "[!] x\r\n[X] y\r\nz\r\nbetween\r\n[X] lowest\r\nabove\r\n");
  EXPECT_EQ(appender.GetWarningCount(), 1);
  EXPECT_EQ(appender.GetErrorCount(), 2);
  EXPECT_EQ(appender.GetOtherCount(), 3);
  appender.Flush();
  appender.CloseSession();
  EXPECT_EQ(appender.GetOtherCount(), 3);
  appender.StartSession();
  EXPECT_EQ(appender.GetMessages(), "");
  EXPECT_EQ(appender.GetErrorCount() + appender.GetWarningCount() + appender.GetOtherCount(), 0);
}

TEST(LogAppender, LevelOfEachSeverity) {
  using QNUtils::TLogType;
  const std::vector<std::pair<TSeverity, TLogType>> rows = {
      {SEVERITY_ALL, TLogType::Debug},   {SEVERITY_TRACE, TLogType::Debug},  {19999, TLogType::Debug},
      {20000, TLogType::Info},           {29999, TLogType::Info},            {30000, TLogType::Warning},
      {39999, TLogType::Warning},        {40000, TLogType::Error},           {SEVERITY_OFF, TLogType::Error}};
  for (const auto& [severity, level] : rows) EXPECT_EQ(TLogAppender::LogTypeOf(severity), level) << severity;
  EXPECT_NO_THROW(TNullAppender().Append(SEVERITY_ERROR, "nowhere", 0, false));
}

TEST(LogAppender, WritesTheMessageUnformattedAtTheLevelOfItsSeverity) {
  const std::vector<std::pair<TSeverity, std::string>> rows = {
      {29999, "INFO"}, {30000, "WARN"}, {39999, "WARN"}, {40000, "ERRO"}, {SEVERITY_OFF, "ERRO"}};
  const TLogWatch watch;
  TLogAppender appender;
  // The process log starts at Info: this one is not written.
  appender.Append(19999, "severity 19999", 0, false);
  for (const auto& [severity, level] : rows) {
    appender.Append(severity, "severity " + std::to_string(severity) + " 100% %s", 7, true);
  }
  const std::vector<TLogLine> lines = watch.WaitFor("severity " + std::to_string(SEVERITY_OFF) + " 100% %s");
  ASSERT_FALSE(lines.empty());
  std::vector<std::pair<TSeverity, std::string>> written;
  for (const TLogLine& line : lines) {
    if (line.Message.starts_with("severity ")) written.emplace_back(std::stoi(line.Message.substr(9)), line.Level);
  }
  EXPECT_EQ(written, rows);
}

namespace {

// A main thread of our own: the test thread runs the posted calls until told to stop.
class TMainLoop {
 public:
  void Post(const std::function<void()>& Call) {
    std::unique_lock lock(FMutex);
    bool done = false;
    FCalls.push_back([&] {
      Call();
      done = true;
    });
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return done; });
  }
  void Run(const std::function<bool()>& Finished) {
    std::unique_lock lock(FMutex);
    while (!Finished()) {
      FChanged.wait_for(lock, std::chrono::milliseconds(10), [&] { return !FCalls.empty(); });
      while (!FCalls.empty()) {
        auto call = std::move(FCalls.front());
        FCalls.pop_front();
        call();
        FChanged.notify_all();
      }
    }
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FCalls;
};

class AppenderSyncAdapter : public ::testing::Test {
 protected:
  void TearDown() override { QNUtils::SetSynchronizer(nullptr); }
};

}  // namespace

TEST_F(AppenderSyncAdapter, ForwardsEachCallToItsOwnOperation) {
  TCalls calls;
  int synchronised = 0;
  QNUtils::SetSynchronizer([&](const std::function<void()>& Call) {
    ++synchronised;
    Call();
  });
  TAppenderSyncAdapter adapter(std::make_shared<TRecordingAppender>("W", calls));
  adapter.Append(SEVERITY_WARNING, "m", 3, true);
  adapter.Flush();
  adapter.StartSession();
  adapter.CloseSession();
  EXPECT_EQ(calls, (TCalls{"W Append 30000 m 3 1", "W Flush", "W StartSession", "W CloseSession"}));
  EXPECT_EQ(synchronised, 4);
}

TEST_F(AppenderSyncAdapter, RunsTheCallOnTheMainThreadAndWaits) {
  TCalls calls;
  TMainLoop loop;
  QNUtils::SetSynchronizer([&](const std::function<void()>& Call) { loop.Post(Call); });
  auto wrapped = std::make_shared<TRecordingAppender>("W", calls);
  TAppenderSyncAdapter adapter(wrapped);
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    adapter.Append(SEVERITY_INFORMATION, "from a worker", 0, false);
    // Append returned, so the call has run.
    EXPECT_EQ(calls.size(), 1u);
    finished = true;
  });
  loop.Run([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(wrapped->LastThread, std::this_thread::get_id());
}

TEST_F(AppenderSyncAdapter, SwallowsEveryFailure) {
  TCalls calls;
  TAppenderSyncAdapter failing(std::make_shared<TRecordingAppender>("F", calls, std::set<int>{1, 2, 3, 4}));
  EXPECT_NO_THROW(failing.Append(SEVERITY_ERROR, "x", 0, false));  // inline default
  EXPECT_NO_THROW(failing.Flush());
  QNUtils::SetSynchronizer([](const std::function<void()>&) { throw std::runtime_error("no main thread"); });
  TAppenderSyncAdapter adapter(std::make_shared<TRecordingAppender>("W", calls));
  EXPECT_NO_THROW(adapter.Append(SEVERITY_ERROR, "y", 0, false));
  EXPECT_NO_THROW(adapter.CloseSession());
  EXPECT_EQ(calls, (TCalls{"F! Append 40000 x 0 0", "F! Flush"}));
}

namespace {
class LogFactory : public TDiaryTestFolder {};
}  // namespace

TEST_F(LogFactory, CreatesDiariesAndKeepsTheLanguage) {
  TLogFactory factory;
  IDiaryPtr diary = factory.CreateDiary("source");
  ASSERT_NE(diary, nullptr);
  EXPECT_EQ(diary->Get_FileName(), DiaryFile());
  diary->Append(SEVERITY_INFORMATION, "through the factory", 0, false);
  diary->Reload();
  ASSERT_EQ(diary->Get_Count(), 1);
  EXPECT_EQ(diary->Get_Items(0).Source, "source");

  const std::uint16_t start = factory.Get_Language();
  EXPECT_EQ(start, QNUtils::GetUserDefaultLangID());
  const std::uint16_t other = start == 0x040C ? 0x0407 : 0x040C;
  factory.Set_Language(other);
  EXPECT_EQ(factory.Get_Language(), other);
  EXPECT_EQ(TLogFactory().Get_Language(), other);  // one language for the process
  factory.Set_Language(start);
}

TEST_F(LogFactory, SetLanguageLoadsTheMessageFileForANewLanguageOnly) {
  const std::string key = "LogHelper.DiaryLockTimedOut";
  const std::string english = "The event diary is in use by another program; try again later.";
  const std::string french =
      "Le journal des \xC3\xA9v\xC3\xA9nements est utilis\xC3\xA9 par un autre programme ; "
      "r\xC3\xA9" "essayez plus tard.";
  constexpr std::uint16_t FRENCH = 0x040C, GERMAN = 0x0407, ENGLISH = 0x0409;
  TLogFactory factory;
  const std::uint16_t start = factory.Get_Language();
  const auto textOf = [&](std::uint16_t Language) { return QNUtils::LANGIDToStr(Language) == "fr" ? french : english; };
  // The library's start-up loaded the file for the process's language.
  EXPECT_EQ(QNUtils::ResMsg(key), textOf(start));
  // Some language other than French first, so that French is a new one afterwards.
  const std::uint16_t first = start == GERMAN ? ENGLISH : GERMAN;
  factory.Set_Language(first);
  EXPECT_EQ(QNUtils::ResMsg(key), english);  // no section of its own: the default texts
  factory.Set_Language(FRENCH);
  EXPECT_EQ(QNUtils::ResMsg(key), french);
  // A text put over the table's shows whether the file is read again.
  const std::string replacing = FFolder / "Replacing.txt";
  std::ofstream(replacing) << "[default]\n" << key << "=replaced\n";
  QNUtils::LoadMessagesFromFile(replacing, "fr");
  ASSERT_EQ(QNUtils::ResMsg(key), "replaced");
  factory.Set_Language(FRENCH);
  EXPECT_EQ(QNUtils::ResMsg(key), "replaced");
  EXPECT_EQ(factory.Get_Language(), FRENCH);
  factory.Set_Language(first);
  EXPECT_EQ(QNUtils::ResMsg(key), english);
  EXPECT_EQ(factory.Get_Language(), first);
  factory.Set_Language(start);
  EXPECT_EQ(QNUtils::ResMsg(key), textOf(start));
}

TEST(LogMessages, TheMessageFileHoldsEveryKeyTheDiaryLooksUp) {
  std::ifstream file(QNUtils::ModuleBaseDir() + "Messages/Log.txt");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[default]"), std::string::npos);
  for (const char* key : {"LogHelper.DiaryLockTimedOut", "LogHelper.DACLError"}) {
    EXPECT_NE(text.find("\n" + std::string(key) + "="), std::string::npos) << key;
    // Loaded into the process's table when the library started.
    EXPECT_EQ(QNUtils::ResMsg(key).find("<missing resource"), std::string::npos) << key;
  }
}
