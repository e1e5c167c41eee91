// The cases and probes of the own controls' pictures, shared by the offscreen tests and the
// screenshots on a real display: a pie chart of 200 by 110 pixels with a side of 10, and the
// tool button's states.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>

#include <cstdlib>
#include <string>

namespace QNTests {

inline constexpr int PIE_WIDTH = 200, PIE_HEIGHT = 110, PIE_DEPTH = 10;

struct TPieCase {
  const char* Name;
  int Minimum, Maximum, Value;
  // One letter per probe of PIE_PROBES: U used, F free, u used shadow, f free shadow.
  const char* Expected;
};

// Points just above and below the leftmost point, the top, just above the rightmost point and
// the bottom of the top ellipse, then the side at its left, middle and right.
inline const QPoint PIE_PROBES[] = {{8, 46},  {8, 54},   {100, 8},  {192, 46},
                                    {100, 92}, {15, 81}, {100, 105}, {185, 81}};

inline const TPieCase PIE_CASES[] = {
    {"value 0", 0, 100, 0, "FFFFFfff"},
    {"value 50", 0, 100, 50, "UFUUFfff"},  // clockwise from 9 to 3 o'clock
    {"value 80", 0, 100, 80, "UFUUUfuu"},  // the side right of the end point is used
    {"value 100", 0, 100, 100, "UUUUUuuu"},
    {"minimum 20, value 60", 20, 100, 60, "UFUUFfff"},
    {"minimum 20, value 20", 20, 100, 20, "FFFFFfff"},
    {"above the maximum", 0, 100, 150, "UUUUUuuu"},
    {"below the minimum", 0, 100, -10, "FFFFFfff"},
};

inline QColor PieColor(char Letter) {
  switch (Letter) {
    case 'U': return QColor(0, 0, 255);
    case 'F': return QColor(255, 0, 255);
    case 'u': return QColor(0, 0, 128);
    default: return QColor(128, 0, 128);
  }
}

inline bool Near(const QColor& A, const QColor& B) {
  return std::abs(A.red() - B.red()) < 40 && std::abs(A.green() - B.green()) < 40 &&
         std::abs(A.blue() - B.blue()) < 40;
}

inline std::string Describe(const QColor& Color) {
  return "(" + std::to_string(Color.red()) + "," + std::to_string(Color.green()) + "," +
         std::to_string(Color.blue()) + ")";
}

// Checks the chart's picture, whose top-left corner is at Origin in Image.
inline void ExpectPie(const QImage& Image, const QPoint& Origin, const TPieCase& Case) {
  for (std::size_t i = 0; i < std::size(PIE_PROBES); ++i) {
    const QColor pixel = Image.pixelColor(Origin + PIE_PROBES[i]);
    EXPECT_TRUE(Near(pixel, PieColor(Case.Expected[i])))
        << Case.Name << ", probe " << i << " at (" << PIE_PROBES[i].x() << "," << PIE_PROBES[i].y() << "): "
        << Describe(pixel) << " instead of " << Case.Expected[i];
  }
}

}  // namespace QNTests

#include <QPainter>
#include <QPixmap>

#include "QNSkin/AdvToolBtn.h"

namespace QNTests {

// Tool buttons of 40 by 40 pixels, flat, white-ish, with a 16 by 16 glyph: a blue square in
// the middle of magenta, its transparent colour (the bottom-left pixel).
inline constexpr int BUTTON_SIZE = 40;
inline const QColor BUTTON_COLOR(250, 250, 250);

inline QPixmap TestGlyph(const QColor& Square = Qt::blue) {
  QPixmap glyph(16, 16);
  glyph.fill(Qt::magenta);
  QPainter painter(&glyph);
  painter.fillRect(4, 4, 8, 8, Square);
  return glyph;
}

inline void SetUpButton(QNSkin::TAdvToolButton& Button) {
  Button.resize(BUTTON_SIZE, BUTTON_SIZE);
  Button.SetFlat(true);
  Button.SetColor(BUTTON_COLOR);
  Button.SetGlyph(TestGlyph());
}

enum class TButtonLook { Up, Hot, Down, Disabled, HotShaded };

// Checks the picture of a button set up by SetUpButton at Origin in Image. Unhovered, the glyph
// sits in the middle (12..27), its square at 16..23; hovered it rises by one pixel.
inline void ExpectButton(const QImage& Image, const QPoint& Origin, TButtonLook Look, const char* Name) {
  const auto at = [&](int X, int Y) { return Image.pixelColor(Origin + QPoint(X, Y)); };
  const QColor grey(128, 128, 128);
  switch (Look) {
    case TButtonLook::Up:
      EXPECT_TRUE(Near(at(0, 0), BUTTON_COLOR)) << Name << ": no frame until hovered, " << Describe(at(0, 0));
      EXPECT_TRUE(Near(at(5, 5), BUTTON_COLOR)) << Name;
      EXPECT_TRUE(Near(at(20, 20), Qt::blue)) << Name;
      EXPECT_TRUE(Near(at(13, 13), BUTTON_COLOR)) << Name << ": the glyph's magenta is transparent";
      break;
    case TButtonLook::Hot:
    case TButtonLook::HotShaded:
      EXPECT_TRUE(Near(at(0, 0), grey)) << Name << ": the grey frame, " << Describe(at(0, 0));
      EXPECT_TRUE(Near(at(5, 5), QColor(199, 199, 202))) << Name << ": ColorHot, " << Describe(at(5, 5));
      EXPECT_TRUE(Near(at(15, 15), Qt::blue)) << Name << ": the glyph rose";
      EXPECT_TRUE(Near(at(24, 24), Look == TButtonLook::HotShaded ? grey : QColor(199, 199, 202)))
          << Name << ": the shade at (+2, +2), " << Describe(at(24, 24));
      break;
    case TButtonLook::Down:
      EXPECT_TRUE(Near(at(0, 0), grey)) << Name << ": " << Describe(at(0, 0));
      EXPECT_TRUE(Near(at(5, 5), QColor(210, 211, 216))) << Name << ": ColorDown, " << Describe(at(5, 5));
      EXPECT_TRUE(Near(at(20, 20), Qt::blue)) << Name;
      break;
    case TButtonLook::Disabled:
      EXPECT_TRUE(Near(at(0, 0), BUTTON_COLOR)) << Name;
      // Blue (0, 0, 255) greys to round(255 / 3) div 2 + 96 = 138.
      EXPECT_TRUE(Near(at(20, 20), QColor(138, 138, 138))) << Name << ": " << Describe(at(20, 20));
      EXPECT_TRUE(Near(at(13, 13), BUTTON_COLOR)) << Name << ": the grey glyph's background is transparent";
      break;
  }
}

}  // namespace QNTests
