#include "QNLogHelper/UDiary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "QNLogHelper/TDiaryTestFolder.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

using namespace QNLogHelper;
using namespace QNLogHelperTests;
using namespace QNTests;
namespace fs = std::filesystem;

namespace {

class Diary : public TDiaryTestFolder {
 protected:
  std::vector<TDiaryEvent> FileEvents() {
    TDiaryData data(DiaryFile());
    data.Load();
    return data.Events();
  }
  std::vector<std::string> FileMessages() {
    std::vector<std::string> messages;
    for (const TDiaryEvent& event : FileEvents()) messages.push_back(event.Message);
    return messages;
  }
  // Puts events with the given ages in days into the diary file, before any diary opens it.
  void SeedFile(const std::vector<std::pair<std::string, double>>& MessagesAndAges) {
    TDiaryData data(DiaryFile());
    for (const auto& [message, age] : MessagesAndAges) {
      TDiaryEvent event;
      event.Message = message;
      event.Time = QNUtils::TDateTime(QNUtils::Now().Value - age);
      data.Append(event);
    }
    data.Save();
  }
};

void ExpectSettings(const TDiarySettings& Actual, const TDiarySettings& Expected) {
  EXPECT_EQ(Actual.File, Expected.File);
  EXPECT_EQ(Actual.LockTimeOut, Expected.LockTimeOut);
  EXPECT_EQ(Actual.AutoFlush, Expected.AutoFlush);
  EXPECT_EQ(Actual.DiaryMaxSessionDuration, Expected.DiaryMaxSessionDuration);
  EXPECT_EQ(Actual.DiaryMaxSessionBreak, Expected.DiaryMaxSessionBreak);
  EXPECT_EQ(Actual.HistoryDays, Expected.HistoryDays);
  EXPECT_EQ(Actual.MaxLines, Expected.MaxLines);
}

std::shared_ptr<TDiary> NewDiary(const std::string& Source = "Job") { return std::make_shared<TDiary>(Source); }

}  // namespace

TEST_F(Diary, AppendIsWrittenByFlushAndSeenAfterReload) {
  auto diary = NewDiary("account@example");
  EXPECT_EQ(diary->Get_Count(), 0);
  diary->Append(SEVERITY_WARNING, "first \xC3\xA9v\xC3\xA9nement", 0x1234, true);
  EXPECT_EQ(diary->Get_Count(), 0);  // the private copy is from before the append
  EXPECT_TRUE(diary->TryFlush());
  EXPECT_EQ(diary->Get_Count(), 0);
  diary->Reload();
  ASSERT_EQ(diary->Get_Count(), 1);
  const TDiaryEvent event = diary->Get_Items(0);
  EXPECT_EQ(event.Source, "account@example");
  EXPECT_EQ(event.Severity, SEVERITY_WARNING);
  EXPECT_EQ(event.Message, "first \xC3\xA9v\xC3\xA9nement");
  EXPECT_EQ(event.Data, 0x1234);
  EXPECT_EQ(event.Session, 0);
  EXPECT_FALSE(event.Notify);
  EXPECT_EQ(event.Computer, "");
  EXPECT_EQ(event.User, DiaryUserName(QNUtils::GetCurrentUserName()));
  EXPECT_NEAR(event.Time.Value, QNUtils::Now().Value, 1.0);
  EXPECT_EQ(diary->Get_FileName(), DiaryFile());
  EXPECT_THROW(diary->Get_Items(1), QNUtils::EArgumentOutOfRangeException);
  EXPECT_THROW(diary->Get_Items(-1), QNUtils::EArgumentOutOfRangeException);
}

