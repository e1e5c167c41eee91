#include "QNLog/FDetails.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>

#include "QNLog/FMain.h"
#include "QNUtils/UMessages.h"

namespace QNLog {

namespace {

template <class T>
T* Make(QWidget* Parent, const char* Name) {
  auto* widget = new T(Parent);
  widget->setObjectName(Name);
  if (auto* label = qobject_cast<QLabel*>(widget)) label->setTextFormat(Qt::PlainText);
  return widget;
}

QString Text(const std::string& Value) { return QString::fromStdString(Value); }

}  // namespace

TFormDetails::TFormDetails(TFormMain& Main) : QDialog(&Main), FMain(Main) {
  QNSkin::TFormLoading loading;
  setObjectName("FormDetails");
  setMinimumSize(320, 240);
  auto* grid = new QGridLayout(this);
  LabTitle = Make<QLabel>(this, "LabTitle");
  grid->addWidget(LabTitle, 0, 0, 1, 2);
  int row = 1;
  const auto pair = [&](QLabel*& Caption, const char* CaptionName, QLabel*& Value, const char* ValueName) {
    Caption = Make<QLabel>(this, CaptionName);
    Value = Make<QLabel>(this, ValueName);
    Value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(Caption, row, 0);
    grid->addWidget(Value, row, 1);
    ++row;
  };
  pair(LabDate, "LabDate", LabDateValue, "LabDateValue");
  pair(LabTime, "LabTime", LabTimeValue, "LabTimeValue");
  pair(LabType, "LabType", LabTypeValue, "LabTypeValue");
  pair(LabData, "LabData", LabDataValue, "LabDataValue");
  pair(LabSource, "LabSource", LabSourceValue, "LabSourceValue");
  pair(LabUser, "LabUser", LabUserValue, "LabUserValue");
  pair(LabComputer, "LabComputer", LabComputerValue, "LabComputerValue");
  LabMessage = Make<QLabel>(this, "LabMessage");
  grid->addWidget(LabMessage, row++, 0, 1, 2);
  MemoMessage = Make<QPlainTextEdit>(this, "MemoMessage");
  MemoMessage->setReadOnly(true);
  MemoMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  grid->addWidget(MemoMessage, row++, 0, 1, 2);
  grid->setRowStretch(row - 1, 1);
  grid->setColumnStretch(1, 1);
  auto* buttons = new QHBoxLayout;
  grid->addLayout(buttons, row, 0, 1, 2);
  BtnUp = Make<QPushButton>(this, "BtnUp");
  BtnDown = Make<QPushButton>(this, "BtnDown");
  BtnCopy = Make<QPushButton>(this, "BtnCopy");
  BtnClose = Make<QPushButton>(this, "BtnClose");
  for (QPushButton* button : {BtnUp, BtnDown, BtnCopy}) {
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  buttons->addStretch();
  buttons->addWidget(BtnClose);
  BtnClose->setDefault(true);  // Esc closes too, as every dialog's cancel
  SkinModerator = new QNSkin::TSkinModerator(this);
  SkinModerator->setObjectName("SkinModerator");
  connect(BtnUp, &QPushButton::clicked, this, [this] { BtnUpClick(); });
  connect(BtnDown, &QPushButton::clicked, this, [this] { BtnDownClick(); });
  connect(BtnCopy, &QPushButton::clicked, this, [this] { BtnCopyClick(); });
  connect(BtnClose, &QPushButton::clicked, this, &QDialog::accept);
  loading.Loaded();
}

TFormDetails::~TFormDetails() = default;

void TFormDetails::ShowDetails(const TDiaryNode* Node) {
  FNode = Node;
  UpdateDetails();
  exec();
}

void TFormDetails::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  BtnClose->setFocus();
}

void TFormDetails::UpdateDetails() {
  QNUtils::QNAssert(FNode != nullptr, "FDetails: a tree node without data");
  FMain.TreeDiary->setCurrentIndex(FMain.Model->IndexOf(FNode));
  const TDiaryEvent& event = FNode->Event;
  LabDateValue->setText(Text(FMain.GetTimeFormat().Date(event.Time)));
  LabTimeValue->setText(Text(TDiaryTimeFormat::Time(event.Time)));
  LabDataValue->setText(Text(DataText(event.Data)));
  LabSourceValue->setText(Text(PlainText(event.Source)));
  LabUserValue->setText(Text(PlainText(event.User)));
  LabComputerValue->setText(Text(PlainText(event.Computer)));
  MemoMessage->setPlainText(Text(event.Message));
  LabTypeValue->setText(Text(QNUtils::ResMsg(SeverityKey(event.Severity))));
  const TDiaryTree& tree = FMain.Model->GetTree();
  BtnUp->setEnabled(tree.Previous(FNode) != nullptr);
  BtnDown->setEnabled(tree.Next(FNode) != nullptr);
}

void TFormDetails::BtnUpClick() {
  if (const TDiaryNode* previous = FMain.Model->GetTree().Previous(FNode)) {
    FNode = previous;
    UpdateDetails();
  }
}

void TFormDetails::BtnDownClick() {
  if (const TDiaryNode* next = FMain.Model->GetTree().Next(FNode)) {
    FNode = next;
    UpdateDetails();
  }
}

std::string TFormDetails::CopyText() const {
  const std::pair<const QLabel*, QString> lines[] = {
      {LabDate, LabDateValue->text()},     {LabTime, LabTimeValue->text()},
      {LabType, LabTypeValue->text()},     {LabData, LabDataValue->text()},
      {LabSource, LabSourceValue->text()}, {LabUser, LabUserValue->text()},
      {LabComputer, LabComputerValue->text()}, {LabMessage, MemoMessage->toPlainText()}};
  QString text;
  for (const auto& [caption, value] : lines) {
    if (!text.isEmpty()) text += '\n';
    text += caption->text() + ' ' + value;
  }
  return text.toStdString();
}

void TFormDetails::BtnCopyClick() {
  QGuiApplication::clipboard()->setText(Text(CopyText()));
}

}  // namespace QNLog
