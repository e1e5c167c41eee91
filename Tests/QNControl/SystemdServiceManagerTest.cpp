// The systemd back-end: the unit text it writes and rewrites, and the systemctl argument vectors
// it runs, as data; one real systemctl run when the test runs as root under systemd.
#include "Platform/ServiceControl/USystemdServiceManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"

using namespace QNPlatform;

namespace {

const TServiceConfig CONFIG = {"Tarn2Scheduler", "Dravik Quenlar 2 - Scheduler",
                               "/opt/quenlar/QNScheduler"};

constexpr const char* UNIT =
    "[Unit]\n"
    "Description=Dravik Quenlar 2 - Scheduler\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"/opt/quenlar/QNScheduler\"\n"
    "User=root\n"
    "TimeoutStopSec=90\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(SystemdUnitTest, ANewUnitRunsTheQuotedProgramAsRootAndWaitsLongerThanTheServiceToStop) {
  EXPECT_EQ(UnitText(CONFIG), UNIT);
  EXPECT_GT(SERVICE_STOP_TIMEOUT_SEC, 60);
}

TEST(SystemdUnitTest, ValuesAreWrittenSoThatSystemdReadsThemBackAsGiven) {
  TServiceConfig config = CONFIG;
  config.DisplayName = "Scheduler 100%";
  config.Program = "/opt/my dir/$HOME/a\"b\\c%n/QNScheduler";
  const std::string text = UnitText(config);
  EXPECT_NE(text.find("\nDescription=Scheduler 100%%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"/opt/my dir/$$HOME/a\\\"b\\\\c%%n/QNScheduler\"\n"),
            std::string::npos)
      << text;

  // A line feed would begin a line of its own in the unit.
  config.Program = "/opt/x\nExecStartPre=/bin/evil";
  EXPECT_THROW(UnitText(config), EServiceError);
  config = CONFIG;
  config.DisplayName = "Name\r";
  EXPECT_THROW(UnitText(config), EServiceError);
}