TEST(DiaryNames, TooLongOrEmptyNamesAreNotAvailable) {
  const std::string e = "\xC3\xA9";  // one UTF-16 unit in two bytes
  std::string e256;
  for (int i = 0; i < 256; ++i) e256 += e;
  const struct {
    std::string Name;
    bool Kept;
  } users[] = {{"ana", true}, {std::string(256, 'u'), true}, {e256, true}, {std::string(257, 'u'), false},
               {e256 + "u", false}, {"", false}},
    computers[] = {{"HOST", true}, {std::string(15, 'c'), true}, {std::string(16, 'c'), false}, {"", false}};
  for (const auto& row : users) EXPECT_EQ(DiaryUserName(row.Name), row.Kept ? row.Name : "N/A") << row.Name.size();
  for (const auto& row : computers) {
    EXPECT_EQ(DiaryComputerName(row.Name), row.Kept ? row.Name : "N/A") << row.Name.size();
  }
}

TEST_F(Diary, SessionsNumberTheirEvents) {
  auto diary = NewDiary();
  diary->StartSession();
  const std::int32_t session = diary->Session();
  EXPECT_NE(session, 0);
  diary->Append(SEVERITY_INFORMATION, "in", 0, false);
  diary->CloseSession();
  diary->Append(SEVERITY_INFORMATION, "out", 0, false);
  diary->Reload();
  ASSERT_EQ(diary->Get_Count(), 2);
  EXPECT_EQ(diary->Get_Items(0).Session, session);
  EXPECT_EQ(diary->Get_Items(1).Session, 0);
}

TEST_F(Diary, ClearTakesEffectAtReload) {
  auto diary = NewDiary();
  for (int i = 0; i < 3; ++i) diary->Append(SEVERITY_INFORMATION, "e", i, false);
  diary->Reload();
  ASSERT_EQ(diary->Get_Count(), 3);
  diary->Clear();
  EXPECT_EQ(diary->Get_Count(), 3);
  diary->Reload();
  EXPECT_EQ(diary->Get_Count(), 0);
}

TEST_F(Diary, LastDiaryOfTheProcessWritesItsEventsWhenDestroyed) {
  {
    auto diary = NewDiary();
    diary->Append(SEVERITY_ERROR, "last words", 0, false);
  }
  EXPECT_EQ(FileMessages(), std::vector<std::string>{"last words"});
}

TEST_F(Diary, WriterWritesUnflushedEventsAfterAutoFlush) {
  ChangeSettings([](TDiarySettings& S) { S.AutoFlush = 1000; });
  auto diary = NewDiary();
  diary->Append(SEVERITY_INFORMATION, "without a flush", 0, false);
  std::vector<std::string> messages;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (messages.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A save renames a whole file into place: no half-written file is ever seen.
    if (fs::exists(DiaryFile())) messages = FileMessages();
  }
  EXPECT_EQ(messages, std::vector<std::string>{"without a flush"});
}

TEST_F(Diary, FirstAppendPurgesByAgeAndZeroOrNegativeHistoryKeepsEverything) {
  struct TRow {
    int HistoryDays;
    std::vector<std::string> Kept;
  };
  const std::vector<TRow> rows = {{30, {"fresh", "new"}}, {0, {"old", "fresh", "new"}}, {-5, {"old", "fresh", "new"}}};
  for (const TRow& row : rows) {
    ChangeSettings([&](TDiarySettings& S) { S.HistoryDays = row.HistoryDays; });
    SeedFile({{"old", 40}, {"fresh", 1}});
    {
      auto diary = NewDiary();
      diary->Append(SEVERITY_INFORMATION, "new", 0, false);
    }
    EXPECT_EQ(FileMessages(), row.Kept) << "HistoryDays " << row.HistoryDays;
  }
}

TEST_F(Diary, SetHistoryDaysReachesTheNextPurge) {
  SeedFile({{"ten days", 10}, {"five days", 5}});
  auto diary = NewDiary();
  diary->Set_HistoryDays(7);
  EXPECT_EQ(diary->Get_HistoryDays(), 7);
  EXPECT_EQ(DiarySettings().HistoryDays, 7);
  diary->Append(SEVERITY_INFORMATION, "now", 0, false);
  EXPECT_TRUE(diary->TryFlush());
  EXPECT_EQ(FileMessages(), (std::vector<std::string>{"five days", "now"}));
}

