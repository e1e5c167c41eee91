// The control program's command lines on the fake service manager: exit codes, boxes and the
// service operations in their order; waiting on a pending service on a fake clock.
#include "QNControl/UControl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "Platform/ServiceControl/UFakeServiceManager.h"
#include "QNUtils/UExceptions.h"

using namespace QNControl;
using QNPlatform::TFakeServiceManager;
using QNPlatform::TServiceState;
using QNPlatform::TServiceStatus;
using TOperation = QNPlatform::TFakeServiceManager::TOperation;

namespace {

constexpr const char* COPYRIGHT = "Copyright (C) 2026 Dravik";
constexpr const char* INSTALLED = "Service installed successfully.";
constexpr const char* UNINSTALLED = "Service uninstalled successfully.";
constexpr const char* ALREADY_INSTALLED = "The service is already installed.";
constexpr const char* NOT_INSTALLED = "The service is not installed.";
constexpr const char* PROGRAM_MISSING =
    "The service executable is not in the same directory as SchedulerService.";

// One run of the program on a fake machine: the service manager, this program's folder (with the
// service program unless a test removes it), a clock that only sleeping moves.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest() { FFolder.Write(SERVICE_PROGRAM, "#!/bin/sh\n"); }

  std::string ProgramPath() const { return FFolder / SERVICE_PROGRAM; }
  // The service as an earlier install left it, in State.
  void InstallService(TServiceState State) {
    FServices->Install({SERVICE_NAME, SERVICE_DISPLAY_NAME, ProgramPath()}, State);
  }

  int Run(const std::vector<std::string>& Params) {
    TControlContext context;
    context.Services = FServices.get();
    context.ProgramFolder = FFolder.Path() + "/";
    context.LegalCopyright = COPYRIGHT;
    context.IsAdministrator = [this] { return FRoot; };
    context.ShowMessage = [this](TMessageIcon Icon, const std::string& Text) {
      FIcons.push_back(Icon);
      FTexts.push_back(Text);
    };
    context.NowMs = [this] { return FNow; };
    context.Sleep = [this](int Ms) {
      FSleeps.push_back(Ms);
      FNow += Ms;
    };
    return RunControl(Params, context);
  }

  // A new machine for the next case of a table: the service manager, boxes and sleeps.
  void Reset() {
    FServices = std::make_unique<TFakeServiceManager>();
    FIcons.clear();
    FTexts.clear();
    FSleeps.clear();
  }

  QNTests::TTempFolder FFolder;
  std::unique_ptr<TFakeServiceManager> FServices = std::make_unique<TFakeServiceManager>();
  bool FRoot = true;
  std::int64_t FNow = 1000000;
  std::vector<TMessageIcon> FIcons;
  std::vector<std::string> FTexts;
  std::vector<int> FSleeps;
};

enum class TSetup { NotInstalled, Stopped, Running };

struct TCommandCase {
  const char* Name;
  std::vector<std::string> Params;
  TSetup Setup;
  int ExitCode;
  std::vector<std::string> Texts;  // "usage" stands for the usage text
  std::vector<std::string> Calls;
};

TEST_F(ControlTest, CommandLinesGiveTheirExitCodeBoxesAndOperations) {
  const std::vector<TCommandCase> cases = {
      {"no argument", {}, TSetup::NotInstalled, 1, {"usage"}, {}},
      {"silent alone", {"/SILENT"}, TSetup::Running, 1, {}, {}},
      {"unknown switch", {"/RESTART"}, TSetup::Running, 1, {"usage"}, {}},
      {"install and start in lower case",
       {"/install", "-start"},
       TSetup::NotInstalled,
       0,
       {INSTALLED},
       {"Configure Tarn2Scheduler", "Enable Tarn2Scheduler", "Start Tarn2Scheduler"}},
      {"install when installed", {"/INSTALL"}, TSetup::Stopped, 3, {ALREADY_INSTALLED}, {}},
      {"safe install when installed",
       {"/SAFEINSTALL"},
       TSetup::Running,
       0,
       {INSTALLED},
       {"Configure Tarn2Scheduler", "Enable Tarn2Scheduler"}},
      {"safe install when not installed",
       {"-SafeInstall", "/silent"},
       TSetup::NotInstalled,
       0,
       {},
       {"Configure Tarn2Scheduler", "Enable Tarn2Scheduler"}},
      {"uninstall stops first",
       {"/UNINSTALL"},
       TSetup::Running,
       0,
       {UNINSTALLED},
       {"Stop Tarn2Scheduler", "Disable Tarn2Scheduler", "Remove Tarn2Scheduler"}},
      {"uninstall when not installed",
       {"/UNINSTALL"},
       TSetup::NotInstalled,
       3,
       {NOT_INSTALLED},
       {}},
      {"stop a stopped service", {"/STOP"}, TSetup::Stopped, 0, {}, {"Stop Tarn2Scheduler"}},
      {"stop when not installed", {"-stop"}, TSetup::NotInstalled, 3, {NOT_INSTALLED}, {}},
      {"start when not installed", {"/START"}, TSetup::NotInstalled, 3, {NOT_INSTALLED}, {}},
      {"start with stop", {"/START", "/STOP"}, TSetup::Running, 1, {"usage"}, {}},
      {"start with stop, other prefixes", {"-start", "/Stop"}, TSetup::Running, 1, {"usage"}, {}},
      {"install with uninstall", {"/INSTALL", "/UNINSTALL"}, TSetup::Stopped, 1, {"usage"}, {}},
      {"safe install with uninstall",
       {"/SAFEINSTALL", "/UNINSTALL"},
       TSetup::Stopped,
       1,
       {"usage"},
       {}},
      {"install with stop", {"/INSTALL", "/STOP"}, TSetup::Stopped, 1, {"usage"}, {}},
      {"uninstall with start", {"/UNINSTALL", "/START"}, TSetup::Stopped, 1, {"usage"}, {}},
      {"the tray's call with the quoted program path",
       {"\"/opt/quenlar/QNControl\"", "/START"},
       TSetup::Stopped,
       0,
       {},
       {"Start Tarn2Scheduler"}},
      {"the program path unquoted",
       {"/opt/quenlar/QNControl", "/STOP"},
       TSetup::Running,
       0,
       {},
       {"Stop Tarn2Scheduler"}},
  };
  for (const TCommandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Reset();
    if (c.Setup != TSetup::NotInstalled) {
      InstallService(c.Setup == TSetup::Running ? TServiceState::Active : TServiceState::Inactive);
    }
    EXPECT_EQ(Run(c.Params), c.ExitCode);
    std::vector<std::string> expected = c.Texts;
    for (std::string& text : expected) {
      if (text == "usage") text = UsageText(COPYRIGHT);
    }
    EXPECT_EQ(FTexts, expected);
    EXPECT_EQ(FServices->Calls(), c.Calls);
  }
}

