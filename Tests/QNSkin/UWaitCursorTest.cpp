// The scoped busy cursor over the screen cursor's one override slot.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>

#include "QNSkin/UWaitCursor.h"

namespace QNTests {
namespace {

using namespace QNSkin;

// The cursor that overrides every window now, or crDefault for none.
TCursor Overriding() {
  const QCursor* cursor = QGuiApplication::overrideCursor();
  return cursor ? cursor->shape() : crDefault;
}

TEST(TWaitCursor, ReleasedItRestoresThePreviousCursorEvenWhenOtherCodeChangedItMeanwhile) {
  ASSERT_EQ(GetScreenCursor(), crDefault);
  {
    TWaitCursor wait(Qt::WaitCursor);
    EXPECT_EQ(Overriding(), Qt::WaitCursor);
    SetScreenCursor(Qt::PointingHandCursor);
    EXPECT_EQ(Overriding(), Qt::PointingHandCursor);
  }
  EXPECT_EQ(GetScreenCursor(), crDefault);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "no override left behind";
}

TEST(TWaitCursor, NestedOnesComeBackInTurn) {
  {
    TWaitCursor outer(Qt::WaitCursor);
    {
      TWaitCursor inner(Qt::BusyCursor);
      EXPECT_EQ(Overriding(), Qt::BusyCursor);
    }
    EXPECT_EQ(Overriding(), Qt::WaitCursor);
    {
      TWaitCursor same(Qt::WaitCursor);
      EXPECT_EQ(Overriding(), Qt::WaitCursor);
    }
    EXPECT_EQ(Overriding(), Qt::WaitCursor);
  }
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(TWaitCursor, RestorePutsTheKeptCursorBackOnlyWhenAnotherIsShown) {
  SetScreenCursor(Qt::CrossCursor);
  {
    TWaitCursor wait(Qt::WaitCursor);
    wait.Restore();
    EXPECT_EQ(GetScreenCursor(), Qt::CrossCursor);
    wait.Restore();
    EXPECT_EQ(Overriding(), Qt::CrossCursor);
    SetScreenCursor(Qt::WaitCursor);
  }
  EXPECT_EQ(Overriding(), Qt::CrossCursor);
  SetScreenCursor(crDefault);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace QNTests
