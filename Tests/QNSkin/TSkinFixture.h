// The skin tests' fixture: the skin files of Tests/Data/Skins copied into a folder of the test,
// beside the pictures they name (written here, damaged ones included), the test messages
// loaded, and the screen's colour depth chosen by the test.
#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPixmap>

#include <filesystem>
#include <string>

#include "Common/TTestFolder.h"
#include "QNSkin/USkinConf.h"
#include "QNUtils/UMessages.h"

namespace QNTests {

inline constexpr const char* TEST_CAPTION = "Skinned caption";

// The colour of a picture's middle pixel.
inline QColor MiddleColor(const QPixmap& Picture) {
  const QImage image = Picture.toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Pixels of Image inside Area close to Colour (each channel within 60).
inline int CountPixels(const QImage& Image, const QRect& Area, const QColor& Colour) {
  int count = 0;
  const QRect inside = Area.intersected(Image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor pixel = Image.pixelColor(x, y);
      if (std::abs(pixel.red() - Colour.red()) < 60 && std::abs(pixel.green() - Colour.green()) < 60 &&
          std::abs(pixel.blue() - Colour.blue()) < 60) {
        ++count;
      }
    }
  }
  return count;
}

class TSkinTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QN_TEST_DATA_DIR) + "/Skins")) {
      std::filesystem::copy_file(entry.path(), FFolder / entry.path().filename().string());
    }
    SavePicture("red.png", Qt::red, "PNG");
    SavePicture("blue.png", Qt::blue, "PNG");
    SavePicture("pictures/red.png", Qt::red, "PNG");
    SavePicture("green.bmp", Qt::green, "BMP");
    SavePicture("red.jpg", Qt::red, "JPEG");
    SavePicture("red-jpeg.png", Qt::red, "JPEG");
    SavePicture("blue.ico", Qt::blue, "ICO");
    // A PNG signature before garbage, a metafile header before nothing, a GIF of one pixel.
    FFolder.Write("damaged.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not a picture at all");
    FFolder.Write("picture.wmf", std::string("\xD7\xCD\xC6\x9A\0\0", 6));
    FFolder.Write("picture.emf", std::string("\x01\0\0\0", 4));
    FFolder.Write("red.gif", std::string("GIF89a\1\0\1\0\x80\0\0\xFF\0\0\0\0\0,\0\0\0\0\1\0\1\0\0\2\2D\1\0;", 35));
    const std::string messages = FFolder.Write("Messages.txt", std::string("[default]\nSkin.Test.Caption=") +
                                                                    TEST_CAPTION + "\n");
    QNUtils::LoadMessagesFromFile(messages, "en");
    QNSkin::SetScreenColorBitsSource([this] { return FColorBits; });
  }
  void TearDown() override { QNSkin::SetScreenColorBitsSource(nullptr); }

  // The copy of the skin file Name.
  std::string Skin(const std::string& Name) const { return FFolder / Name; }

  TTestFolder FFolder;
  int FColorBits = 32;

 private:
  void SavePicture(const std::string& Name, const QColor& Colour, const char* Format) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Colour);
    std::filesystem::create_directories(std::filesystem::path(FFolder / Name).parent_path());
    ASSERT_TRUE(image.save(QString::fromStdString(FFolder / Name), Format)) << Name;
  }
};

}  // namespace QNTests
