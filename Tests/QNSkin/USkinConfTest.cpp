#include "QNSkin/USkinConf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "QNSkin/TSkinFixture.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UIniFile.h"
#include "QNUtils/UUtils.h"

namespace QNTests {
namespace {

using QNSkin::TFont;
using QNSkin::TSkinConf;

TEST_F(TSkinTest, VariantEntriesComeFirstAndWinOneByOne) {
  struct TCase {
    std::string Lang, Caption;
  };
  for (const TCase& row : {TCase{"fr", TEST_CAPTION}, TCase{"de", "Plain caption"}, TCase{"FR", TEST_CAPTION}}) {
    const TSkinConf conf(Skin("Lang.skn"), row.Lang);
    EXPECT_EQ(conf.GetValue("main", "CAPTION"), row.Caption) << row.Lang;
    EXPECT_EQ(conf.GetValue("Main", "Hint"), "Plain hint") << row.Lang;
    // The variant never stands alone, and a section of another language is never read.
    EXPECT_EQ(conf.GetProperty("Dialog", "Caption"), nullptr) << row.Lang;
    EXPECT_EQ(conf.GetProperty("Other.xx", "Caption"), nullptr) << row.Lang;
    EXPECT_EQ(conf.GetProperty("Other", "Caption"), nullptr) << row.Lang;
  }
}

TEST_F(TSkinTest, EntriesApplyVariantFirstThenBaseInFileOrder) {
  // Caption and windowTitle name one property of a form, Hint and toolTip another: the entry
  // applied last shows through.
  FFolder.Write("Order.skn", "[Main.fr]\nCaption=fr\nHINT=fr\n[Main]\nwindowTitle=base\nhint=base\ntoolTip=tip\n");
  QWidget form;
  form.setObjectName("Main");
  const TSkinConf conf(Skin("Order.skn"), "fr");
  EXPECT_EQ(conf.GetValue("Main", "hint"), "fr");
  conf.Push(&form, "Main");
  EXPECT_EQ(form.windowTitle(), "base");
  EXPECT_EQ(form.toolTip(), "tip");
}

TEST_F(TSkinTest, AMissingMessageKeyGivesTheMissingResourceText) {
  FFolder.Write("Msg.skn", "[Main]\nCaption=#MSG:Skin.Test.Nowhere\nHint=#msg:Skin.Test.Caption\n");
  const TSkinConf conf(Skin("Msg.skn"), "en");
  EXPECT_EQ(conf.GetValue("Main", "Caption"), "<missing resource: Skin.Test.Nowhere>");
  EXPECT_EQ(conf.GetValue("Main", "Hint"), TEST_CAPTION);
}

TEST_F(TSkinTest, FontsWinWholeAndTakeQualifiersFromTheirOwnSection) {
  const TFont defaults;
  struct TCase {
    std::string Lang, Font;
    QString Face;
    int Size;    // 0: the default size
    int Height;  // 0: not checked
    TFont::TFontStyles Style;
    QColor Color;  // invalid: the default window-text colour
    TFont::TFontPitch Pitch;
    int Charset;
  };
  const TCase rows[] = {
      {"en", "Title", "DejaVu Sans", 10, 0, TFont::fsBold, QColor(Qt::red), TFont::fpDefault, 1},
      {"fr", "Title", "DejaVu Serif", 14, 0, {}, QColor(), TFont::fpDefault, 1},
      {"en", "Body", "DejaVu Sans", 12, 0, TFont::fsItalic | TFont::fsUnderline, QColor(), TFont::fpDefault, 1},
      {"en", "Mono", "DejaVu Sans Mono", 0, 0, {}, QColor(0, 255, 0), TFont::fpFixed, 204},
      {"en", "Pixels", "DejaVu Sans", 0, -18, {}, QColor(), TFont::fpDefault, 1},
      {"en", "Soft", "DejaVu Sans", 0, 0, {}, QColor(), TFont::fpDefault, 1},
  };
  for (const TCase& row : rows) {
    const TSkinConf conf(Skin("Fonts.skn"), row.Lang);
    const std::string name = row.Lang + "/" + row.Font;
    const QNSkin::TSkinFont* skinFont = conf.GetFont("Main", row.Font);
    ASSERT_NE(skinFont, nullptr) << name;
    const TFont& font = skinFont->GetFont();
    EXPECT_EQ(skinFont->GetName(), row.Font) << name;
    EXPECT_EQ(font.GetName(), row.Face) << name;
    if (row.Height == 0) {
      EXPECT_EQ(font.GetSize(), row.Size ? row.Size : defaults.GetSize()) << name;
    } else {
      EXPECT_EQ(font.GetHeight(), row.Height) << name;
    }
    EXPECT_EQ(font.GetStyle(), row.Style) << name;
    EXPECT_EQ(font.GetColor(), row.Color.isValid() ? row.Color : defaults.GetColor()) << name;
    EXPECT_EQ(font.GetPitch(), row.Pitch) << name;
    EXPECT_EQ(font.GetCharset(), row.Charset) << name;
  }
}

TEST_F(TSkinTest, FontAndImagePrefixesMatchInAnyCaseAndUnknownNamesStayText) {
  struct TCase {
    const char* Entry;
    bool Bound;
    const char* Value;
  };
  const TSkinConf fonts(Skin("Fonts.skn"), "en");
  for (const TCase& row : {TCase{"Upper", true, ""}, TCase{"Spaced", false, "#font: Title"},
                           TCase{"Missing", false, "#FONT:Nope"}, TCase{"Orphan", false, "#font:Orphan"}}) {
    EXPECT_EQ(fonts.GetFont("Main", row.Entry) != nullptr, row.Bound) << row.Entry;
    EXPECT_EQ(fonts.GetValue("Main", row.Entry), row.Value) << row.Entry;
  }
  const TSkinConf images(Skin("Images.skn"), "en");
  for (const TCase& row : {TCase{"Logo", true, ""}, TCase{"Spaced", false, "#image: Plain"},
                           TCase{"Unknown", false, "#image:Nope"}}) {
    EXPECT_EQ(images.GetImage("Main", row.Entry) != nullptr, row.Bound) << row.Entry;
    EXPECT_EQ(images.GetValue("Main", row.Entry), row.Value) << row.Entry;
  }
}

TEST_F(TSkinTest, AVariantWithoutItsBaseSectionDefinesNothing) {
  const TSkinConf fonts(Skin("FontsVariantOnly.skn"), "fr");
  EXPECT_EQ(fonts.GetFont("Main", "LabTitle.Font"), nullptr);
  EXPECT_EQ(fonts.GetValue("Main", "LabTitle.Font"), "#font:Title");
  const TSkinConf images(Skin("ImagesVariantOnly.skn"), "fr");
  EXPECT_EQ(images.GetImage("Main", "Logo"), nullptr);
  EXPECT_EQ(images.GetValue("Main", "Logo"), "#image:Plain");
}

TEST_F(TSkinTest, ImageFilesFromThePlainLoAndHiKeysJoinedToTheSkinFolder) {
  struct TCase {
    const char* Image;
    std::string Lo, Hi;
  };
  const std::string dir = FFolder.Path() + "/";
  const TCase rows[] = {
      {"Plain", dir + "red.png", ""},  // only the plain key: Lo
      {"Both", dir + "blue.png", dir + "red.png"},  // plain and Lo: the plain key gives Hi
      {"Pair", dir + "blue.png", dir + "red.png"},
      {"Empty", "", ""},
      {"Nested", dir + "pictures/red.png", ""},
  };
  // Names resolve against the skin's folder, never the process's current folder, which stays.
  const std::string before = QNUtils::GetCurrentDir();
  const TSkinConf conf(Skin("Images.skn"), "en");
  EXPECT_EQ(QNUtils::GetCurrentDir(), before);
  EXPECT_EQ(conf.GetBaseDir(), dir);
  for (const TCase& row : rows) {
    const std::string images = QNTests::ReadFile(Skin("Images.skn"));
    FFolder.Write("Each.skn", images + "\n[Each]\nX=#image:" + row.Image + "\n");
    const TSkinConf each(Skin("Each.skn"), "en");
    const QNSkin::TSkinImage* image = each.GetImage("Each", "X");
    ASSERT_NE(image, nullptr) << row.Image;
    EXPECT_EQ(image->GetLoFileName(), row.Lo) << row.Image;
    EXPECT_EQ(image->GetHiFileName(), row.Hi) << row.Image;
  }
}

TEST_F(TSkinTest, ARelativeSkinFileNameResolvesOnceAgainstTheCurrentFolder) {
  const std::string before = QNUtils::GetCurrentDir();
  ASSERT_EQ(chdir(FFolder.Path().c_str()), 0);
  std::unique_ptr<TSkinConf> conf;
  conf = std::make_unique<TSkinConf>("Images.skn", "en");
  // Another folder later changes nothing: the picture names are absolute already.
  ASSERT_EQ(chdir("/"), 0);
  const QPixmap* picture = conf->GetGraphic("Main", "Logo");
  ASSERT_EQ(chdir(before.c_str()), 0);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(MiddleColor(*picture), QColor(Qt::red));
}

TEST_F(TSkinTest, ColourDepthChoosesHiOrLoAndDamagedOrMissingPicturesGiveNone) {
  struct TCase {
    int Bits;
    const char* Image;
    QColor Expected;  // invalid: no picture
  };
  const TCase rows[] = {
      {8, "Plain", Qt::red},   {32, "Plain", Qt::red},     // a Lo file serves every display
      {8, "Both", Qt::blue},   {32, "Both", Qt::red},
      {8, "Pair", Qt::blue},   {32, "Pair", Qt::red},
      {8, "BadHi", Qt::blue},  {32, "BadHi", Qt::blue},    // a damaged Hi file falls back to Lo
      {32, "Bitmap", Qt::green}, {32, "Photo", Qt::red}, {32, "Icon", Qt::blue},
      {32, "Meta", QColor()},  {32, "Enhanced", QColor()}, // no metafile reader
      {32, "Gif", QColor()},   {32, "Missing", QColor()},  {32, "Mislabeled", QColor()},
      {32, "Empty", QColor()}, {32, "Nested", Qt::red},
  };
  const std::string images = QNTests::ReadFile(Skin("Images.skn"));
  for (const TCase& row : rows) {
    FColorBits = row.Bits;
    FFolder.Write("Each.skn", images + "\n[Each]\nX=#image:" + row.Image + "\n");
    const TSkinConf conf(Skin("Each.skn"), "en");
    const std::string name = std::to_string(row.Bits) + " bits, " + row.Image;
    const QPixmap* picture = conf.GetGraphic("Each", "X");
    ASSERT_EQ(picture != nullptr, row.Expected.isValid()) << name;
    // JPEG is lossy: a colour close enough.
    if (picture) {
      EXPECT_GT(CountPixels(picture->toImage(), picture->rect(), row.Expected), 200) << name;
    }
  }
}

TEST_F(TSkinTest, AnImageVariantWinsWhole) {
  const TSkinConf conf(Skin("Images.skn"), "fr");
  const QPixmap* picture = conf.GetGraphic("Main", "Logo");
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(MiddleColor(*picture), QColor(Qt::blue));
  EXPECT_EQ(conf.GetImage("Main", "Logo")->GetHiFileName(), "");
}

TEST_F(TSkinTest, APictureThatLoadsNeitherFileIsTriedAgain) {
  FFolder.Write("Late.skn", "[Images]\nLate=late.png\n[Main]\nX=#image:Late\n");
  const TSkinConf conf(Skin("Late.skn"), "en");
  EXPECT_EQ(conf.GetGraphic("Main", "X"), nullptr);
  std::filesystem::copy_file(FFolder / "red.png", FFolder / "late.png");
  ASSERT_NE(conf.GetGraphic("Main", "X"), nullptr);
}

TEST_F(TSkinTest, FillImageListSkipsEntriesWithoutPictures) {
  // C: a green square in a white frame, smaller than A.
  QImage framed(8, 8, QImage::Format_RGB32);
  framed.fill(Qt::white);
  for (int y = 2; y < 6; ++y) {
    for (int x = 2; x < 6; ++x) framed.setPixelColor(x, y, Qt::green);
  }
  ASSERT_TRUE(framed.save(QString::fromStdString(FFolder / "framed.png")));
  FFolder.Write("List.skn", "[Images]\nA=red.png\nB=nowhere.png\nC=framed.png\n[Main]\nA=#image:A\nB=#image:B\n"
                            "C=#image:C\n");
  const TSkinConf conf(Skin("List.skn"), "en");
  QNSkin::TSkinImageList list;
  const std::string_view names[] = {"A", "B", "C", "Nope"};
  conf.FillImageList(list, "Main", names);
  ASSERT_EQ(list.Images.size(), 2u);
  EXPECT_EQ(list.Width, 16);
  EXPECT_EQ(list.Height, 16);
  // Each picture is masked by the colour of its bottom-left pixel.
  const QImage c = list.Images[1].toImage();
  EXPECT_EQ(c.pixelColor(0, 7).alpha(), 0);
  EXPECT_EQ(c.pixelColor(3, 3), QColor(Qt::green));
  // Not cleared first.
  conf.FillImageList(list, "Main", names);
  EXPECT_EQ(list.Images.size(), 4u);
}

TEST_F(TSkinTest, AMissingFileOrSectionIsNoError) {
  const TSkinConf conf(Skin("Nowhere.skn"), "en");
  EXPECT_EQ(conf.GetProperty("Main", "Caption"), nullptr);
  EXPECT_EQ(conf.GetValue("Main", "Caption"), "");
  EXPECT_EQ(conf.GetGraphic("Main", "Logo"), nullptr);
  QWidget form;
  conf.Push(&form, "Main");
  EXPECT_EQ(form.windowTitle(), "");
}

TEST_F(TSkinTest, QualifiersThatDoNotConvertRaiseOutOfCreate) {
  struct TCase {
    const char* Lang;
    const char* Key;
  };
  for (const TCase& row : {TCase{"charset", "Title.Charset"}, TCase{"range", "Title.Charset"},
                           TCase{"style", "Title.Style"}, TCase{"comma", "Title.Style"},
                           TCase{"color", "Title.Color"}, TCase{"number", "Title.Color"},
                           TCase{"pitch", "Title.Pitch"}}) {
    try {
      TSkinConf conf(Skin("BadFonts.skn"), row.Lang);
      ADD_FAILURE() << row.Lang << " loaded";
    } catch (const QNUtils::EConvertError& E) {
      EXPECT_NE(E.Message().find(row.Key), std::string::npos) << row.Lang << ": " << E.Message();
    }
  }
  EXPECT_NO_THROW(TSkinConf(Skin("BadFonts.skn"), "en"));
}

TEST_F(TSkinTest, BinaryGarbageLoadsAsAnEmptyOrPartialSkin) {
  std::mt19937 random(19);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  FFolder.Write("Garbage.skn", garbage);
  EXPECT_NO_THROW(TSkinConf(Skin("Garbage.skn"), "en"));
  // Valid sections before the garbage survive it.
  FFolder.Write("Partial.skn", "[Main]\nCaption=Kept\n" + garbage + "\n[Images]\nX=red.png\n\xff\xfe[");
  const TSkinConf partial(Skin("Partial.skn"), "en");
  EXPECT_EQ(partial.GetValue("Main", "Caption").substr(0, 4), "Kept");
  // A UTF-16 byte-order mark before garbage is garbage too.
  FFolder.Write("Wide.skn", "\xff\xfe" + garbage.substr(0, 4097));
  EXPECT_NO_THROW(TSkinConf(Skin("Wide.skn"), "en"));
}

TEST_F(TSkinTest, AnOversizedFileGivesAClearError) {
  const std::string name = FFolder.Write("Huge.skn", "[Main]\nCaption=x\n");
  std::filesystem::resize_file(name, QNUtils::TIniFile::MaxFileSize + 1);
  try {
    TSkinConf conf(name, "en");
    ADD_FAILURE() << "loaded";
  } catch (const QNUtils::EInOutError& E) {
    EXPECT_NE(E.Message().find("Huge.skn"), std::string::npos) << E.Message();
    EXPECT_NE(E.Message().find("larger than"), std::string::npos) << E.Message();
  }
}

}  // namespace
}  // namespace QNTests
