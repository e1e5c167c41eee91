#include "QNSkin/USkinComps.h"

#include <gtest/gtest.h>

#include "QNSkin/TSkinFixture.h"
#include "QNSkin/TSkinTestForms.h"
#include "QNUtils/UExceptions.h"

namespace QNTests {
namespace {

using namespace QNSkin;

class TSkinManagerTest : public TSkinTest {
 protected:
  void SetUp() override {
    TSkinTest::SetUp();
    FModule = std::make_unique<TTestDataModule>();
    FManager = FModule->SkinManager;
  }
  // Records every moderator's Changed as "<owner>" and Changing as "-<owner>".
  void Watch(TSkinModeratorBase* Moderator, const std::string& Name) {
    Moderator->SetOnChange([this, Name](QObject*) { FEvents.push_back(Name); });
    Moderator->SetOnChanging([this, Name](QObject*) { FEvents.push_back("-" + Name); });
  }

  std::unique_ptr<TTestDataModule> FModule;
  TSkinManager* FManager = nullptr;
  std::vector<std::string> FEvents;
};

TEST_F(TSkinManagerTest, AFileNameWhileInactiveLoadsNothingUntilActivation) {
  TTestForm first(FManager), second(FManager);
  Watch(first.SkinModerator, "first");
  Watch(second.SkinModerator, "second");
  FManager->SetFileName(Skin("SkinA.skn"));
  EXPECT_EQ(FManager->GetConfiguration(), nullptr);
  EXPECT_EQ(first.LabTitle->text(), "");
  FManager->SetActive(true);
  ASSERT_NE(FManager->GetConfiguration(), nullptr);
  // One load, every registered owner skinned in registration order.
  EXPECT_EQ(FEvents, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(first.LabTitle->text(), "Title A");
  EXPECT_EQ(second.FrameX->LabInfo->text(), "Info X");
}

TEST_F(TSkinManagerTest, OffAndOnAgainReloadsAndReappliesEverySection) {
  TTestForm form(FManager);
  FManager->SetFileName(Skin("SkinA.skn"));
  FManager->SetActive(true);
  form.LabTitle->setText("changed");
  FManager->SetActive(false);
  EXPECT_NE(FManager->GetConfiguration(), nullptr);  // off keeps the configuration
  EXPECT_EQ(form.LabTitle->text(), "changed");
  const TSkinConf* before = FManager->GetConfiguration();
  Watch(form.SkinModerator, "form");
  FManager->SetActive(true);
  EXPECT_NE(FManager->GetConfiguration(), before);
  EXPECT_EQ(FEvents, (std::vector<std::string>{"-form", "form"}));
  EXPECT_EQ(form.LabTitle->text(), "Title A");
}

TEST_F(TSkinManagerTest, AFormMadeAfterActivationFindsTheManagerWhenLoaded) {
  FManager->SetFileName(Skin("SkinA.skn"));
  FManager->SetActive(true);
  TTestForm form;  // its moderator names no manager
  EXPECT_EQ(form.SkinModerator->GetManager(), FManager);
  EXPECT_EQ(form.LabTitle->text(), "Title A");
  // The frames' own moderators skinned them from their sections.
  EXPECT_EQ(form.FrameX->LabTitle->text(), "Frame X title");
  EXPECT_EQ(form.FrameY->LabTitle->text(), "Frame Y title");
}

TEST_F(TSkinManagerTest, AModeratorThatNamesItsManagerIsSkinnedOnlyAtTheNextLoad) {
  FManager->SetFileName(Skin("SkinA.skn"));
  FManager->SetActive(true);
  TTestForm form(FManager);
  EXPECT_EQ(form.SkinModerator->GetManager(), FManager);
  EXPECT_EQ(form.LabTitle->text(), "");
  FManager->SetFileName(Skin("SkinB.skn"));
  EXPECT_EQ(form.LabTitle->text(), "Title B");
}

TEST_F(TSkinManagerTest, SettingTheSameManagerAgainMovesTheModeratorToTheEnd) {
  FManager->SetFileName(Skin("SkinA.skn"));
  FManager->SetActive(true);
  TTestForm first(FManager), second(FManager);
  Watch(first.SkinModerator, "first");
  const auto position = [&](TSkinModeratorBase* Moderator) {
    const auto& list = FManager->GetModerators();
    return std::find(list.begin(), list.end(), Moderator) - list.begin();
  };
  EXPECT_LT(position(first.SkinModerator), position(second.SkinModerator));
  first.SkinModerator->SetManager(FManager);
  EXPECT_EQ(FEvents, (std::vector<std::string>{"-first"}));  // Changing, nothing applied
  EXPECT_GT(position(first.SkinModerator), position(second.SkinModerator));
  EXPECT_EQ(first.LabTitle->text(), "");
}

TEST_F(TSkinManagerTest, ManagersAndModeratorsForgetEachOtherWhenDestroyed) {
  auto form = std::make_unique<TTestForm>(FManager);
  const std::size_t count = FManager->GetModerators().size();
  form.reset();
  // The form's own moderator and those of its two frames.
  EXPECT_EQ(FManager->GetModerators().size(), count - 3);
  TTestForm other(FManager);
  FModule.reset();
  EXPECT_EQ(other.SkinModerator->GetManager(), nullptr);
  EXPECT_EQ(other.SkinModerator->GetConfiguration(), nullptr);
}

TEST_F(TSkinManagerTest, ADamagedFileKeepsTheOldSkinAndDeactivates) {
  TTestForm form(FManager);
  FManager->SetLang("style");
  FManager->SetFileName(Skin("SkinA.skn"));
  FManager->SetActive(true);
  const TSkinConf* good = FManager->GetConfiguration();
  ASSERT_NE(good, nullptr);
  EXPECT_THROW(FManager->SetFileName(Skin("BadFonts.skn")), QNUtils::EConvertError);
  EXPECT_EQ(FManager->GetConfiguration(), good);
  EXPECT_EQ(FManager->GetFileName(), Skin("SkinA.skn"));
  EXPECT_TRUE(FManager->GetActive());
  // Activation that fails goes back to inactive, the old skin still in place.
  FManager->SetActive(false);
  FManager->SetFileName(Skin("BadFonts.skn"));
  EXPECT_THROW(FManager->SetActive(true), QNUtils::EConvertError);
  EXPECT_FALSE(FManager->GetActive());
  EXPECT_EQ(FManager->GetConfiguration(), good);
  EXPECT_EQ(form.windowTitle(), TEST_CAPTION);
}

TEST_F(TSkinManagerTest, APushErrorComesOutOfSetFileName) {
  TTestForm form(FManager);
  FManager->SetActive(true);
  EXPECT_THROW(FManager->SetFileName(Skin("PushErrors.skn")), QNUtils::EConvertError);
  // The new configuration is in place; the entries before the failing one stay applied.
  EXPECT_EQ(FManager->GetFileName(), Skin("PushErrors.skn"));
  EXPECT_EQ(form.windowTitle(), "Before");
}

TEST_F(TSkinManagerTest, AManagerBuiltWithItsFileLoadsItWhenLoaded) {
  // A manager made active while loading keeps the name, and its loaded step loads the file.
  TFormLoading loading;
  auto* manager = new TSkinManager(FModule.get());
  manager->SetActive(true);
  manager->SetFileName(Skin("SkinA.skn"));
  EXPECT_EQ(manager->GetConfiguration(), nullptr);
  loading.Loaded();
  EXPECT_NE(manager->GetConfiguration(), nullptr);
}

TEST_F(TSkinManagerTest, TheManagersSettingsArePublished) {
  SetPropertyString(FManager, "lang", "fr");
  SetPropertyString(FManager, "FileName", Skin("Lang.skn"));
  SetPropertyString(FManager, "Active", "True");
  ASSERT_NE(FManager->GetConfiguration(), nullptr);
  EXPECT_EQ(FManager->GetConfiguration()->GetValue("Main", "Caption"), TEST_CAPTION);
}

}  // namespace
}  // namespace QNTests
