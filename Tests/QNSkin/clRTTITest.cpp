#include "RTTI/clRTTI.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "QNSkin/TSkinTestForms.h"
#include "QNUtils/UExceptions.h"

namespace QNTests {
namespace {

using namespace QNSkin;
using QNUtils::EAssertionFailed;
using QNUtils::EConvertError;

TEST(clRTTI, ConversionsAreStrict) {
  struct TCase {
    const char* Property;
    const char* Value;
    const char* Expected;  // GetAsString afterwards; null: the value is refused
  };
  const TCase rows[] = {
      {"Count", "12", "12"},          {"count", "-5", "-5"},          {"COUNT", "$1F", "31"},
      {"Count", "0x10", "16"},        {"Count", "12x", nullptr},      {"Count", "", nullptr},
      {"Count", " 5", nullptr},       {"Count", "1.5", nullptr},      {"Count", "99999999999", nullptr},
      {"Count", "--1", nullptr},      {"Count", "$", nullptr},
      {"Color", "clRed", "clRed"},    {"Color", "CLRED", "clRed"},    {"Color", "$00FF0000", "clBlue"},
      {"Color", "$0000FF", "clRed"},  {"Color", "16711680", "clBlue"}, {"Color", "$00123456", "$00123456"},
      {"Color", "red", nullptr},      {"Color", "12x", nullptr},      {"Color", "", nullptr},
      {"Align", "alClient", "alClient"}, {"align", "ALTOP", "alTop"}, {"Align", "alMiddle", nullptr},
      {"Align", "5", nullptr},
      {"Kinds", "[gkPie,gkText]", "[gkPie,gkText]"}, {"Kinds", "gkBar, gkPie", "[gkPie,gkBar]"},
      {"Kinds", "[]", "[]"},          {"Kinds", "", "[]"},            {"Kinds", "[gkPie,gkNone]", nullptr},
      {"Kinds", "gkPie,", nullptr},
      {"Ratio", "1.5", "1.5"},        {"Ratio", "1e3", "1000"},       {"Ratio", "1,5", nullptr},
      {"Ratio", "nan", nullptr},
      {"Big", "123456789012", "123456789012"}, {"Big", "12x", nullptr},
      {"Letter", "x", "x"},           {"Letter", "xy", nullptr},      {"Letter", "", nullptr},
      {"Level", "255", "255"},        {"Level", "256", nullptr},      {"Level", "-1", nullptr},
      {"Enabled", "False", "False"},  {"enabled", "TRUE", "True"},    {"Enabled", "yes", nullptr},
      {"Caption", "any text", "any text"},  // a control's Caption is its window title
      {"Nope", "1", nullptr},
      {"Fixed", "1", nullptr},        // read-only
  };
  for (const TCase& row : rows) {
    TTestGauge gauge;
    const std::string name = std::string(row.Property) + " := \"" + row.Value + "\"";
    try {
      SetPropertyString(&gauge, row.Property, row.Value);
      ASSERT_NE(row.Expected, nullptr) << name << " was accepted";
      EXPECT_EQ(GetPropertyString(&gauge, row.Property), row.Expected) << name;
    } catch (const EConvertError& E) {
      EXPECT_EQ(row.Expected, nullptr) << name << ": " << E.Message();
    }
    // An unknown name never becomes a dynamic property.
    EXPECT_TRUE(gauge.dynamicPropertyNames().isEmpty()) << name;
  }
}

TEST(clRTTI, VclNamesMapToQtOnes) {
  struct TCase {
    QWidget* Widget;
    const char* Name;
    const char* QtName;
  };
  QLabel label;
  QGroupBox group;
  QMainWindow window;
  QPushButton button;
  for (const TCase& row : {TCase{&label, "Caption", "text"}, TCase{&group, "caption", "title"},
                           TCase{&window, "CAPTION", "windowTitle"}, TCase{&button, "Caption", "text"},
                           TCase{&button, "Hint", "toolTip"}, TCase{&label, "WindowTitle", "windowTitle"}}) {
    SetPropertyString(row.Widget, row.Name, "skinned");
    EXPECT_EQ(row.Widget->property(row.QtName).toString(), "skinned") << row.Name << " of " << row.QtName;
  }
  // Qt's width and height are read-only; the VCL names resize.
  SetPropertyString(&label, "Width", "123");
  SetPropertyString(&label, "height", "45");
  EXPECT_EQ(label.size(), QSize(123, 45));
  SetPropertyString(&label, "Left", "7");
  EXPECT_EQ(label.x(), 7);
}

TEST(clRTTI, ThePropertyViewFiltersByKindAndStopNames) {
  TTestGauge gauge;
  TrtWrapper all(&gauge);
  EXPECT_EQ(all.GetCount(), all.GetAllCount());
  EXPECT_TRUE(all.GetItemByName("COUNT"));
  EXPECT_EQ(all.GetItemByName("nope"), nullptr);
  TrtWrapper integers(&gauge, {TTypeKind::tkInteger}, {"COUNT"});
  EXPECT_EQ(integers.GetStopNames(), std::vector<std::string>{"count"});
  EXPECT_EQ(integers.GetItemByName("Count"), nullptr);
  EXPECT_TRUE(integers.HasProperty("Count"));
  EXPECT_EQ(integers.GetItemByName("Align"), nullptr);
  ASSERT_GT(integers.GetCount(), 0);
  for (int i = 0; i < integers.GetCount(); ++i) {
    EXPECT_EQ(integers.GetItemByIndex(i).GetKind(), TTypeKind::tkInteger) << integers.GetItemByIndex(i).GetName();
  }
  EXPECT_EQ(integers.GetItemByName("Color")->GetTypeName(), "TColor");
  // Sorted by name, each name once.
  for (int i = 1; i < all.GetCount(); ++i) {
    EXPECT_TRUE(TrtTextLess()(all.GetItemByIndex(i - 1).GetName(), all.GetItemByIndex(i).GetName()));
  }
}

TEST(clRTTI, KindsEnumerationsAndSets) {
  TTestGauge gauge;
  TrtWrapper view(&gauge);
  EXPECT_EQ(view.GetItemByName("Align")->GetKind(), TTypeKind::tkEnumeration);
  EXPECT_EQ(view.GetItemByName("Enabled")->GetKind(), TTypeKind::tkEnumeration);
  EXPECT_EQ(view.GetItemByName("Kinds")->GetKind(), TTypeKind::tkSet);
  EXPECT_EQ(view.GetItemByName("Big")->GetKind(), TTypeKind::tkInt64);
  EXPECT_EQ(view.GetItemByName("Font")->GetKind(), TTypeKind::tkClass);
  EXPECT_EQ(view.GetItemByName("Geometry")->GetKind(), TTypeKind::tkRecord);
  EXPECT_EQ(view.GetItemByName("Align")->GetEnumNames(),
            (std::vector<std::string>{"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"}));
  EXPECT_EQ(view.GetItemByName("Align")->GetMaxStringLen(), 9);
  EXPECT_EQ(view.GetItemByName("Kinds")->GetSetNames(),
            (std::vector<std::pair<std::string, int>>{{"gkPie", 0}, {"gkBar", 1}, {"gkText", 2}}));
  EXPECT_EQ(view.GetItemByName("Kinds")->GetMaxStringLen(), 6 + 6 + 7);
  EXPECT_EQ(view.GetItemByName("Count")->GetMaxStringLen(), -1);
  view.GetItemByName("Kinds")->SetAsString("[gkBar]");
  EXPECT_TRUE(view.GetItemByName("Kinds")->SetHasMember("GKBAR"));
  EXPECT_FALSE(view.GetItemByName("Kinds")->SetHasMember("gkPie"));
  EXPECT_THROW(view.GetItemByName("Kinds")->SetHasMember("gkNone"), EConvertError);
  EXPECT_EQ(TypeKindToStr(TTypeKind::tkDynArray), "tkDynArray");
  EXPECT_EQ(TypeKindToStr(TTypeKind::tkUString), "");
}

TEST(clRTTI, ConsistencyChecksHaveTheirTexts) {
  struct TCase {
    std::function<void()> Call;
    const char* Text;
  };
  TTestGauge gauge;
  TrtProperty classOnly(TTestGauge::staticMetaObject, "Count");
  TrtProperty count(&gauge, "Count"), kinds(&gauge, "Kinds"), fixed(&gauge, "Fixed");
  const TCase rows[] = {
      {[&] { classOnly.GetAsString(); },
       "This method cannot be called without an object instance.  Construct the RTTI object by passing an object "
       "instance to the constructor."},
      {[&] { count.GetPropClassType(); }, "PropClassType property is only valid for tkClass properties"},
      {[&] { count.SetHasMember("gkPie"); }, "SetHasMember property is only valid for tkSet properties"},
      {[&] { fixed.VerifyWritable(); }, "Cannot set a read-only property."},
  };
  for (const TCase& row : rows) {
    try {
      row.Call();
      ADD_FAILURE() << row.Text;
    } catch (const EAssertionFailed& E) {
      EXPECT_EQ(E.Message(), row.Text);
    }
  }
  EXPECT_TRUE(fixed.GetReadOnly());
  EXPECT_NO_THROW(count.VerifyWritable());
  EXPECT_EQ(classOnly.GetKind(), TTypeKind::tkInteger);
  EXPECT_THROW(TrtProperty(&gauge, "Nope"), EConvertError);
}

TEST(clRTTI, SubObjectsAreAdapters) {
  TTestForm form;
  // Font: read, modified and written back; Color through the palette, a negative height in pixels.
  TrtProperty font(form.LabTitle, "Font");
  EXPECT_TRUE(font.GetIsDelegate());
  EXPECT_EQ(font.GetPropClassType(), &TFont::staticMetaObject);
  QObject* adapter = font.GetAsObject();
  SetPropertyString(adapter, "Style", "[fsBold,fsItalic]");
  SetPropertyString(adapter, "Color", "clRed");
  SetPropertyString(adapter, "Height", "-21");
  EXPECT_TRUE(form.LabTitle->font().bold());
  EXPECT_TRUE(form.LabTitle->font().italic());
  EXPECT_EQ(form.LabTitle->font().pixelSize(), 21);
  EXPECT_EQ(form.LabTitle->palette().color(QPalette::WindowText), QColor(Qt::red));
  // Lines and Items: string lists, one line per CR, LF or CR LF.
  TrtProperty lines(form.MemNotes, "Lines");
  qobject_cast<TrtStrings*>(lines.GetAsObject())->SetText("one\rtwo\r\nthree\n");
  EXPECT_EQ(form.MemNotes->toPlainText(), "one\ntwo\nthree");
  TrtProperty items(form.CmbKind, "ITEMS");
  qobject_cast<TrtStrings*>(items.GetAsObject())->SetText("a\rb");
  ASSERT_EQ(form.CmbKind->count(), 2);
  EXPECT_EQ(form.CmbKind->itemText(1), "b");
  // Constraints: VCL's 0 is no limit.
  TrtProperty constraints(form.Gauge, "Constraints");
  SetPropertyString(constraints.GetAsObject(), "MaxWidth", "80");
  EXPECT_EQ(form.Gauge->maximumWidth(), 80);
  SetPropertyString(constraints.GetAsObject(), "MaxWidth", "0");
  EXPECT_EQ(form.Gauge->maximumWidth(), QWIDGETSIZE_MAX);
  // Glyph and Picture: pictures.
  QPixmap blue(8, 8);
  blue.fill(Qt::blue);
  TrtProperty glyph(form.BtnOk, "Glyph"), picture(form.ImgLogo, "Picture");
  qobject_cast<TrtGraphic*>(glyph.GetAsObject())->SetGraphic(blue);
  qobject_cast<TrtGraphic*>(picture.GetAsObject())->SetGraphic(blue);
  EXPECT_FALSE(form.BtnOk->icon().isNull());
  EXPECT_EQ(form.ImgLogo->pixmap().toImage().pixelColor(4, 4), QColor(Qt::blue));
}

TEST(clRTTI, AssignPublishedPropsCopiesTheVisibleOnes) {
  TTestGauge source, dest;
  SetPropertyString(&source, "Count", "5");
  SetPropertyString(&source, "Align", "alRight");
  SetPropertyString(&source, "Ratio", "2.5");
  AssignSomePublishedProps(&source, &dest, {TTypeKind::tkInteger, TTypeKind::tkEnumeration}, {"align"});
  EXPECT_EQ(dest.FCount, 5);
  EXPECT_EQ(dest.FAlign, TTestGauge::alNone);
  EXPECT_EQ(dest.FRatio, 0);
  AssignPublishedProps(&source, &dest, {TTypeKind::tkFloat});
  EXPECT_EQ(dest.FRatio, 2.5);
}

TEST(clRTTI, LookupIsOwnerScoped) {
  TTestForm form;
  // The form owns its frames but not what they own.
  const std::vector<QObject*> titles = rtFindOwnedComponents(&form, "labtitle");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], form.LabTitle);
  EXPECT_EQ(rtFindOwnedComponents(&form, "LabInfo").size(), 0u);
  EXPECT_EQ(rtFindOwnedComponents(&form, "FrameX").front(), form.FrameX);
  EXPECT_EQ(rtFindOwnedComponents(form.FrameX, "LabInfo").front(), form.FrameX->LabInfo);
  EXPECT_EQ(rtOwnerOf(form.FrameX->LabInfo), form.FrameX);
  EXPECT_EQ(rtOwnerOf(form.FrameX), &form);
  // A label owns nothing.
  EXPECT_TRUE(rtOwnedComponents(form.LabTitle).empty());
}

TEST(clRTTI, GlobalComponentsAreTheFormsThenTheDataModules) {
  TTestForm form;
  auto module = std::make_unique<TTestDataModule>();
  EXPECT_EQ(rtFindGlobalComponent("FORMTEST"), &form);
  EXPECT_EQ(rtFindGlobalComponent("BtnOk"), form.BtnOk);
  EXPECT_EQ(rtFindGlobalComponent("DMTest"), module.get());
  EXPECT_EQ(rtFindGlobalComponent("SkinManager"), module->SkinManager);
  EXPECT_EQ(rtFindGlobalComponent("LabInfo"), nullptr);  // owned by the frames
  EXPECT_EQ(rtFindGlobalComponent("FrameX"), form.FrameX);
  const std::vector<QObject*> list = rtGlobalComponentList();
  EXPECT_EQ(std::count(list.begin(), list.end(), form.BtnOk), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), module->SkinManager), 1);
  module.reset();
  EXPECT_EQ(rtFindGlobalComponent("DMTest"), nullptr);
}

}  // namespace
}  // namespace QNTests
