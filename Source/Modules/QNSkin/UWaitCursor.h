// The screen's cursor, which overrides the cursors of all windows while it is not the default,
// and a scoped busy cursor over it. The screen cursor is one value, kept in one entry of Qt's
// override stack of its own: a cursor that Qt's stack alone kept would come back in the wrong
// order when other code changed the cursor meanwhile. UI thread only.
#pragma once

#include <Qt>

namespace QNSkin {

// Qt::ArrowCursor stands for the default: no override, each window shows its own.
using TCursor = Qt::CursorShape;
inline constexpr TCursor crDefault = Qt::ArrowCursor;

TCursor GetScreenCursor();
void SetScreenCursor(TCursor Value);

// Around a long operation (callers hold it for a block, or as a shared reference):
// TWaitCursor wait(Qt::WaitCursor).
class TWaitCursor final {
 public:
  // Keeps the screen cursor and sets ACursor.
  explicit TWaitCursor(TCursor ACursor);
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
  // Always puts the kept cursor back.
  ~TWaitCursor();
  // Puts the kept cursor back when the screen shows another one.
  void Restore();

 private:
  TCursor FSaved;
};

}  // namespace QNSkin
