// The forms, frames, control and data module the skin tests skin: built in C++ as the programs'
// forms are, each component named after its role, construction ended by the loaded step.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include "QNSkin/USkinComps.h"

namespace QNTests {

// A control of our own: its properties published under the VCL names, of every kind the skin
// engine converts.
class TTestGauge : public QWidget {
  Q_OBJECT
  Q_PROPERTY(TAlign Align MEMBER FAlign)
  Q_PROPERTY(TGaugeKinds Kinds READ GetKinds WRITE SetKinds)
  Q_PROPERTY(int Count MEMBER FCount)
  Q_PROPERTY(QColor Color MEMBER FColor)
  Q_PROPERTY(double Ratio MEMBER FRatio)
  Q_PROPERTY(qint64 Big MEMBER FBig)
  Q_PROPERTY(QChar Letter MEMBER FLetter)
  Q_PROPERTY(uchar Level MEMBER FLevel)
  Q_PROPERTY(int Fixed READ GetFixed)

 public:
  enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
  Q_ENUM(TAlign)
  enum TGaugeKind { gkPie = 1, gkBar = 2, gkText = 4 };
  Q_DECLARE_FLAGS(TGaugeKinds, TGaugeKind)
  Q_FLAG(TGaugeKinds)

  using QWidget::QWidget;
  int GetFixed() const { return 7; }
  TGaugeKinds GetKinds() const { return FKinds; }
  void SetKinds(TGaugeKinds Value) { FKinds = Value; }

  TAlign FAlign = alNone;
  TGaugeKinds FKinds;
  int FCount = 0;
  QColor FColor = Qt::black;
  double FRatio = 0;
  qint64 FBig = 0;
  QChar FLetter;
  uchar FLevel = 0;
};

// A frame: an owner of its own, with a moderator that skins it from the section of its name.
class TTestFrame : public QWidget {
  Q_OBJECT
  Q_CLASSINFO("rtOwner", "true")
 public:
  TTestFrame(QWidget* Parent, const QString& Name);
  QLabel* LabTitle;
  QLabel* LabInfo;
  QNSkin::TSkinModerator* SkinModerator;
};

// The test form "FormTest". With a manager its moderator is bound to it while loading, as a form
// definition that names its manager; without one the moderator finds the manager when loaded.
class TTestForm : public QWidget {
  Q_OBJECT
 public:
  explicit TTestForm(QNSkin::TSkinManagerBase* Manager = nullptr, QWidget* Parent = nullptr);
  QLabel* LabTitle;
  QPushButton* BtnOk;
  QPlainTextEdit* MemNotes;
  QComboBox* CmbKind;
  QGroupBox* GrpOptions;
  QLabel* ImgLogo;
  TTestGauge* Gauge;
  TTestFrame* FrameX;
  TTestFrame* FrameY;
  QNSkin::TSkinModerator* SkinModerator;
};

// The data module "DMTest" with the application's skin manager "SkinManager".
class TTestDataModule : public QObject {
  Q_OBJECT
  Q_CLASSINFO("rtOwner", "true")
 public:
  TTestDataModule();
  QNSkin::TSkinManager* SkinManager;
};

}  // namespace QNTests

Q_DECLARE_OPERATORS_FOR_FLAGS(QNTests::TTestGauge::TGaugeKinds)
