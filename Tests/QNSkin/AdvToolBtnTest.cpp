// The tool button: its looks in each state (drawn offscreen and probed), the grey and shade
// pictures, the layout of glyph and caption, and groups driven by mouse events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "QNSkin/AdvToolBtn.h"
#include "QNSkin/TControlProbes.h"
#include "RTTI/clRTTI.h"

namespace QNTests {
namespace {

using QNSkin::TAdvToolButton;

QImage Picture(QWidget& Widget) { return Widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }

TEST(TAdvToolButton, DefaultsAreThoseOfTheFormDefinitions) {
  TAdvToolButton button;
  EXPECT_EQ(button.size(), QSize(23, 22));
  EXPECT_EQ(button.GetColorDown(), QColor(210, 211, 216));
  EXPECT_EQ(button.GetColorHot(), QColor(199, 199, 202));
  EXPECT_EQ(button.GetMargin(), -1);
  EXPECT_EQ(button.GetSpacing(), 4);
  EXPECT_EQ(button.GetLayout(), TAdvToolButton::blGlyphLeft);
  EXPECT_FALSE(button.GetFlat() || button.GetDown() || button.GetAllowAllUp() || button.GetShaded());
  button.SetMargin(-2);
  EXPECT_EQ(button.GetMargin(), -1) << "below -1 is refused";
}

TEST(TAdvToolButton, TheGreyPictureIsMadeOnceFromTheFirstGlyphWithinNinetySixTo223) {
  struct {
    QColor Pixel;
    int Grey;
  } const cases[] = {{QColor(0, 0, 0), 96},       {QColor(255, 255, 255), 223}, {QColor(10, 20, 31), 106},
                     {QColor(255, 0, 0), 138},    {QColor(1, 1, 2), 96},        {QColor(2, 2, 1), 97},
                     {QColor(200, 100, 50), 154}, {QColor(254, 255, 255), 223}};
  for (const auto& c : cases) {
    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(c.Pixel);
    const QColor grey = QNSkin::GreyGlyph(one).pixelColor(0, 0);
    EXPECT_EQ(grey, QColor(c.Grey, c.Grey, c.Grey)) << Describe(c.Pixel) << " gave " << Describe(grey);
  }
  // Every value of a full range of colours stays within 96..223.
  QImage ramp(256, 3, QImage::Format_RGB32);
  for (int x = 0; x < 256; ++x) {
    ramp.setPixelColor(x, 0, QColor(x, 0, 0));
    ramp.setPixelColor(x, 1, QColor(x, x, x));
    ramp.setPixelColor(x, 2, QColor(255 - x, x, 255));
  }
  const QImage grey = QNSkin::GreyGlyph(ramp);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 256; ++x) {
      const int value = grey.pixelColor(x, y).red();
      ASSERT_TRUE(value >= 96 && value <= 223) << x << "," << y << ": " << value;
    }
  }

  TAdvToolButton button;
  button.SetGlyph(TestGlyph(Qt::blue));
  const QImage first = button.GetGlyphDisabled().toImage();
  EXPECT_EQ(first.pixelColor(8, 8), QColor(138, 138, 138));
  button.SetGlyph(TestGlyph(Qt::white));
  EXPECT_EQ(button.GetGlyphDisabled().toImage(), first) << "a later glyph keeps the first grey picture";
}

TEST(TAdvToolButton, TheShadeIsGreyWhereTheGlyphIsOpaqueAndMadeWhenLoadedOrSet) {
  {
    QNSkin::TFormLoading loading;
    TAdvToolButton button;
    button.SetGlyph(TestGlyph());
    button.SetShaded(true);
    EXPECT_TRUE(button.GetShade().isNull()) << "not while the form is loading";
    loading.Loaded();
    ASSERT_FALSE(button.GetShade().isNull());
    const QImage shade = button.GetShade().toImage();
    EXPECT_EQ(shade.size(), QSize(16, 16));
    EXPECT_EQ(shade.pixelColor(8, 8), QColor(128, 128, 128));
    EXPECT_EQ(shade.pixelColor(1, 1), QColor(Qt::magenta)) << "the glyph's transparent colour";
  }
  TAdvToolButton empty;
  empty.SetShaded(true);
  EXPECT_TRUE(empty.GetShade().isNull()) << "no glyph, no shade";
  TAdvToolButton set;
  set.SetGlyph(TestGlyph());
  set.SetShaded(true);
  EXPECT_FALSE(set.GetShade().isNull());
}

