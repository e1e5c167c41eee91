// Backs QNUtils::Synchronize with the Qt event loop of the GUI thread: a worker's call is queued
// to that thread and the worker waits until it has run there. The form runner counts the calls
// served to restart its delay before the wait window. Install and Served: GUI thread only;
// Synchronize itself: any thread.
#pragma once

#include <QObject>

namespace QNCommons {

class TQtSynchronizer final : public QObject {
  Q_OBJECT
 public:
  // The one dispatcher, made and installed as the process's synchronizer on first call, on the
  // GUI thread (a QApplication must exist). It goes with the application object, and the
  // inline default comes back then: a call queued to a thread whose event loop never runs again
  // would never return.
  static TQtSynchronizer& Install();

 signals:
  // After each queued call has run, on the GUI thread.
  void Served();

 private:
  TQtSynchronizer();
  ~TQtSynchronizer() override;
};

}  // namespace QNCommons
