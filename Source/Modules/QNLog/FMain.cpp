#include "QNLog/FMain.h"

#include <unistd.h>

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include <array>
#include <string_view>

#include "QNLog/FAbout.h"
#include "QNLog/FDetails.h"
#include "QNLogHelper/UDiary.h"
#include "QNLogHelper/UDiaryData.h"
#include "QNLogHelper/UDiaryRes.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNLog {

using QNLogHelper::TCorruptionBehavior;
using QNUtils::ResMsg;

namespace {

constexpr std::array<int, TDiaryTreeModel::COLUMN_COUNT> COLUMN_WIDTHS = {140, 80, 80, 80, 282};
constexpr std::array<const char*, TDiaryTreeModel::COLUMN_COUNT> COLUMN_KEYS = {
    "LogViewer.ColType", "LogViewer.ColDate", "LogViewer.ColTime", "LogViewer.ColSource", "LogViewer.ColMessage"};

template <class T>
T* Make(QWidget* Parent, const char* Name) {
  auto* widget = new T(Parent);
  widget->setObjectName(Name);
  return widget;
}

// The reading behaviour of a diary for one scope; the viewer's own is cbIgnore.
class TWhenCorrupted {
 public:
  TWhenCorrupted(QNLogHelper::IDiary& Diary, TCorruptionBehavior Value) : FDiary(Diary) {
    FDiary.Set_WhenCorrupted(Value);
  }
  ~TWhenCorrupted() { FDiary.Set_WhenCorrupted(TCorruptionBehavior::cbIgnore); }
  TWhenCorrupted(const TWhenCorrupted&) = delete;
  TWhenCorrupted& operator=(const TWhenCorrupted&) = delete;

 private:
  QNLogHelper::IDiary& FDiary;
};

}  // namespace

void TReloadTask::Run() {
  {
    // Read strictly, so that a lock time-out or an unreadable file is told apart from an empty
    // diary; a damaged file is read again leniently, for the events before the damage.
    TWhenCorrupted strict(FDiary, TCorruptionBehavior::cbFail);
    try {
      FDiary.Reload();
    } catch (const QNLogHelper::EReadError& E) {
      QNUtils::TLogger::Warn("LogViewer: the diary is damaged, showing what was read before: %s", E.what());
      FDiary.Set_WhenCorrupted(TCorruptionBehavior::cbIgnore);
      FDiary.Reload();
    }
  }
  const int count = FDiary.Get_Count();
  std::vector<TDiaryEvent> events;
  events.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) events.push_back(FDiary.Get_Items(i));
  FTree = std::make_unique<TDiaryTree>(events, QNLogHelper::GetDiaryMaxSessionDuration(),
                                       QNLogHelper::GetDiaryMaxSessionBreak());
}

std::string FormatOrAsIs(const std::string& Text, const QNUtils::TFormatArg& Arg) {
  try {
    return QNUtils::FormatArgs(Text, std::span<const QNUtils::TFormatArg>(&Arg, 1));
  } catch (const QNUtils::EConvertError&) {
    return Text;
  }
}

