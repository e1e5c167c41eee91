#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "Platform/Settings/USettingsStore.h"
#include "QNUtils/UUtils.h"

using namespace QNPlatform;

namespace {

constexpr const char* Advanced = "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Advanced";

mode_t ModeOf(const std::string& Path) {
  struct stat info {};
  EXPECT_EQ(stat(Path.c_str(), &info), 0) << Path;
  return info.st_mode & 07777;
}

// What the writing processes of the tests below write: values each concurrent writer adds, and
// the values and rounds of the writer that rewrites a key whole.
constexpr int VALUES_EACH = 20;
constexpr int STATE_VALUES = 200, STATE_ROUNDS = 60;

// Every value of the key "\\State" set to a text of Text.
TSettingsBatch StateBatch(const std::string& Text) {
  TSettingsBatch batch;
  for (int i = 0; i < STATE_VALUES; ++i) batch.WriteString("\\State", "V" + std::to_string(i), Text + std::string(50, 'x'));
  return batch;
}

// The registry semantics every store shares.
void CheckStoreSemantics(ISettingsStore& Store) {
  EXPECT_FALSE(Store.KeyExists(Advanced));
  EXPECT_EQ(Store.ReadString(Advanced, "BlockSize"), std::nullopt);

  Store.WriteString(Advanced, "BlockSize", "65536");
  // Key paths and value names match ignoring case; separators may double or close the path.
  EXPECT_EQ(Store.ReadString("software\\dravik\\VYR\\2.0\\advanced\\", "blocksize"), "65536");
  EXPECT_TRUE(Store.KeyExists("\\Software\\Dravik"));
  EXPECT_TRUE(Store.ValueExists("\\\\SOFTWARE\\Dravik\\Vyr\\\\2.0\\Advanced", "BLOCKSIZE"));
  EXPECT_FALSE(Store.ValueExists(Advanced, "Other"));

  Store.Write(TSettingsBatch()
                  .WriteString("\\P\\Users\\1000\\b", "Name", "b")
                  .WriteString("\\P\\Users\\1000\\A", "Name", "a")
                  .WriteString("\\P\\Users\\1000\\a\\Deep", "Name", "deep")
                  .CreateKey("\\P\\Users\\1000\\C")
                  .WriteString("\\P\\Users\\1000", "Zeta", "z")
                  .WriteString("\\P\\Users\\1000", "Alpha", "a"));
  EXPECT_EQ(Store.GetKeyNames("\\P\\Users\\1000"), (std::vector<std::string>{"A", "b", "C"}));
  EXPECT_EQ(Store.GetValueNames("\\P\\Users\\1000"), (std::vector<std::string>{"Zeta", "Alpha"}));
  EXPECT_EQ(Store.GetKeyNames({}), (std::vector<std::string>{"P", "SOFTWARE"}));
  EXPECT_TRUE(Store.KeyExists("\\P\\Users\\1000\\c"));

  Store.DeleteValue("\\P\\Users\\1000", "zeta");
  EXPECT_EQ(Store.GetValueNames("\\P\\Users\\1000"), (std::vector<std::string>{"Alpha"}));
  Store.DeleteValue("\\P\\Users\\1000", "missing");  // no error

  Store.DeleteKey("\\p\\users\\1000\\A");
  EXPECT_FALSE(Store.KeyExists("\\P\\Users\\1000\\a\\Deep"));
  EXPECT_EQ(Store.GetKeyNames("\\P\\Users\\1000"), (std::vector<std::string>{"b", "C"}));
  Store.DeleteKey("\\P");
  EXPECT_FALSE(Store.KeyExists("\\P\\Users"));
  EXPECT_EQ(Store.ReadString(Advanced, "BlockSize"), "65536");
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  QNTests::TTestFolder FFolder;
  std::string StorePath() const { return FFolder / "store/settings.ini"; }
};

}  // namespace

