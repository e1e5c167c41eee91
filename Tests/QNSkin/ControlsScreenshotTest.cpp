// The own controls on a real X display (Xvfb): the pie gauge in each case and the tool button
// in each state, saved as screenshots under "screenshots" in the build folder and checked by
// the same probes as the offscreen pictures.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGridLayout>
#include <QGuiApplication>
#include <QTest>

#include "Common/TXvfb.h"
#include "QNSkin/AdvToolBtn.h"
#include "QNSkin/TControlProbes.h"
#include "QNSkin/TSkinFixture.h"
#include "QNSkin/UPieChart.h"

namespace QNTests {
namespace {

using QNSkin::TAdvToolButton;
using QNSkin::TPieChart;

constexpr const char* SHOTS = "ControlsScreenshot";

TEST(ControlsScreenshot, PiesAndToolButtonsOnARealDisplay) {
  QN_RUN_ON_XVFB("ControlsScreenshot.DISABLED_Child", SHOTS);
}

TEST(ControlsScreenshot, DISABLED_Child) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  {
    QWidget window;
    window.setWindowFlag(Qt::FramelessWindowHint);
    auto* grid = new QGridLayout(&window);
    std::vector<TPieChart*> charts;
    for (const TPieCase& pie : PIE_CASES) {
      auto* chart = new TPieChart(&window);
      chart->setFixedSize(PIE_WIDTH, PIE_HEIGHT);
      chart->SetMinimum(pie.Minimum);
      chart->SetMaximum(pie.Maximum);
      chart->SetValue(pie.Value);
      grid->addWidget(chart, static_cast<int>(charts.size()) / 2, static_cast<int>(charts.size()) % 2);
      charts.push_back(chart);
    }
    // Without a side: a depth below 0 is refused, 0 is taken.
    auto* flat = new TPieChart(&window);
    flat->setFixedSize(PIE_WIDTH, PIE_HEIGHT);
    flat->SetDepth(-3);
    flat->SetDepth(0);
    grid->addWidget(flat, static_cast<int>(charts.size()) / 2, static_cast<int>(charts.size()) % 2);
    ASSERT_NO_FATAL_FAILURE(WaitShown(window));
    const QImage shot = Screenshot(window, "pies", SHOTS);
    for (std::size_t i = 0; i < charts.size(); ++i) ExpectPie(shot, AreaOf(window, charts[i]).topLeft(), PIE_CASES[i]);
    const QRect side = AreaOf(window, flat);
    EXPECT_EQ(CountPixels(shot, side, PieColor('u')) + CountPixels(shot, side, PieColor('f')), 0) << "depth 0 has no side";
    EXPECT_TRUE(Near(shot.pixelColor(side.topLeft() + QPoint(100, PIE_HEIGHT - 8)), PieColor('U')));
  }

  QWidget bar;
  bar.setWindowFlag(Qt::FramelessWindowHint);
  bar.resize(3 * BUTTON_SIZE, BUTTON_SIZE);
  TAdvToolButton* button = new TAdvToolButton(&bar);
  SetUpButton(*button);
  button->move(BUTTON_SIZE, 0);
  ASSERT_NO_FATAL_FAILURE(WaitShown(bar));
  const auto check = [&](TButtonLook Look, const char* Name) {
    Settle();
    const QImage shot = Screenshot(bar, Name, SHOTS);
    ExpectButton(shot, AreaOf(bar, button).topLeft(), Look, Name);
  };
  const auto hover = [&](QPoint Where, bool Inside) {
    QCursor::setPos(bar.mapToGlobal(Where));
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && button->GetMouseInControl() != Inside) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(button->GetMouseInControl(), Inside) << "the pointer's move was not seen";
  };
  ASSERT_NO_FATAL_FAILURE(hover(QPoint(5, 5), false));
  check(TButtonLook::Up, "button-up");
  ASSERT_NO_FATAL_FAILURE(hover(QPoint(BUTTON_SIZE + 20, 20), true));
  check(TButtonLook::Hot, "button-hot");
  QTest::mousePress(button, Qt::LeftButton);
  check(TButtonLook::Down, "button-down");
  QTest::mouseRelease(button, Qt::LeftButton);
  button->SetShaded(true);
  ASSERT_NO_FATAL_FAILURE(hover(QPoint(5, 5), false));
  ASSERT_NO_FATAL_FAILURE(hover(QPoint(BUTTON_SIZE + 20, 20), true));
  check(TButtonLook::HotShaded, "button-hot-shaded");
  ASSERT_NO_FATAL_FAILURE(hover(QPoint(5, 5), false));
  button->setEnabled(false);
  check(TButtonLook::Disabled, "button-disabled");
}

}  // namespace
}  // namespace QNTests
