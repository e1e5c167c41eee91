// The message boxes and the error display: Qt's, answered through the boxes themselves, and the
// fake that later dialogs' tests script.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "Common/TDialogsFake.h"
#include "Common/TModalAnswer.h"
#include "Common/TTestFolder.h"
#include "QNCommons/UDialogs.h"
#include "QNUtils/UMessages.h"

namespace QNTests {
namespace {

using namespace QNCommons;

class TDialogsTest : public testing::Test {
 protected:
  void SetUp() override {
    QNUtils::LoadMessagesFromFile(FFolder.Write("Messages.txt", "[default]\n"
                                                                "Test.Mapped=%d drives mapped: %s\n"
                                                                "Test.MappedCaption=Drives\n"),
                                  "en");
  }
  TTestFolder FFolder;
};

TEST_F(TDialogsTest, AMessageBoxShowsTheFormattedMessageUnderItsCaptionAndGivesTheChosenButton) {
  std::string title, text;
  bool noIsDefault = false, critical = false;
  TModalAnswer answer("Test.Mapped", [&](QWidget& Widget) {
    auto& box = static_cast<QMessageBox&>(Widget);
    title = box.windowTitle().toStdString();
    text = box.text().toStdString();
    noIsDefault = box.defaultButton() == box.button(QMessageBox::No);
    critical = box.icon() == QMessageBox::Critical;
    box.button(QMessageBox::Yes)->click();
  });
  const TModalResult result = Dialogs().MessageBox("Test.Mapped", {2, "Z:, Y:"}, TMsgDlgType::mtError,
                                                   {TMsgDlgBtn::mbYes, TMsgDlgBtn::mbNo}, TMsgDlgBtn::mbNo);
  EXPECT_EQ(result, TModalResult::mrYes);
  EXPECT_EQ(title, "Drives");
  EXPECT_EQ(text, "2 drives mapped: Z:, Y:");
  EXPECT_TRUE(noIsDefault);
  EXPECT_TRUE(critical);

  TModalAnswer ignore("Test.Mapped", [](QWidget& Widget) {
    static_cast<QMessageBox&>(Widget).button(QMessageBox::Ignore)->click();
  });
  EXPECT_EQ(Dialogs().MessageBox("Test.Mapped", {0, ""}, TMsgDlgType::mtWarning,
                                 {TMsgDlgBtn::mbOK, TMsgDlgBtn::mbIgnore}, TMsgDlgBtn::mbOK),
            TModalResult::mrIgnore);
}

TEST_F(TDialogsTest, TheErrorDisplayShowsTheMessageAndNothingForTheSilentAbort) {
  std::string text;
  TModalAnswer answer("ShowException", [&](QWidget& Widget) {
    text = static_cast<QMessageBox&>(Widget).text().toStdString();
    static_cast<QMessageBox&>(Widget).accept();
  });
  Dialogs().ShowException(QNUtils::EInOutError("the disk is full"));
  EXPECT_EQ(text, "the disk is full");
  // Were a box shown, its own loop would never end: the guard closes it.
  bool shown = false;
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      shown = true;
      modal->close();
    }
  });
  guard.start(20);
  Dialogs().ShowException(QNUtils::EAbort("cancelled"));
  EXPECT_FALSE(shown) << "the silent abort was shown";
}

TEST_F(TDialogsTest, TheFakeAnswersFromItsScriptAndRecordsKeyAndArguments) {
  TDialogsFake fake;
  fake.Answer(TModalResult::mrNo);
  EXPECT_EQ(Dialogs().MessageBox("Test.Mapped", {3, "A:"}, TMsgDlgType::mtConfirmation,
                                 {TMsgDlgBtn::mbYes, TMsgDlgBtn::mbNo}, TMsgDlgBtn::mbYes),
            TModalResult::mrNo);
  ASSERT_EQ(fake.Boxes.size(), 1u);
  EXPECT_EQ(fake.Boxes[0].Key, "Test.Mapped");
  EXPECT_EQ(fake.Boxes[0].Args, (std::vector<std::string>{"3", "A:"}));
  EXPECT_EQ(fake.Boxes[0].Text, "3 drives mapped: A:");
  EXPECT_EQ(fake.Boxes[0].Type, TMsgDlgType::mtConfirmation);
  Dialogs().ShowException(QNUtils::EAbort("cancelled"));
  Dialogs().ShowException(QNUtils::EConvertError("not a number"));
  ASSERT_EQ(fake.Shown.size(), 1u);
  EXPECT_EQ(fake.Shown[0].ClassName, "EConvertError");
  EXPECT_EQ(fake.Shown[0].Message, "not a number");
}

}  // namespace
}  // namespace QNTests
