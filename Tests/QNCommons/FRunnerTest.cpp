// The form runner with real threads: jobs short and long, silent and talking, failing, missing,
// and ending right at the delay; the wait window watched from a timer of the GUI thread, which
// the runner's nested loops keep serving.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "Common/TTestFolder.h"
#include "QNCommons/FRunner.h"
#include "QNSkin/USkinComps.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/USynchronize.h"

namespace QNTests {
namespace {

using namespace std::chrono_literals;
using QNCommons::IRunnable;
using QNCommons::TFormRunner;

class TJob final : public IRunnable {
 public:
  explicit TJob(std::function<void()> Body) : FBody(std::move(Body)) {}
  void Run() override { FBody(); }

 private:
  std::function<void()> FBody;
};

std::shared_ptr<IRunnable> Job(std::function<void()> Body) { return std::make_shared<TJob>(std::move(Body)); }

// What the GUI thread saw of the wait window while a job ran: when it first showed, and
// whether it stayed open when closed by the close box and by Esc.
struct TWatch {
  std::optional<qint64> ShownAfter;
  bool TriedToClose = false;
  bool StayedOpen = true;
  bool WasModal = false;
};

// Runs Runnable on Runner with a watching timer; returns what the watch saw.
TWatch RunWatched(TFormRunner& Runner, std::shared_ptr<IRunnable> Runnable) {
  TWatch watch;
  QElapsedTimer clock;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!Runner.isVisible()) return;
    if (!watch.ShownAfter) {
      watch.ShownAfter = clock.elapsed();
      watch.WasModal = Runner.isModal() || Runner.windowModality() == Qt::ApplicationModal;
      watch.TriedToClose = true;
      Runner.close();
      QTest::keyClick(&Runner, Qt::Key_Escape);
      watch.StayedOpen = Runner.isVisible();
    }
  });
  probe.start(20);
  clock.start();
  Runner.Run(std::move(Runnable));
  return watch;
}

class TRunnerTest : public testing::Test {
 protected:
  TTestFolder FFolder;
  TFormRunner FRunner;
};

