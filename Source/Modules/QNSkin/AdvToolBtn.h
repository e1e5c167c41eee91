// The flat tool button of the toolbars (client main window, diary viewer): hover, pressed and
// disabled pictures, a drop shadow under the hovered glyph, grouped buttons of which one is
// down, and an accelerator from its caption. Properties are published under the names the skin
// and the form definitions use; the forms are built in C++, so there is no design mode.
// UI thread only.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <functional>

#include "RTTI/clRTTI.h"

namespace QNSkin {

class TAdvToolButton final : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ GetCaption WRITE SetCaption)
  Q_PROPERTY(bool AllowAllUp READ GetAllowAllUp WRITE SetAllowAllUp)
  Q_PROPERTY(QColor Color READ GetColor WRITE SetColor)
  Q_PROPERTY(QColor ColorDown READ GetColorDown WRITE SetColorDown)
  Q_PROPERTY(QColor ColorHot READ GetColorHot WRITE SetColorHot)
  Q_PROPERTY(bool Down READ GetDown WRITE SetDown)
  Q_PROPERTY(bool Flat READ GetFlat WRITE SetFlat)
  Q_PROPERTY(QPixmap Glyph READ GetGlyph WRITE SetGlyph)
  Q_PROPERTY(QPixmap GlyphHot READ GetGlyphHot WRITE SetGlyphHot)
  Q_PROPERTY(QPixmap GlyphDown READ GetGlyphDown WRITE SetGlyphDown)
  Q_PROPERTY(QPixmap GlyphDisabled READ GetGlyphDisabled WRITE SetGlyphDisabled)
  Q_PROPERTY(int GroupIndex READ GetGroupIndex WRITE SetGroupIndex)
  Q_PROPERTY(TButtonLayout Layout READ GetLayout WRITE SetLayout)
  Q_PROPERTY(int Margin READ GetMargin WRITE SetMargin)
  Q_PROPERTY(bool Shaded READ GetShaded WRITE SetShaded)
  Q_PROPERTY(int Spacing READ GetSpacing WRITE SetSpacing)
 public:
  enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };
  Q_ENUM(TButtonLayout)
  // Exclusive: down by its own Down (a group's pressed button), not by a held mouse button.
  enum TButtonState { bsUp, bsDisabled, bsDown, bsExclusive };

  using TNotifyEvent = std::function<void(TAdvToolButton* Sender)>;

  // 23 by 22 pixels.
  explicit TAdvToolButton(QWidget* Parent = nullptr);

  QString GetCaption() const { return FCaption; }
  // Also takes the accelerator of the caption ("&Open": Alt+O).
  void SetCaption(const QString& Value);
  bool GetAllowAllUp() const { return FAllowAllUp; }
  void SetAllowAllUp(bool Value);
  QColor GetColor() const { return FColor; }
  void SetColor(const QColor& Value);
  QColor GetColorDown() const { return FColorDown; }
  void SetColorDown(const QColor& Value);
  QColor GetColorHot() const { return FColorHot; }
  void SetColorHot(const QColor& Value);
  bool GetDown() const { return FDown; }
  // Only a button of a group can be down; a down button goes up only with AllowAllUp. Pressing
  // releases the other down button of the group among the siblings.
  void SetDown(bool Value);
  bool GetFlat() const { return FFlat; }
  void SetFlat(bool Value);
  // A copy; while GlyphDisabled is empty, it becomes the grey copy of the first glyph set.
  const QPixmap& GetGlyph() const { return FGlyph; }
  void SetGlyph(const QPixmap& Value);
  const QPixmap& GetGlyphHot() const { return FGlyphHot; }
  void SetGlyphHot(const QPixmap& Value);
  const QPixmap& GetGlyphDown() const { return FGlyphDown; }
  void SetGlyphDown(const QPixmap& Value);
  const QPixmap& GetGlyphDisabled() const { return FGlyphDisabled; }
  void SetGlyphDisabled(const QPixmap& Value);
  int GetGroupIndex() const { return FGroupIndex; }
  void SetGroupIndex(int Value);
  TButtonLayout GetLayout() const { return FLayout; }
  void SetLayout(TButtonLayout Value);
  // -1 centres glyph and caption; below -1 is ignored.
  int GetMargin() const { return FMargin; }
  void SetMargin(int Value);
  bool GetShaded() const { return FShaded; }
  // Makes the shade at once, unless the button is being loaded (its Loaded step makes it).
  void SetShaded(bool Value);
  int GetSpacing() const { return FSpacing; }
  void SetSpacing(int Value);

  void SetOnClick(TNotifyEvent Value) { FOnClick = std::move(Value); }
  void SetOnDblClick(TNotifyEvent Value) { FOnDblClick = std::move(Value); }
  void SetOnMouseEnter(TNotifyEvent Value) { FOnMouseEnter = std::move(Value); }
  void SetOnMouseLeave(TNotifyEvent Value) { FOnMouseLeave = std::move(Value); }

  TButtonState GetState() const { return FState; }
  bool GetMouseInControl() const { return FMouseInControl; }
  // The shadow of the glyph: grey where the glyph is opaque, its transparent colour elsewhere.
  const QPixmap& GetShade() const { return FShade; }
  // Fires OnClick.
  void Click();
  // The glyph's and the caption's places in the client rectangle (content offset included).
  void CalcButtonLayout(const QRect& Client, const QPoint& Offset, QPoint& GlyphPos, QRect& TextBounds) const;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  bool event(QEvent* Event) override;

 private:
  class TLoadedStep;
  void Loaded();
  void GenerateShade();
  void DrawButton(QPainter& Painter, const QRect& Client, const QPoint& Offset);
  void DrawButtonGlyph(QPainter& Painter, const QPoint& GlyphPos);
  void DrawButtonText(QPainter& Painter, QRect TextBounds);
  // The glyph that the state and the hover choose; null for none.
  const QPixmap* ChosenGlyph() const;
  void UpdateTracking();
  void UpdateExclusive();
  void ButtonPressed(int Group, TAdvToolButton* Sender);
  void MouseEnter();
  void MouseLeave();
  void SetColorField(QColor& Field, const QColor& Value);

  QString FCaption;
  int FShortcut = 0;
  bool FAllowAllUp = false;
  QColor FColor;
  QColor FColorDown{210, 211, 216};
  QColor FColorHot{199, 199, 202};
  bool FDown = false;
  bool FFlat = false;
  QPixmap FGlyph, FGlyphHot, FGlyphDown, FGlyphDisabled, FShade;
  int FGroupIndex = 0;
  TButtonLayout FLayout = blGlyphLeft;
  int FMargin = -1;
  bool FShaded = false;
  int FSpacing = 4;
  TButtonState FState = bsUp;
  bool FDragging = false;
  bool FMouseInControl = false;
  TComponent* FLoading;  // loading while the form that makes the button is built
  TNotifyEvent FOnClick, FOnDblClick, FOnMouseEnter, FOnMouseLeave;
};

// The disabled picture of a glyph: each pixel the grey (round((R + G + B) / 3) div 2) + 96, so
// from 96 to 223; the alpha channel is kept.
QImage GreyGlyph(const QImage& Glyph);

}  // namespace QNSkin
