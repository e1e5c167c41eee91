#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/TLogWatch.h"
#include "QNCore/UBatch.h"
#include "QNLogHelper/UDiary.h"
#include "QNUtils/UExceptions.h"

using namespace QNCore;

namespace {

using enum TBatchStatus;

// A context whose events are recorded: one text per progress cause and per stop call, in order.
class BatchContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FContext->SetOnBatchProgress([this](void* Sender, TBatchProgressCauseSet Causes,
                                        const std::shared_ptr<IBatchState>& State) {
      EXPECT_EQ(Sender, FContext.get());
      EXPECT_EQ(State, FState);
      for (std::size_t i = 0; i < EnumCount<TBatchProgressCause>(); ++i) {
        const auto cause = static_cast<TBatchProgressCause>(i);
        if (Causes.Contains(cause)) Record(std::string(EnumName(cause)));
      }
    });
    FContext->SetOnStop([this](void* Sender) {
      EXPECT_EQ(Sender, FContext.get());
      Record("OnStop " + std::string(EnumName(FState->GetStatus())));
    });
  }

  void Record(const std::string& Event) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(Event);
  }
  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lock(FLock);
    return std::exchange(FEvents, {});
  }

  std::shared_ptr<TBacthObserver> FContext = std::make_shared<TBacthObserver>();
  std::shared_ptr<IWritableBatchState> FState = FContext->GetBatchState();
  std::mutex FLock;
  std::vector<std::string> FEvents;
};

TEST_F(BatchContextTest, StopRequestsStandAndEveryChangeFiresOnce) {
  enum TOp { Stop, Set };
  struct TRow {
    TBatchStatus Start;
    TOp Op;
    TBatchStatus Value;
    TBatchStatus Expected;
  };
  const TRow rows[] = {
      {RUNNING, Stop, CANCELED, CANCELED},
      {RUNNING_WARNING, Stop, PAUSED, PAUSED},
      {NONE, Stop, CANCELED, CANCELED},  // before the engine started
      {CANCELED, Stop, CANCELED, CANCELED},
      {PAUSED, Stop, CANCELED, PAUSED},  // the first request stands
      {CANCELED, Stop, PAUSED, CANCELED},
      {ABORTED, Stop, CANCELED, ABORTED},
      {RUNNING, Set, RUNNING, RUNNING},
      {RUNNING, Set, COMPLETED_ERROR, COMPLETED_ERROR},
      {PAUSED, Set, COMPLETED_ERROR, PAUSED},  // the engine's final status from its counters
      {PAUSED, Set, ABORTED, PAUSED},
      {PAUSED, Set, CANCELED, PAUSED},  // the engine's late check
      {CANCELED, Set, COMPLETED, CANCELED},
      {CANCELED, Set, ABORTED, CANCELED},
      {CANCELED, Set, RUNNING, CANCELED},           // the engine's start after an early cancel
      {PAUSED, Set, RUNNING_ERROR, RUNNING_ERROR},  // resumed
      {PAUSED, Set, PENDING, PENDING},              // next run of the job
      {CANCELED, Set, PENDING, PENDING},
      {ABORTED, Set, COMPLETED_ERROR, COMPLETED_ERROR},  // no stop request
  };
  for (const TRow& row : rows) {
    const std::string name = std::string(EnumName(row.Start)) +
                             (row.Op == Stop ? " Stop " : " SetStatus ") +
                             std::string(EnumName(row.Value));
    FState->SetStatus(PENDING);  // which replaces any status
    FState->SetStatus(row.Start);
    ASSERT_EQ(FState->GetStatus(), row.Start) << name;
    TakeEvents();

    if (row.Op == Stop) {
      FContext->Stop(row.Value);
    } else {
      FState->SetStatus(row.Value);
    }

    EXPECT_EQ(FState->GetStatus(), row.Expected) << name;
    std::vector<std::string> expected;
    if (row.Expected != row.Start) {
      expected.push_back("STATUS_CHANGED");
      if (row.Op == Stop) expected.push_back("OnStop " + std::string(EnumName(row.Expected)));
    }
    EXPECT_EQ(TakeEvents(), expected) << name;
    EXPECT_EQ(FContext->GetStopped(),
              row.Expected == PAUSED || row.Expected == CANCELED || row.Expected == ABORTED)
        << name;
  }
}

