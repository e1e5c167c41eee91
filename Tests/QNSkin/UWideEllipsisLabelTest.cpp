// The ellipsis label's shortened texts.
#include <gtest/gtest.h>

#include "QNSkin/UWideEllipsisLabel.h"

namespace QNTests {
namespace {

using QNSkin::TWideEllipsisLabel;

const QString ELLIPSIS(QChar(0x2026));

TEST(TWideEllipsisLabel, EachStyleShortensItsOwnWay) {
  TWideEllipsisLabel label;
  const QString path = "/home/someone/Documents/Projects/Quarterly/report-2026.txt";
  label.setText(path);
  const int width = label.fontMetrics().horizontalAdvance("/home/some" + ELLIPSIS + "/report-2026.txt");
  EXPECT_EQ(label.ShortenedText(width), path) << "elNone draws the whole text";

  label.SetEllipsis(TWideEllipsisLabel::elEndEllipsis);
  const QString end = label.ShortenedText(width);
  EXPECT_TRUE(end.endsWith(ELLIPSIS)) << end.toStdString();
  EXPECT_TRUE(path.startsWith(end.chopped(1)));

  label.SetEllipsis(TWideEllipsisLabel::elPathEllipsis);
  const QString middle = label.ShortenedText(width);
  EXPECT_TRUE(middle.endsWith("/report-2026.txt")) << "the file name stays whole: " << middle.toStdString();
  EXPECT_TRUE(middle.startsWith("/home")) << middle.toStdString();
  EXPECT_TRUE(middle.contains(ELLIPSIS));
  EXPECT_LE(label.fontMetrics().horizontalAdvance(middle), width);

  label.setText("several words that do not fit");
  label.SetEllipsis(TWideEllipsisLabel::elWordEllipsis);
  const QString words = label.ShortenedText(label.fontMetrics().horizontalAdvance("several words th"));
  EXPECT_EQ(words, "several words" + ELLIPSIS);
}

TEST(TWideEllipsisLabel, TextsThatFitAndNamesTooWideForTheirRoom) {
  TWideEllipsisLabel label;
  label.SetEllipsis(TWideEllipsisLabel::elPathEllipsis);
  label.setText("/a/b.txt");
  EXPECT_EQ(label.ShortenedText(1000), "/a/b.txt");
  // The name alone does not fit: it is shortened itself, still ending as it ends.
  label.setText("/folder/a-very-long-file-name-indeed.txt");
  const QString name = label.ShortenedText(label.fontMetrics().horizontalAdvance("a-very-long"));
  EXPECT_TRUE(name.contains(ELLIPSIS));
  EXPECT_TRUE(name.endsWith("txt")) << name.toStdString();
  // No folder at all: the middle goes.
  label.setText("a-plain-name-without-folders");
  const QString plain = label.ShortenedText(label.fontMetrics().horizontalAdvance("a-plain-name"));
  EXPECT_TRUE(plain.startsWith("a-")) << plain.toStdString();
  EXPECT_TRUE(plain.endsWith("rs")) << plain.toStdString();
}

TEST(TWideEllipsisLabel, WithAnEllipsisItMayBeNarrowerThanItsText) {
  TWideEllipsisLabel label;
  label.setText("a text of some length for a label");
  const int full = label.minimumSizeHint().width();
  label.SetEllipsis(TWideEllipsisLabel::elEndEllipsis);
  EXPECT_LT(label.minimumSizeHint().width(), full);
}

}  // namespace
}  // namespace QNTests