TFormMain::TFormMain(QWidget* Parent) : QWidget(Parent), FMayClear([] { return geteuid() == 0; }) {
  QNSkin::TFormLoading loading;
  setObjectName("FormMain");
  setMinimumSize(630, 400);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  PanTop = Make<QWidget>(this, "PanTop");
  layout->addWidget(PanTop);
  auto* top = new QVBoxLayout(PanTop);
  top->setContentsMargins(0, 0, 0, 0);
  PanBottomClient = Make<QWidget>(PanTop, "PanBottomClient");
  top->addWidget(PanBottomClient);
  auto* bar = new QHBoxLayout(PanBottomClient);
  bar->setContentsMargins(4, 4, 4, 4);
  BtnClear = Make<QNSkin::TAdvToolButton>(PanBottomClient, "BtnClear");
  BtnReload = Make<QNSkin::TAdvToolButton>(PanBottomClient, "BtnReload");
  Bevel1 = Make<QFrame>(PanBottomClient, "Bevel1");
  Bevel1->setFrameShape(QFrame::VLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  LabLogViewer = Make<QLabel>(PanBottomClient, "LabLogViewer");
  LabLogViewer->setTextFormat(Qt::PlainText);
  BtnAbout = Make<QNSkin::TAdvToolButton>(PanBottomClient, "BtnAbout");
  for (QNSkin::TAdvToolButton* button : {BtnClear, BtnReload, BtnAbout}) {
    button->SetFlat(true);
    button->setFixedSize(80, 26);
  }
  bar->addWidget(BtnClear);
  bar->addWidget(BtnReload);
  bar->addWidget(Bevel1);
  bar->addWidget(LabLogViewer);
  bar->addStretch();
  bar->addWidget(BtnAbout);

  TreeDiary = Make<QTreeView>(this, "TreeDiary");
  layout->addWidget(TreeDiary, 1);
  Model = new TDiaryTreeModel(this);
  Model->setObjectName("Model");
  TreeDiary->setModel(Model);
  TreeDiary->setSelectionBehavior(QAbstractItemView::SelectRows);
  TreeDiary->setSelectionMode(QAbstractItemView::SingleSelection);
  TreeDiary->setRootIsDecorated(true);
  TreeDiary->setUniformRowHeights(true);
  TreeDiary->setExpandsOnDoubleClick(false);
  TreeDiary->setItemsExpandable(true);
  TreeDiary->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeDiary->header()->setSectionsMovable(true);
  TreeDiary->header()->setStretchLastSection(true);
  for (int column = 0; column < TDiaryTreeModel::COLUMN_COUNT; ++column) {
    TreeDiary->header()->resizeSection(column, COLUMN_WIDTHS[static_cast<std::size_t>(column)]);
  }
  TreeDiary->installEventFilter(this);
  TreeDiary->viewport()->installEventFilter(this);

  PopupMenu = new QMenu(this);
  PopupMenu->setObjectName("PopupMenu");
  MenuProperties = PopupMenu->addAction(QString());
  MenuProperties->setObjectName("MenuProperties");
  PopupMenu->setDefaultAction(MenuProperties);

  SkinManager = new QNSkin::TSkinManager(this);
  SkinManager->setObjectName("SkinManager");
  SkinModerator = new QNSkin::TSkinModerator(this);
  SkinModerator->setObjectName("SkinModerator");
  SkinModerator->SetManager(SkinManager);
  SkinModerator->SetOnChange([this](QObject*) { SkinModeratorChange(); });

  BtnReload->SetOnClick([this](QNSkin::TAdvToolButton*) { ReloadDiary(); });
  BtnClear->SetOnClick([this](QNSkin::TAdvToolButton*) { BtnClearClick(); });
  BtnAbout->SetOnClick([this](QNSkin::TAdvToolButton*) { BtnAboutClick(); });
  connect(TreeDiary, &QTreeView::doubleClicked, this, [this](const QModelIndex& Index) { TreeDiaryDblClick(Index); });
  connect(TreeDiary, &QTreeView::expanded, Model, [this](const QModelIndex& Index) { Model->SetExpanded(Index, true); });
  connect(TreeDiary, &QTreeView::collapsed, Model,
          [this](const QModelIndex& Index) { Model->SetExpanded(Index, false); });
  connect(TreeDiary->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& Current, const QModelIndex& Previous) { TreeDiaryFocusChanged(Current, Previous); });
  connect(MenuProperties, &QAction::triggered, this, [this] { MenuPropertiesClick(); });
  loading.Loaded();
  FormCreate();
}

TFormMain::~TFormMain() = default;

void TFormMain::SetDialogs(TFormDetails* Details, TFormAbout* About) {
  FDetails = Details;
  FAbout = About;
}

void TFormMain::FormCreate() {
  QNLogHelper::TLogFactory factory;
  FDiary = factory.CreateDiary("LogViewer");
  FTimeFormat.ShortDateFormat = ResMsg("LogViewer.ShortDateFormat");
  Model->SetTimeFormat(FTimeFormat);
  std::vector<QString> captions;
  for (const char* key : COLUMN_KEYS) captions.push_back(QString::fromStdString(ResMsg(key)));
  Model->SetCaptions(std::move(captions));
}

void TFormMain::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (FShown) return;
  FShown = true;
  FormShow();
}

void TFormMain::FormShow() {
  if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  QNCommons::FormRunner().SkinModerator->SetManager(SkinManager);
  SkinManager->SetFileName(QNUtils::ModuleBaseDir() + "Skins/LogViewer.skn");
  SkinManager->SetLang(QNUtils::LANGIDToStr(QNUtils::GetUserDefaultLangID()));
  try {
    SkinManager->SetActive(true);
  } catch (const std::exception& E) {
    // A skin that does not apply leaves the window as built; the user is told.
    QNUtils::TLogger::Exception(E);
    QMessageBox::critical(this, QString::fromStdString(ResMsg("LogViewer.ApplicationName")),
                          QString::fromStdString(E.what()));
  }
  setWindowTitle(QString::fromStdString(ResMsg("LogViewer.ApplicationName")));
  ReloadDiary();
}

