// The diary viewer's windows over a diary file of the test: the tree and its columns, the
// details stepping and copy, clearing (asked, refused to other users), and reads that fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMessageBox>

#include <filesystem>
#include <memory>

#include "Common/TModalAnswer.h"
#include "Common/TTestFolder.h"
#include "Common/TXvfb.h"
#include "QNSkin/TSkinFixture.h"
#include "QNLog/FAbout.h"
#include "QNLog/FDetails.h"
#include "QNLog/FMain.h"
#include "QNLogHelper/UDiaryData.h"
#include "QNLogHelper/UDiaryRes.h"
#include "QNLogHelper/UDiaryThread.h"
#include "QNUtils/CEVersionInfo.h"
#include "QNUtils/UMessages.h"

namespace QNTests {
namespace {

using QNLog::TDiaryTreeModel;
using QNLog::TFormDetails;
using QNLog::TFormMain;
using QNLogHelper::TDiaryEvent;
using QNUtils::ResMsg;

TDiaryEvent Event(const std::string& Message, std::int32_t Session, double Day,
                  QNLogHelper::TSeverity Severity = QNLogHelper::SEVERITY_INFORMATION) {
  TDiaryEvent event;
  event.Id = static_cast<std::int64_t>(Day * 1000);
  event.Message = Message;
  event.Session = Session;
  event.Time = QNUtils::EncodeDateTime(2026, 3, 1, 10, 30, 15);
  event.Time.Value += Day;
  event.Severity = Severity;
  event.Source = "Scheduler";
  event.User = "bob";
  event.Data = 255;
  return event;
}

class FormMainTest : public testing::Test {
 protected:
  void SetUp() override {
    QNUtils::LoadModuleMessages("Log");
    QNUtils::LoadModuleMessages("Commons");
    FSettings.File = FFolder / "Diary/Diary.dat";
    FSettings.LockTimeOut = 20000;
    QNLogHelper::SetDiarySettings(FSettings);
  }

  void WriteDiary(const std::vector<TDiaryEvent>& Events) {
    QNLogHelper::TDiaryData data(FSettings.File);
    data.Events() = Events;
    data.Save();
  }
  std::size_t DiaryCount() {
    QNLogHelper::TDiaryData data(FSettings.File);
    data.Load();
    return data.Events().size();
  }
  // The main window shown, its first reload done.
  void Show() {
    FMain = std::make_unique<TFormMain>();
    FMain->SetMayClear([this] { return FMayClear; });
    FMain->show();
    FDetails = std::make_unique<TFormDetails>(*FMain);
    FMain->SetDialogs(FDetails.get(), nullptr);
  }
  TDiaryTreeModel& Model() const { return *FMain->Model; }
  QString Cell(int Row, int Column, const QModelIndex& Parent = {}) const {
    return Model().data(Model().index(Row, Column, Parent), Qt::DisplayRole).toString();
  }
  QString Text(const char* Key) const { return QString::fromStdString(ResMsg(Key)); }