TEST_F(Diary, PurgeTaskGoesAheadOnceMoreThanHalfOfMaxLinesWereQueued) {
  ChangeSettings([](TDiarySettings& S) { S.MaxLines = 4; });
  auto diary = NewDiary();
  for (int i = 1; i <= 10; ++i) diary->Append(SEVERITY_INFORMATION, "e" + std::to_string(i), 0, false);
  EXPECT_TRUE(diary->TryFlush());
  // Queue: P e1 e2 P e3 e4 P e5 e6 P e7 e8 P e9 e10; each P keeps the newest four.
  EXPECT_EQ(FileMessages(), (std::vector<std::string>{"e5", "e6", "e7", "e8", "e9", "e10"}));
}

TEST_F(Diary, LockHeldElsewhereKeepsEventsQueuedUntilItIsReleased) {
  ChangeSettings([](TDiarySettings& S) { S.LockTimeOut = 100; });
  QNPlatform::TNamedMutex other(GetDiaryLockName());
  ASSERT_EQ(other.Acquire(0), QNPlatform::TWaitResult::Acquired);
  auto diary = NewDiary();
  diary->Append(SEVERITY_INFORMATION, "waiting", 0, false);
  EXPECT_FALSE(diary->TryFlush());
  EXPECT_FALSE(fs::exists(DiaryFile()));
  // Readers: cbIgnore sees nothing, cbFail raises the lock's time-out.
  EXPECT_EQ(diary->Get_Count(), 0);
  diary->Set_WhenCorrupted(TCorruptionBehavior::cbFail);
  try {
    diary->Get_Count();
    ADD_FAILURE() << "no time-out";
  } catch (const EDiaryLockTimedOut& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsg("LogHelper.DiaryLockTimedOut"));
    EXPECT_EQ(E.Message().find("<missing resource"), std::string::npos) << E.Message();
  }
  other.Release();
  EXPECT_TRUE(diary->TryFlush());
  EXPECT_EQ(diary->Get_Count(), 1);
  EXPECT_EQ(FileMessages(), std::vector<std::string>{"waiting"});
}

TEST_F(Diary, LastReleaseIsBoundedWhenTheLockStaysTaken) {
  ChangeSettings([](TDiarySettings& S) { S.LockTimeOut = 100; });
  QNPlatform::TNamedMutex other(GetDiaryLockName());
  ASSERT_EQ(other.Acquire(0), QNPlatform::TWaitResult::Acquired);
  const TLogWatch watch;
  {
    auto diary = NewDiary();
    diary->Append(SEVERITY_INFORMATION, "cannot be written", 0, false);
  }  // returns after one failed pass, logging the lost event
  other.Release();
  EXPECT_FALSE(fs::exists(DiaryFile()));
  EXPECT_EQ(watch.LevelOf("Diary: 1 events could not be written to " + DiaryFile() + " and are lost"), "ERRO");
}

TEST_F(Diary, QueueOfAWriterThatCannotWriteKeepsTheNewestEventsAndCountsTheOthers) {
  ChangeSettings([](TDiarySettings& S) {
    S.LockTimeOut = 100;
    S.MaxLines = 0;  // only the first purge task: the queue holds it and the events
  });
  QNPlatform::TNamedMutex other(GetDiaryLockName());
  ASSERT_EQ(other.Acquire(0), QNPlatform::TWaitResult::Acquired);
  auto diary = NewDiary();
  constexpr std::size_t DROPPED = 10;
  const std::size_t appended = DIARY_QUEUE_CAP - 1 + DROPPED;
  for (std::size_t i = 0; i < appended; ++i) diary->Append(SEVERITY_INFORMATION, "e" + std::to_string(i), 0, false);
  const TLogWatch watch;
  EXPECT_FALSE(diary->TryFlush());
  EXPECT_EQ(watch.LevelOf("Diary: 10 events dropped, more than 200000 were waiting to be written to " + DiaryFile()),
            "ERRO");
  other.Release();
  EXPECT_TRUE(diary->TryFlush());
  const std::vector<TDiaryEvent> events = FileEvents();
  ASSERT_EQ(events.size(), DIARY_QUEUE_CAP - 1);
  EXPECT_EQ(events.front().Message, "e" + std::to_string(DROPPED));
  EXPECT_EQ(events.back().Message, "e" + std::to_string(appended - 1));
}