TEST(SystemdUnitTest, RewritingKeepsTheLinesOfOthersAndSetsOnlyItsOwn) {
  const std::string existing =
      "# Site changes\n"
      "[Unit]\n"
      "Description=Old name\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Environment=TZ=UTC\n"
      "ExecStart=/old/QNScheduler \\\n"
      "  --verbose\n"
      "Type = simple\n"
      "Restart=on-failure\n"
      "ExecStart=/old/second\n"
      ";TimeoutStopSec=5\n"
      "\n"
      "[X-Site]\n"
      "User=nobody\n";
  EXPECT_EQ(RewriteUnit(existing, CONFIG),
            "# Site changes\n"
            "[Unit]\n"
            "Description=Dravik Quenlar 2 - Scheduler\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Environment=TZ=UTC\n"
            "ExecStart=\"/opt/quenlar/QNScheduler\"\n"
            "Type=notify\n"
            "Restart=on-failure\n"
            ";TimeoutStopSec=5\n"
            "User=root\n"
            "TimeoutStopSec=90\n"
            "\n"
            "[X-Site]\n"
            "User=nobody\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Our own unit comes back unchanged.
  EXPECT_EQ(RewriteUnit(UNIT, CONFIG), UNIT);
}

TEST(SystemdUnitTest, TheActiveStateIsReadFromShowOutput) {
  const std::vector<std::pair<const char*, TServiceState>> cases = {
      {"ActiveState=active\n", TServiceState::Active},
      {"ActiveState=reloading\n", TServiceState::Active},
      {"ActiveState=inactive\n", TServiceState::Inactive},
      {"ActiveState=activating\n", TServiceState::Activating},
      {"ActiveState=deactivating\n", TServiceState::Deactivating},
      {"ActiveState=failed", TServiceState::Failed},
      {"Warning: something\nActiveState=active\n", TServiceState::Active},
      {"ActiveState=maintenance\n", TServiceState::Unknown},
      {"", TServiceState::Unknown},
  };
  for (const auto& [output, state] : cases) EXPECT_EQ(ParseActiveState(output), state) << output;
}

// A systemctl that answers from a script and records what it was given.
class SystemdServiceManagerTest : public ::testing::Test {
 protected:
  TSystemdServiceManager Manager() {
    return TSystemdServiceManager(
        FFolder.Path(), "/usr/bin/systemctl",
        [this](const std::vector<std::string>& Argv, std::string& Output) {
          FRuns.push_back(Argv);
          Output = FOutput;
          errno = FErrno;
          return FExitCode;
        });
  }
  std::string UnitFile() const { return FFolder / "Tarn2Scheduler.service"; }

  QNTests::TTempFolder FFolder;
  std::vector<std::vector<std::string>> FRuns;
  std::string FOutput;
  int FExitCode = 0;
  int FErrno = 0;
};

using TArgv = std::vector<std::string>;

TEST_F(SystemdServiceManagerTest, EachOperationRunsItsSystemctlCommand) {
  TSystemdServiceManager manager = Manager();
  EXPECT_FALSE(manager.IsInstalled("Tarn2Scheduler"));
  manager.Configure(CONFIG);
  EXPECT_TRUE(manager.IsInstalled("Tarn2Scheduler"));
  EXPECT_EQ(QNTests::ReadFile(UnitFile()), UNIT);
  struct stat info {};
  ASSERT_EQ(stat(UnitFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  manager.Enable("Tarn2Scheduler");
  manager.Start("Tarn2Scheduler");
  FOutput = "ActiveState=deactivating\n";
  const TServiceStatus status = manager.QueryStatus("Tarn2Scheduler");
  EXPECT_EQ(status.State, TServiceState::Deactivating);
  EXPECT_EQ(status.WaitHintMs, 0);
  manager.Stop("Tarn2Scheduler");
  manager.Disable("Tarn2Scheduler");
  manager.Remove("Tarn2Scheduler");
  EXPECT_FALSE(manager.IsInstalled("Tarn2Scheduler"));

  EXPECT_EQ(FRuns,
            (std::vector<TArgv>{
                {"/usr/bin/systemctl", "daemon-reload"},
                {"/usr/bin/systemctl", "enable", "Tarn2Scheduler.service"},
                {"/usr/bin/systemctl", "start", "Tarn2Scheduler.service"},
                {"/usr/bin/systemctl", "show", "-p", "ActiveState", "Tarn2Scheduler.service"},
                {"/usr/bin/systemctl", "stop", "Tarn2Scheduler.service"},
                {"/usr/bin/systemctl", "disable", "Tarn2Scheduler.service"},
                {"/usr/bin/systemctl", "daemon-reload"},
            }));
  // Nothing but the unit was left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(FFolder.Path()));
}

TEST_F(SystemdServiceManagerTest, ConfiguringAnInstalledUnitRewritesOnlyItsOwnLines) {
  QNTests::WriteFile(UnitFile(), "[Service]\nExecStart=/old/QNScheduler\nNice=5\n");
  Manager().Configure(CONFIG);
  EXPECT_EQ(QNTests::ReadFile(UnitFile()),
            "[Service]\nExecStart=\"/opt/quenlar/"
            "QNScheduler\"\nNice=5\nType=notify\nUser=root\nTimeoutStopSec=90\n"
            "\n[Unit]\nDescription=Dravik Quenlar 2 - "
            "Scheduler\n\n[Install]\nWantedBy=multi-user.target\n");
}

TEST_F(SystemdServiceManagerTest, AFailedCommandRaisesTheSystemsText) {
  struct TFailure {
    std::string Output;
    int ExitCode, Errno;
    std::string Message;
  };
  const std::vector<TFailure> cases = {
      {"Job for Tarn2Scheduler.service failed.\nSee \"journalctl -xeu Tarn2Scheduler.service\".\n",
       1, 0,
       "Job for Tarn2Scheduler.service failed.\nSee \"journalctl -xeu Tarn2Scheduler.service\"."},
      {"", 5, 0, "\"/usr/bin/systemctl start Tarn2Scheduler.service\" failed with exit code 5."},
      {"", -1, ENOENT, "/usr/bin/systemctl: No such file or directory"},
      {"", -1, 0, "\"/usr/bin/systemctl start Tarn2Scheduler.service\" ended abnormally."},
  };
  for (const TFailure& c : cases) {
    FOutput = c.Output;
    FExitCode = c.ExitCode;
    FErrno = c.Errno;
    try {
      Manager().Start("Tarn2Scheduler");
      ADD_FAILURE() << c.Message;
    } catch (const EServiceError& error) {
      EXPECT_EQ(error.Message(), c.Message);
    }
  }

  TSystemdServiceManager none(FFolder.Path(), "",
                              [](const std::vector<std::string>&, std::string&) { return 0; });
  EXPECT_THROW(none.Start("Tarn2Scheduler"), EServiceError);
}

TEST_F(SystemdServiceManagerTest, ANameThatIsNoUnitNameRunsNothing) {
  TSystemdServiceManager manager = Manager();
  for (const std::string name : {"", "../evil", "-H", "a b", "x/y"}) {
    EXPECT_THROW(manager.Start(name), EServiceError) << name;
    EXPECT_THROW(manager.IsInstalled(name), EServiceError) << name;
  }
  EXPECT_TRUE(FRuns.empty());
}

TEST(SystemdRealTest, TheSystemsSystemctlReportsAnUnknownUnitInactive) {
  if (geteuid() != 0 || access("/run/systemd/system", F_OK) != 0)
    GTEST_SKIP() << "needs root under systemd";
  const QNTests::TTempFolder folder;
  TSystemdServiceManager manager(folder.Path());
  const std::string name = "QNControlTest" + std::to_string(getpid());
  EXPECT_FALSE(manager.IsInstalled(name));
  EXPECT_EQ(manager.QueryStatus(name).State, TServiceState::Inactive);
}

}  // namespace
