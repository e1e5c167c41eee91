#include "QNLog/UDiaryTree.h"

#include <langinfo.h>
#include <locale.h>

#include <QString>

#include <cmath>
#include <ctime>
#include <unordered_map>

#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"

namespace QNLog {

namespace {

// Delphi's Trim: blanks and control characters (up to the blank) at both ends.
QString Trimmed(const QString& Text) {
  qsizetype first = 0, last = Text.size();
  while (first < last && Text[first].unicode() <= ' ') ++first;
  while (last > first && Text[last - 1].unicode() <= ' ') --last;
  return Text.mid(first, last - first);
}

// Milliseconds from This back to Earlier (the node met before in the walk, so newer); 0 when
// This is the newer one.
std::int64_t Distance(QNUtils::TDateTime Earlier, QNUtils::TDateTime This) {
  const double ms = (Earlier.Value - This.Value) * static_cast<double>(QNUtils::MSecsPerDay);
  // Times that are no number, or beyond any calendar, compare as no distance.
  if (!(ms > 0)) return 0;
  return ms >= 9.0e18 ? INT64_MAX : std::llround(ms);
}

}  // namespace

std::string FirstLine(const std::string& Text) {
  return Text.substr(0, Text.find_first_of("\r\n"));
}

std::string MessageSummary(const std::string& Text, int MaxLength) {
  const QString whole = QString::fromStdString(Text);
  QString cut = whole.left(MaxLength);
  // Never half a character: a pair of UTF-16 units cut in two loses its first half too.
  if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  QString summary = Trimmed(QString::fromStdString(FirstLine(Trimmed(cut).toStdString())));
  if (!summary.isEmpty() && !summary.endsWith('.') && summary.size() < whole.size()) summary += "...";
  return summary.toStdString();
}

std::string PlainText(const std::string& Text) {
  std::string plain = Text;
  for (char& c : plain) {
    if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') c = ' ';
  }
  return plain;
}

const char* SeverityKey(TSeverity Severity) {
  switch (Severity) {
    case QNLogHelper::SEVERITY_INFORMATION:
      return "LogViewer.Information";
    case QNLogHelper::SEVERITY_WARNING:
      return "LogViewer.Warning";
    case QNLogHelper::SEVERITY_ERROR:
      return "LogViewer.Error";
    default:
      return "LogViewer.Fatal";
  }
}

int SeverityImageIndex(TSeverity Severity) {
  switch (Severity) {
    case QNLogHelper::SEVERITY_INFORMATION:
      return 2;
    case QNLogHelper::SEVERITY_WARNING:
      return 1;
    default:
      return 0;
  }
}

std::string DataText(std::int32_t Data) {
  return QNUtils::Format("0x%.8X", Data);
}

TDiaryTree::TDiaryTree(const std::vector<TDiaryEvent>& Events, int MaxSessionDuration, int MaxSessionBreak) {
  // The first (newest) head of each session: the search of the heads from the first, by index.
  std::unordered_map<std::int32_t, TDiaryNode*> firstHead;
  TDiaryNode* current = nullptr;
  std::int32_t previousSession = 0;
  const auto newHead = [&](const TDiaryEvent& Event) {
    FRoots.push_back(std::make_unique<TDiaryNode>());
    TDiaryNode* node = FRoots.back().get();
    node->Row = FRoots.size() - 1;
    if (Event.Session != 0) firstHead.try_emplace(Event.Session, node);
    return node;
  };
  const auto newChild = [](TDiaryNode* Head) {
    Head->Children.push_back(std::make_unique<TDiaryNode>());
    TDiaryNode* node = Head->Children.back().get();
    node->Parent = Head;
    node->Row = Head->Children.size() - 1;
    return node;
  };
  const auto tooLong = [MaxSessionDuration](std::int64_t Duration) {
    return MaxSessionDuration > 0 && MaxSessionDuration < Duration;
  };
  for (auto event = Events.rbegin(); event != Events.rend(); ++event) {
    TDiaryNode* node;
    if (event->Session == 0) {
      node = newHead(*event);
      current = nullptr;
    } else if (event->Session == previousSession && current) {
      if (tooLong(Distance(current->Event.Time, event->Time))) {
        node = current = newHead(*event);
      } else {
        node = newChild(current);
      }
    } else {
      const auto found = firstHead.find(event->Session);
      TDiaryNode* head = found == firstHead.end() ? nullptr : found->second;
      bool alone = !head;
      if (head) {
        const TDiaryNode& oldest = head->Children.empty() ? *head : *head->Children.back();
        alone = tooLong(Distance(head->Event.Time, event->Time)) ||
                MaxSessionBreak < Distance(oldest.Event.Time, event->Time);
      }
      if (alone) {
        node = current = newHead(*event);
      } else {
        node = newChild(head);
        current = head;
      }
    }
    node->Event = *event;
    node->GroupSeverity = event->Severity;
    previousSession = event->Session;
    ++FCount;
  }
  for (const auto& head : FRoots) {
    for (const auto& child : head->Children) head->GroupSeverity = std::max(head->GroupSeverity, child->GroupSeverity);
  }
}

const TDiaryNode* TDiaryTree::Last() const {
  if (FRoots.empty()) return nullptr;
  const TDiaryNode* head = FRoots.back().get();
  return head->Children.empty() ? head : head->Children.back().get();
}

const TDiaryNode* TDiaryTree::Next(const TDiaryNode* Node) const {
  if (!Node) return nullptr;
  if (!Node->Children.empty()) return Node->Children.front().get();
  const TDiaryNode* head = Node->Parent ? Node->Parent : Node;
  if (Node->Parent && Node->Row + 1 < head->Children.size()) return head->Children[Node->Row + 1].get();
  return head->Row + 1 < FRoots.size() ? FRoots[head->Row + 1].get() : nullptr;
}

const TDiaryNode* TDiaryTree::Previous(const TDiaryNode* Node) const {
  if (!Node) return nullptr;
  if (Node->Parent) return Node->Row == 0 ? Node->Parent : Node->Parent->Children[Node->Row - 1].get();
  if (Node->Row == 0) return nullptr;
  const TDiaryNode* before = FRoots[Node->Row - 1].get();
  return before->Children.empty() ? before : before->Children.back().get();
}

std::string TDiaryTimeFormat::Date(QNUtils::TDateTime Time) const {
  QNUtils::TFormatSettings settings;
  settings.DateSeparator = '/';  // the format's own separators stand as written
  return QNUtils::FormatDateTime(ShortDateFormat, Time, settings);
}

std::string TDiaryTimeFormat::Time(QNUtils::TDateTime Time) {
  // The user's locale, read once: the C library's own is "C" in a program that never set it.
  static const locale_t user = [] {
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    return locale ? locale : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  const std::tm tm = QNUtils::DateTimeToTm(Time);
  const char* format = user ? nl_langinfo_l(T_FMT, user) : "";
  if (!format || !*format) format = "%H:%M:%S";
  char text[128];
  const std::size_t length = user ? strftime_l(text, sizeof text, format, &tm, user) : 0;
  return length ? std::string(text, length) : QNUtils::FormatDateTime("hh:nn:ss", Time);
}

// ---------------------------------------------------------------------------------------------

TDiaryTreeModel::TDiaryTreeModel(QObject* Parent) : QAbstractItemModel(Parent), FTree(std::make_unique<TDiaryTree>()) {}

TDiaryTreeModel::~TDiaryTreeModel() = default;

void TDiaryTreeModel::SetTree(std::unique_ptr<TDiaryTree> Tree) {
  beginResetModel();
  FTree = Tree ? std::move(Tree) : std::make_unique<TDiaryTree>();
  endResetModel();
}

void TDiaryTreeModel::SetTimeFormat(TDiaryTimeFormat Value) {
  FTimeFormat = std::move(Value);
  if (!FTree->Roots().empty()) emit dataChanged(index(0, colDate), index(rowCount() - 1, colTime));
}

void TDiaryTreeModel::SetCaptions(std::vector<QString> Captions) {
  FCaptions = std::move(Captions);
  emit headerDataChanged(Qt::Horizontal, 0, COLUMN_COUNT - 1);
}

void TDiaryTreeModel::SetImages(std::vector<QPixmap> Images) {
  FImages = std::move(Images);
  if (!FTree->Roots().empty()) emit dataChanged(index(0, colType), index(rowCount() - 1, colType));
}

void TDiaryTreeModel::SetExpanded(const QModelIndex& Index, bool Expanded) {
  auto* node = const_cast<TDiaryNode*>(NodeOf(Index));
  if (!node || node->Expanded == Expanded) return;
  node->Expanded = Expanded;
  const QModelIndex cell = IndexOf(node, colType);
  emit dataChanged(cell, cell);
}

const TDiaryNode* TDiaryTreeModel::NodeOf(const QModelIndex& Index) const {
  return Index.isValid() ? static_cast<const TDiaryNode*>(Index.internalPointer()) : nullptr;
}

QModelIndex TDiaryTreeModel::IndexOf(const TDiaryNode* Node, int Column) const {
  if (!Node) return {};
  return createIndex(static_cast<int>(Node->Row), Column, const_cast<TDiaryNode*>(Node));
}

QModelIndex TDiaryTreeModel::index(int Row, int Column, const QModelIndex& Parent) const {
  if (Row < 0 || Column < 0 || Column >= COLUMN_COUNT) return {};
  const auto& list = Parent.isValid() ? NodeOf(Parent)->Children : FTree->Roots();
  if (static_cast<std::size_t>(Row) >= list.size()) return {};
  return createIndex(Row, Column, list[static_cast<std::size_t>(Row)].get());
}

QModelIndex TDiaryTreeModel::parent(const QModelIndex& Index) const {
  const TDiaryNode* node = NodeOf(Index);
  return node && node->Parent ? IndexOf(node->Parent) : QModelIndex();
}

int TDiaryTreeModel::rowCount(const QModelIndex& Parent) const {
  if (Parent.column() > 0) return 0;
  return static_cast<int>(Parent.isValid() ? NodeOf(Parent)->Children.size() : FTree->Roots().size());
}

int TDiaryTreeModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT; }

std::string TDiaryTreeModel::Text(const TDiaryNode& Node, int Column) const {
  switch (Column) {
    case colType:
      return QNUtils::ResMsg(SeverityKey(Node.ShownSeverity()));
    case colDate:
      return FTimeFormat.Date(Node.Event.Time);
    case colTime:
      return TDiaryTimeFormat::Time(Node.Event.Time);
    case colSource:
      return PlainText(Node.Event.Source);
    default:
      return PlainText(MessageSummary(Node.Event.Message));
  }
}

QVariant TDiaryTreeModel::data(const QModelIndex& Index, int Role) const {
  const TDiaryNode* node = NodeOf(Index);
  // Every node the viewer makes carries its event.
  QNUtils::QNAssert(!Index.isValid() || node, "FMain: a tree node without data");
  if (!node) return {};
  if (Role == Qt::DisplayRole) return QString::fromStdString(Text(*node, Index.column()));
  if (Role == Qt::DecorationRole && Index.column() == colType) {
    const auto image = static_cast<std::size_t>(SeverityImageIndex(node->ShownSeverity()));
    if (image < FImages.size()) return FImages[image];
  }
  return {};
}

QVariant TDiaryTreeModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole) return {};
  const auto section = static_cast<std::size_t>(Section);
  return section < FCaptions.size() ? FCaptions[section] : QVariant();
}

}  // namespace QNLog
