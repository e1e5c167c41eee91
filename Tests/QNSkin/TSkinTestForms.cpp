#include "QNSkin/TSkinTestForms.h"

#include <QVBoxLayout>

#include "RTTI/clRTTI.h"

namespace QNTests {

namespace {
template <class T>
T* Make(QWidget* Parent, const char* Name) {
  auto* widget = new T(Parent);
  widget->setObjectName(Name);
  if (Parent->layout()) Parent->layout()->addWidget(widget);
  return widget;
}
}  // namespace

TTestFrame::TTestFrame(QWidget* Parent, const QString& Name) : QWidget(Parent) {
  QNSkin::TFormLoading loading;
  setObjectName(Name);
  new QVBoxLayout(this);
  LabTitle = Make<QLabel>(this, "LabTitle");
  LabInfo = Make<QLabel>(this, "LabInfo");
  SkinModerator = new QNSkin::TSkinModerator(this);
  SkinModerator->setObjectName("SkinModerator");
  loading.Loaded();
}

TTestForm::TTestForm(QNSkin::TSkinManagerBase* Manager, QWidget* Parent) : QWidget(Parent) {
  QNSkin::TFormLoading loading;
  setObjectName("FormTest");
  resize(360, 420);
  new QVBoxLayout(this);
  LabTitle = Make<QLabel>(this, "LabTitle");
  BtnOk = Make<QPushButton>(this, "BtnOk");
  BtnOk->setIconSize(QSize(16, 16));
  MemNotes = Make<QPlainTextEdit>(this, "MemNotes");
  CmbKind = Make<QComboBox>(this, "CmbKind");
  GrpOptions = Make<QGroupBox>(this, "GrpOptions");
  ImgLogo = Make<QLabel>(this, "ImgLogo");
  Gauge = Make<TTestGauge>(this, "Gauge");
  FrameX = new TTestFrame(this, "FrameX");
  layout()->addWidget(FrameX);
  FrameY = new TTestFrame(this, "FrameY");
  layout()->addWidget(FrameY);
  SkinModerator = new QNSkin::TSkinModerator(this);
  SkinModerator->setObjectName("SkinModerator");
  if (Manager) SkinModerator->SetManager(Manager);
  loading.Loaded();
}

TTestDataModule::TTestDataModule() {
  QNSkin::TFormLoading loading;
  setObjectName("DMTest");
  QNSkin::rtRegisterDataModule(this);
  SkinManager = new QNSkin::TSkinManager(this);
  SkinManager->setObjectName("SkinManager");
  loading.Loaded();
}

}  // namespace QNTests