TEST_F(BatchContextTest, StopWithAValueThatIsNoStopRequestFailsAndChangesNothing) {
  FState->SetStatus(RUNNING);
  TakeEvents();
  for (const TBatchStatus value : {NONE, RUNNING, COMPLETED, COMPLETED_ERROR, ABORTED}) {
    try {
      FContext->Stop(value);
      ADD_FAILURE() << "no exception for " << EnumName(value);
    } catch (const QNUtils::EAssertionFailed& E) {
      EXPECT_EQ(E.Message(), "TBatchState.Stop incorrect value to stop processing");
    }
    EXPECT_EQ(FState->GetStatus(), RUNNING) << EnumName(value);
  }
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(BatchContextTest, OnlyStatusAndBackupSetChangesFire) {
  FState->SetCurrentBackupSetId(7);
  FState->SetCurrentBackupSetId(7);
  FState->SetStatus(RUNNING);
  FState->SetStatus(RUNNING);
  FState->SetActionCount(3);
  FState->SetCurrentActionIndex(1);
  FState->SetCurrentFile("/data/a.txt");
  FState->SetFilePos(10);
  FState->SetFileSize(20);
  FState->SetLastBatchEvent(TBatchEvent::Backuping);
  FState->IncErrorCount();
  FState->IncWarningCount();
  FState->IncFileBackupedCount();
  FState->IncNewFileBackupedCount();
  FState->IncFileRestoredCount();
  FState->IncFilePurgedCount();
  FState->SetCurrentBackupSetId(-1);
  FContext->DoOnBatchProgress({TBatchProgressCause::FILE_NEW, TBatchProgressCause::FILE_PROGRESS});
  FContext->Stop(CANCELED);
  FContext->Stop(CANCELED);
  const std::vector<std::string> expected = {
      "BACKUPSET_CHANGED", "STATUS_CHANGED", "BACKUPSET_CHANGED", "FILE_NEW",
      "FILE_PROGRESS",     "STATUS_CHANGED", "OnStop CANCELED"};
  EXPECT_EQ(TakeEvents(), expected);
}

TEST_F(BatchContextTest, ClearStartsTheCountersAgainAndKeepsStatusAndBackupSet) {
  EXPECT_EQ(FState->GetCurrentActionIndex(), 0);
  EXPECT_EQ(FState->GetFilePos(), 0);
  EXPECT_EQ(FState->GetStatus(), NONE);
  EXPECT_EQ(FState->GetCurrentBackupSetId(), -1);

  FState->SetStatus(COMPLETED_WARNING);
  FState->SetCurrentBackupSetId(12);
  FState->SetActionCount(4);
  FState->SetCurrentActionIndex(2);
  FState->SetErrorCount(5);
  FState->IncWarningCount();
  FState->SetFileBackupedCount(1);
  FState->SetNewFileBackupedCount(2);
  FState->SetFileRestoredCount(3);
  FState->SetFilePurgedCount(4);
  FState->SetLastBatchEvent(TBatchEvent::Purging);
  FState->SetFilePos(100);
  FState->SetFileSize(200);
  FState->SetCurrentFile("/data/b.txt");
  TakeEvents();

  FContext->Clear();

  EXPECT_EQ(FState->GetActionCount(), 0);
  EXPECT_EQ(FState->GetCurrentActionIndex(), -1);
  EXPECT_EQ(FState->GetFilePos(), -1);
  EXPECT_EQ(FState->GetFileSize(), 0);
  EXPECT_EQ(FState->GetErrorCount() + FState->GetWarningCount() + FState->GetFileBackupedCount() +
                FState->GetNewFileBackupedCount() + FState->GetFileRestoredCount() +
                FState->GetFilePurgedCount(),
            0);
  EXPECT_EQ(FState->GetLastBatchEvent(), TBatchEvent::None);
  EXPECT_EQ(FState->GetCurrentFile(), "");
  EXPECT_EQ(FState->GetStatus(), COMPLETED_WARNING);
  EXPECT_EQ(FState->GetCurrentBackupSetId(), 12);
  // The handlers are gone with the rest.
  EXPECT_FALSE(FContext->GetOnBatchProgress());
  EXPECT_FALSE(FContext->GetOnStop());
  FState->SetStatus(RUNNING);
  FContext->Stop(PAUSED);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(BatchContextTest, HandlerExceptionsAreLoggedAndIgnoredOtherObjectsPassOn) {
  struct TRow {
    std::function<void()> Raise;
    std::string Logged;  // "" when the object passes on
  };
  const TRow rows[] = {
      {[] { throw QNUtils::EConvertError("display failed"); }, "display failed"},
      {[] { throw QNUtils::EAbort("aborted"); }, "aborted"},
      {[] { throw std::runtime_error("standard"); }, "standard"},
      {[] { throw 42; }, ""},
  };
  for (const TRow& row : rows) {
    FContext->SetOnBatchProgress(
        [&](void*, TBatchProgressCauseSet, const std::shared_ptr<IBatchState>&) { row.Raise(); });
    QNTests::TLogWatch watch;
    if (row.Logged.empty()) {
      EXPECT_THROW(FContext->DoOnBatchProgress({TBatchProgressCause::STEP}), int);
      continue;
    }
    EXPECT_NO_THROW(FContext->DoOnBatchProgress({TBatchProgressCause::STEP})) << row.Logged;
    // So does a status change that fires it.
    EXPECT_NO_THROW(FState->SetCurrentBackupSetId(FState->GetCurrentBackupSetId() + 1))
        << row.Logged;
    EXPECT_EQ(watch.LevelOf("Exception in TCustomBatchObserver.DoOnBatchProgress => ignored :" +
                            row.Logged),
              "ERRO");
  }
}

TEST(BatchContext, AppenderFeedsTheTechnicalLogAndTheRegisteredAppenders) {
  TBacthObserver context;
  auto lines = std::make_shared<QNLogHelper::TStringAppender>();
  context.GetAppender()->RegisterAppender(lines);
  QNTests::TLogWatch watch;
  context.GetAppender()->Append(QNLogHelper::SEVERITY_WARNING, "Share unavailable", 0, false);
  EXPECT_EQ(watch.LevelOf("Share unavailable"), "WARN");
  EXPECT_EQ(lines->GetMessages(), "[!] Share unavailable\r\n");
}

TEST(BatchContext, StateOutlivingItsContextFiresNothing) {
  auto context = std::make_shared<TBacthObserver>();
  bool fired = false;
  context->SetOnBatchProgress(
      [&](void*, TBatchProgressCauseSet, const std::shared_ptr<IBatchState>&) { fired = true; });
  const std::shared_ptr<IWritableBatchState> state = context->GetBatchState();
  context.reset();
  state->SetStatus(RUNNING);
  state->SetCurrentBackupSetId(3);
  EXPECT_EQ(state->GetStatus(), RUNNING);
  EXPECT_FALSE(fired);
}

// The engine writes while other threads read and ask it to stop, as the UI and scheduler do.
TEST_F(BatchContextTest, StopRequestsFromSeveralThreadsWhileTheEngineWrites) {
  FState->SetStatus(RUNNING);
  TakeEvents();
  // The stop requests come once the engine and the reader are both well under way.
  std::atomic<int> engineSteps{0}, readerSteps{0};
  std::atomic<int> written{0};
  std::thread engine([&] {
    int n = 0;
    while (!FContext->GetStopped()) {
      FState->IncErrorCount();
      FState->SetFilePos(n);
      FState->SetCurrentFile("/data/file" + std::to_string(n));
      engineSteps = ++n;
    }
    FState->SetStatus(COMPLETED_ERROR);
    written = n;
  });
  std::thread reader([&] {
    while (!FContext->GetStopped()) {
      (void)FState->GetCurrentFile();
      (void)FState->GetFilePos();
      (void)FState->GetErrorCount();
      ++readerSteps;
    }
  });
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&, i] {
      while (engineSteps < 1000 || readerSteps < 1000) std::this_thread::yield();
      FContext->Stop(i % 2 ? PAUSED : CANCELED);
    });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  engine.join();
  reader.join();

  const TBatchStatus final = FState->GetStatus();
  ASSERT_TRUE(final == PAUSED || final == CANCELED) << EnumName(final);
  const std::vector<std::string> expected = {"STATUS_CHANGED",
                                             "OnStop " + std::string(EnumName(final))};
  EXPECT_EQ(TakeEvents(), expected);
  EXPECT_EQ(FState->GetErrorCount(), written.load());
}

