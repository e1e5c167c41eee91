// Applying a skin section onto a form and what it owns.
#include <gtest/gtest.h>

#include "QNSkin/TSkinFixture.h"
#include "QNSkin/TSkinTestForms.h"
#include "QNSkin/USkinConf.h"
#include "QNUtils/UExceptions.h"

namespace QNTests {
namespace {

using QNSkin::TSkinConf;

TEST_F(TSkinTest, PushAppliesTheFormsSection) {
  TTestForm form;
  const TSkinConf conf(Skin("SkinA.skn"), "en");
  conf.Push(&form, "FormTest");
  EXPECT_EQ(form.windowTitle(), TEST_CAPTION);
  EXPECT_EQ(form.toolTip(), "Form hint");
  EXPECT_EQ(form.font().pointSize(), 9);  // Font.Size descends into the form's font
  // LabTitle.Font copies the skin font, colour included.
  EXPECT_EQ(form.LabTitle->text(), "Title A");
  EXPECT_EQ(form.LabTitle->font().pointSize(), 20);
  EXPECT_TRUE(form.LabTitle->font().bold());
  EXPECT_EQ(form.LabTitle->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(form.BtnOk->text(), "OK");
  EXPECT_EQ(form.BtnOk->toolTip(), "Press");
  ASSERT_FALSE(form.BtnOk->icon().isNull());
  EXPECT_EQ(MiddleColor(form.BtnOk->icon().pixmap(16, 16)), QColor(Qt::blue));
  EXPECT_EQ(MiddleColor(form.ImgLogo->pixmap()), QColor(Qt::red));  // the Hi picture on true colour
  EXPECT_EQ(form.MemNotes->toPlainText(), "one\ntwo");  // "\n" expanded, then split
  ASSERT_EQ(form.CmbKind->count(), 3);
  EXPECT_EQ(form.CmbKind->itemText(2), "gamma");
  EXPECT_EQ(form.GrpOptions->title(), "Options");
  // Owner-scoped: FrameX.LabInfo reaches the frame's label, LabTitle only the form's own.
  EXPECT_EQ(form.FrameX->LabInfo->text(), "Info X");
  EXPECT_EQ(form.FrameY->LabInfo->text(), "");
  EXPECT_EQ(form.FrameX->LabTitle->text(), "");
  // Our own control's published properties.
  EXPECT_EQ(form.Gauge->FAlign, TTestGauge::alClient);
  EXPECT_EQ(form.Gauge->FKinds, TTestGauge::gkPie | TTestGauge::gkText);
  EXPECT_EQ(form.Gauge->FColor, QNSkin::ColorToQColor(QNSkin::StringToColor("clBtnFace")));
  EXPECT_EQ(form.Gauge->FCount, 16);
  EXPECT_EQ(form.Gauge->FRatio, 1.5);
  EXPECT_EQ(form.Gauge->FBig, 123456789012);
  EXPECT_EQ(form.Gauge->FLetter, QChar('x'));
  EXPECT_EQ(form.Gauge->FLevel, 200);
  EXPECT_EQ(form.Gauge->width(), 120);
  EXPECT_EQ(form.Gauge->minimumHeight(), 40);
  EXPECT_EQ(form.Gauge->palette().color(QPalette::WindowText), QColor(Qt::blue));
  // Unknown names are skipped, never added as dynamic properties.
  EXPECT_TRUE(form.dynamicPropertyNames().isEmpty());
  EXPECT_TRUE(form.LabTitle->dynamicPropertyNames().isEmpty());
}

TEST_F(TSkinTest, TheFramesSectionsSkinTheirOwnLabels) {
  TTestForm form;
  const TSkinConf conf(Skin("SkinA.skn"), "en");
  conf.Push(form.FrameX, "FrameX");
  conf.Push(form.FrameY, "FrameY");
  EXPECT_EQ(form.FrameX->LabTitle->text(), "Frame X title");
  EXPECT_EQ(form.FrameY->LabTitle->text(), "Frame Y title");
  EXPECT_EQ(form.LabTitle->text(), "");
}

TEST_F(TSkinTest, OnLoColourDisplaysTheLoPictureShows) {
  FColorBits = 8;
  TTestForm form;
  const TSkinConf conf(Skin("SkinA.skn"), "en");
  conf.Push(&form, "FormTest");
  EXPECT_EQ(MiddleColor(form.ImgLogo->pixmap()), QColor(Qt::blue));
}

TEST_F(TSkinTest, AFontKeyWithPlainTextDescendsWithoutUsingIt) {
  FFolder.Write("Plain.skn", "[FormTest]\nFont=Courier\nLabTitle.Font=#font:Nope\nLabTitle.Font.Size=17\n");
  TTestForm form;
  const QFont before = form.font();
  const TSkinConf conf(Skin("Plain.skn"), "en");
  conf.Push(&form, "FormTest");
  EXPECT_EQ(form.font(), before);
  EXPECT_EQ(form.LabTitle->font().pointSize(), 17);
}

TEST_F(TSkinTest, AValueThatDoesNotConvertEndsThePushAtItsEntry) {
  TTestForm form;
  const TSkinConf conf(Skin("PushErrors.skn"), "en");
  try {
    conf.Push(&form, "FormTest");
    ADD_FAILURE() << "pushed";
  } catch (const QNUtils::EConvertError& E) {
    EXPECT_NE(E.Message().find("'12x' is not a valid integer value"), std::string::npos) << E.Message();
    EXPECT_NE(E.Message().find("Gauge.Count"), std::string::npos) << E.Message();
  }
  EXPECT_EQ(form.windowTitle(), "Before");
  EXPECT_EQ(form.LabTitle->text(), "");
}

TEST_F(TSkinTest, ADamagedPictureLeavesTheControlsOwn) {
  FFolder.Write("Damaged.skn", "[Images]\nBad=damaged.png\nMeta=picture.wmf\n[FormTest]\nBtnOk.Glyph=#image:Bad\n"
                               "ImgLogo.Picture=#image:Meta\n");
  TTestForm form;
  QPixmap own(8, 8);
  own.fill(Qt::yellow);
  form.BtnOk->setIcon(own);
  form.ImgLogo->setPixmap(own);
  const TSkinConf conf(Skin("Damaged.skn"), "en");
  EXPECT_NO_THROW(conf.Push(&form, "FormTest"));
  EXPECT_EQ(MiddleColor(form.BtnOk->icon().pixmap(8, 8)), QColor(Qt::yellow));
  EXPECT_EQ(MiddleColor(form.ImgLogo->pixmap()), QColor(Qt::yellow));
}

TEST_F(TSkinTest, PushOnAnObjectThatOwnsNothingAppliesOnlyItsOwnProperties) {
  FFolder.Write("Label.skn", "[Lab]\nCaption=Own\nFont.Size=15\nInner.Caption=none\n");
  QLabel label;
  const TSkinConf conf(Skin("Label.skn"), "en");
  conf.Push(&label, "Lab");
  EXPECT_EQ(label.text(), "Own");
  EXPECT_EQ(label.font().pointSize(), 15);
  conf.Push(&label, "Nowhere");
  EXPECT_EQ(label.text(), "Own");
}

}  // namespace
}  // namespace QNTests