  TTestFolder FFolder;
  QNLogHelper::TDiarySettings FSettings;
  bool FMayClear = true;
  std::unique_ptr<TFormMain> FMain;
  std::unique_ptr<TFormDetails> FDetails;
};

TEST_F(FormMainTest, TheTreeShowsGroupsNewestFirstWithTheirColumns) {
  WriteDiary({Event("first", 7, 0), Event("Broken\r\nsecond line", 7, 0.01, QNLogHelper::SEVERITY_ERROR),
              Event("<b>bold</b>\x07tail", 0, 0.02, QNLogHelper::SEVERITY_WARNING), Event("head", 7, 0.03)});
  Show();
  ASSERT_EQ(Model().rowCount(), 2);
  EXPECT_EQ(FMain->windowTitle(), Text("LogViewer.ApplicationName"));
  EXPECT_GE(FMain->minimumWidth(), 630);
  // Newest first; the session's events gathered under its newest, which rejoins across the
  // event of session 0 between them.
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colMessage), "head");
  EXPECT_EQ(Model().rowCount(Model().index(0, 0)), 2);
  EXPECT_EQ(Cell(1, TDiaryTreeModel::colMessage), "<b>bold</b> tail");
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colMessage, Model().index(0, 0)), "Broken...");
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colDate), "2026-03-01");
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colTime).toStdString(),
            QNLog::TDiaryTimeFormat::Time(Event("", 0, 0.03).Time));
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colSource), "Scheduler");
  EXPECT_EQ(Model().headerData(TDiaryTreeModel::colType, Qt::Horizontal, Qt::DisplayRole).toString(),
            Text("LogViewer.ColType"));
  EXPECT_EQ(FMain->TreeDiary->header()->sectionSize(TDiaryTreeModel::colType), 140);
  // The collapsed group shows its error, with the error sign; expanded, its head's own.
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colType), Text("LogViewer.Error"));
  const QPixmap sign = Model().data(Model().index(0, 0), Qt::DecorationRole).value<QPixmap>();
  ASSERT_FALSE(sign.isNull());
  EXPECT_GT(sign.toImage().pixelColor(8, 8).red(), 150);
  FMain->TreeDiary->expand(Model().index(0, 0));
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colType), Text("LogViewer.Information"));
  EXPECT_GT(Model().data(Model().index(0, 0), Qt::DecorationRole).value<QPixmap>().toImage().pixelColor(8, 8).blue(),
            150);
  // The focus opens a group and closes the one it leaves.
  FMain->TreeDiary->collapse(Model().index(0, 0));
  FMain->TreeDiary->setCurrentIndex(Model().index(0, 0));
  EXPECT_TRUE(FMain->TreeDiary->isExpanded(Model().index(0, 0)));
  FMain->TreeDiary->setCurrentIndex(Model().index(0, 0, Model().index(0, 0)));
  EXPECT_TRUE(FMain->TreeDiary->isExpanded(Model().index(0, 0)));
  FMain->TreeDiary->setCurrentIndex(Model().index(0, 0));
  FMain->TreeDiary->setCurrentIndex(Model().index(1, 0));
  EXPECT_FALSE(FMain->TreeDiary->isExpanded(Model().index(0, 0)));
  // The history days fill the header's caption.
  EXPECT_EQ(FMain->LabLogViewer->text().toStdString(),
            QNUtils::ResMsgFmt("LogViewer.History", FMain->GetDiary().Get_HistoryDays()));
}

TEST_F(FormMainTest, DetailsStepThroughEveryNodeAndCopyEightLines) {
  WriteDiary({Event("a1", 3, 0), Event("a2", 3, 0.01), Event("x", 0, 0.02, QNLogHelper::SEVERITY_ERROR)});
  Show();
  ASSERT_EQ(Model().rowCount(), 2);
  std::vector<std::string> seen;
  std::string copied;
  TModalAnswer answer("FormDetails", [&](QWidget& Window) {
    auto& details = static_cast<TFormDetails&>(Window);
    EXPECT_FALSE(details.BtnUp->isEnabled()) << "the first row";
    EXPECT_EQ(details.LabTypeValue->text(), Text("LogViewer.Error"));
    seen.push_back(details.MemoMessage->toPlainText().toStdString());
    while (details.BtnDown->isEnabled()) {
      details.BtnDown->click();
      seen.push_back(details.MemoMessage->toPlainText().toStdString());
    }
    // The group a2(a1) stayed collapsed until stepping reached it; its child came all the same.
    EXPECT_EQ(details.GetNode()->Event.Message, "a1");
    EXPECT_EQ(FMain->Model->NodeOf(FMain->TreeDiary->currentIndex()), details.GetNode());
    EXPECT_EQ(details.LabDataValue->text(), "0x000000FF");
    details.BtnUp->click();
    EXPECT_EQ(details.GetNode()->Event.Message, "a2");
    EXPECT_TRUE(details.BtnDown->isEnabled());
    details.BtnCopy->click();
    copied = QGuiApplication::clipboard()->text().toStdString();
    details.BtnClose->click();
  });
  FMain->OpenDetails(Model().index(0, 0));
  EXPECT_TRUE(answer.Answered());
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "a2", "a1"}));
  const TDiaryEvent a2 = Event("a2", 3, 0.01);
  const std::string expected = ResMsg("LogViewer.Date") + " " + FMain->GetTimeFormat().Date(a2.Time) + "\n" +
                               ResMsg("LogViewer.Time") + " " + QNLog::TDiaryTimeFormat::Time(a2.Time) + "\n" +
                               ResMsg("LogViewer.Type") + " " + ResMsg("LogViewer.Information") + "\n" +
                               ResMsg("LogViewer.Data") + " 0x000000FF\n" + ResMsg("LogViewer.Source") +
                               " Scheduler\n" + ResMsg("LogViewer.User") + " bob\n" + ResMsg("LogViewer.Computer") +
                               " \n" + ResMsg("LogViewer.Message") + " a2";
  EXPECT_EQ(copied, expected);
}