TEST(SettingsTree, SerializesToTheTextWorkedOutByHand) {
  TSettingsTree tree;
  tree.Apply(TSettingsBatch()
                 .WriteString(Advanced, "BlockSize", "65536")
                 .WriteString("\\software\\dravik\\vyr\\2.0\\ADVANCED", "blocksize", "1")
                 .WriteString(Advanced, "x=y", "100%")
                 .WriteString(Advanced, "[odd", "a\nb")
                 .WriteString(Advanced, ";note", ";=[]")
                 .CreateKey("\\Empty]Key"));
  const std::string expected =
      "; Quenlar settings\n"
      "[Empty%5DKey]\n"
      "[SOFTWARE\\Dravik\\Vyr\\2.0\\Advanced]\n"
      "BlockSize=1\n"
      "x%3Dy=100%25\n"
      "%5Bodd=a%0Ab\n"
      "%3Bnote=;=[]\n";
  EXPECT_EQ(tree.Serialize(), expected);

  const TSettingsTree parsed = TSettingsTree::Parse(expected);
  EXPECT_EQ(parsed.Serialize(), expected);
  EXPECT_EQ(parsed.ReadString(Advanced, "[odd"), "a\nb");
  EXPECT_EQ(parsed.ReadString(Advanced, "X=Y"), "100%");
  EXPECT_TRUE(parsed.KeyExists("\\Empty]Key"));
}

TEST(SettingsTree, ParsesForeignTextWithoutFailing) {
  const TSettingsTree tree = TSettingsTree::Parse(
      "root=before any section\r\n"
      "[Key]\r\n"
      "no equal sign\n"
      "bad=%zz%4\n"
      "empty=\n"
      "=unnamed\n"
      "[Key]\n"
      "later=1");
  EXPECT_EQ(tree.ReadString({}, "root"), "before any section");
  EXPECT_EQ(tree.ReadString("Key", "bad"), "%zz%4");
  EXPECT_EQ(tree.ReadString("Key", "empty"), "");
  EXPECT_EQ(tree.ReadString("Key", ""), "unnamed");
  EXPECT_EQ(tree.ReadString("Key", "later"), "1");
  EXPECT_EQ(tree.GetValueNames("Key"), (std::vector<std::string>{"bad", "empty", "", "later"}));
}

TEST(SettingsStore, MemoryStoreHasTheRegistrySemantics) {
  TMemorySettingsStore store;
  CheckStoreSemantics(store);
}

TEST_F(SettingsStoreTest, FileStoreHasTheRegistrySemantics) {
  TFileSettingsStore store(StorePath());
  CheckStoreSemantics(store);
  // Only the store and its lock remain: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FFolder / "store")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.ini", "settings.ini.lock"}));
}

TEST_F(SettingsStoreTest, MissingStoreReadsEmptyAndIsCreatedOnWrite) {
  TFileSettingsStore store(StorePath());
  EXPECT_FALSE(store.KeyExists(Advanced));
  EXPECT_TRUE(store.GetKeyNames({}).empty());
  store.WriteString(Advanced, "Port", "9055");
  EXPECT_EQ(TFileSettingsStore(StorePath()).ReadString(Advanced, "port"), "9055");
  EXPECT_EQ(ModeOf(StorePath()), 0644u);
}

