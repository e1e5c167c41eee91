// The pie gauge drawn offscreen and probed: the used part against the free one on the top,
// the side below, the angle from Minimum, and the setters that repaint only on a change.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>

#include "Common/TTestFolder.h"
#include "QNSkin/TControlProbes.h"
#include "QNSkin/TSkinFixture.h"
#include "QNSkin/UPieChart.h"
#include "QNSkin/USkinConf.h"

namespace QNTests {
namespace {

using QNSkin::TPieChart;
using QNSkin::TPieColors;

QImage Picture(TPieChart& Chart) { return Chart.grab().toImage().convertToFormat(QImage::Format_RGB32); }

TEST(TPieChart, DefaultsAreThoseOfTheFormDefinitions) {
  TPieChart chart;
  EXPECT_EQ(chart.GetMinimum(), 0);
  EXPECT_EQ(chart.GetMaximum(), 100);
  EXPECT_EQ(chart.GetValue(), 80);
  EXPECT_EQ(chart.GetDepth(), 10);
  // $00BBGGRR: $FF00FF magenta, $800080 purple, $FF0000 blue, $800000 navy, black.
  EXPECT_EQ(chart.GetColors()->GetFreeColor(), QColor(255, 0, 255));
  EXPECT_EQ(chart.GetColors()->GetFreeShadowColor(), QColor(128, 0, 128));
  EXPECT_EQ(chart.GetColors()->GetUsedColor(), QColor(0, 0, 255));
  EXPECT_EQ(chart.GetColors()->GetUsedShadowColor(), QColor(0, 0, 128));
  EXPECT_EQ(chart.GetColors()->GetLineColor(), QColor(0, 0, 0));
}

TEST(TPieChart, TheUsedAngleCountsFromTheMinimumAndStaysWithinOneTurn) {
  struct {
    int Minimum, Maximum, Value;
    double Angle;
  } const cases[] = {{0, 100, 50, 180}, {20, 100, 60, 180}, {20, 100, 20, 0}, {0, 100, 150, 360},
                     {0, 100, -5, 0},   {7, 7, 7, 0},       {0, 200, 50, 90}};
  for (const auto& c : cases) {
    TPieChart chart;
    chart.SetMinimum(c.Minimum);
    chart.SetMaximum(c.Maximum);
    chart.SetValue(c.Value);
    EXPECT_DOUBLE_EQ(chart.UsedAngle(), c.Angle) << c.Minimum << ".." << c.Maximum << " at " << c.Value;
  }
}

TEST(TPieChart, ThePictureShowsTheUsedPartClockwiseFromTheLeftAndTheSideBelow) {
  for (const TPieCase& pie : PIE_CASES) {
    TPieChart chart;
    chart.resize(PIE_WIDTH, PIE_HEIGHT);
    chart.SetMinimum(pie.Minimum);
    chart.SetMaximum(pie.Maximum);
    chart.SetValue(pie.Value);
    ExpectPie(Picture(chart), QPoint(0, 0), pie);
  }
}

TEST(TPieChart, DepthZeroDrawsNoSideAndANegativeDepthIsIgnored) {
  TPieChart chart;
  chart.resize(PIE_WIDTH, PIE_HEIGHT);
  chart.SetDepth(-1);
  EXPECT_EQ(chart.GetDepth(), 10);
  chart.SetDepth(0);
  EXPECT_EQ(chart.GetDepth(), 0);
  const QImage picture = Picture(chart);
  EXPECT_EQ(CountPixels(picture, picture.rect(), PieColor('u')) + CountPixels(picture, picture.rect(), PieColor('f')),
            0);
  // The top ellipse takes the whole height: its bottom is used at 80.
  EXPECT_TRUE(Near(picture.pixelColor(100, PIE_HEIGHT - 8), PieColor('U')));
}

// Counts the paint events of one widget.
class TPaintCounter : public QObject {
 public:
  int Count = 0;
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() == QEvent::Paint) ++Count;
    return false;
  }
};

TEST(TPieChart, SettersRepaintOnlyWhenTheValueChanges) {
  TPieChart chart;
  chart.resize(PIE_WIDTH, PIE_HEIGHT);
  chart.show();
  QApplication::processEvents();
  TPaintCounter paints;
  chart.installEventFilter(&paints);
  const auto paintedAfter = [&](auto Change) {
    paints.Count = 0;
    Change();
    QApplication::processEvents();
    return paints.Count > 0;
  };
  EXPECT_FALSE(paintedAfter([&] { chart.SetDepth(10); }));
  EXPECT_FALSE(paintedAfter([&] { chart.SetDepth(-4); }));
  EXPECT_FALSE(paintedAfter([&] { chart.SetValue(80); }));
  EXPECT_FALSE(paintedAfter([&] { chart.SetMinimum(0); }));
  EXPECT_FALSE(paintedAfter([&] { chart.SetMaximum(100); }));
  EXPECT_TRUE(paintedAfter([&] { chart.SetDepth(4); }));
  EXPECT_TRUE(paintedAfter([&] { chart.SetValue(10); }));
  EXPECT_TRUE(paintedAfter([&] { chart.GetColors()->SetLineColor(Qt::red); }));
  TPieChart other;
  other.GetColors()->SetUsedColor(Qt::green);
  EXPECT_TRUE(paintedAfter([&] { chart.SetColors(other.GetColors()); }));
  EXPECT_EQ(chart.GetColors()->GetUsedColor(), QColor(Qt::green));
  EXPECT_EQ(chart.GetColors()->GetLineColor(), QColor(Qt::black)) << "all five colours are copied";
}

TEST(TPieChart, TheSkinSetsItsValuesAndColoursByName) {
  TTempFolder folder;
  const std::string skin =
      folder.Write("Pie.skn", "[FormPie]\nPie.Value=30\nPie.Depth=4\nPie.Colors.UsedColor=clRed\n");
  QWidget form;
  form.setObjectName("FormPie");
  auto* chart = new TPieChart(&form);
  chart->setObjectName("Pie");
  QNSkin::TSkinConf(skin, "en").Push(&form, "FormPie");
  EXPECT_EQ(chart->GetValue(), 30);
  EXPECT_EQ(chart->GetDepth(), 4);
  EXPECT_EQ(chart->GetColors()->GetUsedColor(), QColor(255, 0, 0));
}

}  // namespace
}  // namespace QNTests
