#include "QNUtils/UCreateProcessForAllUsers.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Common/TTestFolder.h"
#include "Platform/Process/UChildProcess.h"
#include "Platform/Sessions/UUserProcess.h"

using namespace QNPlatform;
using QNUtils::CreateProcessForAllUsers;

namespace {

// Waits (generously: the machine may be busy) for a file the started program writes.
bool WaitForFile(const std::string& Path) {
  for (int i = 0; i < 600; ++i) {
    if (std::filesystem::exists(Path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Our open descriptors, but the technical log's (the logger opens its file on its first line).
int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (!std::filesystem::read_symlink(entry.path(), ignored).string().ends_with(".log")) ++count;
  }
  return count;
}

std::string OwnUserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "";
}

void MakeSocket(const std::string& Path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << Path;
  close(fd);
}

// A program with blanks in its path that writes its argument vector, its environment and its
// folder to "<folder>/out.<session id>".
std::string WriteAgent(const QNTests::TTestFolder& Folder) {
  const std::string path = Folder.Write("agent folder/the agent.sh",
                                        "#!/bin/sh\n"
                                        "out=\"" + (Folder / "out") + ".$XDG_SESSION_ID\"\n"
                                        "{ for arg in \"$0\" \"$@\"; do printf '[%s]\\n' \"$arg\"; done\n"
                                        "  echo \"HOME=$HOME\"; echo \"USER=$USER\"; echo \"LOGNAME=$LOGNAME\"\n"
                                        "  echo \"DISPLAY=${DISPLAY-unset}\"; echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\"\n"
                                        "  echo \"LEAK=${QN_TEST_LEAK-unset}\"; echo \"cwd=$(pwd)\"\n"
                                        "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
  chmod(path.c_str(), 0755);
  return path;
}

class CreateProcessForAllUsersTest : public ::testing::Test {
 protected:
  QNTests::TTestFolder FFolder;
  std::string FSessions = FFolder / "sessions";
  std::string Uid = std::to_string(geteuid());

  void Session(const std::string& Id, const std::string& Text) { FFolder.Write("sessions/" + Id, Text); }
};

}  // namespace

TEST(LogindSessionSource, ReadsTheSessionFiles) {
  const TLogindSessionSource source(std::string(QN_TEST_DATA_DIR) + "/QNUtils/System/sessions");
  const std::vector<TUserSession> sessions = source.Sessions();
  std::vector<std::string> ids;
  for (const TUserSession& session : sessions) ids.push_back(session.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"11", "12", "2", "5", "7", "9", "c1"}));  // not "2.ref"

  struct TCase {
    std::string Id;
    std::optional<uid_t> Uid;
    TSessionState State;
    std::string Class, Type, Display;
    bool Remote, Served;
  };
  const TCase cases[] = {
      {"2", 1000, TSessionState::ssActive, "user", "x11", ":0", false, true},
      {"c1", 110, TSessionState::ssOnline, "greeter", "wayland", "", false, false},
      {"5", 1001, TSessionState::ssActive, "user", "tty", "", true, true},
      {"7", 1002, TSessionState::ssClosing, "user", "tty", "", false, false},
      {"9", std::nullopt, TSessionState::ssOnline, "user", "unspecified", "", false, false},  // no user
      {"11", 1003, TSessionState::ssOnline, "user", "wayland", "", false, true},  // from ACTIVE=0
      {"12", std::nullopt, TSessionState::ssActive, "user", "", "", false, false},
  };
  for (const TCase& c : cases) {
    const auto found = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.Id == c.Id; });
    ASSERT_NE(found, sessions.end()) << c.Id;
    EXPECT_EQ(found->Uid, c.Uid) << c.Id;
    EXPECT_EQ(found->State, c.State) << c.Id;
    EXPECT_EQ(found->Class, c.Class) << c.Id;
    EXPECT_EQ(found->Type, c.Type) << c.Id;
    EXPECT_EQ(found->Display, c.Display) << c.Id;
    EXPECT_EQ(found->Remote, c.Remote) << c.Id;
    EXPECT_EQ(QNUtils::IsInteractiveUserSession(*found), c.Served) << c.Id;
  }
  EXPECT_TRUE(TLogindSessionSource("/no/such/folder").Sessions().empty());
}