TEST_F(SettingsStoreTest, UserStoreIsPrivate) {
  const std::unique_ptr<ISettingsStore> store = OpenUserSettings();
  store->WriteString("\\Profiles", "Default", "id");
  const std::string folder = FFolder.Folder("XDG_CONFIG_HOME") + "/quenlar";
  EXPECT_EQ(ModeOf(folder + "/settings.ini"), 0600u);
  EXPECT_EQ(ModeOf(folder + "/settings.ini.lock"), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  // Another user's root is found from a home folder: here our own, through the same file.
  setenv("HOME", (FFolder / "home").c_str(), 1);
  EXPECT_EQ(UserSettingsDirOf(FFolder / "home"), FFolder / "home/.config/quenlar");
  OpenUserSettingsOf(geteuid(), FFolder / "home")->WriteString("\\Profiles", "Default", "other");
  EXPECT_EQ(TFileSettingsStore(FFolder / "home/.config/quenlar/settings.ini").ReadString("\\Profiles", "Default"),
            "other");
  EXPECT_EQ(store->ReadString("\\Profiles", "Default"), "id");
}

TEST_F(SettingsStoreTest, StoreRootsFollowTheEnvironment) {
  EXPECT_EQ(MachineSettingsDir(), FFolder.Folder("QUENLAR_MACHINE_DIR"));
  EXPECT_EQ(UserSettingsDir(), FFolder.Folder("XDG_CONFIG_HOME") + "/quenlar");
  unsetenv("QUENLAR_MACHINE_DIR");
  EXPECT_EQ(MachineSettingsDir(), "/var/lib/quenlar");
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(UserSettingsDir(), "/home/someone/.config/quenlar");
}

TEST_F(SettingsStoreTest, LinkInPlaceOfTheStoreIsRefused) {
  const std::string target = FFolder.Write("elsewhere.ini", "[Key]\nsecret=1\n");
  std::filesystem::create_directories(FFolder / "store");
  std::filesystem::create_symlink(target, StorePath());
  TFileSettingsStore store(StorePath());
  EXPECT_THROW(store.Snapshot(), ERegistryException);
}

// The writer of the test below: waits for the common start, then writes its values one by one.
TEST(DISABLED_SettingsStoreChild, WritesValues) {
  const std::string writer = QNTests::ChildParameter("QN_TEST_WRITER");
  TFileSettingsStore store(QNTests::ChildParameter("QN_TEST_STORE"));
  QNTests::SignalParent();
  ASSERT_TRUE(QNTests::WaitForParent());
  for (int i = 0; i < VALUES_EACH; ++i) store.WriteString("\\Shared", "W" + writer + "_" + std::to_string(i), std::to_string(i));
}

TEST_F(SettingsStoreTest, ConcurrentWritersInTwoProcessesLoseNoValue) {
  constexpr int Writers = 4, ValuesEach = VALUES_EACH;
  // The writers wait at a common start, once all are ready, so that their writes overlap instead
  // of following each other as the processes start.
  std::vector<std::unique_ptr<QNTests::TTestChild>> children;
  for (int writer = 0; writer < Writers; ++writer) {
    children.push_back(std::make_unique<QNTests::TTestChild>(
        "DISABLED_SettingsStoreChild.WritesValues",
        std::vector<std::string>{"QN_TEST_STORE=" + StorePath(), "QN_TEST_WRITER=" + std::to_string(writer)}));
  }
  for (const auto& child : children) ASSERT_TRUE(child->WaitForSignal());
  for (const auto& child : children) child->Signal();
  for (const auto& child : children) EXPECT_EQ(child->Wait(), 0);
  const TSettingsTree tree = TFileSettingsStore(StorePath()).Snapshot();
  EXPECT_EQ(tree.GetValueNames("\\Shared").size(), static_cast<std::size_t>(Writers * ValuesEach));
  for (int writer = 0; writer < Writers; ++writer) {
    for (int i = 0; i < ValuesEach; ++i) {
      EXPECT_EQ(tree.ReadString("\\Shared", "W" + std::to_string(writer) + "_" + std::to_string(i)), std::to_string(i))
          << "writer " << writer << " value " << i;
    }
  }
}

TEST(SettingsTree, AFileOfManyValuesInOneKeyParsesInOnePass) {
  // Each line looked up by a search through its key would take hours here.
  constexpr int Values = 200'000;
  std::string text = "[Key]\n";
  for (int i = 0; i < Values; ++i) text += "V" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  text += "v7=again\n";
  const TSettingsTree tree = TSettingsTree::Parse(text);
  EXPECT_EQ(tree.GetValueNames("Key").size(), static_cast<std::size_t>(Values));
  EXPECT_EQ(tree.ReadString("Key", "V199999"), "199999");
  // A name that comes again keeps its first spelling and takes the later value.
  EXPECT_EQ(tree.GetValueNames("Key")[7], "V7");
  EXPECT_EQ(tree.ReadString("Key", "V7"), "again");
}

TEST_F(SettingsStoreTest, DamagedStoreFilesReadWhatTheyHoldAndRefuseWhatIsNotOurs) {
  // Garbage, with NUL bytes and no line structure: nothing is understood, nothing fails, and the
  // next write gives a sound file again.
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  FFolder.Write("store/settings.ini", garbage);
  TFileSettingsStore store(StorePath());
  EXPECT_NO_THROW(store.Snapshot());
  store.WriteString(Advanced, "BlockSize", "65536");
  EXPECT_EQ(TFileSettingsStore(StorePath()).ReadString(Advanced, "BlockSize"), "65536");

  // Cut off in the middle of a key path: the values before the cut stay.
  FFolder.Write("store/settings.ini", "[Key]\nA=1\nB=2\n[SOFTWARE\\Dr");
  EXPECT_EQ(store.ReadString("Key", "B"), "2");
  EXPECT_FALSE(store.KeyExists("SOFTWARE"));

  // Far larger than any store of ours (a sparse file): refused with a clear error, the readers
  // give the default.
  {
    std::filesystem::resize_file(StorePath(), std::uintmax_t{1} << 30);
    EXPECT_THROW(store.Snapshot(), ERegistryException);
    std::filesystem::resize_file(
        QNTests::WriteFile(FFolder.Folder("QUENLAR_MACHINE_DIR") + "/settings.ini", ""),
        std::uintmax_t{1} << 30);
    EXPECT_EQ(QNUtils::RegReadString(QNUtils::TRootKey::LocalMachine, "Key", "A", "default"), "default");
    EXPECT_THROW(QNUtils::RegWriteString(QNUtils::TRootKey::LocalMachine, "Key", "A", "v"), ERegistryException);
  }
}

// The writer of the test below: replaces every value of the key at once, again and again.
TEST(DISABLED_SettingsStoreChild, RewritesTheState) {
  TFileSettingsStore store(QNTests::ChildParameter("QN_TEST_STORE"));
  QNTests::SignalParent();
  for (int round = 0; round < STATE_ROUNDS; ++round) store.Write(StateBatch(round % 2 ? "a" : "b"));
}

TEST_F(SettingsStoreTest, ReaderSeesTheOldOrTheNewFileNeverAMix) {
  TFileSettingsStore(StorePath()).Write(StateBatch("a"));
  QNTests::TTestChild writer("DISABLED_SettingsStoreChild.RewritesTheState", {"QN_TEST_STORE=" + StorePath()});
  ASSERT_TRUE(writer.WaitForSignal());
  TFileSettingsStore store(StorePath());
  int snapshots = 0, mixed = 0;
  while (!writer.Ended()) {
    const TSettingsTree tree = store.Snapshot();
    const auto first = tree.ReadString("\\State", "V0");
    for (int i = 0; i < STATE_VALUES; ++i) {
      if (tree.ReadString("\\State", "V" + std::to_string(i)) != first || !first) {
        ++mixed;
        break;
      }
    }
    ++snapshots;
  }
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_GT(snapshots, 0);
  EXPECT_EQ(mixed, 0) << "of " << snapshots << " snapshots";
}

TEST_F(SettingsStoreTest, RegistryHelpersUseTheMachineAndTheUserRoot) {
  using namespace QNUtils;
  RegWriteString(TRootKey::LocalMachine, "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Diary", "MaxLines", "5000");
  RegWriteInteger(TRootKey::CurrentUser, "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Diary", "MaxLines", -12);
  EXPECT_EQ(RegReadString(TRootKey::LocalMachine, "\\software\\dravik\\vyr\\2.0\\diary", "maxlines", "d"), "5000");
  EXPECT_EQ(RegReadInteger(TRootKey::LocalMachine, "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Diary", "MaxLines", 7), 5000);
  EXPECT_EQ(RegReadInteger(TRootKey::CurrentUser, "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Diary", "MaxLines", 7), -12);
  EXPECT_EQ(RegReadString(TRootKey::CurrentUser, "\\SOFTWARE\\Missing", "Value", "default"), "default");
  EXPECT_TRUE(std::filesystem::exists(FFolder.Folder("QUENLAR_MACHINE_DIR") + "/settings.ini"));
  EXPECT_TRUE(std::filesystem::exists(FFolder.Folder("XDG_CONFIG_HOME") + "/quenlar/settings.ini"));

  struct TCase {
    const char* Text;
    int Expected;
  };
  const TCase cases[] = {{"12", 12},         {"+3", 3},     {"-2147483648", INT32_MIN},
                         {"2147483648", 7}, {"abc", 7},    {"12abc", 7},
                         {"", 7},           {" 5", 7},     {"0x10", 7}};
  for (const TCase& c : cases) {
    RegWriteString(TRootKey::LocalMachine, "\\Numbers", "N", c.Text);
    EXPECT_EQ(RegReadInteger(TRootKey::LocalMachine, "\\Numbers", "N", 7), c.Expected) << '"' << c.Text << '"';
  }
}

TEST_F(SettingsStoreTest, RegistryReadOfAnUnreadableStoreGivesTheDefault) {
  using namespace QNUtils;
  std::filesystem::create_directories(FFolder.Folder("QUENLAR_MACHINE_DIR"));
  std::filesystem::create_symlink(FFolder / "nowhere",
                                  FFolder.Folder("QUENLAR_MACHINE_DIR") + "/settings.ini");
  EXPECT_EQ(RegReadString(TRootKey::LocalMachine, "\\Key", "Value", "default"), "default");
  EXPECT_THROW(RegWriteString(TRootKey::LocalMachine, "\\Key", "Value", "v"), ERegistryException);
}

// The user's own process of the test below: the user goes on writing the store root made.
TEST(DISABLED_SettingsStoreChild, WritesAsTheUser) {
  const uid_t user = static_cast<uid_t>(std::stoul(QNTests::ChildParameter("QN_TEST_UID")));
  const passwd* entry = getpwuid(user);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(setgid(entry->pw_gid), 0);
  ASSERT_EQ(setuid(user), 0);
  const std::string home = QNTests::ChildParameter("QN_TEST_HOME");
  TFileSettingsStore(home + "/.config/quenlar/settings.ini", 0600).WriteString("\\Profiles", "Default", "by user");
}

TEST_F(SettingsStoreTest, RootWritesAUsersStoreAsThatUsersFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "only root writes another user's store";
  constexpr uid_t User = 65534;  // "nobody" on Debian; any uid without a session will do
  const passwd* entry = getpwuid(User);
  if (!entry) GTEST_SKIP() << "no account " << User;
  chmod(FFolder.Path().c_str(), 0755);  // the user must reach its home inside the test folder
  const std::string home = FFolder / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), User, entry->pw_gid), 0);  // a home belongs to its user
  OpenUserSettingsOf(User, home)->WriteString("\\Profiles", "Default", "by root");
  for (const std::string name : {"/.config", "/.config/quenlar", "/.config/quenlar/settings.ini",
                                 "/.config/quenlar/settings.ini.lock"}) {
    struct stat info {};
    ASSERT_EQ(stat((home + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, User) << name;
  }
  // The user can go on writing it.
  EXPECT_EQ(QNTests::TTestChild("DISABLED_SettingsStoreChild.WritesAsTheUser",
                                 {"QN_TEST_UID=" + std::to_string(User), "QN_TEST_HOME=" + home})
                .Wait(),
            0);
  EXPECT_EQ(OpenUserSettingsOf(User, home)->ReadString("\\Profiles", "Default"), "by user");

  // A link that leads the user's folder to one of root's is refused.
  const std::string other = FFolder / "other";
  std::filesystem::create_directories(other + "/.config");
  std::filesystem::create_directories(FFolder / "root-only");
  std::filesystem::create_directory_symlink(FFolder / "root-only", other + "/.config/quenlar");
  EXPECT_THROW(OpenUserSettingsOf(User, other)->WriteString("\\Key", "Value", "x"), ERegistryException);
  EXPECT_FALSE(std::filesystem::exists(FFolder / "root-only/settings.ini"));
}

// A user's home, owned by that user, for the tests where root writes a user's store.
class UsersStoreTest : public SettingsStoreTest {
 protected:
  static constexpr uid_t User = 65534;  // "nobody" on Debian; any uid without a session will do
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "only root writes another user's store";
    }
    const passwd* entry = getpwuid(User);
    if (!entry) {
      GTEST_SKIP() << "no account " << User;
    }
    FGroup = entry->pw_gid;
  }
  // A home of the user at Name, with its .config folder when WithConfig.
  std::string UserHome(const std::string& Name, bool WithConfig) {
    const std::string home = FFolder / Name;
    std::filesystem::create_directories(WithConfig ? home + "/.config" : home);
    EXPECT_EQ(chown(home.c_str(), User, FGroup), 0);
    if (WithConfig) {
      EXPECT_EQ(chown((home + "/.config").c_str(), User, FGroup), 0);
    }
    return home;
  }
  gid_t FGroup = 0;
};

