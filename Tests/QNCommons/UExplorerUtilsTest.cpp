// The explorer utilities with a recording desktop launcher, and the folder pickers answered
// through their dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QLabel>

#include <filesystem>

#include "Common/TModalAnswer.h"
#include "Common/TTestFolder.h"
#include "QNCommons/UExplorerUtils.h"
#include "QNUtils/UMessages.h"

namespace QNTests {
namespace {

using namespace QNCommons;

class TRecordingLauncher final : public IDesktopLauncher {
 public:
  TRecordingLauncher() { SetDesktopLauncher(this); }
  ~TRecordingLauncher() override { SetDesktopLauncher(nullptr); }
  bool StartDetached(const std::string& Program, const std::vector<std::string>& Arguments) override {
    Started.push_back(Program);
    for (const std::string& argument : Arguments) Started.push_back(argument);
    return true;
  }
  bool ShowItems(const std::vector<std::string>& Uris) override {
    Shown.insert(Shown.end(), Uris.begin(), Uris.end());
    return FileManager;
  }
  bool FileManager = true;
  std::vector<std::string> Started;
  std::vector<std::string> Shown;
};

using TTexts = std::vector<std::string>;


class TExplorerUtilsTest : public testing::Test {
 protected:
  TTestFolder FFolder;
  TRecordingLauncher FLauncher;
};

TEST_F(TExplorerUtilsTest, AnItemIsShownSelectedByTheFileManager) {
  const std::string file = FFolder.Write("My files/a b#1.txt", "x");
  EXPECT_TRUE(OpenFolderAndSelectFile(file));
  EXPECT_EQ(FLauncher.Shown, TTexts{"file://" + FFolder.Path() + "/My%20files/a%20b%231.txt"});
  EXPECT_TRUE(FLauncher.Started.empty());
}

TEST_F(TExplorerUtilsTest, WithoutAFileManagerTheFolderIsOpened) {
  const std::string file = FFolder.Write("docs/report.txt", "x");
  FLauncher.FileManager = false;
  EXPECT_TRUE(OpenFolderAndSelectFile(file));
  EXPECT_EQ(FLauncher.Shown.size(), 1u);
  EXPECT_EQ(FLauncher.Started, (TTexts{"xdg-open", FFolder / "docs"}));
}

TEST_F(TExplorerUtilsTest, AMissingItemOpensNothing) {
  EXPECT_FALSE(OpenFolderAndSelectFile(FFolder / "missing.txt"));
  EXPECT_FALSE(OpenFolderAndSelectFile(""));
  EXPECT_FALSE(OpenFolder(""));
  EXPECT_TRUE(FLauncher.Shown.empty() && FLauncher.Started.empty());
}

TEST_F(TExplorerUtilsTest, AFolderIsOpenedByItsAbsolutePathSoThatNoNameIsTakenForAnOption) {
  EXPECT_TRUE(OpenFolder(FFolder.Path()));
  const std::filesystem::path here = std::filesystem::current_path();
  EXPECT_TRUE(OpenFolder("--help"));
  EXPECT_EQ(FLauncher.Started, (TTexts{"xdg-open", FFolder.Path(), "xdg-open", (here / "--help").string()}));
}

TEST_F(TExplorerUtilsTest, NoSystemFolderAndNoPropertySheets) {
  EXPECT_EQ(GetSystemDir(), "");
  PropertiesDialog("");
  PropertiesDialog(FFolder.Path());
  EXPECT_TRUE(FLauncher.Started.empty());
}

TEST_F(TExplorerUtilsTest, ACancelledNetworkPickerGivesFalseAndAnEmptyPath) {
  std::string path = "left over";
  TModalAnswer answer("SelectNetworkPathDialog", [](QWidget& Dialog) { static_cast<QDialog&>(Dialog).reject(); });
  EXPECT_FALSE(SelectNetworkPath(nullptr, path));
  EXPECT_TRUE(answer.Answered());
  EXPECT_EQ(path, "");
}

TEST_F(TExplorerUtilsTest, TheNetworkPickerShowsTheFolderUnderTheCursorAndGivesTheChosenOne) {
  std::filesystem::create_directories(FFolder / "share/projects");
  QWidget form;
  std::string path;
  std::string title, status;
  TModalAnswer answer("SelectNetworkPathDialog", [&](QWidget& Widget) {
    auto& dialog = static_cast<QFileDialog&>(Widget);
    title = dialog.windowTitle().toStdString();
    EXPECT_EQ(dialog.parentWidget(), &form);
    dialog.setDirectory(QString::fromStdString(FFolder / "share"));
    // The cursor moves onto the folder in the list, as the user's arrow keys would move it.
    auto* list = dialog.findChild<QListView*>("listView");
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_TRUE(list && model);
    list->setCurrentIndex(model->index(QString::fromStdString(FFolder / "share/projects")));
    status = dialog.findChild<QLabel*>("LabPath")->text().toStdString();
    dialog.selectFile(QString::fromStdString(FFolder / "share/projects"));
    static_cast<QDialog&>(dialog).accept();
  });
  EXPECT_TRUE(SelectNetworkPath(&form, path));
  EXPECT_EQ(path, FFolder / "share/projects");
  EXPECT_EQ(title, QNUtils::ResMsg("SelectDirectory"));
  EXPECT_EQ(status, FFolder / "share/projects");
}

TEST_F(TExplorerUtilsTest, TheFolderPickerStartsInTheFolderAndGivesTheChosenOne) {
  std::filesystem::create_directories(FFolder / "start/inner");
  std::string directory = FFolder / "start";
  std::string start, button;
  TModalAnswer answer("SelectDirDialog", [&](QWidget& Widget) {
    auto& dialog = static_cast<QFileDialog&>(Widget);
    start = dialog.directory().absolutePath().toStdString();
    button = dialog.labelText(QFileDialog::Accept).toStdString();
    dialog.selectFile(QString::fromStdString(FFolder / "start/inner"));
    static_cast<QDialog&>(dialog).accept();
  });
  EXPECT_TRUE(SelectDir(directory));
  EXPECT_EQ(start, FFolder / "start");
  EXPECT_EQ(button, QNUtils::ResMsg("SelectDirectoryButton"));
  EXPECT_EQ(directory, FFolder / "start/inner");

  TModalAnswer cancel("SelectDirDialog", [](QWidget& Dialog) { static_cast<QDialog&>(Dialog).reject(); });
  EXPECT_FALSE(SelectDir(directory));
  EXPECT_EQ(directory, FFolder / "start/inner") << "a cancelled picker leaves the folder";
}

}  // namespace
}  // namespace QNTests
