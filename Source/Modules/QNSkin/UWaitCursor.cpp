#include "QNSkin/UWaitCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace QNSkin {
namespace {

TCursor ScreenCursor = crDefault;

}  // namespace

TCursor GetScreenCursor() { return ScreenCursor; }

void SetScreenCursor(TCursor Value) {
  if (Value == ScreenCursor) return;
  const TCursor previous = ScreenCursor;
  ScreenCursor = Value;
  if (Value == crDefault) {
    QGuiApplication::restoreOverrideCursor();
  } else if (previous == crDefault) {
    QGuiApplication::setOverrideCursor(QCursor(Value));
  } else {
    QGuiApplication::changeOverrideCursor(QCursor(Value));
  }
}

TWaitCursor::TWaitCursor(TCursor ACursor) : FSaved(GetScreenCursor()) { SetScreenCursor(ACursor); }

TWaitCursor::~TWaitCursor() { SetScreenCursor(FSaved); }

void TWaitCursor::Restore() {
  if (GetScreenCursor() != FSaved) SetScreenCursor(FSaved);
}

}  // namespace QNSkin