TEST_F(UsersStoreTest, LinkInPlaceOfTheUsersFolderIsRefusedEvenWhenItIsTheUsers) {
  const std::string home = UserHome("home", true);
  const std::string elsewhere = UserHome("elsewhere", false);
  std::filesystem::create_directory_symlink(elsewhere, home + "/.config/quenlar");
  EXPECT_THROW(OpenUserSettingsOf(User, home)->WriteString("\\Key", "Value", "x"), ERegistryException);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(UsersStoreTest, MissingFolderIsMadeOnlyInsideAFolderOfTheUser) {
  // The user's .config leads to a folder of root's where no store folder exists yet: root
  // would make one there and give it to the user.
  const std::string home = UserHome("home", false);
  std::filesystem::create_directories(FFolder / "root-only");
  std::filesystem::create_directory_symlink(FFolder / "root-only", home + "/.config");
  EXPECT_THROW(OpenUserSettingsOf(User, home)->WriteString("\\Key", "Value", "x"), ERegistryException);
  EXPECT_TRUE(std::filesystem::is_empty(FFolder / "root-only"));
}

TEST_F(UsersStoreTest, FolderSwappedForALinkWhileRootWritesLeadsNoWriteElsewhere) {
  // The user swaps the store's folder for a link to a folder of root's and back, as fast as it
  // can, while root writes the store again and again: no write may land in root's folder.
  const std::string home = UserHome("home", true);
  const std::string folder = home + "/.config/quenlar", aside = home + "/.config/aside";
  const std::string rootOnly = FFolder / "root-only";
  std::filesystem::create_directories(rootOnly);
  OpenUserSettingsOf(User, home)->WriteString("\\Key", "Value", "first");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      if (rename(folder.c_str(), aside.c_str()) != 0) continue;
      [[maybe_unused]] const int linked = symlink(rootOnly.c_str(), folder.c_str());
      std::this_thread::yield();
      unlink(folder.c_str());
      rename(aside.c_str(), folder.c_str());
    }
  });
  for (int i = 0; i < 300; ++i) {
    try {
      OpenUserSettingsOf(User, home)->WriteString("\\Key", "Value", std::to_string(i));
    } catch (const ERegistryException&) {
      // Refused while the link stood in the folder's place.
    }
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
}
