#include "QNSkin/UWideEllipsisLabel.h"

#include <QPainter>
#include <QStyle>

namespace QNSkin {
namespace {

QString PathEllipsis(const QFontMetrics& Metrics, const QString& Text, int Width) {
  const qsizetype slash = Text.lastIndexOf('/');
  if (slash < 0) return Metrics.elidedText(Text, Qt::ElideMiddle, Width);
  const QString name = Text.mid(slash);
  const int room = Width - Metrics.horizontalAdvance(name);
  // The folders give way first; when the name alone is too wide, the middle of the name.
  if (room < Metrics.horizontalAdvance(QChar(0x2026))) return Metrics.elidedText(name, Qt::ElideMiddle, Width);
  return Metrics.elidedText(Text.left(slash), Qt::ElideRight, room) + name;
}

QString WordEllipsis(const QFontMetrics& Metrics, const QString& Text, int Width) {
  const QString ellipsis(QChar(0x2026));
  for (qsizetype end = Text.lastIndexOf(' '); end > 0; end = Text.lastIndexOf(' ', end - 1)) {
    const QString head = Text.left(end).trimmed() + ellipsis;
    if (Metrics.horizontalAdvance(head) <= Width) return head;
  }
  return Metrics.elidedText(Text, Qt::ElideRight, Width);
}

}  // namespace

TWideEllipsisLabel::TWideEllipsisLabel(QWidget* Parent) : QLabel(Parent) {}

void TWideEllipsisLabel::SetEllipsis(TEllipsis Value) {
  if (FEllipsis == Value) return;
  FEllipsis = Value;
  updateGeometry();
  update();
}

QString TWideEllipsisLabel::ShortenedText(int Width) const {
  const QFontMetrics metrics = fontMetrics();
  const QString content = text();
  if (FEllipsis == elNone || metrics.horizontalAdvance(content) <= Width) return content;
  switch (FEllipsis) {
    case elEndEllipsis:
      return metrics.elidedText(content, Qt::ElideRight, Width);
    case elPathEllipsis:
      return PathEllipsis(metrics, content, Width);
    case elWordEllipsis:
      return WordEllipsis(metrics, content, Width);
    case elNone:
      break;
  }
  return content;
}

QSize TWideEllipsisLabel::minimumSizeHint() const {
  const QSize hint = QLabel::minimumSizeHint();
  if (FEllipsis == elNone) return hint;
  return QSize(fontMetrics().horizontalAdvance(QChar(0x2026)), hint.height());
}

void TWideEllipsisLabel::paintEvent(QPaintEvent* Event) {
  if (FEllipsis == elNone) {
    QLabel::paintEvent(Event);
    return;
  }
  QPainter painter(this);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), ShortenedText(area.width()), foregroundRole());
}

}  // namespace QNSkin
