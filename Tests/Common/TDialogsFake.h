// For GUI tests of dialogs: stands in for the message boxes and the error display of QNCommons
// while it lives, answering boxes from a script and recording what was asked. UI thread only.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "QNCommons/UDialogs.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"

namespace QNTests {

class TDialogsFake final : public QNCommons::IDialogs {
 public:
  struct TBox {
    std::string Key;
    std::vector<std::string> Args;  // each argument as text
    std::string Text;               // the message as the user would read it
    QNCommons::TMsgDlgType Type;
    QNCommons::TMsgDlgButtons Buttons;
    QNCommons::TMsgDlgBtn Default;
  };
  struct TShown {
    std::string ClassName;
    std::string Message;
  };

  TDialogsFake() { QNCommons::SetDialogs(this); }
  TDialogsFake(const TDialogsFake&) = delete;
  TDialogsFake& operator=(const TDialogsFake&) = delete;
  ~TDialogsFake() override {
    QNCommons::SetDialogs(nullptr);
    EXPECT_TRUE(FAnswers.empty()) << FAnswers.size() << " scripted answers were not asked for";
  }

  // The answers of the next boxes, in order; a box without one fails the test and gets mrNone.
  void Answer(QNCommons::TModalResult Result) { FAnswers.push_back(Result); }

  QNCommons::TModalResult MessageBox(std::string_view Key, const std::vector<QNUtils::TFormatArg>& Args,
                                     QNCommons::TMsgDlgType Type, QNCommons::TMsgDlgButtons Buttons,
                                     QNCommons::TMsgDlgBtn Default) override {
    TBox box{std::string(Key), {}, QNUtils::ResMsgFmtArgs(Key, Args), Type, Buttons, Default};
    for (const QNUtils::TFormatArg& arg : Args) {
      switch (arg.Kind()) {
        case QNUtils::TFormatArg::TKind::String: box.Args.push_back(arg.AsText()); break;
        case QNUtils::TFormatArg::TKind::Float: box.Args.push_back(std::to_string(arg.AsFloat())); break;
        default: box.Args.push_back(std::to_string(arg.AsInt())); break;
      }
    }
    Boxes.push_back(std::move(box));
    if (FAnswers.empty()) {
      ADD_FAILURE() << "no answer scripted for the message box \"" << Key << "\"";
      return QNCommons::TModalResult::mrNone;
    }
    const QNCommons::TModalResult answer = FAnswers.front();
    FAnswers.pop_front();
    return answer;
  }

  void ShowException(const std::exception& E) override {
    if (dynamic_cast<const QNUtils::EAbort*>(&E)) return;
    const auto* ours = dynamic_cast<const QNUtils::Exception*>(&E);
    Shown.push_back({ours ? ours->ClassName() : "std::exception", E.what()});
  }

  std::vector<TBox> Boxes;
  std::vector<TShown> Shown;

 private:
  std::deque<QNCommons::TModalResult> FAnswers;
};

}  // namespace QNTests
