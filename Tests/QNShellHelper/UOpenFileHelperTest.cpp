#include "QNShellHelper/UOpenFileHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "QNShellHelper/UShell.h"
#include "QNShellHelper/USnapshotHelper.h"
#include "QNShellHelper/UVSSx64Helper.h"
#include "QNShellHelper/UVolumeInfo.h"
#include "QNUtils/UMessages.h"
#include "TestSupport.h"

using namespace QNShellHelper;
using QNShellHelperTest::ReadHandle;
using QNTests::ReadFile;
using QNTests::WriteFile;

namespace {

// Three volumes in a temporary tree, the mount table that says so, and the fake snapshot tool:
//   vol1 (ext4)  a.txt      vol2 (xfs)  b.txt      usb (vfat)  c.txt
class OpenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(FTemp / "vol1/a.txt", "live a");
    WriteFile(FTemp / "vol1/sub/deep.txt", "live deep");
    WriteFile(FTemp / "vol2/b.txt", "live b");
    WriteFile(FTemp / "usb/c.txt", "live c");
    const std::string table = QNShellHelperTest::MountLine(1, "/", "ext4", "/dev/vda") +
                              QNShellHelperTest::MountLine(2, FTemp / "vol1", "ext4", "/dev/sdb1") +
                              QNShellHelperTest::MountLine(3, FTemp / "vol2", "xfs", "/dev/sdc1") +
                              QNShellHelperTest::MountLine(4, FTemp / "usb", "vfat", "/dev/sdd1");
    TVolumeInfo::SetMountInfoSource([table] { return table; });
    FToolDir = FTemp / "tool";
    mkdir(FToolDir.c_str(), 0755);
    setenv("QN_FAKE_SNAPSHOT_DIR", FToolDir.c_str(), 1);
    setenv("QN_FAKE_SNAPSHOT_ROOT", FTemp.Path().c_str(), 1);
    SetMode("success");
    FConfig.ToolPath = std::string(QN_TEST_DATA_DIR) + "/QNShellHelper/fake-snapshot-tool.sh";
    FConfig.TimeoutMs = 60000;
    FShell = TShellHelper::Create(FConfig);
  }
  void TearDown() override { TVolumeInfo::SetMountInfoSource(nullptr); }

  static void SetMode(const char* Mode) { setenv("QN_FAKE_SNAPSHOT_MODE", Mode, 1); }
  IShellFilePtr File(const std::string& Path) {
    IShellDirectoryPtr dir;
    IShellFilePtr file;
    EXPECT_TRUE(FShell->Lookup(Path, dir, file)) << Path;
    return file;
  }
  // Declares the three volumes and takes the snapshot.
  std::shared_ptr<IOpenFileHelper> Snapshot() {
    auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmVSSAlways);
    for (const char* path : {"vol1/a.txt", "vol2/b.txt", "usb/c.txt", "vol1/sub"}) helper->PreCheckPath(FTemp / path);
    helper->NeedSnapshot();
    return helper;
  }
  std::string Calls() { return ReadFile(FToolDir + "/calls.log"); }
  void ExpectOpenedFrom(const std::shared_ptr<IOpenFileHelper>& Helper, const std::string& Path, bool Translated,
                        const std::string& Content) {
    bool translated = !Translated;
    const IShellFilePtr opened = Helper->OpenFile(File(Path), translated);
    const auto open = std::dynamic_pointer_cast<IShellOpenFile>(opened);
    ASSERT_TRUE(open) << Path;
    EXPECT_EQ(translated, Translated) << Path;
    EXPECT_EQ(open->Get_Path(), Path);
    EXPECT_EQ(ReadHandle(open->Get_Handle()), Content) << Path;
    if (!Translated) {
      EXPECT_EQ(open->Get_TranslatedPath(), Path);
    }
  }

  QNTests::TTestFolder FTemp;
  std::string FToolDir;
  QNPlatform::TSnapshotToolConfig FConfig;
  std::shared_ptr<IShellHelper> FShell;
};

// Tests run alone in a child process (TTestChild), whose log holds only their own lines.
using DISABLED_OpenFilesAlone = OpenFiles;

}  // namespace

