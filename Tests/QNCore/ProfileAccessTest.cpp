// Who may read a profile's secrets: only its user and root. The store files are private, a
// store opened to others is made private again when read, a store of another owner is refused,
// and another user's process reads nothing of them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "Platform/Settings/USettingsStore.h"
#include "QNCore/UProfile.h"
#include "QNUtils/UNTUtils.h"

using namespace QNCore;

namespace {

constexpr uid_t OTHER_USER = 65534;  // "nobody" on Debian; any uid without a session will do

unsigned ModeOf(const std::string& Path) {
  struct stat info {};
  return stat(Path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

IProfilePtr SaveProfile(const std::string& User) {
  TProfiles profiles(TProfileScope::psUser);
  IProfilePtr profile = profiles.CreateProfile(User, "backup.example.com", 9055);
  profile->SetPassword("secret");
  profile->SetSavePassword(true);
  profile->SetProxyPassword("proxy-pw");
  profile->Save(true);
  return profile;
}

class ProfileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProfileAccounts([] {
      return std::vector<QNPlatform::TAccount>{{.Name = "", .Home = "/nonexistent", .Uid = geteuid()}};
    });
  }
  void TearDown() override { SetProfileAccounts({}); }

  std::string StoreFolder() const { return FFolder.Folder("XDG_CONFIG_HOME") + "/quenlar"; }

  QNTests::TTestFolder FFolder;
};

}  // namespace

// Mended: a store whose modes let other users read the secrets was read as it was.
TEST_F(ProfileAccessTest, AStoreOpenToOthersIsMadePrivateWhenRead) {
  SaveProfile("alice");
  const std::string file = StoreFolder() + "/settings.ini";
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(StoreFolder()), 0700u);

  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(StoreFolder().c_str(), 0755), 0);
  const QNTests::TLogWatch watch;
  EXPECT_EQ(TProfiles(TProfileScope::psUser).GetProfilesCount(), 1);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(StoreFolder()), 0700u);
  EXPECT_EQ(watch.LevelOf("Settings file \"" + file +
                          "\" was open to other users (mode 644): made private (600)"),
            "WARN");
  EXPECT_EQ(watch.LevelOf("Settings folder \"" + StoreFolder() +
                          "\" was open to other users (mode 755): made private (700)"),
            "WARN");
}

// Mended: a store file of another owner (swapped in by a link of the folder, left by a copy)
// was read as the user's own.
TEST_F(ProfileAccessTest, AStoreOfAnotherOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  SaveProfile("alice");
  const std::string file = StoreFolder() + "/settings.ini";
  ASSERT_EQ(chown(file.c_str(), OTHER_USER, OTHER_USER), 0);
  const std::string refusal = "Settings file \"" + file + "\" belongs to user " +
                              std::to_string(OTHER_USER) + ", not to user 0: not read";
  try {
    TProfiles user(TProfileScope::psUser);
    ADD_FAILURE() << "read a store of another owner";
  } catch (const QNPlatform::ERegistryException& e) {
    EXPECT_EQ(e.Message(), refusal);
  }
  const QNTests::TLogWatch watch;
  EXPECT_EQ(TProfiles(TProfileScope::psSystem).GetProfilesCount(), 0);
  EXPECT_EQ(watch.LevelOf("Profiles of user 0 not read: " + refusal), "WARN");
}

// The other user's process of the test below.
TEST(DISABLED_ProfileAccessChild, ReadsNothingOfAnotherUser) {
  const passwd* entry = getpwuid(OTHER_USER);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(setgid(entry->pw_gid), 0);
  ASSERT_EQ(setuid(OTHER_USER), 0);
  const std::string rootHome = QNTests::ChildParameter("QN_TEST_ROOT_HOME");
  const std::string ownHome = QNTests::ChildParameter("QN_TEST_OWN_HOME");
  SetProfileAccounts([&] {
    return std::vector<QNPlatform::TAccount>{{.Name = "", .Home = rootHome, .Uid = 0}, {.Name = "", .Home = ownHome, .Uid = OTHER_USER}};
  });
  const std::string rootId = QNTests::ChildParameter("QN_TEST_ROOT_PROFILE");
  EXPECT_THROW(TProfile::Load("0", rootId, true), QNPlatform::ERegistryException);
  EXPECT_THROW(
      QNPlatform::TFileSettingsStore(rootHome + "/.config/quenlar/settings.ini", 0600).Snapshot(),
      QNPlatform::ERegistryException);
  TProfiles all(TProfileScope::psSystem);
  ASSERT_EQ(all.GetProfilesCount(), 1);
  EXPECT_EQ(all.GetProfiles(0)->GetWindowsID(), std::to_string(OTHER_USER));
  EXPECT_EQ(all.GetProfiles(0)->GetUsername(), "bob");
  EXPECT_EQ(TProfiles(TProfileScope::psUser).GetProfilesCount(), 1);
  SetProfileAccounts({});
}

TEST_F(ProfileAccessTest, AnotherUsersProcessCannotReadTheProfile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  if (!getpwuid(OTHER_USER)) GTEST_SKIP() << "no account " << OTHER_USER;
  chmod(FFolder.Path().c_str(), 0755);  // the other user must reach its home inside the test folder
  const std::string rootHome = FFolder / "home-root", ownHome = FFolder / "home-other";
  std::filesystem::create_directories(rootHome);
  std::filesystem::create_directories(ownHome);
  // A home belongs to its user: root creates nothing for the user in a folder the user does not own.
  ASSERT_EQ(chown(ownHome.c_str(), OTHER_USER, getpwuid(OTHER_USER)->pw_gid), 0);
  // Root's own profile, in the root found from its home.
  setenv("XDG_CONFIG_HOME", (rootHome + "/.config").c_str(), 1);
  const IProfilePtr root = SaveProfile("alice");
  // The other user's profile, saved by root as the scheduler saves it: its files become the user's.
  SetProfileAccounts([&] {
    return std::vector<QNPlatform::TAccount>{{.Name = "", .Home = rootHome, .Uid = 0}, {.Name = "", .Home = ownHome, .Uid = OTHER_USER}};
  });
  TProfileValues bob;
  bob.WindowsID = std::to_string(OTHER_USER);
  bob.Username = "bob";
  bob.Hostname = "h";
  bob.Port = 1;
  TProfile(bob).Save(true);
  EXPECT_EQ(TProfiles(TProfileScope::psSystem).GetProfilesCount(), 2);  // root reads both

  QNTests::TTestChild child(
      "DISABLED_ProfileAccessChild.ReadsNothingOfAnotherUser",
      {"QN_TEST_ROOT_HOME=" + rootHome, "QN_TEST_OWN_HOME=" + ownHome,
       "XDG_CONFIG_HOME=" + ownHome + "/.config", "QN_TEST_ROOT_PROFILE=" + root->GetProfileID()});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0);
}
