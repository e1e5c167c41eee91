// For GUI tests: answers the next modal window that a test's code opens (QDialog::exec, a
// message box ...), found by its object name, so that the code under test goes on. A window
// that does not come within the time-out fails the test, and whatever modal window is open
// then is closed, so that a wrong dialog never hangs the suite. UI thread only; the helper
// works while the modal window's own event loop runs.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

namespace QNTests {

class TModalAnswer {
 public:
  // Answer runs once, with the modal window named ObjectName, as soon as it is shown.
  TModalAnswer(QString ObjectName, std::function<void(QWidget&)> Answer,
               std::chrono::milliseconds Timeout = std::chrono::seconds(30))
      : FObjectName(std::move(ObjectName)), FAnswer(std::move(Answer)), FDeadline(Timeout.count()) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start(20);
  }
  TModalAnswer(const TModalAnswer&) = delete;
  TModalAnswer& operator=(const TModalAnswer&) = delete;
  ~TModalAnswer() {
    if (!FAnswered && !FTimedOut) ADD_FAILURE() << "no modal window \"" << FObjectName.toStdString() << "\" was shown";
  }

  bool Answered() const { return FAnswered; }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible() && modal->objectName() == FObjectName) {
      FTimer.stop();
      FAnswered = true;
      FAnswer(*modal);
      return;
    }
    if (!FDeadline.hasExpired()) return;
    FTimer.stop();
    FTimedOut = true;
    ADD_FAILURE() << "no modal window \"" << FObjectName.toStdString() << "\" within the time-out"
                  << (modal ? ", \"" + modal->objectName().toStdString() + "\" is open instead" : std::string());
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else if (modal) {
      modal->close();
    }
  }

  QString FObjectName;
  std::function<void(QWidget&)> FAnswer;
  QDeadlineTimer FDeadline;
  QTimer FTimer;
  bool FAnswered = false;
  bool FTimedOut = false;
};

}  // namespace QNTests