TEST_F(OpenFiles, SystemModeOpensDirectly) {
  const auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmSystem);
  EXPECT_EQ(helper->Get_OpenFileMode(), TOpenFileMode::ofmSystem);
  EXPECT_FALSE(helper->NeedsPreCheck());
  bool translated = true;
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol1/a.txt", translated), FTemp / "vol1/a.txt");
  EXPECT_FALSE(translated);
  helper->NeedSnapshot();
  ExpectOpenedFrom(helper, FTemp / "vol1/a.txt", false, "live a");
  try {
    helper->PreCheckPath(FTemp / "vol1/a.txt");
    ADD_FAILURE() << "a volume was declared in the system mode";
  } catch (const QNUtils::Exception& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsg("InvalidModeOrSnapshotHelperStatus"));
  }
  EXPECT_EQ(Calls(), "");  // the tool never ran
}

TEST_F(OpenFiles, OpeningFailuresAndMissingFiles) {
  const auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmSystem);
  const IShellFilePtr file = File(FTemp / "vol1/a.txt");
  const std::string moved = FTemp / "vol1/a.moved";
  rename(file->Get_Path().c_str(), moved.c_str());
  {
    bool translated = false;
    try {
      helper->OpenFile(file, translated);
      FAIL() << "opened";
    } catch (const QNUtils::EOSError& E) {
      EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("FileOpeningFailure", FTemp / "vol1/a.txt",
                                                QNUtils::SysErrorMessage(ENOENT), ENOENT));
    }
  }
  rename(moved.c_str(), file->Get_Path().c_str());
  bool translated = false;
  try {
    helper->OpenPath(FTemp / "vol1/none.txt", translated);
    FAIL() << "opened";
  } catch (const QNUtils::Exception& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("MissingFile", FTemp / "vol1/none.txt"));
  }
  const auto open = std::dynamic_pointer_cast<IShellOpenFile>(helper->OpenPath(FTemp / "vol1/a.txt", translated));
  ASSERT_TRUE(open);
  EXPECT_EQ(ReadHandle(open->Get_Handle()), "live a");
}

TEST_F(OpenFiles, VolumesAreDeclaredOnce) {
  const auto helper = std::make_shared<TOpenFileHelper>(TOpenFileMode::ofmVSSAlways, FShell, FConfig);
  EXPECT_TRUE(helper->NeedsPreCheck());
  for (const char* path : {"vol1/a.txt", "vol1/sub/deep.txt", "vol2/b.txt", "vol2", "elsewhere/x"}) {
    helper->PreCheckPath(FTemp / path);
  }
  EXPECT_EQ(helper->PreCheckDriveList(), (std::vector<std::string>{"/", FTemp / "vol1/", FTemp / "vol2/"}));
}

