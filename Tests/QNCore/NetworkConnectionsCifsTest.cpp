// The Linux share layer without mounting: its mount and unmount programs are a script that
// records what it was given, and the mount table is a file written by the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "Platform/NetShares/UCifsNetShares.h"
#include "QNUtils/UFormat.h"

using namespace QNPlatform;
using Lines = std::vector<std::string>;

namespace {

const char* const Share = "\\\\srv\\share";

class NetworkConnectionsCifsTest : public ::testing::Test {
 protected:
  NetworkConnectionsCifsTest() {
    FConfig.DrivesFolder = FFolder / "drives";
    FConfig.CredentialsFolder = FFolder / "cred";
    FConfig.MountInfoFile = FFolder / "mountinfo";
    FConfig.MountProgram = FConfig.UnmountProgram = QN_TEST_DATA_DIR "/NetShares/fake-mount.sh";
    std::filesystem::create_directories(FConfig.CredentialsFolder);
    SetMounts({});
    setenv("QN_FAKE_MOUNT_RECORD", Record().c_str(), 1);
    Script(0, "");
  }
  ~NetworkConnectionsCifsTest() override {
    for (const char* name : {"QN_FAKE_MOUNT_RECORD", "QN_FAKE_MOUNT_EXIT", "QN_FAKE_MOUNT_OUTPUT"})
      unsetenv(name);
  }

  std::string Record() const { return FFolder / "record"; }
  std::string Drives() const { return FConfig.DrivesFolder; }
  // What the script answers on its next runs.
  void Script(int Exit, const std::string& Output) {
    setenv("QN_FAKE_MOUNT_EXIT", std::to_string(Exit).c_str(), 1);
    setenv("QN_FAKE_MOUNT_OUTPUT", Output.c_str(), 1);
  }
  // The mount table, a root file system under the given lines.
  void SetMounts(const Lines& Mounts) {
    std::string text = "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    for (const std::string& line : Mounts) text += line + "\n";
    QNTests::WriteFile(FConfig.MountInfoFile, text);
  }
  static std::string Mount(int Id, int Parent, const std::string& Point,
                           const std::string& FileSystem, const std::string& Source,
                           const std::string& Options = "rw") {
    return QNUtils::Format("%d %d 0:%d / %s rw,relatime - %s %s %s", Id, Parent, Id, Point,
                           FileSystem, Source, Options);
  }
  // The recorded lines that begin with Prefix, without it; the record is then cleared.
  Lines Recorded(const std::string& Prefix) const {
    Lines result;
    std::istringstream lines(QNTests::ReadFile(Record()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(Prefix)) result.push_back(line.substr(Prefix.size()));
    }
    return result;
  }
  TNetResult Add(const std::string& Drive, const std::string& Remote, const std::string& Password,
                 const std::string& User, bool Over = false) {
    std::filesystem::remove(Record());
    return TCifsNetShares(FConfig).AddConnection(Drive, Remote, Password, User, Over);
  }
  TNetResult Cancel(const std::string& Name, bool Force) {
    std::filesystem::remove(Record());
    return TCifsNetShares(FConfig).CancelConnection(Name, Force);
  }

  QNTests::TTestFolder FFolder;
  TCifsConfig FConfig;
};

}  // namespace