void TFormMain::SkinModeratorChange() {
  QNSkin::TSkinImageList images;
  if (const QNSkin::TSkinConf* skin = SkinModerator->GetConfiguration()) {
    constexpr std::string_view SIGNS[] = {"SignError", "SignWarning", "SignInformation"};
    skin->FillImageList(images, "FormMain", SIGNS);
  }
  Model->SetImages(std::move(images.Images));
  LabLogViewer->setText(
      QString::fromStdString(FormatOrAsIs(LabLogViewer->text().toStdString(), FDiary->Get_HistoryDays())));
}

void TFormMain::ReloadDiary() {
  const auto task = std::make_shared<TReloadTask>(*FDiary);
  try {
    QNCommons::FormRunner().Run(task);
  } catch (const std::exception& E) {
    QNUtils::TLogger::Error("LogViewer: the diary could not be read: %s", E.what());
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(ResMsg("LogViewer.ApplicationName")),
                    QString::fromStdString(QNUtils::ResMsgFmt("LogViewer.ReadFailed", E.what())), QMessageBox::Ok,
                    this);
    box.setObjectName("ReadFailed");
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  Model->SetTree(task->TakeTree());
}

void TFormMain::BtnClearClick() {
  if (!FMayClear()) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(ResMsg("LogViewer.WarnClearCaption")),
                    QString::fromStdString(ResMsg("LogViewer.ClearRefused")), QMessageBox::Ok, this);
    box.setObjectName("ClearRefused");
    box.exec();
    return;
  }
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(ResMsg("LogViewer.WarnClearCaption")),
                  QString::fromStdString(ResMsg("LogViewer.WarnClear")), QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName("WarnClear");
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  QNUtils::TLogger::Info("LogViewer: the diary is cleared");
  FDiary->Clear();
  FDiary->Flush();
  ReloadDiary();
}

void TFormMain::BtnAboutClick() {
  if (FAbout) FAbout->exec();
}

void TFormMain::OpenDetails(const QModelIndex& Index) {
  if (const TDiaryNode* node = Model->NodeOf(Index); node && FDetails) FDetails->ShowDetails(node);
}

void TFormMain::TreeDiaryDblClick(const QModelIndex& Index) {
  const QModelIndex head = Index.siblingAtColumn(0);
  if (Model->rowCount(head) > 0) TreeDiary->setExpanded(head, !TreeDiary->isExpanded(head));
  OpenDetails(head);
}

void TFormMain::TreeDiaryFocusChanged(const QModelIndex& Current, const QModelIndex& Previous) {
  const QModelIndex previous = Previous.siblingAtColumn(0), current = Current.siblingAtColumn(0);
  // The group that loses the focus closes, unless the focus only went into it.
  if (previous.isValid() && TreeDiary->isExpanded(previous) && current.parent() != previous) {
    TreeDiary->collapse(previous);
  }
  if (current.isValid() && Model->rowCount(current) > 0) TreeDiary->expand(current);
}

bool TFormMain::TreeDiaryGetPopupMenu(const QContextMenuEvent& Event) {
  QModelIndex index;
  QPoint at;
  if (Event.reason() == QContextMenuEvent::Keyboard) {
    index = TreeDiary->currentIndex();
    at = TreeDiary->viewport()->mapToGlobal(TreeDiary->visualRect(index).center());
  } else {
    index = TreeDiary->indexAt(TreeDiary->viewport()->mapFromGlobal(Event.globalPos()));
    if (!index.isValid()) return false;
    // Right-click selects.
    TreeDiary->setCurrentIndex(index);
    at = Event.globalPos();
  }
  PopupMenu->popup(at);
  return true;
}

bool TFormMain::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::ContextMenu && (Watched == TreeDiary || Watched == TreeDiary->viewport())) {
    TreeDiaryGetPopupMenu(static_cast<QContextMenuEvent&>(*Event));
    return true;
  }
  // TreeDiaryKeyPress: Enter opens the focused event.
  if (Event->type() == QEvent::KeyPress && Watched == TreeDiary) {
    const int key = static_cast<QKeyEvent*>(Event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      OpenDetails(TreeDiary->currentIndex());
      return true;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

void TFormMain::MenuPropertiesClick() {
  OpenDetails(TreeDiary->currentIndex());
}

}  // namespace QNLog
