// The pie gauge: a flat cylinder seen from above whose top shows a used part against a free
// one (the settings dialog's account space). Properties are published under the names the
// skin and the form definitions use. UI thread only.
#pragma once

#include <QColor>
#include <QWidget>

namespace QNSkin {

class TPieChart;

// The chart's five colours; a change repaints the chart that owns them.
class TPieColors final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor FreeColor READ GetFreeColor WRITE SetFreeColor)
  Q_PROPERTY(QColor FreeShadowColor READ GetFreeShadowColor WRITE SetFreeShadowColor)
  Q_PROPERTY(QColor UsedColor READ GetUsedColor WRITE SetUsedColor)
  Q_PROPERTY(QColor UsedShadowColor READ GetUsedShadowColor WRITE SetUsedShadowColor)
  Q_PROPERTY(QColor LineColor READ GetLineColor WRITE SetLineColor)
 public:
  enum TIndex { FreeIndex, FreeShadowIndex, UsedIndex, UsedShadowIndex, LineIndex, ColorCount };

  explicit TPieColors(TPieChart* AOwner);
  // All five colours of Source.
  void Assign(const TPieColors& Source);
  // REQUIRES: 0 <= Index < ColorCount.
  QColor GetPieColor(int Index) const;
  void SetPieColor(int Index, const QColor& Value);

  QColor GetFreeColor() const { return GetPieColor(FreeIndex); }
  void SetFreeColor(const QColor& Value) { SetPieColor(FreeIndex, Value); }
  QColor GetFreeShadowColor() const { return GetPieColor(FreeShadowIndex); }
  void SetFreeShadowColor(const QColor& Value) { SetPieColor(FreeShadowIndex, Value); }
  QColor GetUsedColor() const { return GetPieColor(UsedIndex); }
  void SetUsedColor(const QColor& Value) { SetPieColor(UsedIndex, Value); }
  QColor GetUsedShadowColor() const { return GetPieColor(UsedShadowIndex); }
  void SetUsedShadowColor(const QColor& Value) { SetPieColor(UsedShadowIndex, Value); }
  QColor GetLineColor() const { return GetPieColor(LineIndex); }
  void SetLineColor(const QColor& Value) { SetPieColor(LineIndex, Value); }

 private:
  TPieChart* FOwner;
  QColor FColors[ColorCount];
};

class TPieChart final : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QNSkin::TPieColors* Colors READ GetColors WRITE SetColors)
  Q_PROPERTY(int Minimum READ GetMinimum WRITE SetMinimum)
  Q_PROPERTY(int Maximum READ GetMaximum WRITE SetMaximum)
  Q_PROPERTY(int Value READ GetValue WRITE SetValue)
  Q_PROPERTY(int Depth READ GetDepth WRITE SetDepth)
  Q_PROPERTY(QColor Color READ GetColor WRITE SetColor)
 public:
  explicit TPieChart(QWidget* Parent = nullptr);

  TPieColors* GetColors() const { return FColors; }
  // Copies Value's colours (the chart keeps its own object).
  void SetColors(TPieColors* Value);
  // The setters store and repaint only when the value changes.
  int GetMinimum() const { return FMinimum; }
  void SetMinimum(int Value);
  int GetMaximum() const { return FMaximum; }
  void SetMaximum(int Value);
  int GetValue() const { return FValue; }
  void SetValue(int Value);
  // The height of the cylinder's side in pixels; a value below 0 is ignored.
  int GetDepth() const { return FDepth; }
  void SetDepth(int Value);
  // The background.
  QColor GetColor() const { return FColor; }
  void SetColor(const QColor& Value);

  // The used part in degrees: (Value - Minimum) of (Maximum - Minimum) as 0..360, clamped; 0
  // when Maximum equals Minimum.
  double UsedAngle() const;

 protected:
  void paintEvent(QPaintEvent* Event) override;

 private:
  void SetAndRepaint(int& Field, int Value);

  TPieColors* FColors;
  int FMinimum = 0;
  int FMaximum = 100;
  int FValue = 80;
  int FDepth = 10;
  QColor FColor;
};

}  // namespace QNSkin