// Whoever unsets the stop handler may free what it uses once SetOnStop has returned.
TEST(BatchContext, SetOnStopWaitsForAStopHandlerRunningOnAnotherThread) {
  TBacthObserver context;
  std::atomic<bool> entered{false}, unsetting{false};
  std::mutex lock;
  std::vector<std::string> order;
  auto record = [&](const std::string& What) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(What);
  };
  context.SetOnStop([&](void*) {
    entered = true;
    while (!unsetting) std::this_thread::yield();
    // Time for SetOnStop to return if it did not wait: then the order below is wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record("handler returned");
  });
  std::thread stopper([&] { context.Stop(TBatchStatus::CANCELED); });
  std::thread unsetter([&] {
    while (!entered) std::this_thread::yield();
    unsetting = true;
    context.SetOnStop(nullptr);
    record("unset returned");
  });
  stopper.join();
  unsetter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"handler returned", "unset returned"}));
}

// ---- The action list ------------------------------------------------------------------------

std::unique_ptr<TBatchElement> Element(TBatchElementAction Action, std::string Path) {
  auto element = std::make_unique<TBatchElement>();
  element->Action = Action;
  element->LocalPath = std::move(Path);
  return element;
}

TEST(BatchActionsTest, CursorWalksEveryElementOnceAndRefusesOffTheList) {
  TBatchActions actions;
  EXPECT_FALSE(actions.First());
  EXPECT_FALSE(actions.MoveNext()) << "an empty list has nothing after its start";
  EXPECT_THROW(actions.GetCurrent(), QNUtils::Exception);

  actions.AddNew(Element(TBatchElementAction::baRestore, "/a"));
  actions.AddNew(Element(TBatchElementAction::baPurge, "/b"));
  ASSERT_TRUE(actions.First());
  EXPECT_EQ(actions.GetCurrentIndex(), -1);
  EXPECT_THROW(actions.GetCurrent(), QNUtils::Exception) << "before the first step";
  std::vector<std::string> seen;
  while (actions.MoveNext()) seen.push_back(actions.GetCurrent().LocalPath);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(actions.Eof());
  EXPECT_EQ(actions.GetCurrentIndex(), 2);
  EXPECT_FALSE(actions.MoveNext());
  EXPECT_EQ(actions.GetCurrentIndex(), 2) << "the cursor stays at the end";
  EXPECT_THROW(actions.GetCurrent(), QNUtils::Exception);
}