TEST_F(FormMainTest, ClearAsksWithNoPreselectedAndEmptiesTheDiary) {
  for (const bool events : {false, true}) {
    if (events) WriteDiary({Event("a", 0, 0), Event("b", 0, 0.1)});
    Show();
    ASSERT_EQ(Model().rowCount(), events ? 2 : 0);
    // No first: nothing changes.
    TModalAnswer no("WarnClear", [&](QWidget& Window) {
      auto& box = static_cast<QMessageBox&>(Window);
      EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
      box.defaultButton()->click();
    });
    FMain->BtnClear->Click();
    EXPECT_EQ(Model().rowCount(), events ? 2 : 0);
    TModalAnswer yes("WarnClear", [](QWidget& Window) {
      static_cast<QMessageBox&>(Window).button(QMessageBox::Yes)->click();
    });
    FMain->BtnClear->Click();
    EXPECT_EQ(Model().rowCount(), 0) << events;
    EXPECT_EQ(DiaryCount(), 0u) << events;
    FDetails.reset();
    FMain.reset();
  }
}

TEST_F(FormMainTest, ClearIsRefusedToAUserWhoIsNotRoot) {
  WriteDiary({Event("kept", 0, 0)});
  FMayClear = false;
  Show();
  TModalAnswer refused("ClearRefused", [](QWidget& Window) { static_cast<QMessageBox&>(Window).accept(); });
  FMain->BtnClear->Click();
  EXPECT_TRUE(refused.Answered());
  EXPECT_EQ(Model().rowCount(), 1);
  EXPECT_EQ(DiaryCount(), 1u);
}

TEST_F(FormMainTest, ALockTimeOutSaysTheDiaryCouldNotBeReadAndKeepsTheRows) {
  WriteDiary({Event("a", 0, 0), Event("b", 0, 0.1)});
  Show();
  ASSERT_EQ(Model().rowCount(), 2);
  FSettings.LockTimeOut = 300;
  QNLogHelper::SetDiarySettings(FSettings);
  QNLogHelper::TDiaryLock lock;
  lock.Acquire();
  WriteDiary({});
  std::string shown;
  TModalAnswer failed("ReadFailed", [&](QWidget& Window) {
    shown = static_cast<QMessageBox&>(Window).text().toStdString();
    static_cast<QMessageBox&>(Window).accept();
  });
  FMain->BtnReload->Click();
  lock.Release();
  EXPECT_EQ(shown, QNUtils::ResMsgFmt("LogViewer.ReadFailed", ResMsg("LogHelper.DiaryLockTimedOut")));
  EXPECT_EQ(Model().rowCount(), 2);
  // Once the lock is free the reload reads again.
  FMain->BtnReload->Click();
  EXPECT_EQ(Model().rowCount(), 0);
}

TEST_F(FormMainTest, ADamagedDiaryShowsWhatWasReadBeforeTheDamage) {
  WriteDiary({Event("one", 0, 0), Event("two", 0, 0.1), Event("three", 0, 0.2)});
  const auto size = std::filesystem::file_size(FSettings.File);
  std::filesystem::resize_file(FSettings.File, size - 6);
  Show();
  ASSERT_EQ(Model().rowCount(), 2);
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colMessage), "two");
  EXPECT_EQ(Cell(1, TDiaryTreeModel::colMessage), "one");
}

