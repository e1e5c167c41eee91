#include "QNSkin/AdvToolBtn.h"

#include <QApplication>
#include <QBitmap>
#include <QCursor>
#include <qdrawutil.h>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcutEvent>

#include <cmath>

namespace QNSkin {
namespace {

const QColor FRAME_GREY(128, 128, 128);

// Picture drawn with its transparent colour: the colour of its bottom-left pixel, unless that
// pixel is transparent already (a picture with an alpha channel of its own).
QPixmap Transparent(const QPixmap& Picture) {
  const QImage image = Picture.toImage();
  const QRgb corner = image.pixel(0, image.height() - 1);
  if (qAlpha(corner) == 0) return Picture;
  QPixmap masked = Picture;
  masked.setMask(QBitmap::fromImage(image.createMaskFromColor(corner, Qt::MaskInColor)));
  return masked;
}

}  // namespace

QImage GreyGlyph(const QImage& Glyph) {
  QImage grey = Glyph.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < grey.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(grey.scanLine(y));
    for (int x = 0; x < grey.width(); ++x) {
      const QRgb pixel = line[x];
      const int level =
          static_cast<int>(std::lround((qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3.0)) / 2 + 96;
      line[x] = qRgba(level, level, level, qAlpha(pixel));
    }
  }
  return grey;
}

// Runs the button's Loaded step when the form that makes it has been built.
class TAdvToolButton::TLoadedStep final : public TComponent {
 public:
  explicit TLoadedStep(TAdvToolButton* Button) : TComponent(Button), FButton(Button) {}
  void Loaded() override {
    TComponent::Loaded();
    FButton->Loaded();
  }

