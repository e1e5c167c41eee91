// The diary viewer's main window: the machine's diary as a tree of session groups (newest first)
// with a sign and the columns of each event, reloaded through the form runner, a command that
// empties the diary (root only, since the diary holds every user's events), the details window
// and the about box. The viewer only reads the diary: it never appends to it.
// UI thread only, but for TReloadTask::Run, which the runner runs on its worker.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "QNCommons/FRunner.h"
#include "QNLog/UDiaryTree.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNSkin/AdvToolBtn.h"
#include "QNSkin/USkinComps.h"
#include "QNUtils/UFormat.h"

namespace QNLog {

class TFormDetails;
class TFormAbout;

// Reads the diary file again and builds the tree of what it holds, off the UI thread. A lock
// time-out or an unreadable file raises (the tree shown stays); a damaged file gives the events
// read before the damage.
class TReloadTask : public QNCommons::IRunnable {
 public:
  explicit TReloadTask(QNLogHelper::IDiary& Diary) : FDiary(Diary) {}
  void Run() override;
  // The tree built by Run.
  std::unique_ptr<TDiaryTree> TakeTree() { return std::move(FTree); }

 private:
  QNLogHelper::IDiary& FDiary;
  std::unique_ptr<TDiaryTree> FTree;
};

// Formats Text with Args when it is a format that fits them; otherwise Text as it stands (skin
// captions are outside text).
std::string FormatOrAsIs(const std::string& Text, const QNUtils::TFormatArg& Arg);

class TFormMain : public QWidget {
  Q_OBJECT
 public:
  // FormCreate: opens the diary of the source "LogViewer". Raises when it cannot.
  explicit TFormMain(QWidget* Parent = nullptr);
  ~TFormMain() override;
  // The details window and the about box, made after this window.
  void SetDialogs(TFormDetails* Details, TFormAbout* About);
  // Who may empty the diary (every user's events): root unless a test says otherwise.
  void SetMayClear(std::function<bool()> Value) { FMayClear = std::move(Value); }

  QWidget* PanTop;
  QWidget* PanBottomClient;
  QNSkin::TAdvToolButton* BtnClear;
  QNSkin::TAdvToolButton* BtnReload;
  QFrame* Bevel1;
  QLabel* LabLogViewer;
  QNSkin::TAdvToolButton* BtnAbout;
  QTreeView* TreeDiary;
  TDiaryTreeModel* Model;
  QMenu* PopupMenu;
  QAction* MenuProperties;
  QNSkin::TSkinManager* SkinManager;
  QNSkin::TSkinModerator* SkinModerator;

  QNLogHelper::IDiary& GetDiary() const { return *FDiary; }
  const TDiaryTimeFormat& GetTimeFormat() const { return FTimeFormat; }
  // The details of the node at Index, when it is one.
  void OpenDetails(const QModelIndex& Index);
  void ReloadDiary();

 protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void FormCreate();
  void FormShow();
  void SkinModeratorChange();
  void BtnClearClick();
  void BtnAboutClick();
  void TreeDiaryDblClick(const QModelIndex& Index);
  void TreeDiaryFocusChanged(const QModelIndex& Current, const QModelIndex& Previous);
  // Offers PopupMenu only for the context-menu key or with the mouse over a node.
  bool TreeDiaryGetPopupMenu(const QContextMenuEvent& Event);
  void MenuPropertiesClick();

  QNLogHelper::IDiaryPtr FDiary;
  TDiaryTimeFormat FTimeFormat;
  TFormDetails* FDetails = nullptr;
  TFormAbout* FAbout = nullptr;
  std::function<bool()> FMayClear;
  bool FShown = false;
};

}  // namespace QNLog
