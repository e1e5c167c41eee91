// The diary viewer's about box: the product, its version and its copyright, the texts from the
// skin with the version texts compiled into the program. Modal; UI thread only.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "QNSkin/USkinComps.h"

namespace QNLog {

class TFormAbout : public QDialog {
  Q_OBJECT
  Q_CLASSINFO("rtOwner", "true")
 public:
  explicit TFormAbout(QWidget* Parent = nullptr);
  ~TFormAbout() override;

  QLabel* ImgAbout;
  QFrame* ShapeAbout;
  QLabel* LabProduct;
  QLabel* LabVersion;
  QLabel* LabCopyright;
  QPushButton* BtnClose;
  QNSkin::TSkinModerator* SkinModerator;

 private:
  // Each time the skin is applied: the version into LabVersion's caption (a format), the
  // copyright before LabCopyright's.
  void SkinModeratorChange();
};

}  // namespace QNLog