 private:
  TAdvToolButton* FButton;
};

TAdvToolButton::TAdvToolButton(QWidget* Parent)
    : QWidget(Parent), FColor(palette().color(QPalette::Button)), FLoading(new TLoadedStep(this)) {
  resize(23, 22);
  if (!FLoading->GetLoading()) Loaded();
}

void TAdvToolButton::Loaded() {
  FState = isEnabled() ? bsUp : bsDisabled;
  if (FShaded) GenerateShade();
}

void TAdvToolButton::SetCaption(const QString& Value) {
  if (FCaption == Value) return;
  FCaption = Value;
  if (FShortcut) releaseShortcut(FShortcut);
  const QKeySequence accelerator = QKeySequence::mnemonic(Value);
  FShortcut = accelerator.isEmpty() ? 0 : grabShortcut(accelerator);
  update();
}

void TAdvToolButton::SetAllowAllUp(bool Value) {
  if (FAllowAllUp == Value) return;
  FAllowAllUp = Value;
  UpdateExclusive();
}

void TAdvToolButton::SetColorField(QColor& Field, const QColor& Value) {
  if (Field == Value) return;
  Field = Value;
  update();
}

void TAdvToolButton::SetColor(const QColor& Value) { SetColorField(FColor, Value); }
void TAdvToolButton::SetColorDown(const QColor& Value) { SetColorField(FColorDown, Value); }
void TAdvToolButton::SetColorHot(const QColor& Value) { SetColorField(FColorHot, Value); }

void TAdvToolButton::SetDown(bool Value) {
  if (FGroupIndex == 0) Value = false;
  if (Value == FDown) return;
  if (FDown && !FAllowAllUp) return;
  FDown = Value;
  FState = Value ? bsExclusive : bsUp;
  update();
  if (Value) UpdateExclusive();
}

void TAdvToolButton::SetFlat(bool Value) {
  if (FFlat == Value) return;
  FFlat = Value;
  update();
}

void TAdvToolButton::SetGlyph(const QPixmap& Value) {
  FGlyph = Value;
  // Made once: a later glyph keeps the first grey picture.
  if (FGlyphDisabled.isNull() && !Value.isNull()) FGlyphDisabled = QPixmap::fromImage(GreyGlyph(Value.toImage()));
  update();
}

void TAdvToolButton::SetGlyphHot(const QPixmap& Value) {
  FGlyphHot = Value;
  update();
}

void TAdvToolButton::SetGlyphDown(const QPixmap& Value) {
  FGlyphDown = Value;
  update();
}

void TAdvToolButton::SetGlyphDisabled(const QPixmap& Value) {
  FGlyphDisabled = Value;
  update();
}

void TAdvToolButton::SetGroupIndex(int Value) {
  if (FGroupIndex == Value) return;
  FGroupIndex = Value;
  UpdateExclusive();
}

void TAdvToolButton::SetLayout(TButtonLayout Value) {
  if (FLayout == Value) return;
  FLayout = Value;
  update();
}

void TAdvToolButton::SetMargin(int Value) {
  if (Value == FMargin || Value < -1) return;
  FMargin = Value;
  update();
}

void TAdvToolButton::SetShaded(bool Value) {
  if (FShaded == Value) return;
  FShaded = Value;
  if (FShaded && !FLoading->GetLoading()) GenerateShade();
  update();
}

void TAdvToolButton::SetSpacing(int Value) {
  if (FSpacing == Value) return;
  FSpacing = Value;
  update();
}

void TAdvToolButton::Click() {
  if (FOnClick) FOnClick(this);
}

void TAdvToolButton::GenerateShade() {
  if (FGlyph.isNull()) return;
  const QImage glyph = FGlyph.toImage().convertToFormat(QImage::Format_ARGB32);
  const QRgb transparent = glyph.pixel(0, glyph.height() - 1);
  QImage shade(glyph.size(), QImage::Format_ARGB32);
  for (int y = 0; y < glyph.height(); ++y) {
    for (int x = 0; x < glyph.width(); ++x) {
      const QRgb pixel = glyph.pixel(x, y);
      const bool opaque = pixel != transparent && qAlpha(pixel) != 0;
      shade.setPixel(x, y, opaque ? FRAME_GREY.rgb() : transparent);
    }
  }
  FShade = QPixmap::fromImage(shade);
}

void TAdvToolButton::paintEvent(QPaintEvent*) {
  if (!isEnabled()) {
    FState = bsDisabled;
    FDragging = false;
  } else if (FState == bsDisabled) {
    FState = FDown && FGroupIndex != 0 ? bsExclusive : bsUp;
  }
  QPainter painter(this);
  QRect client = rect();
  const bool pressed = FState == bsDown || FState == bsExclusive;
  const bool hot = FMouseInControl && isEnabled();
  const QBrush face = palette().button();
  if (FFlat) {
    if (pressed || hot) qDrawShadePanel(&painter, client, palette(), pressed, 1, &face);
    if (!hot) {
      painter.fillRect(client, FColor);
    } else {
      painter.fillRect(client, FState == bsDown ? FColorDown : FColorHot);
      painter.setPen(FRAME_GREY);
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(client.adjusted(0, 0, -1, -1));
    }
    client.adjust(1, 1, -1, -1);
  } else {
    qDrawWinButton(&painter, client, palette(), pressed, &face);
    client.adjust(2, 2, -2, -2);
  }
  QPoint offset;
  if (pressed) {
    if (FState == bsExclusive && (!FFlat || !FMouseInControl)) {
      painter.fillRect(client, face);
      painter.fillRect(client, QBrush(palette().color(QPalette::Light), Qt::Dense4Pattern));
    }
    if (!FFlat) offset = QPoint(1, 1);
  } else if (FFlat && hot) {
    // The hovered flat button's glyph rises.
    offset = QPoint(-1, -1);
  }
  DrawButton(painter, client, offset);
}

void TAdvToolButton::DrawButton(QPainter& Painter, const QRect& Client, const QPoint& Offset) {
  QPoint glyphPos;
  QRect textBounds;
  CalcButtonLayout(Client, Offset, glyphPos, textBounds);
  DrawButtonGlyph(Painter, glyphPos);
  // Only the glyph rises: the caption goes back down.
  if (FFlat && FMouseInControl && isEnabled() && FState != bsDown && FState != bsExclusive) {
    textBounds.translate(1, 1);
  }
  DrawButtonText(Painter, textBounds);
}

void TAdvToolButton::CalcButtonLayout(const QRect& Client, const QPoint& Offset, QPoint& GlyphPos,
                                      QRect& TextBounds) const {
  const QSize glyph = FGlyph.isNull() ? QSize(0, 0) : FGlyph.size();
  const QSize text = FCaption.isEmpty()
                         ? QSize(0, 0)
                         : fontMetrics().boundingRect(QRect(0, 0, Client.width(), 0), Qt::TextShowMnemonic, FCaption).size();
  TButtonLayout layout = FLayout;
  if (layoutDirection() == Qt::RightToLeft) {
    if (layout == blGlyphLeft) {
      layout = blGlyphRight;
    } else if (layout == blGlyphRight) {
      layout = blGlyphLeft;
    }
  }
  const bool horizontal = layout == blGlyphLeft || layout == blGlyphRight;
  QPoint glyphPos, textPos;
  // Across the axis each part is centred.
  if (horizontal) {
    glyphPos.setY((Client.height() - glyph.height() + 1) / 2);
    textPos.setY((Client.height() - text.height() + 1) / 2);
  } else {
    glyphPos.setX((Client.width() - glyph.width() + 1) / 2);
    textPos.setX((Client.width() - text.width() + 1) / 2);
  }
  const int client = horizontal ? Client.width() : Client.height();
  const int glyphSize = horizontal ? glyph.width() : glyph.height();
  const int textSize = horizontal ? text.width() : text.height();
  int margin = FMargin, spacing = FSpacing;
  if (textSize == 0 || glyphSize == 0) spacing = 0;
  if (margin == -1) {
    if (spacing == -1) {
      margin = spacing = (client - glyphSize - textSize) / 3;
    } else {
      margin = (client - glyphSize - spacing - textSize + 1) / 2;
    }
  } else if (spacing == -1) {
    spacing = ((client - margin - glyphSize) - textSize) / 2;
  }
  const bool glyphFirst = layout == blGlyphLeft || layout == blGlyphTop;
  const int glyphAt = glyphFirst ? margin : client - margin - glyphSize;
  const int textAt = glyphFirst ? glyphAt + glyphSize + spacing : glyphAt - spacing - textSize;
  if (horizontal) {
    glyphPos.setX(glyphAt);
    textPos.setX(textAt);
  } else {
    glyphPos.setY(glyphAt);
    textPos.setY(textAt);
  }
  const QPoint origin = Client.topLeft() + Offset;
  GlyphPos = glyphPos + origin;
  TextBounds = QRect(textPos + origin, text);
}

const QPixmap* TAdvToolButton::ChosenGlyph() const {
  if (FState == bsDisabled) return FGlyphDisabled.isNull() ? &FGlyph : &FGlyphDisabled;
  if (FMouseInControl) {
    if (FState == bsDown && !FGlyphDown.isNull()) return &FGlyphDown;
    if (!FGlyphHot.isNull()) return &FGlyphHot;
  }
  return &FGlyph;
}

void TAdvToolButton::DrawButtonGlyph(QPainter& Painter, const QPoint& GlyphPos) {
  const QPixmap* glyph = ChosenGlyph();
  if (glyph->isNull()) return;
  if (FMouseInControl && isEnabled() && FShaded && FState == bsUp && !FShade.isNull()) {
    Painter.drawPixmap(GlyphPos + QPoint(2, 2), Transparent(FShade));
  }
  Painter.drawPixmap(GlyphPos, Transparent(*glyph));
}

void TAdvToolButton::DrawButtonText(QPainter& Painter, QRect TextBounds) {
  if (FCaption.isEmpty()) return;
  constexpr int flags = Qt::AlignCenter | Qt::TextShowMnemonic;
  Painter.setBrush(Qt::NoBrush);
  if (FState == bsDisabled) {
    Painter.setPen(palette().color(QPalette::Light));
    Painter.drawText(TextBounds.translated(1, 1), flags, FCaption);
    Painter.setPen(palette().color(QPalette::Dark));
  } else {
    Painter.setPen(palette().color(QPalette::ButtonText));
  }
  Painter.drawText(TextBounds, flags, FCaption);
}

void TAdvToolButton::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton || !isEnabled()) {
    QWidget::mousePressEvent(Event);
    return;
  }
  if (!FDown) {
    FState = bsDown;
    update();
  }
  FDragging = true;
}

