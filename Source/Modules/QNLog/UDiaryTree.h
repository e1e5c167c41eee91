// The diary viewer's tree: copies of the diary's events gathered into session groups (newest
// first, one level of children), their group and shown severities, the texts of the columns,
// and the Qt model that shows them in a QTreeView. A tree is built on any one thread and then
// handed to the model, which lives on the UI thread.
#pragma once

#include <QAbstractItemModel>
#include <QPixmap>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UDateUtils.h"

namespace QNLog {

using QNLogHelper::TDiaryEvent;
using QNLogHelper::TSeverity;

// Column 4: the first MaxLength UTF-16 units of Text, trimmed of blanks and control characters
// at both ends, cut before its first line break and trimmed again; "..." follows when something
// was left out and the summary neither is empty nor ends with ".".
std::string MessageSummary(const std::string& Text, int MaxLength = 80);
// What stands before the first carriage return or line feed of Text.
std::string FirstLine(const std::string& Text);
// Text with every control character shown as a blank: diary texts are shown as they are written,
// never interpreted.
std::string PlainText(const std::string& Text);
// The message key of the text that names Severity ("LogViewer.Error" ...) and the index of its
// sign in the image list (0 error, 1 warning, 2 information).
const char* SeverityKey(TSeverity Severity);
int SeverityImageIndex(TSeverity Severity);
// "0x" and the eight upper-case hexadecimal digits of Data (two's complement).
std::string DataText(std::int32_t Data);

struct TDiaryNode {
  TDiaryEvent Event;
  // The event's severity; for a group's head the largest of its own and its children's.
  TSeverity GroupSeverity = 0;
  TDiaryNode* Parent = nullptr;  // null for a top-level node
  std::size_t Row = 0;           // among its parent's children, or among the top-level nodes
  std::vector<std::unique_ptr<TDiaryNode>> Children;
  bool Expanded = false;  // as the view shows it

  // Its own severity while expanded; the group severity otherwise.
  TSeverity ShownSeverity() const { return Expanded ? Event.Severity : GroupSeverity; }
};

class TDiaryTree {
 public:
  // Events oldest first (as the diary holds them); MaxSessionDuration and MaxSessionBreak in
  // milliseconds, as the diary settings give them. Walks from the newest event to the oldest:
  // an event of session 0 stands alone; one of the previous event's session joins the current
  // group unless the duration rule splits it off; one of another session joins the first
  // (newest) head of its session unless the duration or the break rule say otherwise, or
  // starts a new head. Then every head takes the largest severity of its group.
  TDiaryTree(const std::vector<TDiaryEvent>& Events, int MaxSessionDuration, int MaxSessionBreak);
  TDiaryTree() = default;
  TDiaryTree(const TDiaryTree&) = delete;
  TDiaryTree& operator=(const TDiaryTree&) = delete;

  const std::vector<std::unique_ptr<TDiaryNode>>& Roots() const { return FRoots; }
  std::size_t Count() const { return FCount; }
  // The node before and after Node in the tree's full order (every head followed by its
  // children, collapsed or not); null at the ends.
  const TDiaryNode* Previous(const TDiaryNode* Node) const;
  const TDiaryNode* Next(const TDiaryNode* Node) const;
  const TDiaryNode* First() const { return FRoots.empty() ? nullptr : FRoots.front().get(); }
  const TDiaryNode* Last() const;

 private:
  std::vector<std::unique_ptr<TDiaryNode>> FRoots;
  std::size_t FCount = 0;
};

// The date and time texts of the columns and of the details.
struct TDiaryTimeFormat {
  std::string ShortDateFormat = "yyyy-mm-dd";  // a FormatDateTime format
  std::string Date(QNUtils::TDateTime Time) const;
  // The time of day in the user's own long time format (the locale's, LC_TIME).
  static std::string Time(QNUtils::TDateTime Time);
};

class TDiaryTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum TColumn { colType, colDate, colTime, colSource, colMessage, COLUMN_COUNT };

  explicit TDiaryTreeModel(QObject* Parent = nullptr);
  ~TDiaryTreeModel() override;

  // Shows Tree instead of the tree shown so far.
  void SetTree(std::unique_ptr<TDiaryTree> Tree);
  const TDiaryTree& GetTree() const { return *FTree; }
  void SetTimeFormat(TDiaryTimeFormat Value);
  void SetCaptions(std::vector<QString> Captions);
  // The signs by image index; a missing one shows none.
  void SetImages(std::vector<QPixmap> Images);
  // The view expanded or collapsed the node at Index: its shown severity follows.
  void SetExpanded(const QModelIndex& Index, bool Expanded);

  const TDiaryNode* NodeOf(const QModelIndex& Index) const;
  QModelIndex IndexOf(const TDiaryNode* Node, int Column = 0) const;

  QModelIndex index(int Row, int Column, const QModelIndex& Parent = {}) const override;
  QModelIndex parent(const QModelIndex& Index) const override;
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

  // The text of one cell, as the column table says.
  std::string Text(const TDiaryNode& Node, int Column) const;

 private:
  std::unique_ptr<TDiaryTree> FTree;
  TDiaryTimeFormat FTimeFormat;
  std::vector<QString> FCaptions;
  std::vector<QPixmap> FImages;
};

}  // namespace QNLog