TEST_F(ControlTest, InstallWritesTheServiceSettingsAndEnablesIt) {
  ASSERT_EQ(Run({"/INSTALL", "/START"}), 0);
  const auto config = FServices->Config(SERVICE_NAME);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->DisplayName, "Dravik Quenlar 2 - Scheduler");
  EXPECT_EQ(config->Program, ProgramPath());
  EXPECT_TRUE(FServices->IsEnabled(SERVICE_NAME));
  EXPECT_EQ(FServices->State(SERVICE_NAME), TServiceState::Active);
  EXPECT_EQ(FIcons, std::vector<TMessageIcon>{TMessageIcon::Information});
}

TEST_F(ControlTest, SafeInstallGivesAnInstalledServiceTheProgramBesideThisOne) {
  FServices->Install({SERVICE_NAME, "Old name", "/old/QNScheduler"});
  ASSERT_EQ(Run({"/SAFEINSTALL"}), 0);
  EXPECT_EQ(FServices->Config(SERVICE_NAME)->Program, ProgramPath());
  EXPECT_EQ(FServices->Config(SERVICE_NAME)->DisplayName, SERVICE_DISPLAY_NAME);
  EXPECT_TRUE(FServices->IsEnabled(SERVICE_NAME));
}

TEST_F(ControlTest, AMissingServiceProgramOrMissingRightsEndWithTwo) {
  std::remove(ProgramPath().c_str());
  EXPECT_EQ(Run({"/INSTALL", "/START"}), 2);
  EXPECT_EQ(FTexts, std::vector<std::string>{PROGRAM_MISSING});
  EXPECT_EQ(FIcons, std::vector<TMessageIcon>{TMessageIcon::Error});
  EXPECT_FALSE(FServices->IsInstalled(SERVICE_NAME));

  FTexts.clear();
  FRoot = false;
  InstallService(TServiceState::Inactive);
  EXPECT_EQ(Run({"/START"}), 2);
  EXPECT_EQ(FTexts, std::vector<std::string>{QNUtils::SysErrorMessage(EACCES)});
  EXPECT_TRUE(FServices->Calls().empty());
  // Silent: the same code without a box.
  FTexts.clear();
  EXPECT_EQ(Run({"/START", "/SILENT"}), 2);
  EXPECT_TRUE(FTexts.empty());
}

TEST_F(ControlTest, ARefusedOperationEndsAtOnceWithTheSystemsTextAndKeepsWhatIsDone) {
  FServices->FailNext(TOperation::Start, "Job for Tarn2Scheduler.service failed.");
  EXPECT_EQ(Run({"/INSTALL", "/START"}), 2);
  EXPECT_EQ(FTexts,
            (std::vector<std::string>{INSTALLED, "Job for Tarn2Scheduler.service failed."}));
  EXPECT_EQ(FIcons, (std::vector<TMessageIcon>{TMessageIcon::Information, TMessageIcon::Error}));
  EXPECT_TRUE(FServices->IsInstalled(SERVICE_NAME));

  // A stop that fails leaves the service installed.
  FTexts.clear();
  FServices->FailNext(TOperation::Stop, "Failed to stop Tarn2Scheduler.service: Access denied");
  EXPECT_EQ(Run({"/UNINSTALL"}), 2);
  EXPECT_EQ(FTexts,
            std::vector<std::string>{"Failed to stop Tarn2Scheduler.service: Access denied"});
  EXPECT_TRUE(FServices->IsInstalled(SERVICE_NAME));
}

