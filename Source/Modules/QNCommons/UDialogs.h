// The one way the dialogs show message boxes and the application shows an error that no code
// handled: a service that tests replace to script the answers and record what was asked.
// Message boxes take their text from the message table: the message of a key formatted with
// arguments, titled by the message of the key followed by "Caption". UI thread only.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "QNCore/UEnumSet.h"
#include "QNUtils/UFormat.h"

namespace QNCommons {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum class TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore };
using TMsgDlgButtons = QNCore::EnumSet<TMsgDlgBtn>;
enum class TModalResult { mrNone, mrOk, mrCancel, mrAbort, mrRetry, mrIgnore, mrYes, mrNo };

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // Shows the message box "Key" (its object name) with Buttons (OK when none), Default the
  // default one, and returns the button chosen; closing the box counts as its escape button
  // (Cancel, else No, else a lone button), mrNone when it has none.
  virtual TModalResult MessageBox(std::string_view Key, const std::vector<QNUtils::TFormatArg>& Args,
                                  TMsgDlgType Type, TMsgDlgButtons Buttons, TMsgDlgBtn Default) = 0;
  // The application's display of E; the silent abort (QNUtils::EAbort) shows nothing.
  virtual void ShowException(const std::exception& E) = 0;
};

// The service in use: Qt's message boxes, unless a test set its own (null restores Qt's).
IDialogs& Dialogs();
void SetDialogs(IDialogs* Service);

}  // namespace QNCommons