TEST_F(OpenFiles, SnapshotThroughTheTool) {
  {
    const auto helper = Snapshot();
    // The FAT volume is not on the tool's command line.
    EXPECT_NE(Calls().find("-p -script="), std::string::npos);
    EXPECT_NE(Calls().find(" " + FTemp / "vol1 " + FTemp / "vol2\n"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find(FTemp / "usb"), std::string::npos);
    // Changed after the snapshot: the snapshot still has the old text.
    WriteFile(FTemp / "vol1/a.txt", "changed a");
    bool translated = false;
    EXPECT_EQ(helper->TranslatePath(FTemp / "vol1/sub/deep.txt", translated), FToolDir + "/shadow1/sub/deep.txt");
    EXPECT_TRUE(translated);
    // The volume's own folder, written without its "/", is read from the snapshot as well.
    translated = false;
    EXPECT_EQ(helper->TranslatePath(FTemp / "vol1", translated), FToolDir + "/shadow1/");
    EXPECT_TRUE(translated);
    const auto open = std::dynamic_pointer_cast<IShellOpenFile>(helper->OpenFile(File(FTemp / "vol1/a.txt"), translated));
    ASSERT_TRUE(open);
    EXPECT_TRUE(translated);
    EXPECT_EQ(open->Get_TranslatedPath(), FToolDir + "/shadow1/a.txt");
    EXPECT_EQ(open->Get_Path(), FTemp / "vol1/a.txt");
    EXPECT_EQ(ReadHandle(open->Get_Handle()), "live a");
    ExpectOpenedFrom(helper, FTemp / "usb/c.txt", false, "live c");
    EXPECT_THROW(helper->PreCheckPath(FTemp / "vol2/b.txt"), QNUtils::Exception);
    EXPECT_EQ(Calls().find("-dx="), std::string::npos);
  }
  // Releasing the helper deletes the set.
  EXPECT_NE(Calls().find("-dx={fake-set-1}"), std::string::npos) << Calls();
}

TEST_F(OpenFiles, PartialSnapshot) {
  SetMode("partial");
  const auto helper = Snapshot();
  bool translated = false;
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol1/a.txt", translated), FToolDir + "/shadow1/a.txt");
  EXPECT_TRUE(translated);
  // The second volume has no snapshot: read live, without error.
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol2/b.txt", translated), FTemp / "vol2/b.txt");
  EXPECT_FALSE(translated);
  ExpectOpenedFrom(helper, FTemp / "vol2/b.txt", false, "live b");
}

TEST_F(OpenFiles, ScriptWithoutVolumesPairsDevicesInCommandLineOrder) {
  SetMode("plain");
  const auto helper = Snapshot();
  bool translated = false;
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol1/a.txt", translated), FToolDir + "/shadow1/a.txt");
  EXPECT_TRUE(translated);
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol2/b.txt", translated), FToolDir + "/shadow2/b.txt");
  EXPECT_TRUE(translated);
  ExpectOpenedFrom(helper, FTemp / "vol2/b.txt", true, "live b");
}

TEST_F(OpenFiles, LinkedFileIsReadFromTheSnapshotOfItsTarget) {
  // Inside a snapshot, a relative link to another volume leads nowhere and an absolute one
  // leads back to the live volume.
  symlink("../vol2/b.txt", (FTemp / "vol1/b-link").c_str());
  symlink((FTemp / "vol1/a.txt").c_str(), (FTemp / "vol1/a-link").c_str());
  symlink("../vol2", (FTemp / "vol1/vol2-link").c_str());
  const auto helper = Snapshot();
  WriteFile(FTemp / "vol1/a.txt", "changed a");
  WriteFile(FTemp / "vol2/b.txt", "changed b");
  const std::pair<std::string, std::string> rows[] = {
      {"vol1/b-link", "/shadow2/b.txt"},
      {"vol1/a-link", "/shadow1/a.txt"},
      {"vol1/vol2-link/b.txt", "/shadow2/b.txt"},
  };
  for (const auto& [path, shadow] : rows) {
    bool translated = false;
    EXPECT_EQ(helper->TranslatePath(FTemp / path, translated), FToolDir + shadow) << path;
    const auto open =
        std::dynamic_pointer_cast<IShellOpenFile>(helper->OpenFile(File(FTemp / path), translated));
    ASSERT_TRUE(open) << path;
    EXPECT_TRUE(translated) << path;
    EXPECT_EQ(open->Get_Path(), FTemp / path);
    EXPECT_EQ(open->Get_TranslatedPath(), FToolDir + shadow) << path;
    EXPECT_EQ(ReadHandle(open->Get_Handle()), shadow.ends_with("a.txt") ? "live a" : "live b")
        << path;
  }
}

TEST_F(OpenFiles, FileUnderAWritersLockIsRefused) {
  WriteFile(FTemp / "vol1/empty.txt", "");
  // A byte-range lock of another open file description, as a writer in the middle of a change
  // holds it.
  const auto lock = [&](const std::string& Path) {
    const int fd = open(Path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 2;
    range.l_len = 2;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &range), 0) << Path;
    return fd;
  };
  const int locked = lock(FTemp / "vol1/a.txt");
  const int lockedEmpty = lock(FTemp / "vol1/empty.txt");
  const auto system = FShell->CreateOpenFileHelper(TOpenFileMode::ofmSystem);
  bool translated = true;
  try {
    system->OpenFile(File(FTemp / "vol1/a.txt"), translated);
    ADD_FAILURE() << "a locked file was opened";
  } catch (const QNUtils::EOSError& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("FileOpeningFailure", FTemp / "vol1/a.txt",
                                              QNUtils::SysErrorMessage(EAGAIN), EAGAIN));
  }
  // An empty file has no content to be in the middle of a change.
  ExpectOpenedFrom(system, FTemp / "vol1/empty.txt", false, "");
  // Without a snapshot of its volume, the snapshot mode leaves it unopened.
  const auto old = FShell->CreateOpenFileHelper(TOpenFileMode::ofmVSSAsRequired_old);
  const IShellFilePtr file = File(FTemp / "vol1/a.txt");
  EXPECT_EQ(old->OpenFile(file, translated), file);
  close(locked);
  close(lockedEmpty);
  ExpectOpenedFrom(system, FTemp / "vol1/a.txt", false, "live a");
}