TEST(TAdvToolButton, LayoutPlacesGlyphAndCaptionAlongTheAxis) {
  TAdvToolButton button;
  button.SetGlyph(TestGlyph());
  const QRect client(0, 0, 100, 30);
  const QPoint none;
  QPoint glyph;
  QRect text;
  // No caption: the glyph alone is centred, whatever the spacing.
  button.CalcButtonLayout(client, none, glyph, text);
  EXPECT_EQ(glyph, QPoint((100 - 16 + 1) / 2, (30 - 16 + 1) / 2));

  button.SetCaption("&Open");
  const QSize caption = button.fontMetrics().size(Qt::TextShowMnemonic, "&Open");
  button.CalcButtonLayout(client, none, glyph, text);
  const int margin = (100 - 16 - 4 - caption.width() + 1) / 2;
  EXPECT_EQ(glyph.x(), margin);
  EXPECT_EQ(text.left(), margin + 16 + 4);
  EXPECT_EQ(text.size(), caption);

  button.SetLayout(TAdvToolButton::blGlyphRight);
  button.SetMargin(5);
  button.CalcButtonLayout(client, QPoint(1, 1), glyph, text);
  EXPECT_EQ(glyph.x(), 100 - 5 - 16 + 1);
  EXPECT_EQ(text.right(), glyph.x() - 4 - 1);

  button.SetLayout(TAdvToolButton::blGlyphTop);
  button.SetMargin(-1);
  button.SetSpacing(-1);
  const QRect tall(0, 0, 40, 60);
  button.CalcButtonLayout(tall, none, glyph, text);
  const int third = (60 - 16 - caption.height()) / 3;
  EXPECT_EQ(glyph, QPoint((40 - 16 + 1) / 2, third));
  EXPECT_EQ(text.top(), third + 16 + third);

  // Right to left reading swaps left and right.
  button.SetLayout(TAdvToolButton::blGlyphLeft);
  button.SetSpacing(4);
  button.SetMargin(3);
  button.setLayoutDirection(Qt::RightToLeft);
  button.CalcButtonLayout(client, none, glyph, text);
  EXPECT_EQ(glyph.x(), 100 - 3 - 16);
}

// A shown parent with buttons side by side, for mouse events.
class TButtonBar : public testing::Test {
 protected:
  void SetUp() override {
    FBar.resize(4 * BUTTON_SIZE, BUTTON_SIZE);
    for (int i = 0; i < 3; ++i) {
      FButtons[i] = new TAdvToolButton(&FBar);
      SetUpButton(*FButtons[i]);
      FButtons[i]->move(i * BUTTON_SIZE, 0);
      FButtons[i]->SetOnClick([this, i](TAdvToolButton*) { ++FClicks[i]; });
    }
    FBar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&FBar));
  }
  QWidget FBar;
  TAdvToolButton* FButtons[3] = {};
  int FClicks[3] = {};
};

TEST_F(TButtonBar, APlainButtonClicksButNeverStaysDown) {
  TAdvToolButton& button = *FButtons[0];
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(FClicks[0], 1);
  EXPECT_FALSE(button.GetDown());
  EXPECT_EQ(button.GetState(), TAdvToolButton::bsUp);
  button.SetDown(true);
  EXPECT_FALSE(button.GetDown()) << "without a group Down stays false";
  // Released outside: no click.
  QTest::mousePress(&button, Qt::LeftButton);
  EXPECT_EQ(button.GetState(), TAdvToolButton::bsDown);
  QTest::mouseMove(&button, QPoint(BUTTON_SIZE * 3, 5));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(BUTTON_SIZE * 3, 5));
  EXPECT_EQ(FClicks[0], 1);
  EXPECT_EQ(button.GetState(), TAdvToolButton::bsUp);
}

TEST_F(TButtonBar, OneButtonOfAGroupIsDownAndAllowAllUpLetsItGoUp) {
  for (TAdvToolButton* button : FButtons) button->SetGroupIndex(1);
  QWidget other;
  auto* stranger = new TAdvToolButton(&other);
  stranger->SetGroupIndex(1);
  stranger->SetAllowAllUp(true);
  stranger->SetDown(true);

  QTest::mouseClick(FButtons[0], Qt::LeftButton);
  EXPECT_TRUE(FButtons[0]->GetDown());
  EXPECT_EQ(FButtons[0]->GetState(), TAdvToolButton::bsExclusive);
  QTest::mouseClick(FButtons[1], Qt::LeftButton);
  EXPECT_TRUE(FButtons[1]->GetDown());
  EXPECT_FALSE(FButtons[0]->GetDown()) << "pressing one releases the other";
  EXPECT_TRUE(stranger->GetDown()) << "a button of another parent is no sibling";
  QTest::mouseClick(FButtons[1], Qt::LeftButton);
  EXPECT_TRUE(FButtons[1]->GetDown()) << "without AllowAllUp a click does not release it";
  EXPECT_EQ(FClicks[1], 2);

  FButtons[2]->SetAllowAllUp(true);
  EXPECT_TRUE(FButtons[0]->GetAllowAllUp() && FButtons[1]->GetAllowAllUp()) << "the group takes it";
  QTest::mouseClick(FButtons[1], Qt::LeftButton);
  EXPECT_FALSE(FButtons[1]->GetDown());
  EXPECT_EQ(FButtons[1]->GetState(), TAdvToolButton::bsUp);
  for (TAdvToolButton* button : FButtons) EXPECT_FALSE(button->GetDown());

  // Released outside, a down button of the group stays down.
  FButtons[0]->SetDown(true);
  QTest::mousePress(FButtons[0], Qt::LeftButton);
  QTest::mouseMove(FButtons[0], QPoint(-20, 5));
  QTest::mouseRelease(FButtons[0], Qt::LeftButton, {}, QPoint(-20, 5));
  EXPECT_TRUE(FButtons[0]->GetDown());
  EXPECT_EQ(FButtons[0]->GetState(), TAdvToolButton::bsExclusive);
}

