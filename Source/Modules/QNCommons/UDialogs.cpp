#include "QNCommons/UDialogs.h"

#include <QApplication>
#include <QMessageBox>

#include <utility>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"

namespace QNCommons {
namespace {

constexpr std::pair<TMsgDlgBtn, QMessageBox::StandardButton> BUTTONS[] = {
    {TMsgDlgBtn::mbYes, QMessageBox::Yes},       {TMsgDlgBtn::mbNo, QMessageBox::No},
    {TMsgDlgBtn::mbOK, QMessageBox::Ok},         {TMsgDlgBtn::mbCancel, QMessageBox::Cancel},
    {TMsgDlgBtn::mbAbort, QMessageBox::Abort},   {TMsgDlgBtn::mbRetry, QMessageBox::Retry},
    {TMsgDlgBtn::mbIgnore, QMessageBox::Ignore},
};

TModalResult ResultOf(QMessageBox::StandardButton Button) {
  switch (Button) {
    case QMessageBox::Yes: return TModalResult::mrYes;
    case QMessageBox::No: return TModalResult::mrNo;
    case QMessageBox::Ok: return TModalResult::mrOk;
    case QMessageBox::Cancel: return TModalResult::mrCancel;
    case QMessageBox::Abort: return TModalResult::mrAbort;
    case QMessageBox::Retry: return TModalResult::mrRetry;
    case QMessageBox::Ignore: return TModalResult::mrIgnore;
    default: return TModalResult::mrNone;
  }
}

QMessageBox::Icon IconOf(TMsgDlgType Type) {
  switch (Type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

class TQtDialogs final : public IDialogs {
 public:
  TModalResult MessageBox(std::string_view Key, const std::vector<QNUtils::TFormatArg>& Args, TMsgDlgType Type,
                          TMsgDlgButtons Buttons, TMsgDlgBtn Default) override {
    QMessageBox box(IconOf(Type), QString::fromStdString(QNUtils::ResMsg(std::string(Key) + "Caption")),
                    QString::fromStdString(QNUtils::ResMsgFmtArgs(Key, Args)), QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.setObjectName(QString::fromUtf8(Key.data(), static_cast<qsizetype>(Key.size())));
    QMessageBox::StandardButtons buttons;
    for (const auto& [button, standard] : BUTTONS) {
      if (Buttons.Contains(button)) buttons |= standard;
    }
    box.setStandardButtons(buttons ? buttons : QMessageBox::Ok);
    for (const auto& [button, standard] : BUTTONS) {
      if (button == Default && (buttons & standard)) box.setDefaultButton(standard);
    }
    box.exec();
    return ResultOf(box.standardButton(box.clickedButton()));
  }

  void ShowException(const std::exception& E) override {
    if (dynamic_cast<const QNUtils::EAbort*>(&E)) return;
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), QString::fromUtf8(E.what()),
                    QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName("ShowException");
    box.exec();
  }
};

TQtDialogs QtDialogs;
IDialogs* Current = &QtDialogs;

}  // namespace

IDialogs& Dialogs() { return *Current; }

void SetDialogs(IDialogs* Service) { Current = Service ? Service : &QtDialogs; }

}  // namespace QNCommons