TEST_F(OpenFiles, DevicesBelongToTheVolumeTheScriptNames) {
  // The tool lists the snapshots in the reverse order of its command line.
  SetMode("swapped");
  WriteFile(FTemp / "vol2/a.txt", "vol2's a");
  const auto helper = Snapshot();
  bool translated = false;
  const IShellFilePtr opened = helper->OpenFile(File(FTemp / "vol1/a.txt"), translated);
  ASSERT_TRUE(translated);
  EXPECT_EQ(ReadHandle(std::dynamic_pointer_cast<IShellOpenFile>(opened)->Get_Handle()), "live a");
  const IShellFilePtr second = helper->OpenFile(File(FTemp / "vol2/a.txt"), translated);
  ASSERT_TRUE(translated);
  EXPECT_EQ(ReadHandle(std::dynamic_pointer_cast<IShellOpenFile>(second)->Get_Handle()), "vol2's a");
}

TEST_F(OpenFiles, DeviceOfAnotherVolumeIsRefused) {
  SetMode("stranger");
  const auto helper = Snapshot();
  bool translated = true;
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol1/a.txt", translated), FTemp / "vol1/a.txt");
  EXPECT_FALSE(translated);
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol2/b.txt", translated), FToolDir + "/shadow2/b.txt");
  EXPECT_TRUE(translated);
}

TEST_F(OpenFiles, ToolFailureDeletesTheSetItMade) {
  SetMode("fail");
  const auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmVSSAlways);
  helper->PreCheckPath(FTemp / "vol1/a.txt");
  try {
    helper->NeedSnapshot();
    ADD_FAILURE() << "the failed tool gave a snapshot";
  } catch (const ESnapshotError& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("SnapshotError", "Vhadow Error: retrun code 3", 3));
  }
  EXPECT_NE(Calls().find("-dx={fake-set-failed}"), std::string::npos) << Calls();
  // No second attempt; files are read live.
  helper->NeedSnapshot();
  ExpectOpenedFrom(helper, FTemp / "vol1/a.txt", false, "live a");
  const std::string calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3) << calls;  // the snapshot, the deletion and its note
}

TEST_F(OpenFiles, GarbageFromTheTool) {
  SetMode("garbage");
  const auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmVSSAlways);
  helper->PreCheckPath(FTemp / "vol1/a.txt");
  EXPECT_THROW(helper->NeedSnapshot(), ESnapshotError);
  bool translated = true;
  EXPECT_EQ(helper->TranslatePath(FTemp / "vol1/a.txt", translated), FTemp / "vol1/a.txt");
  EXPECT_FALSE(translated);
  ExpectOpenedFrom(helper, FTemp / "vol1/a.txt", false, "live a");
  EXPECT_EQ(Calls().find("-dx="), std::string::npos);  // no set identifier was given
}

TEST_F(OpenFiles, SilentToolIsStopped) {
  SetMode("timeout");
  FConfig.TimeoutMs = 500;
  FShell = TShellHelper::Create(FConfig);
  const auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmVSSAlways);
  helper->PreCheckPath(FTemp / "vol1/a.txt");
  EXPECT_THROW(helper->NeedSnapshot(), ESnapshotError);
  pid_t tool = 0;
  std::ifstream(FToolDir + "/tool.pid") >> tool;
  ASSERT_GT(tool, 0);
  EXPECT_NE(kill(tool, 0), 0);  // stopped and reaped
  ExpectOpenedFrom(helper, FTemp / "vol1/a.txt", false, "live a");
}

TEST_F(OpenFiles, NoSnapshotWithoutDeclaredVolumes) {
  const auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmVSSAlways);
  ExpectOpenedFrom(helper, FTemp / "vol1/a.txt", false, "live a");
  EXPECT_EQ(Calls(), "");
}

TEST_F(OpenFiles, OldModeOpensDirectlyAndKeepsUnopenableFiles) {
  const auto helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmVSSAsRequired_old);
  ExpectOpenedFrom(helper, FTemp / "vol1/a.txt", false, "live a");
  const IShellFilePtr file = File(FTemp / "vol2/b.txt");
  unlink((FTemp / "vol2/b.txt").c_str());
  bool translated = true;
  const IShellFilePtr result = helper->OpenFile(file, translated);
  EXPECT_EQ(result, file);  // unopened, no error
  EXPECT_FALSE(translated);
  EXPECT_EQ(Calls(), "");
}