TEST(UtmpSessionSource, ReadsLiveUserProcesses) {
  QNTests::TTestFolder folder;
  const pid_t dead = SpawnProgram({FindSystemProgram("true")});
  ASSERT_GT(dead, 0);
  ASSERT_EQ(WaitProgram(dead), 0);
  auto record = [](short Type, pid_t Pid, const char* User, const char* Line, const char* Host) {
    utmpx entry{};
    entry.ut_type = Type;
    entry.ut_pid = Pid;
    std::strncpy(entry.ut_user, User, sizeof entry.ut_user);
    std::strncpy(entry.ut_line, Line, sizeof entry.ut_line);
    std::strncpy(entry.ut_host, Host, sizeof entry.ut_host);
    return entry;
  };
  const std::string user = OwnUserName();
  const utmpx records[] = {
      record(USER_PROCESS, getpid(), user.c_str(), "tty7", ":1"),
      record(USER_PROCESS, dead, user.c_str(), "pts/3", ""),  // ended without its logout record
      record(DEAD_PROCESS, getpid(), user.c_str(), "pts/4", ""),
      record(USER_PROCESS, getpid(), user.c_str(), "pts/5", "198.51.100.2"),
  };
  const std::string file = folder / "utmp";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(records), sizeof records);

  const std::vector<TUserSession> sessions = TUtmpSessionSource(file).Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].Id, "tty7");
  EXPECT_EQ(sessions[0].Uid, geteuid());
  EXPECT_EQ(sessions[0].Display, ":1");
  EXPECT_EQ(sessions[0].State, TSessionState::ssActive);
  EXPECT_FALSE(sessions[0].Remote);
  EXPECT_EQ(sessions[1].Id, "pts/5");
  EXPECT_TRUE(sessions[1].Remote);
  EXPECT_TRUE(TUtmpSessionSource(folder / "missing").Sessions().empty());
}