void TAdvToolButton::mouseMoveEvent(QMouseEvent* Event) {
  if (FDragging) {
    const bool inside = rect().contains(Event->position().toPoint());
    const TButtonState state = FDown ? bsExclusive : inside ? bsDown : bsUp;
    if (state != FState) {
      FState = state;
      update();
    }
  } else if (!FMouseInControl) {
    UpdateTracking();
  }
}

void TAdvToolButton::mouseReleaseEvent(QMouseEvent* Event) {
  if (!FDragging) {
    QWidget::mouseReleaseEvent(Event);
    return;
  }
  FDragging = false;
  const bool inside = rect().contains(Event->position().toPoint());
  if (FGroupIndex == 0) {
    FState = bsUp;
    FMouseInControl = false;
    if (inside) update();
  } else if (inside) {
    SetDown(!FDown);
  } else {
    if (FDown) FState = bsExclusive;
    update();
  }
  if (inside) Click();
  UpdateTracking();
}

void TAdvToolButton::mouseDoubleClickEvent(QMouseEvent* Event) {
  // The second press of a double click presses the button as the first did.
  mousePressEvent(Event);
  if (Event->button() == Qt::LeftButton && FDown && FOnDblClick) FOnDblClick(this);
}

void TAdvToolButton::UpdateTracking() {
  if (!FFlat || !isEnabled()) return;
  const bool over = QApplication::widgetAt(QCursor::pos()) == this;
  // Inverted first, so that the notification below takes effect and fires its event.
  FMouseInControl = !over;
  if (over) {
    MouseEnter();
  } else {
    MouseLeave();
  }
}

