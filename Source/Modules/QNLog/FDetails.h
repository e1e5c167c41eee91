// The details window of the diary viewer: every field of one event, stepping to the previous
// and next node in the tree's full order (children of collapsed groups included), and a copy of
// the whole as text. Modal; UI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <string>

#include "QNLog/UDiaryTree.h"
#include "QNSkin/USkinComps.h"

namespace QNLog {

class TFormMain;

class TFormDetails : public QDialog {
  Q_OBJECT
  Q_CLASSINFO("rtOwner", "true")
 public:
  // Main's tree is the one it follows.
  explicit TFormDetails(TFormMain& Main);
  ~TFormDetails() override;

  // Shows Node, modally.
  void ShowDetails(const TDiaryNode* Node);
  const TDiaryNode* GetNode() const { return FNode; }
  // The eight lines BtnCopy puts on the clipboard.
  std::string CopyText() const;

  QLabel *LabTitle, *LabDate, *LabTime, *LabType, *LabData, *LabSource, *LabUser, *LabComputer, *LabMessage;
  QLabel *LabDateValue, *LabTimeValue, *LabTypeValue, *LabDataValue, *LabSourceValue, *LabUserValue,
      *LabComputerValue;
  QPlainTextEdit* MemoMessage;
  QPushButton *BtnUp, *BtnDown, *BtnCopy, *BtnClose;
  QNSkin::TSkinModerator* SkinModerator;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void UpdateDetails();
  void BtnUpClick();
  void BtnDownClick();
  void BtnCopyClick();

  TFormMain& FMain;
  const TDiaryNode* FNode = nullptr;
};

}  // namespace QNLog