TEST(UserProcess, EnvironmentOfAFreshLogin) {
  QNTests::TTestFolder folder;
  TUserAccount account;
  account.Uid = 4242;
  account.Name = "alice";
  account.Home = "/home/alice";
  account.Shell = "/bin/bash";
  TUserSession session;
  session.Id = "3";
  session.Type = "wayland";
  session.Display = ":0";
  std::filesystem::create_directories(folder / "run/4242");
  MakeSocket(folder / "run/4242/wayland-0");
  MakeSocket(folder / "run/4242/bus");
  const std::string runtime = folder / "run/4242";
  EXPECT_EQ(BuildUserEnvironment(account, session, folder / "run"),
            (std::vector<std::string>{"HOME=/home/alice", "USER=alice", "LOGNAME=alice", "SHELL=/bin/bash",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime,
                                      "XDG_SESSION_ID=3", "XDG_SESSION_TYPE=wayland", "DISPLAY=:0",
                                      "WAYLAND_DISPLAY=wayland-0", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"}));
  session = {};
  EXPECT_EQ(BuildUserEnvironment(account, session, folder / "none").size(), 6u);
}

TEST_F(CreateProcessForAllUsersTest, StartsTheProgramWithItsArgumentVectorInEachUserSession) {
  Session("1", "UID=" + Uid + "\nSTATE=active\nCLASS=user\nTYPE=x11\nDISPLAY=:5\n");
  Session("2", "UID=" + Uid + "\nSTATE=online\nCLASS=user\nTYPE=tty\n");  // disconnected
  Session("3", "UID=" + Uid + "\nSTATE=online\nCLASS=greeter\n");
  Session("4", "STATE=online\nCLASS=user\n");  // listening, no user
  Session("5", "UID=" + Uid + "\nSTATE=closing\nCLASS=user\n");
  const std::string agent = WriteAgent(FFolder);
  const std::string out = FFolder / "out";
  setenv("QN_TEST_LEAK", "from the service", 1);

  const uid_t uidBefore = geteuid();
  const std::string cwdBefore = std::filesystem::current_path().string();
  const int descriptorsBefore = OpenDescriptorCount();
  EXPECT_EQ(CreateProcessForAllUsers(agent, {"two words", "", "*"}, TLogindSessionSource(FSessions)), 2);
  EXPECT_EQ(geteuid(), uidBefore);
  EXPECT_EQ(std::filesystem::current_path().string(), cwdBefore);
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
  EXPECT_STREQ(getenv("QN_TEST_LEAK"), "from the service");

  ASSERT_TRUE(WaitForFile(out + ".1"));
  ASSERT_TRUE(WaitForFile(out + ".2"));
  const std::string user = OwnUserName();
  const std::string home = getpwuid(geteuid())->pw_dir;
  const std::string first = QNTests::ReadFile(out + ".1");
  const std::string folder = std::filesystem::is_directory(home) ? home : "/";  // a missing home gives "/"
  EXPECT_EQ(first, "[" + agent + "]\n[two words]\n[]\n[*]\n" + "HOME=" + home + "\nUSER=" + user +
                       "\nLOGNAME=" + user + "\nDISPLAY=:5\nXDG_RUNTIME_DIR=/run/user/" + Uid +
                       "\nLEAK=unset\ncwd=" + folder + "\n");
  EXPECT_NE(QNTests::ReadFile(out + ".2").find("DISPLAY=unset\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out + ".3"));
  EXPECT_FALSE(std::filesystem::exists(out + ".4"));
  EXPECT_FALSE(std::filesystem::exists(out + ".5"));
}

TEST_F(CreateProcessForAllUsersTest, EmptyParamsStartTheProgramAlone) {
  Session("1", "UID=" + Uid + "\nSTATE=active\nCLASS=user\n");
  const std::string agent = WriteAgent(FFolder);
  EXPECT_EQ(CreateProcessForAllUsers(agent, {}, TLogindSessionSource(FSessions)), 1);
  const std::string out = FFolder / "out.1";
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_TRUE(QNTests::ReadFile(out).starts_with("[" + agent + "]\nHOME="));
}

TEST_F(CreateProcessForAllUsersTest, FailuresStartNothingAndChangeNothingHere) {
  Session("1", "UID=" + Uid + "\nSTATE=active\nCLASS=user\n");
  Session("2", "UID=4294967000\nSTATE=active\nCLASS=user\n");  // no such account
  const uid_t uidBefore = geteuid();
  const int descriptorsBefore = OpenDescriptorCount();
  EXPECT_EQ(CreateProcessForAllUsers(FFolder / "no such program", {}, TLogindSessionSource(FSessions)), 0);
  const std::string notExecutable = FFolder.Write("not executable", "#!/bin/sh\n");
  EXPECT_EQ(CreateProcessForAllUsers(notExecutable, {}, TLogindSessionSource(FSessions)), 0);
  EXPECT_EQ(CreateProcessForAllUsers("/bin/true", {}, TLogindSessionSource(FFolder / "no sessions")), 0);
  EXPECT_EQ(geteuid(), uidBefore);
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

TEST(UserProcess, WithoutRootAnotherUserIsRefusedBeforeAnyFork) {
  if (geteuid() == 0) GTEST_SKIP() << "root may start processes as any user";
  TUserAccount other;
  other.Uid = geteuid() + 1;
  int error = 0;
  EXPECT_FALSE(StartProcessAsUser(other, {}, "/bin/true", {"/bin/true"}, error));
  EXPECT_EQ(error, EPERM);
}
