#include "QNSkin/UPieChart.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "QNUtils/UExceptions.h"
#include "RTTI/clRTTI.h"

namespace QNSkin {
namespace {

// Defaults in the platform's $00BBGGRR form.
constexpr TColor DEFAULT_COLORS[TPieColors::ColorCount] = {0xFF00FF, 0x800080, 0xFF0000, 0x800000, 0};

// The box (X1, Y1)-(X2, Y2), right and bottom edges excluded, as a rectangle that a one-pixel
// pen strokes on exactly those pixels.
QRect Box(int X1, int Y1, int X2, int Y2) { return QRect(X1, Y1, X2 - X1 - 1, Y2 - Y1 - 1); }

// A sector of the ellipse in Box from the angle Start (degrees counter-clockwise from 3
// o'clock) over Span degrees (negative: clockwise). Qt draws nothing for a span of 0 and a
// whole turn only up to rounding: the two ends are drawn here on purpose.
void DrawSector(QPainter& Painter, const QRect& Box, double Start, double Span, bool Pie) {
  if (std::abs(Span) >= 360) {
    Painter.drawEllipse(Box);
  } else if (Span != 0) {
    const int start = static_cast<int>(std::lround(Start * 16)), span = static_cast<int>(std::lround(Span * 16));
    if (Pie) {
      Painter.drawPie(Box, start, span);
    } else {
      Painter.drawArc(Box, start, span);
    }
  }
}

void UseColor(QPainter& Painter, const QColor& Color) {
  Painter.setPen(Color);
  Painter.setBrush(Color);
}

}  // namespace

TPieColors::TPieColors(TPieChart* AOwner) : QObject(AOwner), FOwner(AOwner) {
  for (int i = 0; i < ColorCount; ++i) FColors[i] = ColorToQColor(DEFAULT_COLORS[i]);
}

void TPieColors::Assign(const TPieColors& Source) {
  std::copy(std::begin(Source.FColors), std::end(Source.FColors), std::begin(FColors));
  if (FOwner) FOwner->update();
}

QColor TPieColors::GetPieColor(int Index) const {
  QNUtils::QNAssert(Index >= 0 && Index < ColorCount, "UPieChart: colour index out of range");
  return FColors[Index];
}

void TPieColors::SetPieColor(int Index, const QColor& Value) {
  QNUtils::QNAssert(Index >= 0 && Index < ColorCount, "UPieChart: colour index out of range");
  FColors[Index] = Value;
  if (FOwner) FOwner->update();
}

TPieChart::TPieChart(QWidget* Parent)
    : QWidget(Parent), FColors(new TPieColors(this)), FColor(palette().color(QPalette::Window)) {}

void TPieChart::SetColors(TPieColors* Value) {
  if (Value && Value != FColors) FColors->Assign(*Value);
}

void TPieChart::SetAndRepaint(int& Field, int Value) {
  if (Field == Value) return;
  Field = Value;
  update();
}

void TPieChart::SetMinimum(int Value) { SetAndRepaint(FMinimum, Value); }
void TPieChart::SetMaximum(int Value) { SetAndRepaint(FMaximum, Value); }
void TPieChart::SetValue(int Value) { SetAndRepaint(FValue, Value); }

void TPieChart::SetDepth(int Value) {
  if (Value >= 0) SetAndRepaint(FDepth, Value);
}

void TPieChart::SetColor(const QColor& Value) {
  if (FColor == Value) return;
  FColor = Value;
  update();
}

double TPieChart::UsedAngle() const {
  if (FMaximum == FMinimum) return 0;
  // In floating point: the differences of two integers may not fit one.
  const double angle = (static_cast<double>(FValue) - FMinimum) * 360 / (static_cast<double>(FMaximum) - FMinimum);
  return std::clamp(angle, 0.0, 360.0);
}

void TPieChart::paintEvent(QPaintEvent*) {
  const int W = width(), H = height(), D = FDepth;
  const int cx = W / 2, ry = (H - D) / 2;
  const double angle = UsedAngle();
  const auto whole = static_cast<long>(std::floor(angle));
  const bool full = whole != 0 && whole % 360 == 0;
  const bool big = whole % 360 > 180;
  // The end of the used part on the top ellipse: 0 degrees is its leftmost point, and the used
  // part runs clockwise from there.
  const double r = (180 - angle) / 180 * std::numbers::pi;
  const int px = cx + static_cast<int>(std::floor(std::cos(r) * cx));
  const int py = ry - static_cast<int>(std::floor(std::sin(r) * ry));
  const QRect top = Box(0, 0, W, H - D), bottom = Box(0, D, W, H);

  QPainter painter(this);
  painter.fillRect(rect(), FColor);
  const auto side = [&](const QColor& Color) {
    painter.fillRect(QRect(0, ry, W, D), Color);
    UseColor(painter, Color);
    DrawSector(painter, bottom, 180, 180, true);
  };
  if (D > 0) {
    side(FColors->GetPieColor(full ? TPieColors::UsedShadowIndex : TPieColors::FreeShadowIndex));
    if (big) {
      // The side right of the end point belongs to the used part.
      const QRect right(px, ry, W - px, H - ry);
      painter.save();
      painter.setClipRect(right);
      painter.fillRect(right, FColor);
      side(FColors->GetUsedShadowColor());
      painter.restore();
    }
  }
  UseColor(painter, FColors->GetUsedColor());
  DrawSector(painter, top, 180, -angle, true);
  UseColor(painter, FColors->GetFreeColor());
  DrawSector(painter, top, 180, 360 - angle, true);

  painter.setPen(FColors->GetLineColor());
  painter.setBrush(Qt::NoBrush);
  if (D > 0) {
    DrawSector(painter, bottom, 180, 180, false);
    painter.drawLine(0, ry, 0, D + ry - 1);
    painter.drawLine(W - 1, ry, W - 1, D + ry - 1);
  }
  DrawSector(painter, top, 180, 360 - angle, false);
  DrawSector(painter, top, 180, -angle, true);
  if (big) painter.drawLine(px, py, px, py + D - 1);
}

}  // namespace QNSkin
