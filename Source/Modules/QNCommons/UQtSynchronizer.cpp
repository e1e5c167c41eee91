#include "QNCommons/UQtSynchronizer.h"

#include <QCoreApplication>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "QNUtils/USynchronize.h"

namespace QNCommons {
namespace {

TQtSynchronizer* Instance = nullptr;

// What the waiting worker and the GUI thread share for one call.
struct TPendingCall {
  std::mutex Guard;
  std::condition_variable Done;
  bool Finished = false;
  std::exception_ptr Error;
};

}  // namespace

TQtSynchronizer::TQtSynchronizer() : QObject(QCoreApplication::instance()) {
  QNUtils::SetSynchronizer([this](const std::function<void()>& Call) {
    if (QThread::currentThread() == thread()) {
      Call();
      return;
    }
    auto pending = std::make_shared<TPendingCall>();
    // Call stays alive: its owner waits below until the GUI thread is done with it.
    QMetaObject::invokeMethod(
        this,
        [this, pending, &Call] {
          try {
            Call();
          } catch (...) {
            pending->Error = std::current_exception();
          }
          {
            // Notified under the lock: the worker, once woken, frees the call's state, and must
            // not do so while this thread is still inside notify_one.
            std::lock_guard guard(pending->Guard);
            pending->Finished = true;
            pending->Done.notify_one();
          }
          emit Served();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(pending->Guard);
    pending->Done.wait(lock, [&] { return pending->Finished; });
    if (pending->Error) std::rethrow_exception(pending->Error);
  });
}

TQtSynchronizer::~TQtSynchronizer() {
  QNUtils::SetSynchronizer(nullptr);
  Instance = nullptr;
}

TQtSynchronizer& TQtSynchronizer::Install() {
  if (!Instance) Instance = new TQtSynchronizer();
  return *Instance;
}

}  // namespace QNCommons