TEST_F(FormMainTest, AHundredThousandEventsLoad) {
  std::vector<TDiaryEvent> events;
  for (int i = 0; i < 100000; ++i) events.push_back(Event("event " + std::to_string(i), i / 10 % 500, i / 1e4));
  WriteDiary(events);
  Show();
  int shown = 0;
  for (int row = 0; row < Model().rowCount(); ++row) shown += 1 + Model().rowCount(Model().index(row, 0));
  EXPECT_EQ(shown, 100000);
  EXPECT_EQ(Cell(0, TDiaryTreeModel::colMessage), "event 99999");
}

TEST_F(FormMainTest, TheMainWindowIsNotMadeWithoutItsDiary) {
  // The diary's lock folder cannot be made: the program shows the error and ends with 255.
  setenv("QUENLAR_RUN_DIR", FFolder.Write("not-a-folder", "").c_str(), 1);
  EXPECT_THROW(TFormMain(), std::exception);
}

TEST_F(FormMainTest, TheAboutBoxFormatsItsSkinTextsWithTheVersion) {
  Show();
  QNLog::TFormAbout about;
  const QNUtils::TCEVersionInfo version;
  EXPECT_EQ(about.LabVersion->text().toStdString(), QNUtils::ResMsgFmt("LogViewer.Version", version.FileVersion()));
  EXPECT_EQ(about.LabCopyright->text().toStdString(),
            version.LegalCopyright() + ".\n" + ResMsg("LogViewer.Copyright"));
  // A caption that is no fitting format shows as it stands.
  EXPECT_EQ(QNLog::FormatOrAsIs("100% sure", 5), "100% sure");
  EXPECT_EQ(QNLog::FormatOrAsIs("%s days", 5), "%s days");
  EXPECT_EQ(QNLog::FormatOrAsIs("%d days", 5), "5 days");
}

TEST(FormMainScreenshot, TheDiaryOnARealDisplay) {
  QN_RUN_ON_XVFB("FormMainTest.DISABLED_ScreenshotOfTheDiary", "FormMainScreenshot.TheDiaryOnARealDisplay");
}

TEST_F(FormMainTest, DISABLED_ScreenshotOfTheDiary) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  WriteDiary({Event("Backup of Documents started", 9, 0), Event("File locked: report.odt", 9, 0.001,
                                                               QNLogHelper::SEVERITY_ERROR),
              Event("Backup of Documents ended.", 9, 0.002), Event("Disk almost full", 0, 0.01,
                                                                   QNLogHelper::SEVERITY_WARNING),
              Event("Update checked.", 0, 0.02)});
  FMain = std::make_unique<TFormMain>();
  ASSERT_NO_FATAL_FAILURE(WaitShown(*FMain));
  const QImage shot = Screenshot(*FMain, "collapsed");
  EXPECT_EQ(shot.size(), FMain->size() * FMain->devicePixelRatio());
  EXPECT_GE(FMain->width(), 630);
  EXPECT_GE(FMain->height(), 400);
  QTreeView& tree = *FMain->TreeDiary;
  const auto signArea = [&](int Row) {
    QRect row = tree.visualRect(Model().index(Row, 0));
    row.moveTopLeft(tree.viewport()->mapTo(FMain.get(), row.topLeft()));
    row.setWidth(40);  // the expand button and the sign
    return row;
  };
  // Newest first: the information, the warning, then the collapsed group with its error.
  EXPECT_GT(CountPixels(shot, signArea(0), QColor(30, 90, 200)), 20) << "the information sign";
  EXPECT_GT(CountPixels(shot, signArea(1), QColor(235, 180, 20)), 20) << "the warning sign";
  EXPECT_GT(CountPixels(shot, signArea(2), QColor(200, 30, 30)), 20) << "the group's error sign";
  EXPECT_GT(CountPixels(shot, AreaOf(*FMain, FMain->BtnReload), QColor(30, 130, 60)), 10) << "the reload glyph";
  tree.expand(Model().index(2, 0));
  Settle();
  const QImage expanded = Screenshot(*FMain, "expanded");
  EXPECT_EQ(CountPixels(expanded, signArea(2), QColor(200, 30, 30)), 0) << "the head's own sign";
  EXPECT_GT(CountPixels(expanded, signArea(2), QColor(30, 90, 200)), 20);
}

}  // namespace
}  // namespace QNTests