TEST_F(Diary, WriteErrorKeepsEventsQueuedForTheNextPass) {
  auto diary = NewDiary();
  diary->Append(SEVERITY_INFORMATION, "one", 0, false);
  ASSERT_TRUE(diary->TryFlush());
  fs::create_directories(DiaryFile() + ".tmp/blocker");
  diary->Append(SEVERITY_INFORMATION, "two", 0, false);
  EXPECT_FALSE(diary->TryFlush());
  EXPECT_EQ(FileMessages(), std::vector<std::string>{"one"});
  fs::remove_all(DiaryFile() + ".tmp");
  EXPECT_TRUE(diary->TryFlush());
  EXPECT_EQ(FileMessages(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(Diary, DamagedFileAccordingToTheCorruptionBehaviour) {
  SeedFile({{"kept", 1}, {"lost tail", 1}});
  const TBytes whole = ReadBytes(DiaryFile());
  const TBytes damaged(whole.begin(), whole.end() - 5);
  WriteFile(DiaryFile(), damaged);
  auto diary = NewDiary();
  diary->Set_WhenCorrupted(TCorruptionBehavior::cbFail);
  EXPECT_THROW(diary->Get_Count(), EReadError);
  diary->Append(SEVERITY_INFORMATION, "new", 0, false);
  EXPECT_FALSE(diary->TryFlush());  // nothing written over the damaged file
  EXPECT_EQ(ReadBytes(DiaryFile()), damaged);
  diary->Set_WhenCorrupted(TCorruptionBehavior::cbIgnore);
  EXPECT_EQ(diary->Get_Count(), 1);  // what could be read
  EXPECT_TRUE(diary->TryFlush());
  EXPECT_EQ(FileMessages(), (std::vector<std::string>{"kept", "new"}));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(DiaryFile()).parent_path())) {
    if (entry.path().extension() == ".bad") {
      ++aside;
      EXPECT_EQ(ReadBytes(entry.path().string()), damaged);
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(Diary, ThreadsDrawDistinctIdsInTheirRanges) {
  constexpr int THREADS = 8, EVENTS = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      auto diary = NewDiary("thread" + std::to_string(t));
      for (int i = 0; i < EVENTS; ++i) diary->Append(SEVERITY_INFORMATION, std::to_string(i), 0, false);
      diary->Flush();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<TDiaryEvent> events = FileEvents();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(THREADS * EVENTS));
  std::set<std::int64_t> ids;
  for (const TDiaryEvent& event : events) {
    ids.insert(event.Id);
    EXPECT_LE(event.Id & 0xFFFFFFFF, 2147483646);
    EXPECT_GE(event.Id >> 32, 0);
    EXPECT_LE(event.Id >> 32, 2147483646);
  }
  EXPECT_EQ(ids.size(), events.size());
}

namespace {

// The other processes of the tests below work on the parent's diary file (its folders come
// with the environment).
void UseTheParentsDiary() {
  TDiarySettings settings;
  settings.File = ChildParameter("QN_TEST_DIARY");
  settings.LockTimeOut = 20000;
  SetDiarySettings(settings);
}

constexpr int CHILD_EVENTS = 50;

}  // namespace

// Appends CHILD_EVENTS events "child<QN_TEST_CHILD>-<i>" in a session of its own, flushing
// every ten.
TEST(DISABLED_DiaryChild, AppendsEvents) {
  UseTheParentsDiary();
  const std::string name = "child" + ChildParameter("QN_TEST_CHILD");
  TLogFactory factory;
  IDiaryPtr diary = factory.CreateDiary(name);
  diary->StartSession();
  for (int i = 0; i < CHILD_EVENTS; ++i) {
    diary->Append(SEVERITY_INFORMATION, name + "-" + std::to_string(i), i, false);
    if (i % 10 == 9) {
      EXPECT_TRUE(diary->TryFlush()) << i;
    }
  }
}

// Takes the diary lock, tells the parent, and waits to be killed.
TEST(DISABLED_DiaryChild, HoldsTheLock) {
  UseTheParentsDiary();
  TDiaryLock lock;
  lock.Acquire();
  SignalParent();
  WaitForParent();
}

TEST_F(Diary, ProcessesAppendingTogetherLoseNothing) {
  constexpr int CHILDREN = 4;
  std::vector<std::unique_ptr<TTestChild>> children;
  for (int c = 0; c < CHILDREN; ++c) {
    children.push_back(std::make_unique<TTestChild>(
        "DISABLED_DiaryChild.AppendsEvents",
        std::vector<std::string>{"QN_TEST_DIARY=" + DiaryFile(), "QN_TEST_CHILD=" + std::to_string(c)}));
    ASSERT_TRUE(children.back()->Started());
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);

  const std::vector<TDiaryEvent> events = FileEvents();
  EXPECT_EQ(events.size(), static_cast<std::size_t>(CHILDREN * CHILD_EVENTS));
  std::map<std::string, int> seen;
  std::map<std::string, std::set<std::int32_t>> sessions;
  std::set<std::int64_t> ids;
  for (const TDiaryEvent& event : events) {
    ++seen[event.Message];
    sessions[event.Source].insert(event.Session);
    ids.insert(event.Id);
  }
  for (int c = 0; c < CHILDREN; ++c) {
    for (int i = 0; i < CHILD_EVENTS; ++i) {
      EXPECT_EQ(seen["child" + std::to_string(c) + "-" + std::to_string(i)], 1) << c << "-" << i;
    }
  }
  std::set<std::int32_t> allSessions;
  for (const auto& [source, numbers] : sessions) {
    ASSERT_EQ(numbers.size(), 1u) << source;
    EXPECT_NE(*numbers.begin(), 0) << source;
    allSessions.insert(*numbers.begin());
  }
  EXPECT_EQ(allSessions.size(), static_cast<std::size_t>(CHILDREN));
  EXPECT_EQ(ids.size(), events.size());
}

TEST_F(Diary, HolderThatDiedDoesNotBlockTheWriter) {
  TTestChild holder("DISABLED_DiaryChild.HoldsTheLock", {"QN_TEST_DIARY=" + DiaryFile()});
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(holder.WaitForSignal());
  holder.Kill();  // still holding the lock
  holder.Wait();
  auto diary = NewDiary();
  diary->Append(SEVERITY_INFORMATION, "after the crash", 0, false);
  EXPECT_TRUE(diary->TryFlush());
  EXPECT_EQ(FileMessages(), std::vector<std::string>{"after the crash"});
}

TEST_F(Diary, DiaryLiesBesideTheProgramsOnlyWhereEveryUserMayWriteIt) {
  const std::string machine = FFolder.Folder("QUENLAR_MACHINE_DIR") + "/Diary/Diary.dat";
  const struct {
    fs::perms Base;
    std::optional<fs::perms> DiaryFolder;
    bool Beside;
  } rows[] = {
      {fs::perms(0755), std::nullopt, false},    // an installation only its owner may change
      {fs::perms(0777), std::nullopt, true},     // anyone may create the diary folder
      {fs::perms(0755), fs::perms(0777), true},  // the diary folder made for everyone
      {fs::perms(0777), fs::perms(0755), false},
      {fs::perms(0755), fs::perms(0700), false},
  };
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const std::string base = FFolder / "install" + std::to_string(r) + "/";
    fs::create_directories(base);
    fs::permissions(base, rows[r].Base);
    if (rows[r].DiaryFolder) {
      fs::create_directories(base + "Diary");
      fs::permissions(base + "Diary", *rows[r].DiaryFolder);
    }
    EXPECT_EQ(DefaultDiaryFileName(base), rows[r].Beside ? base + "Diary/Diary.dat" : machine) << "row " << r;
  }
}

TEST_F(Diary, SettingsFromTheMachineKeyThenTheUserKey) {
  using QNUtils::TRootKey;
  const auto write = [](TRootKey Root, const char* Name, const std::string& Value) {
    QNUtils::RegWriteString(Root, DIARY_KEY, Name, Value);
  };
  write(TRootKey::LocalMachine, "File", "/machine/Diary.dat");
  write(TRootKey::LocalMachine, "LockTimeOut", "1000");
  write(TRootKey::CurrentUser, "LockTimeOut", "2000");
  write(TRootKey::LocalMachine, "AutoFlush", "5000");
  write(TRootKey::CurrentUser, "DiaryMaxSessionDuration", "7");
  write(TRootKey::LocalMachine, "DiaryMaxSessionBreak", "8");
  write(TRootKey::LocalMachine, "HistoryDays", "10");
  write(TRootKey::CurrentUser, "HistoryDays", "12");
  write(TRootKey::LocalMachine, "MaxLines", "300");
  write(TRootKey::CurrentUser, "MaxLines", "400");  // read from the machine key only
  ExpectSettings(ReadDiarySettings(), {"/machine/Diary.dat", 2000, 5000, 7, 8, 12, 300});
  write(TRootKey::CurrentUser, "File", "/user/Diary.dat");
  EXPECT_EQ(ReadDiarySettings().File, "/user/Diary.dat");
}

TEST_F(Diary, SetHistoryDaysWritesTheUserKeyOnly) {
  using QNUtils::TRootKey;
  auto diary = NewDiary();
  diary->Set_HistoryDays(7);
  EXPECT_EQ(QNUtils::RegReadInteger(TRootKey::CurrentUser, DIARY_KEY, "HistoryDays", 0), 7);
  EXPECT_EQ(QNUtils::RegReadInteger(TRootKey::LocalMachine, DIARY_KEY, "HistoryDays", 0), 0);
  EXPECT_EQ(ReadDiarySettings().HistoryDays, 7);
}

TEST_F(Diary, EachNewWriterReadsItsPurgeLimitsFromTheStoreAgain) {
  SeedFile({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}});
  ASSERT_EQ(GetDiaryFileName(), DiaryFile());  // the settings in use were taken before the change
  QNUtils::RegWriteInteger(QNUtils::TRootKey::LocalMachine, DIARY_KEY, "MaxLines", 2);
  {
    auto diary = NewDiary();
    diary->Append(SEVERITY_INFORMATION, "e", 0, false);
  }
  // The first purge task, ahead of the append, keeps two.
  EXPECT_EQ(FileMessages(), (std::vector<std::string>{"c", "d", "e"}));
}

TEST_F(Diary, SettingsDefaultWithAnEmptySettingsStore) {
  ExpectSettings(ReadDiarySettings(),
                 {DefaultDiaryFileName(QNUtils::ModuleBaseDir()), 30000, 120000, 604800000, 86400000, 30, 20000});
  EXPECT_EQ(GetDiaryLockName(), "Global\\Vyr20_DIARY_LOCK");
  // What a test or a program sets is what the getters give.
  EXPECT_EQ(GetDiaryFileName(), DiaryFile());
  EXPECT_EQ(GetDiaryLockTimeOut(), 20000);
  ChangeSettings([](TDiarySettings& S) {
    S.LockTimeOut = -1;
    S.AutoFlush = 0;
  });
  EXPECT_EQ(GetDiaryLockTimeOut(), 0);
  EXPECT_EQ(GetDiaryAutoFlush(), 1000);
}
