// The diary viewer's grouping walk, severities, navigation and texts, on events made by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QNLog/UDiaryTree.h"
#include "QNUtils/UDateUtils.h"

namespace QNTests {
namespace {

using QNLog::TDiaryNode;
using QNLog::TDiaryTree;
using QNLogHelper::TDiaryEvent;

constexpr int WEEK = 604800000;
constexpr int DAY = 86400000;
constexpr double MINUTE = 1.0 / 1440;

// An event named Name (its message) of Session at Day days (fractions allowed) after a fixed day.
TDiaryEvent Event(const std::string& Name, std::int32_t Session, double Day,
                  QNLogHelper::TSeverity Severity = QNLogHelper::SEVERITY_INFORMATION) {
  TDiaryEvent event;
  event.Message = Name;
  event.Session = Session;
  event.Time = QNUtils::TDateTime(46000 + Day);
  event.Severity = Severity;
  return event;
}

// The tree as text: each head, its children in brackets, blanks between the heads.
std::string Shape(const TDiaryTree& Tree) {
  std::string text;
  for (const auto& head : Tree.Roots()) {
    if (!text.empty()) text += ' ';
    text += head->Event.Message;
    if (head->Children.empty()) continue;
    text += '(';
    for (const auto& child : head->Children) {
      text += child->Event.Message;
      if (child != head->Children.back()) text += ',';
    }
    text += ')';
  }
  return text;
}

TEST(DiaryTree, TheWalkGroupsSessionsAsTheRulesSay) {
  constexpr int A = 11, B = 22;
  std::vector<TDiaryEvent> eightDays;
  for (int day = 0; day <= 8; ++day) eightDays.push_back(Event("d" + std::to_string(day), A, day));
  const struct {
    const char* Name;
    std::vector<TDiaryEvent> Events;  // oldest first
    int Duration, Break;
    const char* Shape;
  } rows[] = {
      {"empty", {}, WEEK, DAY, ""},
      {"session 0 stands alone, newest first",
       {Event("x", 0, 0), Event("y", 0, 0.1), Event("z", 0, 0.2)}, WEEK, DAY, "z y x"},
      {"session 0 breaks a group: the next event finds its head by search",
       {Event("a1", A, 0), Event("x", 0, 0.1), Event("a2", A, 0.2)}, WEEK, DAY, "a2(a1) x"},
      {"A1 B1 A2 B2 within a day",
       {Event("A1", A, 0), Event("B1", B, 0.1), Event("A2", A, 0.2), Event("B2", B, 0.3)}, WEEK, DAY,
       "B2(B1) A2(A1)"},
      {"a session over eight days: seven days under the newest, then a new group",
       eightDays, WEEK, DAY, "d8(d7,d6,d5,d4,d3,d2,d1) d0"},
      {"exactly the duration stays in the group", {Event("a1", A, 0), Event("a2", A, 7)}, WEEK, DAY, "a2(a1)"},
      {"duration 0 never splits", eightDays, 0, DAY, "d8(d7,d6,d5,d4,d3,d2,d1,d0)"},
      {"consecutive events: days between them do not split",
       {Event("a1", A, 0), Event("a2", A, 3)}, WEEK, DAY, "a2(a1)"},
      {"across another session: a break over a day starts a new group",
       {Event("a1", A, 0), Event("b1", B, 2), Event("a2", A, 3)}, WEEK, DAY, "a2 b1 a1"},
      {"across another session: within a day of the group's oldest it rejoins",
       {Event("a1", A, 2.5), Event("b1", B, 2.8), Event("a2", A, 3)}, WEEK, DAY, "a2(a1) b1"},
      {"the break counts from the group's oldest event, not its head",
       {Event("a1", A, 1.5), Event("b1", B, 1.8), Event("a2", A, 2.2), Event("a3", A, 3)}, WEEK, DAY,
       "a3(a2,a1) b1"},
      {"break 0: no rejoining across another session",
       {Event("a1", A, 0), Event("b1", B, MINUTE), Event("a2", A, 2 * MINUTE)}, WEEK, 0, "a2 b1 a1"},
      {"break 0: the same time rejoins", {Event("a1", A, 0), Event("b1", B, 0), Event("a2", A, 0)}, WEEK, 0,
       "a2(a1) b1"},
      {"break below 0: not even the same time", {Event("a1", A, 0), Event("b1", B, 0), Event("a2", A, 0)}, WEEK,
       -1, "a2 b1 a1"},
      {"the duration also splits a rejoining event",
       {Event("a1", A, 0), Event("a2", A, 7.5), Event("b1", B, 7.6), Event("a3", A, 8)}, WEEK, DAY,
       "a3(a2) b1 a1"},
      {"an older event than its head joins it with no distance",
       {Event("a1", A, 5), Event("a2", A, 0)}, WEEK, DAY, "a2(a1)"},
  };
  for (const auto& row : rows) {
    const TDiaryTree tree(row.Events, row.Duration, row.Break);
    EXPECT_EQ(Shape(tree), row.Shape) << row.Name;
    EXPECT_EQ(tree.Count(), row.Events.size()) << row.Name;
  }
}

TEST(DiaryTree, AGroupShowsItsWorstSeverityWhileCollapsedAndItsOwnWhileExpanded) {
  const std::vector<TDiaryEvent> events = {
      Event("error", 5, 0, QNLogHelper::SEVERITY_ERROR), Event("warning", 5, 0.1, QNLogHelper::SEVERITY_WARNING),
      Event("head", 5, 0.2, QNLogHelper::SEVERITY_INFORMATION), Event("alone", 0, 0.3, QNLogHelper::SEVERITY_WARNING),
      Event("odd", 0, 0.4, 12345)};
  TDiaryTree tree(events, WEEK, DAY);
  ASSERT_EQ(Shape(tree), "odd alone head(warning,error)");
  TDiaryNode& head = *tree.Roots()[2];
  EXPECT_EQ(head.GroupSeverity, QNLogHelper::SEVERITY_ERROR);
  EXPECT_EQ(head.ShownSeverity(), QNLogHelper::SEVERITY_ERROR);
  EXPECT_STREQ(QNLog::SeverityKey(head.ShownSeverity()), "LogViewer.Error");
  EXPECT_EQ(QNLog::SeverityImageIndex(head.ShownSeverity()), 0);
  head.Expanded = true;
  EXPECT_STREQ(QNLog::SeverityKey(head.ShownSeverity()), "LogViewer.Information");
  EXPECT_EQ(QNLog::SeverityImageIndex(head.ShownSeverity()), 2);
  // Children and single rows show their own.
  EXPECT_EQ(head.Children[0]->ShownSeverity(), QNLogHelper::SEVERITY_WARNING);
  EXPECT_EQ(QNLog::SeverityImageIndex(tree.Roots()[1]->ShownSeverity()), 1);
  EXPECT_STREQ(QNLog::SeverityKey(tree.Roots()[0]->ShownSeverity()), "LogViewer.Fatal");
  EXPECT_EQ(QNLog::SeverityImageIndex(tree.Roots()[0]->ShownSeverity()), 0);
  // Severities compare as signed numbers.
  const TDiaryTree negative({Event("low", 7, 0, -5), Event("lowest", 7, 0.1, INT32_MIN)}, WEEK, DAY);
  EXPECT_EQ(negative.Roots()[0]->GroupSeverity, -5);
}

TEST(DiaryTree, StepsGoThroughEveryNodeInFullOrderAndStopAtTheEnds) {
  const TDiaryTree tree({Event("a1", 1, 0), Event("a2", 1, 0.1), Event("x", 0, 0.2), Event("b1", 2, 0.3),
                         Event("b2", 2, 0.4), Event("b3", 2, 0.5)},
                        WEEK, DAY);
  ASSERT_EQ(Shape(tree), "b3(b2,b1) x a2(a1)");
  std::vector<std::string> forward, backward;
  for (const TDiaryNode* node = tree.First(); node; node = tree.Next(node)) forward.push_back(node->Event.Message);
  for (const TDiaryNode* node = tree.Last(); node; node = tree.Previous(node)) backward.push_back(node->Event.Message);
  EXPECT_EQ(forward, (std::vector<std::string>{"b3", "b2", "b1", "x", "a2", "a1"}));
  EXPECT_EQ(backward, (std::vector<std::string>{"a1", "a2", "x", "b1", "b2", "b3"}));
  EXPECT_EQ(tree.Previous(tree.First()), nullptr);
  EXPECT_EQ(tree.Next(tree.Last()), nullptr);
  const TDiaryTree empty;
  EXPECT_EQ(empty.First(), nullptr);
  EXPECT_EQ(empty.Last(), nullptr);
}

TEST(DiaryTexts, MessageSummaryKeepsTheFirstLineOfTheFirst80Characters) {
  const std::string hundred(100, 'x');
  const struct {
    std::string Text, Summary;
  } rows[] = {
      {"Line one\r\nsecond line", "Line one..."},
      {"Line one\nsecond line", "Line one..."},
      {"Line one\rsecond line", "Line one..."},
      {"Backup ended.", "Backup ended."},
      {std::string(79, 'a') + ".", std::string(79, 'a') + "."},
      {hundred, std::string(80, 'x') + "..."},
      {"Trailing blanks   ", "Trailing blanks..."},
      {"  \t Leading blanks", "Leading blanks..."},
      {"Ends with a dot.\nand more", "Ends with a dot."},
      {"\r\nsecond line first", "second line first..."},
      {"", ""},
      {"   ", ""},
      {"\x01\x02", ""},
      {"Plain", "Plain"},
      {std::string(79, 'b') + "\xC3\xA9" + "z", std::string(79, 'b') + "\xC3\xA9" + "..."},
      // A character outside the basic plane counts two units and is never halved.
      {std::string(79, 'c') + "\xF0\x9F\x98\x80", std::string(79, 'c') + "..."},
  };
  for (const auto& row : rows) EXPECT_EQ(QNLog::MessageSummary(row.Text, 80), row.Summary) << row.Text;
  EXPECT_EQ(QNLog::FirstLine("one\r\ntwo\nthree"), "one");
  EXPECT_EQ(QNLog::FirstLine("no break"), "no break");
}

TEST(DiaryTexts, DataIsEightUpperCaseHexDigitsAndControlsShowAsBlanks) {
  EXPECT_EQ(QNLog::DataText(-1), "0xFFFFFFFF");
  EXPECT_EQ(QNLog::DataText(255), "0x000000FF");
  EXPECT_EQ(QNLog::DataText(0), "0x00000000");
  EXPECT_EQ(QNLog::DataText(INT32_MIN), "0x80000000");
  EXPECT_EQ(QNLog::PlainText("<b>bold</b>\x07\tbell\x7f"), "<b>bold</b>  bell ");
}

}  // namespace
}  // namespace QNTests
