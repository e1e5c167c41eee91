#include "QNUtils/UNTImport.h"

#include <sys/resource.h>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Common/TTestChild.h"
#include "Platform/Power/UPower.h"

using namespace QNUtils;

TEST(UNTImport, ParseOSVersionTable) {
  struct TCase {
    const char* Kernel;
    const char* OSRelease;
    int Major, Minor, Patch;
    const char *Name, *Id, *VersionId;
  };
  const TCase cases[] = {
      {"6.1.0-18-amd64",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       6, 1, 0, "Debian GNU/Linux 12 (bookworm)", "debian", "12"},
      {"5.15.133.1-microsoft-standard-WSL2", "NAME='Ubuntu'\nID=ubuntu\n# PRETTY_NAME=commented\n", 5, 15, 133,
       "Ubuntu", "ubuntu", ""},
      {"6.8", "PRETTY_NAME=\"Say \\\"hi\\\"\"\n", 6, 8, 0, "Say \"hi\"", "", ""},
      {"", "", 0, 0, 0, "Linux", "", ""},
  };
  for (const TCase& c : cases) {
    const TOSVersion version = ParseOSVersion(c.Kernel, c.OSRelease);
    EXPECT_EQ(version.KernelRelease, c.Kernel);
    EXPECT_EQ(version.Kernel, (TVersionRec{c.Major, c.Minor})) << c.Kernel;
    EXPECT_EQ(version.KernelPatch, c.Patch) << c.Kernel;
    EXPECT_EQ(version.Name, c.Name) << c.Kernel;
    EXPECT_EQ(version.Id, c.Id) << c.Kernel;
    EXPECT_EQ(version.VersionId, c.VersionId) << c.Kernel;
  }
}

TEST(UNTImport, TheSystemCountsAsTheNewest) {
  EXPECT_EQ(WindowsVersion(), TWindowsVersion::osUnknown);
  EXPECT_GT(WindowsVersion(), TWindowsVersion::osWindowsServer2003);
  EXPECT_GT(WindowsVersion(), TWindowsVersion::osWindowsServer2012R2);
  EXPECT_EQ(WindowsFamily(), TWindowsFamily::famNT);
  EXPECT_EQ(WindowsVersionRec(), OSVersion().Kernel);
  EXPECT_GT(WindowsVersionRec().Major, 0);
  EXPECT_EQ(WindowsBuild(), OSVersion().KernelPatch);
  EXPECT_EQ(WindowsServicePack(), (TVersionRec{0, 0}));
  EXPECT_FALSE(OSVersion().Name.empty());
  EXPECT_FALSE(IsWow64());
}

TEST(UNTImport, ExecutionStateHoldsOneInhibitorPerThread) {
  const auto fake = std::make_shared<QNPlatform::TFakeKeepAwake>();
  QNPlatform::SetKeepAwake(fake);
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
  EXPECT_EQ(fake->InhibitCount(), 1);
  EXPECT_EQ(fake->HoldCount(), 1);
  SetThreadExecutionState(ES_SYSTEM_REQUIRED);  // a one-time reset: the continuous state stays
  EXPECT_EQ(fake->HoldCount(), 1);
  SetThreadExecutionState(ES_CONTINUOUS);
  EXPECT_EQ(fake->HoldCount(), 0);
  // Without an inhibitor the call only logs.
  const auto missing = std::make_shared<QNPlatform::TFakeKeepAwake>(false);
  QNPlatform::SetKeepAwake(missing);
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  EXPECT_EQ(missing->InhibitCount(), 0);
}

// Run by the test below, so that the test process keeps its priority.
TEST(DISABLED_UNTImportChild, LowersItsProcessClass) {
  EXPECT_TRUE(LowerProcessClass());
  EXPECT_GE(getpriority(PRIO_PROCESS, 0), 10);
  EXPECT_TRUE(LowerProcessClass());
}

TEST(UNTImport, LowerProcessClassGoesBelowNormal) {
  EXPECT_EQ(QNTests::TTestChild("DISABLED_UNTImportChild.LowersItsProcessClass").Wait(), 0);
}

TEST(UNTImport, LogindInhibitorIsReleasedWithItsHold) {
  QNPlatform::TLogindKeepAwake keepAwake;
  if (!keepAwake.Available()) GTEST_SKIP() << "no systemd-inhibit here";
  // Where logind does not run the inhibitor ends at once; either way the hold's end reaps it
  // and leaves no child behind.
  auto hold = keepAwake.Inhibit("Quenlar test");
  ASSERT_NE(hold, nullptr);
  hold.reset();
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
