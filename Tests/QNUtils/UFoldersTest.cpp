#include "Platform/Files/UFolders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UUtils.h"

using namespace QNPlatform;

namespace {

mode_t ModeOf(const std::string& Path) {
  struct stat info {};
  EXPECT_EQ(stat(Path.c_str(), &info), 0) << Path;
  return info.st_mode & 07777;
}

// Sets the process's umask for one scope.
class TUmask {
 public:
  explicit TUmask(mode_t Mask) : FSaved(umask(Mask)) {}
  ~TUmask() { umask(FSaved); }

 private:
  mode_t FSaved;
};

class Folders : public ::testing::Test {
 protected:
  Folders() {
    if (const char* home = std::getenv("HOME")) FHome = home;
  }
  ~Folders() override {
    if (FHome) {
      setenv("HOME", FHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  QNTests::TTestFolder FFolder;
  std::optional<std::string> FHome;
};

}  // namespace

TEST(FolderPaths, SplitIntoFolderAndName) {
  struct TCase {
    const char* Path;
    const char* Folder;
    const char* Name;
    const char* Trimmed;
  } cases[] = {
      {"/a/b/c", "/a/b", "c", "/a/b/c"}, {"/a/b/", "/a", "b", "/a/b"}, {"/a//b", "/a", "b", "/a//b"},
      {"/a", "/", "a", "/a"},            {"/", "/", "/", "/"},         {"//", "/", "/", "/"},
      {"name", ".", "name", "name"},     {"rel/x", "rel", "x", "rel/x"}, {"", ".", "", ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FolderOf(c.Path), c.Folder) << c.Path;
    EXPECT_EQ(NameOf(c.Path), c.Name) << c.Path;
    EXPECT_EQ(WithoutTrailingSlash(c.Path), c.Trimmed) << c.Path;
  }
}

TEST_F(Folders, RootsFollowTheEnvironmentAndTheHomeComesFromTheUserDatabase) {
  EXPECT_EQ(MachineDataDir(), FFolder.Folder("QUENLAR_MACHINE_DIR"));
  EXPECT_EQ(RunDir(), FFolder.Folder("QUENLAR_RUN_DIR"));
  EXPECT_EQ(UserDataDir(), FFolder.Folder("XDG_DATA_HOME"));
  EXPECT_EQ(UserConfigDir(), FFolder.Folder("XDG_CONFIG_HOME"));
  EXPECT_EQ(UserCacheDir(), FFolder.Folder("XDG_CACHE_HOME"));
  EXPECT_EQ(RuntimeDir(), FFolder.Folder("XDG_RUNTIME_DIR"));
  EXPECT_EQ(TempDir(), FFolder.Folder("TMPDIR"));
  for (const char* name : QNTests::FOLDER_VARIABLES) setenv(name, "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(UserDataDir(), "/home/someone/.local/share");
  EXPECT_EQ(UserConfigDir(), "/home/someone/.config");
  EXPECT_EQ(UserCacheDir(), "/home/someone/.cache");
  EXPECT_EQ(RuntimeDir(), "");
  EXPECT_EQ(TempDir(), "/tmp");
  // Without a home in the environment (a service, a program started by cron), the account's
  // own home, never a shared folder.
  const std::string home = getpwuid(geteuid())->pw_dir;
  for (const char* value : {"", "relative"}) {
    setenv("HOME", value, 1);
    EXPECT_EQ(HomeDir(), home) << '"' << value << '"';
  }
  unsetenv("HOME");
  EXPECT_EQ(HomeDir(), home);
  EXPECT_EQ(UserDataDir(), home + "/.local/share");
  for (const char* name : {"QUENLAR_MACHINE_DIR", "QUENLAR_RUN_DIR"}) unsetenv(name);
  EXPECT_EQ(MachineDataDir(), "/var/lib/quenlar");
  EXPECT_EQ(RunDir(), "/run/quenlar");
}

TEST(FolderPaths, ShippedTmpfilesEntryMakesTheDefaultRunFolder) {
  // The data beside the programs holds the entry that systemd-tmpfiles installs from.
  std::istringstream lines(QNTests::ReadFile(QNUtils::ModuleBaseDir() + "tmpfiles.d/quenlar.conf"));
  std::vector<std::string> entries;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') entries.push_back(line);
  // The scheduler's socket folder belongs to root from the boot on.
  EXPECT_EQ(entries, (std::vector<std::string>{"d /run/quenlar 1777 root root -", "d /run/quenlar/ipc 0755 root root -"}));
}

TEST_F(Folders, OpenFolderMakesWhatIsMissingByItsRules) {
  const TUmask mask(022);
  const std::string dir = FFolder / "a/b/c";
  std::vector<std::string> createdIn, created;
  TFolderRules rules;
  rules.Mode = 0700;
  rules.BeforeCreatingIn = [&](int, const std::string& Path) { createdIn.push_back(Path); };
  rules.Created = [&](int, const std::string& Path) { created.push_back(Path); };
  const TFileDescriptor folder = OpenFolder(dir, rules);
  EXPECT_TRUE(folder.IsOpen());
  EXPECT_EQ(createdIn, (std::vector<std::string>{FFolder.Path(), FFolder / "a", FFolder / "a/b"}));
  EXPECT_EQ(created, (std::vector<std::string>{FFolder / "a", FFolder / "a/b", dir}));
  EXPECT_EQ(ModeOf(dir), 0700u);
  // An existing folder is opened as it is; nothing is called.
  createdIn.clear();
  created.clear();
  EXPECT_TRUE(OpenFolder(dir, rules).IsOpen());
  EXPECT_TRUE(createdIn.empty() && created.empty());

  // A refusal before a creation leaves nothing made.
  rules.BeforeCreatingIn = [](int, const std::string&) { throw QNUtils::EAbort("refused"); };
  EXPECT_THROW(OpenFolder(FFolder / "x/y", rules), QNUtils::EAbort);
  EXPECT_FALSE(std::filesystem::exists(FFolder / "x"));

  // A link in the folder's own place is refused only when asked; links above it are followed.
  std::filesystem::create_directory_symlink(dir, FFolder / "link");
  rules = {};
  rules.NoFollow = true;
  try {
    OpenFolder(FFolder / "link", rules);
    FAIL() << "a link was followed";
  } catch (const QNUtils::EOSError& E) {
    EXPECT_EQ(E.ErrorCode(), ELOOP);
  }
  EXPECT_TRUE(OpenFolder(FFolder / "link/d", rules).IsOpen());
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/d"));
  EXPECT_TRUE(OpenFolder(FFolder / "link").IsOpen());
  // A file in the way is no folder.
  FFolder.Write("file", "");
  EXPECT_THROW(ForceFolders(FFolder / "file/sub"), QNUtils::EOSError);
}

TEST_F(Folders, SharedFolderGetsItsModeWhateverTheUmask) {
  const TUmask mask(077);
  MakeSharedFolder(FFolder / "p/shared", 01777);
  EXPECT_EQ(ModeOf(FFolder / "p/shared"), 01777u);
  EXPECT_EQ(ModeOf(FFolder / "p"), 0700u);  // a parent is no shared folder
  // An existing one is left as it is.
  chmod((FFolder / "p/shared").c_str(), 0755);
  MakeSharedFolder(FFolder / "p/shared", 01777);
  EXPECT_EQ(ModeOf(FFolder / "p/shared"), 0755u);
}

TEST_F(Folders, PrivateFolderIsOneNoOtherUserMayWrite) {
  const struct {
    mode_t Mode;
    bool Private;
  } cases[] = {{0700, true}, {0755, true}, {01755, true}, {0775, false}, {0757, false}, {01777, false}};
  const std::string dir = FFolder / "p";
  ForceFolders(dir);
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(dir.c_str(), c.Mode), 0);
    const TFileDescriptor folder = OpenFolder(dir);
    if (c.Private) {
      EXPECT_NO_THROW(CheckPrivateFolder(folder.Get(), dir)) << std::oct << c.Mode;
    } else {
      EXPECT_THROW(CheckPrivateFolder(folder.Get(), dir), QNUtils::EOSError) << std::oct << c.Mode;
    }
  }
}