void TAdvToolButton::MouseEnter() {
  if (FFlat && !FMouseInControl && isEnabled() && !QWidget::mouseGrabber()) {
    FMouseInControl = true;
    update();
  }
  if (FOnMouseEnter) FOnMouseEnter(this);
}

void TAdvToolButton::MouseLeave() {
  if (FFlat && FMouseInControl && isEnabled() && !FDragging) {
    FMouseInControl = false;
    update();
  }
  if (FOnMouseLeave) FOnMouseLeave(this);
}

void TAdvToolButton::enterEvent(QEnterEvent* Event) {
  QWidget::enterEvent(Event);
  MouseEnter();
}

void TAdvToolButton::leaveEvent(QEvent* Event) {
  QWidget::leaveEvent(Event);
  MouseLeave();
}

void TAdvToolButton::UpdateExclusive() {
  if (FGroupIndex == 0 || !parentWidget()) return;
  for (QObject* sibling : parentWidget()->children()) {
    if (auto* button = qobject_cast<TAdvToolButton*>(sibling)) button->ButtonPressed(FGroupIndex, this);
  }
}

void TAdvToolButton::ButtonPressed(int Group, TAdvToolButton* Sender) {
  if (Group != FGroupIndex || Sender == this) return;
  if (Sender->FDown && FDown) {
    FDown = false;
    FState = bsUp;
    update();
  }
  FAllowAllUp = Sender->FAllowAllUp;
}

void TAdvToolButton::changeEvent(QEvent* Event) {
  switch (Event->type()) {
    case QEvent::EnabledChange:
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
      update();
      break;
    default:
      break;
  }
  QWidget::changeEvent(Event);
}

bool TAdvToolButton::event(QEvent* Event) {
  if (Event->type() == QEvent::Shortcut && static_cast<QShortcutEvent*>(Event)->shortcutId() == FShortcut) {
    if (isEnabled() && isVisible() && parentWidget() && parentWidget()->isVisible()) Click();
    return true;
  }
  return QWidget::event(Event);
}

}  // namespace QNSkin