TEST_F(TRunnerTest, AJobOfHalfASecondShowsNoWindow) {
  bool ran = false;
  const TWatch watch = RunWatched(FRunner, Job([&] {
    std::this_thread::sleep_for(500ms);
    ran = true;
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(watch.ShownAfter);
  EXPECT_FALSE(FRunner.isVisible());
}

TEST_F(TRunnerTest, ASilentJobOfFiveSecondsShowsTheWindowAfterTheDelayUntilItsEnd) {
  const TWatch watch = RunWatched(FRunner, Job([] { std::this_thread::sleep_for(5s); }));
  ASSERT_TRUE(watch.ShownAfter) << "the wait window never showed";
  EXPECT_GE(*watch.ShownAfter, 1900);
  EXPECT_TRUE(watch.WasModal);
  EXPECT_TRUE(watch.TriedToClose);
  EXPECT_TRUE(watch.StayedOpen) << "the user closed the window while the job ran";
  EXPECT_FALSE(FRunner.isVisible()) << "the window stays after the job";
  // Once idle, the window may be closed again.
  FRunner.show();
  FRunner.close();
  EXPECT_FALSE(FRunner.isVisible());
}

TEST_F(TRunnerTest, AJobThatCallsTheGuiThreadEverySecondNeverShowsTheWindow) {
  const Qt::HANDLE gui = QThread::currentThreadId();
  int served = 0;
  bool allOnGui = true;
  const TWatch watch = RunWatched(FRunner, Job([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(1s);
      QNUtils::Synchronize([&] {
        ++served;
        allOnGui = allOnGui && QThread::currentThreadId() == gui;
      });
    }
  }));
  EXPECT_EQ(served, 10);
  EXPECT_TRUE(allOnGui);
  EXPECT_FALSE(watch.ShownAfter) << "shown after " << watch.ShownAfter.value_or(0) << " ms";
}

TEST_F(TRunnerTest, AnErrorOfTheJobReachesTheCallerWithItsClassAndMessage) {
  try {
    FRunner.Run(Job([] { throw QNUtils::EInOutError("the disk is gone"); }));
    FAIL() << "nothing raised";
  } catch (const QNUtils::EInOutError& E) {
    EXPECT_STREQ(E.ClassName(), "EInOutError");
    EXPECT_EQ(E.Message(), "the disk is gone");
  }
  // An error of a synchronised call goes to the job, which may let it through.
  try {
    FRunner.Run(Job([] { QNUtils::Synchronize([] { throw QNUtils::EConvertError("not a number"); }); }));
    FAIL() << "nothing raised";
  } catch (const QNUtils::EConvertError& E) {
    EXPECT_EQ(E.Message(), "not a number");
  }
  // The runner is idle again and runs the next job.
  bool ran = false;
  FRunner.Run(Job([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(TRunnerTest, ANullJobReturnsAtOnce) {
  FRunner.Run(nullptr);
  EXPECT_FALSE(FRunner.isVisible());
}

TEST_F(TRunnerTest, JobsEndingRightAtTheDelayNeverLeaveTheWindowOpen) {
  FRunner.SetInitialDelay(100);
  for (int i = 0; i < 40; ++i) {
    const auto length = std::chrono::milliseconds(90 + i % 21);
    bool ran = false;
    FRunner.Run(Job([&] {
      std::this_thread::sleep_for(length);
      ran = true;
    }));
    ASSERT_TRUE(ran) << "round " << i;
    ASSERT_FALSE(FRunner.isVisible()) << "round " << i;
  }
}

TEST_F(TRunnerTest, ALoopLeftByTheApplicationRaisesTheWaitErrorOnceTheJobHasEnded) {
  const std::string messages = FFolder.Write("Messages.txt", "[default]\nAgent.ErrorWaitThread=wait failed\n");
  QNUtils::LoadMessagesFromFile(messages, "en");
  bool ended = false;
  QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
  try {
    FRunner.Run(Job([&] {
      std::this_thread::sleep_for(400ms);
      ended = true;
    }));
    FAIL() << "nothing raised";
  } catch (const QNUtils::Exception& E) {
    EXPECT_EQ(E.Message(), "wait failed");
  }
  EXPECT_TRUE(ended);
}

TEST_F(TRunnerTest, FromAnotherThreadRunOnlyWaitsForTheJob) {
  bool ran = false;
  std::exception_ptr error;
  std::thread caller([&] {
    try {
      FRunner.Run(Job([&] { ran = true; }));
      FRunner.Run(Job([] { throw QNUtils::EAbort("stopped"); }));
    } catch (...) {
      error = std::current_exception();
    }
  });
  caller.join();
  EXPECT_TRUE(ran);
  EXPECT_THROW(std::rethrow_exception(error), QNUtils::EAbort);
}

TEST_F(TRunnerTest, TheAnimationComesFromTheRunnerFolderAndADamagedOneIsLeftOut) {
  ASSERT_NE(FRunner.Animation->movie(), nullptr) << "Runner/Wait.gif beside the programs";
  EXPECT_GT(FRunner.Animation->movie()->frameCount(), 1);
  FRunner.LoadAnimation(FFolder.Write("Wait.gif", std::string("GIF89a\x1f\0\x1f\0\x80\0\0", 13) + "garbage"));
  EXPECT_EQ(FRunner.Animation->movie(), nullptr);
  FRunner.LoadAnimation(FFolder / "missing.gif");
  EXPECT_EQ(FRunner.Animation->movie(), nullptr);
}

TEST_F(TRunnerTest, TheWindowTakesItsTextsFromTheHostsSkinAndItsCaptionFromTheLabel) {
  const std::string skin = FFolder.Write("Runner.skn", "[FormRunner]\nLabWait.Caption=Please wait\n");
  QNSkin::TSkinManager manager(nullptr);
  manager.SetFileName(skin);
  manager.SetActive(true);
  FRunner.SkinModerator->SetManager(&manager);
  EXPECT_EQ(FRunner.LabWait->text(), "Please wait");
  EXPECT_EQ(FRunner.size(), QSize(200, 35));
  EXPECT_TRUE(FRunner.windowFlags() & Qt::FramelessWindowHint);
  FRunner.show();
  EXPECT_EQ(FRunner.windowTitle(), "Please wait");
  FRunner.hide();
  FRunner.SkinModerator->SetManager(nullptr);
}

TEST(FormRunnerInHost, AWindowInsideTheHostsWindowIsPlacedInItsMiddle) {
  QWidget host;
  host.resize(600, 400);
  host.show();
  TFormRunner runner;
  runner.setParent(&host);  // a child: no window of its own
  const TWatch watch = RunWatched(runner, Job([] { std::this_thread::sleep_for(2500ms); }));
  ASSERT_TRUE(watch.ShownAfter);
  EXPECT_TRUE(watch.StayedOpen);
  EXPECT_EQ(runner.pos(), QPoint((600 - 200) / 2, (400 - 35) / 2));
  EXPECT_FALSE(runner.isVisible());
}

TEST(FormRunner, IsOneRunnerForTheProcess) {
  EXPECT_EQ(&QNCommons::FormRunner(), &QNCommons::FormRunner());
  EXPECT_EQ(QNCommons::FormRunner().objectName(), "FormRunner");
  EXPECT_EQ(QNCommons::FormRunner().GetInitialDelay(), 2000);
}

}  // namespace
}  // namespace QNTests