struct TWaitCase {
  int WaitHintMs;
  int PendingQueries;
  std::vector<int> Sleeps;
};

TEST_F(ControlTest, UninstallWaitsForTheStopInStepsOfTheWaitHintBetweenOneAndTenSeconds) {
  const std::vector<TWaitCase> cases = {
      {0, 0, {}},
      {3000, 2, {3000, 3000}},
      {200, 3, {1000, 1000, 1000}},
      {60000, 2, {10000, 10000}},
  };
  for (const TWaitCase& c : cases) {
    SCOPED_TRACE(c.WaitHintMs);
    Reset();
    InstallService(TServiceState::Active);
    FServices->SetPending({TServiceState::Deactivating, c.WaitHintMs}, c.PendingQueries);
    EXPECT_EQ(Run({"/UNINSTALL", "/SILENT"}), 0);
    EXPECT_EQ(FSleeps, c.Sleeps);
    EXPECT_FALSE(FServices->IsInstalled(SERVICE_NAME));
  }
}

TEST_F(ControlTest, AStopThatDoesNotEndInTimeEndsWithTwoAndTheServiceStaysInstalled) {
  InstallService(TServiceState::Active);
  FServices->SetPending({TServiceState::Deactivating, 4000}, -1);
  EXPECT_EQ(Run({"/UNINSTALL"}), 2);
  EXPECT_EQ(FTexts, std::vector<std::string>{"The service did not stop."});
  EXPECT_EQ(std::accumulate(FSleeps.begin(), FSleeps.end(), 0), SERVICE_WAIT_BOUND_MS);
  EXPECT_EQ(FServices->Calls(), std::vector<std::string>{"Stop Tarn2Scheduler"});
}

TEST_F(ControlTest, AStopEndsWhenTheServiceIsInactiveOrFailed) {
  const std::vector<std::pair<TServiceState, int>> cases = {{TServiceState::Inactive, 0},
                                                            {TServiceState::Failed, 0},
                                                            {TServiceState::Active, 2},
                                                            {TServiceState::Unknown, 2}};
  for (const auto& [outcome, code] : cases) {
    SCOPED_TRACE(static_cast<int>(outcome));
    Reset();
    InstallService(TServiceState::Active);
    FServices->SetOutcome(TOperation::Stop, outcome);
    EXPECT_EQ(Run({"/STOP", "/SILENT"}), code);
  }
}

TEST_F(ControlTest, AStartCountsOnlyWhenTheServiceRuns) {
  struct TStartCase {
    TServiceState Outcome;
    int PendingQueries;
    int ExitCode;
    std::vector<std::string> Texts;
  };
  const std::vector<TStartCase> cases = {
      {TServiceState::Active, 0, 0, {}},
      {TServiceState::Active, 2, 0, {}},
      {TServiceState::Failed, 0, 2, {"The service did not start."}},
      {TServiceState::Inactive, 1, 2, {"The service did not start."}},
      {TServiceState::Active, -1, 2, {"The service did not start."}},  // never leaves activating
  };
  for (const TStartCase& c : cases) {
    SCOPED_TRACE(c.PendingQueries);
    Reset();
    InstallService(TServiceState::Inactive);
    FServices->SetOutcome(TOperation::Start, c.Outcome);
    FServices->SetPending({TServiceState::Activating, 0}, c.PendingQueries);
    EXPECT_EQ(Run({"/START"}), c.ExitCode);
    EXPECT_EQ(FTexts, c.Texts);
    if (c.PendingQueries >= 0) {
      EXPECT_EQ(FSleeps, std::vector<int>(c.PendingQueries, MIN_WAIT_HINT_MS));
    } else {
      EXPECT_EQ(std::accumulate(FSleeps.begin(), FSleeps.end(), 0), SERVICE_WAIT_BOUND_MS);
    }
  }
}

TEST(ControlUsageTest, TheUsageTextIsThePrograms) {
  EXPECT_EQ(UsageText("Copyright (C) 2026 Dravik"),
            "Copyright (C) 2026 Dravik.\n\r\n\r"
            "Usage: SchedulerService ( /INSTALL [/START] | /UNINSTALL [/STOP] ) [/SILENT]\n\r\n\r"
            "\t/INSTALL\tInstall scheduler NT service\n\r"
            "\t\t(fails if service already installed)\n\r"
            "\t/SAFEINSTALL\tInstall scheduler NT service, or reconfigure it\n\r"
            "\t\tif already installed\n\r"
            "\t/START\t\tStart the service after installing\n\r"
            "\t/UNINSTALL\tUninstall scheduler NT service\n\r"
            "\t/STOP\t\tStop the service before uninstalling\n\r"
            "\t/SILENT\t\tDon't display any message");
}

}  // namespace