TEST_F(OpenFiles, ModesNeedTheTool) {
  const auto none = TShellHelper::Create(QNPlatform::TSnapshotToolConfig());
  EXPECT_FALSE(none->IsVssAvailable());
  EXPECT_TRUE(none->IsOpenFileModeAvailable(TOpenFileMode::ofmSystem));
  EXPECT_FALSE(none->IsOpenFileModeAvailable(TOpenFileMode::ofmVSSAlways));
  try {
    none->CreateOpenFileHelper(TOpenFileMode::ofmVSSAlways);
    FAIL() << "created";
  } catch (const QNUtils::Exception& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsg("UnavailableOpenFileHelperMode"));
  }
  EXPECT_TRUE(FShell->IsVssAvailable());
  EXPECT_FALSE(FShell->IsOpenFileModeAvailable(static_cast<TOpenFileMode>(7)));
}

TEST(SnapshotTool, ScriptParsing) {
  const QNPlatform::TSnapshotScript script = QNPlatform::ParseSnapshotScript(
      "SET SHADOW_SET_ID={set}\r\n"
      "SET SHADOW_ID_2={two}\n"
      "SET SHADOW_DEVICE_2=/snap/two\n"
      "SET SHADOW_VOLUME_2=/home\n"
      "SET SHADOW_ID_1={one}\n"
      "SET SHADOW_DEVICE_1=/snap/one\n"
      "SET SHADOW_DEVICE_0=/snap/zero\n"
      "SET SHADOW_DEVICE_1000=/snap/big\n"
      "SET SHADOW_DEVICE_3x=/snap/bad\n"
      "SET SHADOW_ID_4={no device}\n"
      "no equal sign\n");
  EXPECT_EQ(script.SetId, "{set}");
  ASSERT_EQ(script.Shadows.size(), 2u);
  EXPECT_EQ(script.Shadows[0].Index, 1);
  EXPECT_EQ(script.Shadows[0].Device, "/snap/one");
  EXPECT_EQ(script.Shadows[0].Volume, "");
  EXPECT_EQ(script.Shadows[1].Id, "{two}");
  EXPECT_EQ(script.Shadows[1].Volume, "/home");
  EXPECT_EQ(QNPlatform::ParseSnapshotScript("SET SHADOW_SET_ID=two words\n").SetId, "");
  EXPECT_EQ(QNPlatform::ParseSnapshotScript(std::string(QNPlatform::MaxSnapshotScriptSize + 1, 'x')).SetId, "");
  EXPECT_EQ(QNPlatform::SnapshotCreateArguments("/tmp/s", {"/", "/home"}),
            (std::vector<std::string>{"-p", "-script=/tmp/s", "/", "/home"}));
  EXPECT_EQ(QNPlatform::SnapshotDeleteArguments("{set}"), (std::vector<std::string>{"-dx={set}"}));
  EXPECT_EQ(ToolVolumeName("/home/"), "/home");
  EXPECT_EQ(ToolVolumeName("/"), "/");
}

TEST(SnapshotTool, ShadowsPairedWithVolumes) {
  struct TRow {
    const char* Name;
    std::string Script;
    std::vector<std::string> Devices;  // of /a and /b, in that order; "" for none
  };
  const TRow rows[] = {
      {"without volumes: in order",
       "SET SHADOW_SET_ID={s}\nSET SHADOW_ID_1={1}\nSET SHADOW_DEVICE_1=/d1\nSET "
       "SHADOW_ID_2={2}\nSET SHADOW_DEVICE_2=/d2\n",
       {"/d1", "/d2"}},
      {"with volumes: as named",
       "SET SHADOW_SET_ID={s}\nSET SHADOW_DEVICE_1=/d1\nSET SHADOW_VOLUME_1=/b\nSET "
       "SHADOW_DEVICE_2=/d2\n"
       "SET SHADOW_VOLUME_2=/a\n",
       {"/d2", "/d1"}},
      {"a snapshot of another volume",
       "SET SHADOW_SET_ID={s}\nSET SHADOW_DEVICE_1=/d1\nSET SHADOW_VOLUME_1=/c\nSET "
       "SHADOW_DEVICE_2=/d2\n",
       {"", "/d2"}},
      {"a volume named twice",
       "SET SHADOW_SET_ID={s}\nSET SHADOW_DEVICE_1=/d1\nSET SHADOW_VOLUME_1=/a\nSET "
       "SHADOW_DEVICE_2=/d2\n"
       "SET SHADOW_VOLUME_2=/a\n",
       {"", ""}},
      {"only the first", "SET SHADOW_SET_ID={s}\nSET SHADOW_DEVICE_1=/d1\n", {"/d1", ""}},
      {"a device without place", "SET SHADOW_SET_ID={s}\nSET SHADOW_DEVICE_2=/d2\n", {"", "/d2"}},
  };
  for (const TRow& row : rows) {
    const QNPlatform::TSnapshotScript script = QNPlatform::ParseSnapshotScript(row.Script);
    const auto pairs = QNPlatform::PairSnapshotShadows(script, {"/a", "/b"});
    ASSERT_EQ(pairs.size(), 2u) << row.Name;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(pairs[i] ? pairs[i]->Device : std::string(), row.Devices[i])
          << row.Name << ", volume " << i;
    }
  }
}

