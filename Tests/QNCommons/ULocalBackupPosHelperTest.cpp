// The choice lists of backup targets and local modes, on the cases of their description.
#include <gtest/gtest.h>

#include <QComboBox>

#include "Common/TTestFolder.h"
#include "QNCommons/ULocalBackupPosHelper.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"

namespace QNTests {
namespace {

using QNCommons::TBackupTargetHelper;
using QNCommons::TLocalBackupModeHelper;
using QNCore::TBackupTarget;
using QNCore::TLocalBackupMode;

class TLocalBackupPosHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    QNUtils::LoadMessagesFromFile(FFolder.Write("Messages.txt", "[default]\n"
                                                                "BatchSequence.Default=Inherit: %s\n"
                                                                "BatchSequence.RemoteOnly=Remote\n"
                                                                "BatchSequence.LocalAndRemote=Both\n"
                                                                "BatchSequence.LocalOnly=Local\n"
                                                                "BatchLocalMode.Default=Inherited\n"
                                                                "BatchLocalMode.Echo=Echo\n"
                                                                "BatchLocalMode.Version=Versions\n"),
                                  "en");
  }
  static std::vector<std::pair<std::string, int>> Lines(const QComboBox& Items) {
    std::vector<std::pair<std::string, int>> lines;
    for (int i = 0; i < Items.count(); ++i) lines.emplace_back(Items.itemText(i).toStdString(), Items.itemData(i).toInt());
    return lines;
  }
  TTestFolder FFolder;
  QComboBox FItems;
};

using TLines = std::vector<std::pair<std::string, int>>;

TEST_F(TLocalBackupPosHelperTest, WithoutAnInheritedDefaultOnlyTheConcreteValuesAreOffered) {
  FItems.addItem("left over");
  TBackupTargetHelper::FillItems(FItems, TBackupTarget::Default);
  EXPECT_EQ(Lines(FItems), (TLines{{"Remote", 1}, {"Both", 2}, {"Local", 3}}));
  TLocalBackupModeHelper::FillItems(FItems, TLocalBackupMode::Default);
  EXPECT_EQ(Lines(FItems), (TLines{{"Echo", 1}, {"Versions", 2}}));
}

TEST_F(TLocalBackupPosHelperTest, WithAnInheritedDefaultTheFirstLineNamesIt) {
  TBackupTargetHelper::FillItems(FItems, TBackupTarget::LocalOnly);
  EXPECT_EQ(Lines(FItems), (TLines{{"Inherit: Local", 0}, {"Remote", 1}, {"Both", 2}, {"Local", 3}}));
  // A Default text without a placeholder shows as it is.
  TLocalBackupModeHelper::FillItems(FItems, TLocalBackupMode::Version);
  EXPECT_EQ(Lines(FItems), (TLines{{"Inherited", 0}, {"Echo", 1}, {"Versions", 2}}));
}

TEST_F(TLocalBackupPosHelperTest, LabelsOfEachValue) {
  EXPECT_EQ(TBackupTargetHelper::GetLabel(TBackupTarget::Default, TBackupTarget::RemoteOnly), "Inherit: Remote");
  EXPECT_EQ(TBackupTargetHelper::GetLabel(TBackupTarget::Default, TBackupTarget::Default), "Inherit: ????");
  EXPECT_EQ(TBackupTargetHelper::GetLabel(TBackupTarget::LocalAndRemote, TBackupTarget::Default), "Both");
  EXPECT_EQ(TLocalBackupModeHelper::GetLabel(TLocalBackupMode::Echo, TLocalBackupMode::Version), "Echo");
}

TEST_F(TLocalBackupPosHelperTest, PositionsAndValuesMapBothWays) {
  TBackupTargetHelper::FillItems(FItems, TBackupTarget::Default);
  EXPECT_EQ(TBackupTargetHelper::IndexOf(FItems, TBackupTarget::LocalAndRemote), 1);
  EXPECT_EQ(TBackupTargetHelper::IndexOf(FItems, TBackupTarget::Default), -1) << "not in the list";
  EXPECT_EQ(TBackupTargetHelper::ValueOf(FItems, -1), TBackupTarget::Default) << "nothing chosen";
  EXPECT_EQ(TBackupTargetHelper::ValueOf(FItems, 2), TBackupTarget::LocalOnly);
  for (const int bad : {-2, 3, 100}) {
    try {
      TBackupTargetHelper::ValueOf(FItems, bad);
      ADD_FAILURE() << bad << " passed";
    } catch (const QNUtils::EAssertionFailed& E) {
      EXPECT_NE(E.Message().find("ULocalBackupPosHelper"), std::string::npos) << E.Message();
    }
  }
  TLocalBackupModeHelper::FillItems(FItems, TLocalBackupMode::Echo);
  EXPECT_EQ(TLocalBackupModeHelper::IndexOf(FItems, TLocalBackupMode::Default), 0);
  EXPECT_EQ(TLocalBackupModeHelper::ValueOf(FItems, 0), TLocalBackupMode::Default);
  EXPECT_EQ(TLocalBackupModeHelper::ValueOf(FItems, 2), TLocalBackupMode::Version);
}

}  // namespace
}  // namespace QNTests