TEST(NetworkConnectionsCifsNamesTest, UncNamesAndMountSources) {
  struct Row {
    std::string Remote, Source;
  } rows[] = {
      {"\\\\srv\\share", "//srv/share"},
      {"\\\\srv\\share\\", "//srv/share"},
      {"\\\\srv\\share\\sub\\dir", "//srv/share/sub/dir"},
      {"\\\\srv", ""},
      {"\\\\srv\\", ""},
      {"\\\\srv\\\\share", ""},
      {"\\\\srv\\..\\share", ""},
      {"\\\\srv\\share\\.", ""},
      {"\\\\srv\\sh/are", ""},
      {"\\\\srv\\sh\nare", ""},
      {"//srv/share", ""},
      {"srv\\share", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(CifsSourceOf(row.Remote), row.Source) << row.Remote;

  EXPECT_EQ(RemoteNameOf("//srv/share"), "\\\\srv\\share");
  EXPECT_EQ(RemoteNameOf("//srv/share/sub/"), "\\\\srv\\share\\sub");
  EXPECT_EQ(RemoteNameOf("/dev/sda1"), "");
  EXPECT_EQ(MountUserOf("rw,vers=3.1.1,username=bob,domain=DOM,uid=0"), "DOM\\bob");
  EXPECT_EQ(MountUserOf("rw,username=b\\054ob"), "b,ob");
  EXPECT_EQ(MountUserOf("rw,sec=krb5"), "");

  TCifsConfig config;
  config.DrivesFolder = "/drives/";
  const TCifsNetShares shares(config);
  EXPECT_EQ(shares.MountPointOf("z:"), "/drives/Z");
  EXPECT_EQ(shares.MountPointOf("\\\\SRV\\Share\\a%b"), "/drives/UNC/srv/share%5Ca%25b");
  EXPECT_EQ(shares.MountPointOf("ZZ:"), "");
}

TEST_F(NetworkConnectionsCifsTest, CredentialsFileIsPrivateAndGoneAfterTheMount) {
  const std::string password = "p@ss, word=1";
  struct Row {
    int Exit;
    std::string Output;
    TNetResult Result;
  } rows[] = {
      {0, "", NET_NO_ERROR},
      {32, "mount error(13): Permission denied", ERROR_LOGON_FAILURE},
      {32, "mount error(2): No such file or directory", ERROR_BAD_NET_NAME},
      {32, "mount error(113): could not connect to 10.0.0.1", ERROR_BAD_NETPATH},
      {1, "mount error: permission denied or not superuser and mount.cifs not installed SUID",
       ERROR_ACCESS_DENIED},
      {32, "", ERROR_EXTENDED_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Output);
    Script(row.Exit, row.Output);
    EXPECT_EQ(Add("z:", "\\\\srv\\share\\sub", password, "DOM\\bob"), row.Result);

    const Lines file = Recorded("file=");
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(std::filesystem::path(file[0]).parent_path().parent_path(),
              FConfig.CredentialsFolder);
    EXPECT_EQ(Recorded("arg="),
              (Lines{"//srv/share/sub", Drives() + "/Z", "-o", "credentials=" + file[0]}));
    EXPECT_EQ(Recorded("mode="), Lines{"600"});
    EXPECT_EQ(Recorded("folder-mode="), Lines{"700"});
    EXPECT_EQ(Recorded("cred="), (Lines{"username=bob", "password=" + password, "domain=DOM"}));
    for (const std::string& line : Recorded("env="))
      EXPECT_EQ(line.find(password), std::string::npos) << line;
    // Gone whatever the mount did; the mount point stays only for a mount.
    EXPECT_TRUE(std::filesystem::is_empty(FConfig.CredentialsFolder));
    EXPECT_EQ(std::filesystem::exists(Drives() + "/Z"), row.Result == NET_NO_ERROR);
    std::filesystem::remove(Drives() + "/Z");
  }
}

TEST_F(NetworkConnectionsCifsTest, TextsTheSystemCannotTakeAreRefused) {
  struct Row {
    std::string Drive, Remote, Password, User;
    TNetResult Result;
  } rows[] = {
      {"Z:", Share, "pass\nusername=root", "bob", ERROR_INVALID_PARAMETER},
      {"Z:", Share, "pass", "bob\rx", ERROR_INVALID_PARAMETER},
      {"Z:", Share, "pass", "DOM\ni\\bob", ERROR_INVALID_PARAMETER},
      {"Z:", "\\\\srv", "pass", "bob", ERROR_BAD_NET_NAME},
      {"Z:", "\\\\srv\\..\\etc", "pass", "bob", ERROR_BAD_NET_NAME},
      {"ZZ", Share, "pass", "bob", ERROR_BAD_DEVICE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Add(row.Drive, row.Remote, row.Password, row.User), row.Result)
        << row.Remote << " " << row.User;
    EXPECT_FALSE(std::filesystem::exists(Record()));
  }
  EXPECT_TRUE(std::filesystem::is_empty(FConfig.CredentialsFolder));
}

TEST_F(NetworkConnectionsCifsTest, AMountPointInUse) {
  std::filesystem::create_directories(Drives() + "/Y");
  QNTests::WriteFile(Drives() + "/Y/file", "x");
  SetMounts({Mount(30, 20, Drives() + "/Z", "cifs", "//srv/other"),
             Mount(31, 20, Drives() + "/UNC/srv/share", "cifs", "//srv/share"),
             Mount(32, 20, Drives() + "/X", "ext4", "/dev/sdb1")});
  struct Row {
    std::string Drive;
    bool Over;
    TNetResult Result;
  } rows[] = {
      {"Z:", false, ERROR_ALREADY_ASSIGNED},
      {"Z:", true, NET_NO_ERROR},
      {"", false, ERROR_SESSION_CREDENTIAL_CONFLICT},
      {"", true, NET_NO_ERROR},
      {"Y:", true, ERROR_ALREADY_ASSIGNED},
      {"X:", true, ERROR_ALREADY_ASSIGNED},
      {"W:", false, NET_NO_ERROR},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Add(row.Drive, "\\\\SRV\\Share", "pw", "bob", row.Over), row.Result)
        << row.Drive << row.Over;
    EXPECT_EQ(std::filesystem::exists(Record()), row.Result == NET_NO_ERROR);
  }
}

TEST_F(NetworkConnectionsCifsTest, ConnectionsComeFromTheMountTable) {
  std::filesystem::create_directories(Drives() + "/W");
  QNTests::WriteFile(Drives() + "/W/file", "x");
  std::filesystem::create_directories(Drives() + "/U");
  SetMounts({
      Mount(30, 20, Drives() + "/Z", "cifs", "//srv/share",
            "rw,vers=3.1.1,username=bob,domain=DOM"),
      Mount(31, 20, Drives() + "/Y", "cifs", "//srv/users", "rw,username=alice"),
      Mount(32, 31, Drives() + "/Y", "smb3", "//srv/other", "rw,username=carol"),  // over alice's
      Mount(33, 20, "/mnt/my\\040share", "cifs", "//nas/media", "rw,username=dave"),
      Mount(34, 20, Drives() + "/UNC/nas/docs", "cifs", "//nas/docs", "rw,username=erin"),
      Mount(35, 20, Drives() + "/V", "ext4", "/dev/sdb1"),
      Mount(36, 20, "/srv/nfs", "nfs4", "nas:/export"),
  });
  TCifsNetShares shares(FConfig);
  std::vector<TNetResource> resources;
  ASSERT_EQ(shares.EnumConnections(resources), NET_NO_ERROR);
  Lines listed;
  for (const TNetResource& r : resources) listed.push_back(r.LocalName + " " + r.RemoteName);
  EXPECT_EQ(listed,
            (Lines{"Z: \\\\srv\\share", "Y: \\\\srv\\other", " \\\\nas\\media", " \\\\nas\\docs"}));

  struct Row {
    std::string Name, Remote, User;
    TNetResult Connection, UserResult;
    unsigned Type;
  } rows[] = {
      {"z:", "\\\\srv\\share", "DOM\\bob", NET_NO_ERROR, NET_NO_ERROR, DRIVE_REMOTE},
      {"Y:", "\\\\srv\\other", "carol", NET_NO_ERROR, NET_NO_ERROR, DRIVE_REMOTE},
      {"X:", "", "", ERROR_NOT_CONNECTED, ERROR_NOT_CONNECTED, DRIVE_UNKNOWN},
      {"W:", "", "", ERROR_NOT_CONNECTED, ERROR_NOT_CONNECTED, DRIVE_FIXED},
      {"V:", "", "", ERROR_NOT_CONNECTED, ERROR_NOT_CONNECTED, DRIVE_FIXED},
      {"U:", "", "", ERROR_NOT_CONNECTED, ERROR_NOT_CONNECTED, DRIVE_UNKNOWN},
      {"\\\\NAS\\Media", "", "dave", ERROR_BAD_DEVICE, NET_NO_ERROR, DRIVE_NO_ROOT_DIR},
      {"\\\\nas\\docs", "", "erin", ERROR_BAD_DEVICE, NET_NO_ERROR, DRIVE_NO_ROOT_DIR},
      {"\\\\srv\\users", "", "", ERROR_BAD_DEVICE, ERROR_NOT_CONNECTED, DRIVE_NO_ROOT_DIR},
  };
  for (const Row& row : rows) {
    std::string remote, user;
    EXPECT_EQ(shares.GetConnection(row.Name, remote), row.Connection) << row.Name;
    EXPECT_EQ(remote, row.Remote) << row.Name;
    EXPECT_EQ(shares.GetUser(row.Name, user), row.UserResult) << row.Name;
    EXPECT_EQ(user, row.User) << row.Name;
    EXPECT_EQ(shares.GetDriveType(row.Name), row.Type) << row.Name;
  }

  FConfig.MountInfoFile = FFolder / "missing";
  EXPECT_EQ(TCifsNetShares(FConfig).EnumConnections(resources), ERROR_NO_NETWORK);
  EXPECT_TRUE(resources.empty());
}

TEST_F(NetworkConnectionsCifsTest, UnmountOnlyOurConnections) {
  SetMounts({Mount(30, 20, Drives() + "/Z", "cifs", "//srv/share"),
             Mount(31, 20, Drives() + "/UNC/srv/share", "cifs", "//srv/share"),
             Mount(32, 20, "/mnt/share", "cifs", "//srv/other"),
             Mount(33, 20, Drives() + "/X", "ext4", "/dev/sdb1")});
  struct Row {
    std::string Name;
    bool Force;
    int Exit;
    TNetResult Result;
    Lines Arguments;
  } rows[] = {
      {"z:", true, 0, NET_NO_ERROR, {"-l", Drives() + "/Z"}},
      {"Z:", false, 0, NET_NO_ERROR, {Drives() + "/Z"}},
      {"Z:", false, 32, ERROR_OPEN_FILES, {Drives() + "/Z"}},
      {"Z:", true, 1, ERROR_ACCESS_DENIED, {"-l", Drives() + "/Z"}},
      {"\\\\SRV\\share", false, 0, NET_NO_ERROR, {Drives() + "/UNC/srv/share"}},
      {"\\\\srv\\other", true, 0, ERROR_NOT_CONNECTED, {}},
      {"X:", true, 0, ERROR_NOT_CONNECTED, {}},
      {"Y:", true, 0, ERROR_NOT_CONNECTED, {}},
  };
  for (const Row& row : rows) {
    Script(row.Exit, "");
    EXPECT_EQ(Cancel(row.Name, row.Force), row.Result) << row.Name;
    EXPECT_EQ(Recorded("arg="), row.Arguments) << row.Name;
  }
}