TEST(SnapshotTool, SupportedVolumes) {
  const std::string table = QNShellHelperTest::MountLine(1, "/", "ext4", "/dev/vda") +
                            QNShellHelperTest::MountLine(2, "/run", "tmpfs", "tmpfs") +
                            QNShellHelperTest::MountLine(3, "/media/stick", "vfat", "/dev/sdb1") +
                            QNShellHelperTest::MountLine(4, "/srv", "btrfs", "/dev/sdc1") +
                            QNShellHelperTest::MountLine(5, "/net", "nfs4", "server:/export");
  TVolumeInfo::SetMountInfoSource([table] { return table; });
  TVSSx64Helper tool{QNPlatform::TSnapshotToolConfig()};
  const std::pair<const char*, bool> rows[] = {{"/", true},        {"/srv/", true},  {"/run/", false},
                                               {"/media/stick/", false}, {"/net/", false}, {"/srv/data/", false}};
  for (const auto& [volume, expected] : rows) {
    bool supported = !expected;
    EXPECT_EQ(tool.IsVolumeSupported(volume, supported), QNPlatform::S_OK);
    EXPECT_EQ(supported, expected) << volume;
  }
  TVolumeInfo::SetMountInfoSource(nullptr);
}

TEST_F(OpenFiles, SnapshotRunLeavesNoDescriptorOrChild) {
  const auto run = [&] {
    const auto helper = Snapshot();
    ExpectOpenedFrom(helper, FTemp / "vol1/a.txt", true, "live a");
    ExpectOpenedFrom(helper, FTemp / "usb/c.txt", false, "live c");
  };
  run();
  const int before = QNShellHelperTest::OpenDescriptors();
  for (int i = 0; i < 3; ++i) run();
  EXPECT_EQ(QNShellHelperTest::OpenDescriptors(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // every tool run was reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(DISABLED_OpenFilesAlone, RefusedDeviceIsLogged) {
  const QNTests::TLogWatch watch;
  SetMode("stranger");
  const auto helper = Snapshot();
  EXPECT_EQ(watch.Lines("WARN", "No usable snapshot device for volume " + FTemp / "vol1").size(),
            1u);
}

TEST(OpenFilesLog, RefusedDeviceIsLogged) {
  EXPECT_EQ(QNTests::TTestChild("DISABLED_OpenFilesAlone.RefusedDeviceIsLogged").Wait(), 0);
}

TEST_F(DISABLED_OpenFilesAlone, SetThatCannotBeDeletedIsLogged) {
  const QNTests::TLogWatch watch;
  setenv("QN_FAKE_SNAPSHOT_DELETE", "fail", 1);
  Snapshot();
  unsetenv("QN_FAKE_SNAPSHOT_DELETE");
  EXPECT_NE(Calls().find("-dx={fake-set-1}"), std::string::npos) << Calls();
  EXPECT_EQ(
      watch
          .Lines("ERRO",
                 "Snapshot set not deleted: Snapshot set {fake-set-1} not deleted: return code 4")
          .size(),
      1u);
}

TEST(OpenFilesLog, SetThatCannotBeDeletedIsLogged) {
  EXPECT_EQ(QNTests::TTestChild("DISABLED_OpenFilesAlone.SetThatCannotBeDeletedIsLogged").Wait(),
            0);
}