TEST_F(TButtonBar, ADoubleClickOnADownButtonFiresItsEvent) {
  int doubles = 0;
  for (TAdvToolButton* button : FButtons) {
    button->SetGroupIndex(2);
    button->SetOnDblClick([&](TAdvToolButton*) { ++doubles; });
  }
  // What the window system sends: press, release, the double click (a second press), release.
  const auto doubleClick = [](TAdvToolButton* Button) {
    QTest::mouseClick(Button, Qt::LeftButton);
    QTest::mouseDClick(Button, Qt::LeftButton);
    QTest::mouseRelease(Button, Qt::LeftButton);
  };
  doubleClick(FButtons[0]);
  EXPECT_TRUE(FButtons[0]->GetDown());
  EXPECT_EQ(doubles, 1);
  EXPECT_EQ(FClicks[0], 2);
  FButtons[1]->SetGroupIndex(0);
  doubleClick(FButtons[1]);
  EXPECT_EQ(doubles, 1) << "a button that is not down";
}

TEST_F(TButtonBar, TheCaptionsAcceleratorClicksAnEnabledVisibleButton) {
  FButtons[0]->SetCaption("&Open");
  FBar.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&FBar));
  QTest::keyClick(&FBar, Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(FClicks[0], 1);
  FButtons[0]->setEnabled(false);
  QTest::keyClick(&FBar, Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(FClicks[0], 1) << "a disabled button";
  FButtons[0]->setEnabled(true);
  FButtons[0]->SetCaption("&Close");
  QTest::keyClick(&FBar, Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(FClicks[0], 1) << "the old accelerator went with the old caption";
  QTest::keyClick(&FBar, Qt::Key_C, Qt::AltModifier);
  EXPECT_EQ(FClicks[0], 2);
}

TEST_F(TButtonBar, EachStateHasItsLook) {
  TAdvToolButton& button = *FButtons[1];
  ExpectButton(Picture(button), QPoint(), TButtonLook::Up, "up");
  int entered = 0, left = 0;
  button.SetOnMouseEnter([&](TAdvToolButton*) { ++entered; });
  button.SetOnMouseLeave([&](TAdvToolButton*) { ++left; });
  QTest::mouseMove(&button);
  ASSERT_TRUE(button.GetMouseInControl());
  EXPECT_EQ(entered, 1);
  ExpectButton(Picture(button), QPoint(), TButtonLook::Hot, "hot");
  QTest::mousePress(&button, Qt::LeftButton);
  ExpectButton(Picture(button), QPoint(), TButtonLook::Down, "down");
  QTest::mouseRelease(&button, Qt::LeftButton);
  button.SetShaded(true);
  QTest::mouseMove(&button);
  ASSERT_TRUE(button.GetMouseInControl());
  ExpectButton(Picture(button), QPoint(), TButtonLook::HotShaded, "hot and shaded");
  QTest::mouseMove(&FBar, QPoint(3 * BUTTON_SIZE + 20, 20));
  EXPECT_FALSE(button.GetMouseInControl());
  EXPECT_GE(left, 1);
  button.setEnabled(false);
  ExpectButton(Picture(button), QPoint(), TButtonLook::Disabled, "disabled");
  EXPECT_EQ(button.GetState(), TAdvToolButton::bsDisabled);
}

TEST(TAdvToolButton, TheSkinSetsItsPropertiesByName) {
  QWidget form;
  form.setObjectName("FormBar");
  auto* button = new TAdvToolButton(&form);
  button->setObjectName("BtnOpen");
  QNSkin::SetPropertyString(button, "Caption", "Open");
  QNSkin::SetPropertyString(button, "Flat", "True");
  QNSkin::SetPropertyString(button, "ColorHot", "clRed");
  QNSkin::SetPropertyString(button, "Layout", "blGlyphTop");
  QNSkin::SetPropertyString(button, "GroupIndex", "3");
  EXPECT_EQ(button->GetCaption(), "Open");
  EXPECT_TRUE(button->GetFlat());
  EXPECT_EQ(button->GetColorHot(), QColor(255, 0, 0));
  EXPECT_EQ(button->GetLayout(), TAdvToolButton::blGlyphTop);
  EXPECT_EQ(button->GetGroupIndex(), 3);
  QNSkin::TrtProperty glyph(button, "Glyph");
  EXPECT_EQ(glyph.GetKind(), QNSkin::TTypeKind::tkClass);
}

}  // namespace
}  // namespace QNTests
