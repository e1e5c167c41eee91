// The form runner: a short job that would freeze the user interface runs on a worker thread
// while the GUI thread keeps serving the job's synchronised calls; past an initial delay without
// such a call a small modal wait window with an animation is shown until the job ends; the
// job's error is raised again in the caller. One process-wide runner, one job at a time.
// GUI thread only (Run from another thread only waits for the job, without a window).
#pragma once

#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QMovie>
#include <QThread>

#include <exception>
#include <atomic>
#include <memory>
#include <string>

#include "QNSkin/USkinComps.h"

namespace QNCommons {

// A job of the client, the tray agent or the diary viewer.
class IRunnable {
 public:
  virtual ~IRunnable() = default;
  virtual void Run() = 0;
};

// Runs one job once and keeps what it raised.
class TRunnerThread final : public QThread {
  Q_OBJECT
 public:
  explicit TRunnerThread(std::shared_ptr<IRunnable> Runnable);
  // REQUIRES: the thread has ended (wait() returned).
  std::exception_ptr GetFatalException() const;

 protected:
  void run() override;

 private:
  std::shared_ptr<IRunnable> FRunnable;
  std::exception_ptr FFatalException;
  // Set last by run(). Qt waits for a thread's end on a futex that ThreadSanitizer cannot see;
  // this flag carries that end (and all the job did) to the thread that waited, visibly.
  std::atomic<bool> FEnded{false};
};

// The wait window "FormRunner": frameless, 200 by 35, the hourglass cursor; its texts come from
// the host's skin section "FormRunner" once the host has bound SkinModerator to its manager.
class TFormRunner final : public QDialog {
  Q_OBJECT
  Q_CLASSINFO("rtOwner", "true")
 public:
  // Made by FormRunner; a test may make its own.
  TFormRunner();
  ~TFormRunner() override;

  // Runs Runnable and returns when it has ended; raises what it raised (the original exception
  // object). A null job returns at once. The window shows only after InitialDelay ms without a
  // served synchronised call; user input waits until the end of that first stretch, and the
  // window, while shown, is modal and cannot be closed by the user. A host may first make the
  // window a child of its main window (setParent), which places it in the middle of that.
  // A wait that ends otherwise (the application quitting its event loops) raises
  // QNUtils::Exception with the text of "Agent.ErrorWaitThread", once the job has ended.
  void Run(std::shared_ptr<IRunnable> Runnable);

  int GetInitialDelay() const { return FInitialDelay; }
  void SetInitialDelay(int Milliseconds) { FInitialDelay = Milliseconds; }
  // Loads the animation from FileName ("" or a missing or damaged file leaves it empty).
  void LoadAnimation(const std::string& FileName);

  QLabel* Animation;
  QLabel* LabWait;
  QNSkin::TSkinModerator* SkinModerator;

 protected:
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  // Esc ends a dialog through reject: refused like the close box while a job runs.
  void reject() override;

 private:
  // Closing is allowed when the window is not shown or the job has ended.
  bool FormCloseQuery() const;
  void CenterForm();
  // On the GUI thread when the job of run number Run ends.
  void RunnerTerminate(unsigned Run);
  enum class TWaitResult { Ended, TimedOut, Interrupted };
  TWaitResult WaitInitialDelay();
  void ShowUntilFinished();
  // Waits for the job's end, serving its synchronised calls meanwhile, and frees its thread;
  // returns what the job raised.
  std::exception_ptr FreeRunner();

  int FInitialDelay = 2000;
  std::unique_ptr<TRunnerThread> FRunner;
  unsigned FRunCount = 0;
  bool FFinished = true;
  bool FCanClose = true;
  QEventLoop* FLoop = nullptr;  // the nested loop that waits for the job, while it runs
  QMovie* FMovie = nullptr;
};

// The process-wide runner, made on first call (GUI thread); it lives as long as the process.
TFormRunner& FormRunner();

}  // namespace QNCommons
