#include "Common/TModalAnswer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDialog>

namespace QNTests {
namespace {

TEST(TModalAnswer, AnswersTheNamedModalWindow) {
  QDialog dialog;
  dialog.setObjectName("DlgAsk");
  TModalAnswer answer("DlgAsk", [](QWidget& Window) { static_cast<QDialog&>(Window).accept(); });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_TRUE(answer.Answered());
}

TEST(TModalAnswer, AnotherWindowFailsTheTestAndIsClosed) {
  QDialog dialog;
  dialog.setObjectName("DlgOther");
  int result = -1;
  EXPECT_NONFATAL_FAILURE(
      {
        TModalAnswer answer("DlgAsk", [](QWidget&) {}, std::chrono::milliseconds(200));
        result = dialog.exec();
      },
      "no modal window \"DlgAsk\" within the time-out, \"DlgOther\" is open instead");
  EXPECT_EQ(result, QDialog::Rejected);
}

}  // namespace
}  // namespace QNTests
