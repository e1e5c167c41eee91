// A label that shortens its one-line text with an ellipsis to fit its width (the progress
// window's file names). UI thread only.
#pragma once

#include <QLabel>

namespace QNSkin {

class TWideEllipsisLabel final : public QLabel {
  Q_OBJECT
  Q_PROPERTY(TEllipsis Ellipsis READ GetEllipsis WRITE SetEllipsis)
 public:
  // End: the end is cut; path: the middle of a path, so that its last name stays whole at the
  // end; word: cut after the last whole word that fits.
  enum TEllipsis { elNone, elEndEllipsis, elPathEllipsis, elWordEllipsis };
  Q_ENUM(TEllipsis)

  explicit TWideEllipsisLabel(QWidget* Parent = nullptr);

  TEllipsis GetEllipsis() const { return FEllipsis; }
  void SetEllipsis(TEllipsis Value);
  // The text as drawn in Width pixels with the label's font.
  QString ShortenedText(int Width) const;

  // With an ellipsis the label may be narrower than its text.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* Event) override;

 private:
  TEllipsis FEllipsis = elNone;
};

}  // namespace QNSkin