TEST(BatchActionsTest, CountsEachActionUnderItsCounterAndClearStartsAgain) {
  TBatchActions actions;
  using enum TBatchElementAction;
  for (TBatchElementAction action : {baBackupNewVersion, baBackupNewVersion, baBackupNewFile, baRestore,
                                     baAmbiguous, baCreateLocalDir, baCreateRemoteDir, baRestoreCopyTo,
                                     baPurge, baPurge, baPurge})
    actions.AddNew(Element(action, ""));
  EXPECT_EQ(actions.GetTotalCount(), 11);
  EXPECT_EQ(actions.GetFileToBackupCount(), 2);
  EXPECT_EQ(actions.GetNewFileToBackupCount(), 1);
  EXPECT_EQ(actions.GetFileToRestoreCount(), 1);
  EXPECT_EQ(actions.GetFileToPurgeCount(), 3);

  EXPECT_THROW(actions.AddNew(Element(static_cast<TBatchElementAction>(99), "")),
               QNUtils::EAssertionFailed);
  EXPECT_EQ(actions.GetTotalCount(), 11) << "a refused element is not kept";

  actions.MoveNext();
  actions.Clear();
  EXPECT_EQ(actions.GetTotalCount(), 0);
  EXPECT_EQ(actions.GetCurrentIndex(), -1);
  EXPECT_EQ(actions.GetFileToBackupCount() + actions.GetNewFileToBackupCount() +
                actions.GetFileToRestoreCount() + actions.GetFileToPurgeCount(),
            0);
}

TEST(BatchElementTest, TargetPathIsTheDestinationWhenThereIsOne) {
  TBatchElement element;
  element.LocalPath = "/data/a.txt";
  EXPECT_EQ(element.GetTargetPath(), "/data/a.txt");
  element.DestPath = "/restore/a.txt";
  EXPECT_EQ(element.GetTargetPath(), "/restore/a.txt");
}

}  // namespace
