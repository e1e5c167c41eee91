#include "QNLog/FAbout.h"

#include <QGridLayout>

#include "QNLog/FMain.h"
#include "QNUtils/CEVersionInfo.h"
#include "QNUtils/UMessages.h"

namespace QNLog {

TFormAbout::TFormAbout(QWidget* Parent) : QDialog(Parent) {
  QNSkin::TFormLoading loading;
  setObjectName("FormAbout");
  auto* grid = new QGridLayout(this);
  ShapeAbout = new QFrame(this);
  ShapeAbout->setObjectName("ShapeAbout");
  ShapeAbout->setFrameShape(QFrame::Box);
  grid->addWidget(ShapeAbout, 0, 0, 4, 1);
  ImgAbout = new QLabel(this);
  ImgAbout->setObjectName("ImgAbout");
  grid->addWidget(ImgAbout, 0, 0, 4, 1, Qt::AlignCenter);
  LabProduct = new QLabel(this);
  LabProduct->setObjectName("LabProduct");
  LabVersion = new QLabel(this);
  LabVersion->setObjectName("LabVersion");
  LabCopyright = new QLabel(this);
  LabCopyright->setObjectName("LabCopyright");
  for (QLabel* label : {LabProduct, LabVersion, LabCopyright}) label->setTextFormat(Qt::PlainText);
  grid->addWidget(LabProduct, 0, 1);
  grid->addWidget(LabVersion, 1, 1);
  grid->addWidget(LabCopyright, 2, 1);
  BtnClose = new QPushButton(this);
  BtnClose->setObjectName("BtnClose");
  BtnClose->setDefault(true);
  grid->addWidget(BtnClose, 3, 1, Qt::AlignRight | Qt::AlignBottom);
  SkinModerator = new QNSkin::TSkinModerator(this);
  SkinModerator->setObjectName("SkinModerator");
  SkinModerator->SetOnChange([this](QObject*) { SkinModeratorChange(); });
  connect(BtnClose, &QPushButton::clicked, this, &QDialog::accept);
  loading.Loaded();
}

TFormAbout::~TFormAbout() = default;

void TFormAbout::SkinModeratorChange() {
  const QNUtils::TCEVersionInfo version;
  LabVersion->setText(QString::fromStdString(FormatOrAsIs(LabVersion->text().toStdString(), version.FileVersion())));
  // The message table's line breaks are carriage returns; a label breaks at line feeds.
  QString copyright = QString::fromStdString(version.LegalCopyright() + ".\n" +
                                             QNUtils::Expand(LabCopyright->text().toStdString()));
  copyright.replace("\r\n", "\n").replace('\r', '\n');
  LabCopyright->setText(copyright);
}

}  // namespace QNLog
