// The test form skinned on a real X display (Xvfb), saved as screenshots under "screenshots" in
// the build folder and checked by probes: pixel colours, non-blank areas and sizes.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "Common/TXvfb.h"
#include "QNSkin/TSkinFixture.h"
#include "QNSkin/TSkinTestForms.h"

namespace QNTests {
namespace {

TEST(SkinScreenshot, TheTestFormSkinnedTwiceOnARealDisplay) {
  QN_RUN_ON_XVFB("TSkinTest.DISABLED_ScreenshotsOfTheSkinnedForm",
                 "SkinScreenshot.TheTestFormSkinnedTwiceOnARealDisplay");
}

// Height of the box around the pixels close to Colour in Area: the height of coloured text.
int InkHeight(const QImage& Image, const QRect& Area, const QColor& Colour) {
  int top = -1, bottom = -1;
  for (int y = Area.top(); y <= Area.bottom(); ++y) {
    if (CountPixels(Image, QRect(Area.left(), y, Area.width(), 1), Colour) == 0) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  return top < 0 ? 0 : bottom - top + 1;
}

// Pixels darker than the window's background: text drawn in the default colour.
int DarkPixels(const QImage& Image, const QRect& Area) {
  int count = 0;
  const QRect inside = Area.intersected(Image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) count += Image.pixelColor(x, y).lightness() < 110;
  }
  return count;
}

TEST_F(TSkinTest, DISABLED_ScreenshotsOfTheSkinnedForm) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  TTestDataModule module;
  module.SkinManager->SetFileName(Skin("SkinA.skn"));
  module.SkinManager->SetActive(true);
  TTestForm form;  // finds the manager when loaded and is skinned at once
  ASSERT_NO_FATAL_FAILURE(WaitShown(form));
  const QImage a = Screenshot(form, "skin-a", "SkinScreenshot");
  EXPECT_EQ(a.size(), form.size() * form.devicePixelRatio());
  EXPECT_EQ(form.windowTitle(), TEST_CAPTION);  // Xvfb draws no title bars: the caption is a property
  const QRect title = AreaOf(form, form.LabTitle), button = AreaOf(form, form.BtnOk);
  const QRect infoX = AreaOf(form, form.FrameX->LabInfo), infoY = AreaOf(form, form.FrameY->LabInfo);
  EXPECT_GT(CountPixels(a, title, Qt::red), 20) << "the title in the skin font's colour";
  const int heightA = InkHeight(a, title, Qt::red);
  EXPECT_GE(heightA, 14) << "20 points at 96 dots per inch";
  EXPECT_GT(CountPixels(a, button, Qt::blue), 100) << "the glyph";
  EXPECT_EQ(form.FrameX->LabInfo->text(), "Info X");
  EXPECT_GT(DarkPixels(a, infoX), 10) << "FrameX.LabInfo.Caption drawn";
  EXPECT_EQ(DarkPixels(a, infoY), 0) << "FrameY's label has no caption";

  // A second skin re-skins the open form.
  module.SkinManager->SetFileName(Skin("SkinB.skn"));
  Settle();
  const QImage b = Screenshot(form, "skin-b", "SkinScreenshot");
  EXPECT_EQ(form.windowTitle(), "Skin B");
  // The smaller title moved the controls below it.
  const QRect titleB = AreaOf(form, form.LabTitle), buttonB = AreaOf(form, form.BtnOk);
  EXPECT_GT(CountPixels(b, titleB, QColor(0, 128, 0)), 20) << "the title in the new colour";
  EXPECT_EQ(CountPixels(b, titleB, Qt::red), 0);
  EXPECT_LT(InkHeight(b, titleB, QColor(0, 128, 0)), heightA) << "12 points is smaller than 20";
  EXPECT_GT(CountPixels(b, buttonB, Qt::red), 100) << "the new glyph";
  EXPECT_LT(CountPixels(b, buttonB, Qt::blue), 10);
  EXPECT_EQ(form.FrameX->LabInfo->text(), "Info B");
  EXPECT_GT(DarkPixels(b, infoX), 10);
}

}  // namespace
}  // namespace QNTests
