#include "QNCommons/FRunner.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImageReader>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "QNCommons/UQtSynchronizer.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCommons {
namespace {

// QNCommons' initialisation: its message table.
[[maybe_unused]] const bool GMessagesLoaded = (QNUtils::LoadModuleMessages("Commons"), true);

TFormRunner* Instance = nullptr;

}  // namespace

TRunnerThread::TRunnerThread(std::shared_ptr<IRunnable> Runnable) : FRunnable(std::move(Runnable)) {}

void TRunnerThread::run() {
  try {
    FRunnable->Run();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  FEnded.store(true, std::memory_order_release);
}

std::exception_ptr TRunnerThread::GetFatalException() const {
  QNUtils::QNAssert(FEnded.load(std::memory_order_acquire), "TRunnerThread: the job has not ended");
  return FFatalException;
}

TFormRunner::TFormRunner() : QDialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint) {
  QNSkin::TFormLoading loading;
  setObjectName("FormRunner");
  setFixedSize(200, 35);
  setCursor(Qt::WaitCursor);
  Animation = new QLabel(this);
  Animation->setObjectName("Animation");
  Animation->setGeometry(8, 2, 31, 31);
  LabWait = new QLabel(this);
  LabWait->setObjectName("LabWait");
  LabWait->setGeometry(47, 0, 145, 35);
  LabWait->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  SkinModerator = new QNSkin::TSkinModerator(this);
  SkinModerator->setObjectName("SkinModerator");
  loading.Loaded();
  TQtSynchronizer::Install();
  LoadAnimation(QNUtils::ModuleBaseDir() + "Runner/" + "Wait.gif");
}

TFormRunner::~TFormRunner() {
  if (Instance == this) Instance = nullptr;
}

void TFormRunner::LoadAnimation(const std::string& FileName) {
  Animation->setMovie(nullptr);
  delete FMovie;
  FMovie = nullptr;
  // A damaged file may still have a readable header: it counts only when its first frame reads.
  const QString file = QString::fromStdString(FileName);
  if (QImageReader(file).read().isNull()) return;
  FMovie = new QMovie(file, QByteArray(), this);
  Animation->setMovie(FMovie);
  if (isVisible()) FMovie->start();
}

void TFormRunner::Run(std::shared_ptr<IRunnable> Runnable) {
  if (!Runnable) return;
  if (QThread::currentThread() != thread()) {
    // No window and none of this form's state off its own thread: only the wait.
    TRunnerThread worker(std::move(Runnable));
    worker.start();
    worker.wait();
    if (std::exception_ptr error = worker.GetFatalException()) std::rethrow_exception(error);
    return;
  }
  const unsigned run = ++FRunCount;
  FFinished = false;
  FRunner = std::make_unique<TRunnerThread>(std::move(Runnable));
  // Queued to this thread: the job's end is seen in the nested loops below.
  connect(FRunner.get(), &QThread::finished, this, [this, run] { RunnerTerminate(run); });
  FRunner->start();
  bool interrupted = false;
  try {
    switch (WaitInitialDelay()) {
      case TWaitResult::Ended:
        break;
      case TWaitResult::TimedOut:
        ShowUntilFinished();
        interrupted = !FFinished;
        break;
      case TWaitResult::Interrupted:
        interrupted = true;
        break;
    }
  } catch (...) {
    FreeRunner();
    throw;
  }
  const std::exception_ptr error = FreeRunner();
  if (interrupted) throw QNUtils::Exception(QNUtils::ResMsg("Agent.ErrorWaitThread"));
  if (error) std::rethrow_exception(error);
}

TFormRunner::TWaitResult TFormRunner::WaitInitialDelay() {
  QEventLoop loop;
  QTimer delay;
  delay.setSingleShot(true);
  bool timedOut = false;
  connect(&delay, &QTimer::timeout, &loop, [&] {
    timedOut = true;
    loop.quit();
  });
  // Every call served shows the job is alive and talking: the delay starts anew.
  connect(&TQtSynchronizer::Install(), &TQtSynchronizer::Served, &delay, [&] {
    if (!timedOut) delay.start(FInitialDelay);
  });
  delay.start(FInitialDelay);
  FLoop = &loop;
  // RunnerTerminate runs only inside a loop on this thread: a job not seen ended here is seen
  // ending inside exec, which it then quits.
  if (!FFinished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  FLoop = nullptr;
  if (FFinished) return TWaitResult::Ended;
  return timedOut ? TWaitResult::TimedOut : TWaitResult::Interrupted;
}

void TFormRunner::ShowUntilFinished() {
  if (FFinished) return;
  FCanClose = false;
  CenterForm();
  QEventLoop loop;
  FLoop = &loop;
  // A window of its own is modal; one placed inside the host's window cannot be: the host's
  // input then waits as in the initial stretch.
  const bool window = isWindow();
  if (window) setWindowModality(Qt::ApplicationModal);
  show();
  if (!FFinished) loop.exec(window ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
  FLoop = nullptr;
  FCanClose = true;
  hide();
}

std::exception_ptr TFormRunner::FreeRunner() {
  // The job may still wait for a synchronised call (the loops were left early): serve it.
  while (!FRunner->wait(QDeadlineTimer(20))) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
  }
  std::exception_ptr error = FRunner->GetFatalException();
  FRunner.reset();
  return error;
}

void TFormRunner::RunnerTerminate(unsigned Run) {
  // The end of an earlier job that was waited for without its event.
  if (Run != FRunCount || !FRunner) return;
  FFinished = true;
  FCanClose = true;
  setResult(QDialog::Accepted);
  if (FLoop) FLoop->quit();
}

bool TFormRunner::FormCloseQuery() const { return !isVisible() || FCanClose; }

void TFormRunner::CenterForm() {
  if (!isWindow()) {
    const QWidget* parent = parentWidget();
    move(std::max(0, (parent->width() - width()) / 2), std::max(0, (parent->height() - height()) / 2));
    return;
  }
  const QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
  const QRect area = over ? over->frameGeometry() : screen()->availableGeometry();
  move(area.center() - rect().center());
}

void TFormRunner::showEvent(QShowEvent* Event) {
  setWindowTitle(LabWait->text());
  if (FMovie) FMovie->start();
  QDialog::showEvent(Event);
}

void TFormRunner::hideEvent(QHideEvent* Event) {
  if (FMovie) FMovie->stop();
  QDialog::hideEvent(Event);
}

void TFormRunner::closeEvent(QCloseEvent* Event) {
  if (!FormCloseQuery()) {
    Event->ignore();
    return;
  }
  QDialog::closeEvent(Event);
}

void TFormRunner::reject() {
  if (FormCloseQuery()) QDialog::reject();
}

TFormRunner& FormRunner() {
  if (!Instance) Instance = new TFormRunner();
  return *Instance;
}

}  // namespace QNCommons
