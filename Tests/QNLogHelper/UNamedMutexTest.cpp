#include "Platform/Locks/UNamedMutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "Common/TTestChild.h"
#include "QNLogHelper/TDiaryTestFolder.h"

using namespace QNPlatform;
using namespace QNLogHelperTests;
using namespace QNTests;

namespace {

class NamedMutex : public TDiaryTestFolder {};

mode_t ModeOf(const std::string& Path) {
  struct stat info {};
  stat(Path.c_str(), &info);
  return info.st_mode & 07777;
}

constexpr int LONG_WAIT = 60000;  // never reached when the code is right

}  // namespace

TEST_F(NamedMutex, NamesResolveToTheirNamespace) {
  EXPECT_EQ(NamedMutexFileName("Global\\Vyr20_DIARY_LOCK"),
            FFolder.Folder("QUENLAR_RUN_DIR") + "/Vyr20_DIARY_LOCK.lock");
  EXPECT_EQ(NamedMutexFileName("Local\\Vyr20_SCHEDULER_AGENT_LOCK"),
            FFolder.Folder("XDG_RUNTIME_DIR") + "/quenlar/Vyr20_SCHEDULER_AGENT_LOCK.lock");
  EXPECT_EQ(NamedMutexFileName("Vyr20_CLIENT_RUNNING"),
            FFolder.Folder("XDG_RUNTIME_DIR") + "/quenlar/Vyr20_CLIENT_RUNNING.lock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(NamedMutexFileName("X"),
            FFolder.Folder("TMPDIR") + "/quenlar-" + std::to_string(geteuid()) + "/X.lock");
  for (const char* bad : {"", "Global\\", "a/b", "Global\\..", "Local\\a\\b", "."}) {
    EXPECT_THROW(NamedMutexFileName(bad), QNUtils::EArgumentException) << bad;
  }
}

TEST_F(NamedMutex, MachineWideLockIsOpenToEveryLocalUser) {
  const std::string runDir = FFolder / "run-not-yet-there";
  setenv("QUENLAR_RUN_DIR", runDir.c_str(), 1);
  TNamedMutex mutex("Global\\Shared");
  EXPECT_EQ(ModeOf(runDir), 01777u);
  EXPECT_EQ(ModeOf(mutex.FileName()), 0666u);
  TNamedMutex session("Local\\Mine");
  EXPECT_EQ(ModeOf(FFolder.Folder("XDG_RUNTIME_DIR") + "/quenlar"), 0700u);
}

TEST_F(NamedMutex, MissingRunFolderThatCannotBeMadeIsExplained) {
  // A file where a parent should be: the folder cannot be made, as under /run for a user.
  const std::string runDir = FFolder.Write("not-a-folder", "") + "/quenlar";
  setenv("QUENLAR_RUN_DIR", runDir.c_str(), 1);
  try {
    TNamedMutex mutex("Global\\Vyr20_DIARY_LOCK");
    FAIL() << "no error";
  } catch (const QNUtils::EOSError& E) {
    EXPECT_NE(E.Message().find("\"" + runDir + "\""), std::string::npos) << E.Message();
    EXPECT_NE(E.Message().find("systemd-tmpfiles"), std::string::npos) << E.Message();
    EXPECT_EQ(E.ErrorCode(), ENOTDIR);
  }
}

TEST_F(NamedMutex, TwoObjectsOfOneNameExcludeEachOther) {
  TNamedMutex first("Global\\Pair");
  TNamedMutex second("Global\\Pair");
  ASSERT_EQ(first.Acquire(0), TWaitResult::Acquired);
  EXPECT_EQ(second.Acquire(0), TWaitResult::TimedOut);
  EXPECT_EQ(second.Acquire(30), TWaitResult::TimedOut);
  std::thread waiter([&] { EXPECT_EQ(second.Acquire(LONG_WAIT), TWaitResult::Acquired); second.Release(); });
  first.Release();
  waiter.join();
  EXPECT_EQ(first.Acquire(0), TWaitResult::Acquired);
  first.Release();
}

TEST_F(NamedMutex, OwnerMayAcquireAgainAndOthersWaitForTheLastRelease) {
  TNamedMutex mutex("Global\\Nested");
  TNamedMutex other("Global\\Nested");
  ASSERT_EQ(mutex.Acquire(0), TWaitResult::Acquired);
  ASSERT_EQ(mutex.Acquire(0), TWaitResult::Acquired);
  mutex.Release();
  EXPECT_EQ(other.Acquire(0), TWaitResult::TimedOut);
  // Another thread sharing the object is not its owner.
  std::thread([&] { EXPECT_EQ(mutex.Acquire(0), TWaitResult::TimedOut); }).join();
  mutex.Release();
  EXPECT_EQ(other.Acquire(0), TWaitResult::Acquired);
  other.Release();
}

TEST_F(NamedMutex, ReleaseByAThreadThatDoesNotHoldItIsRefused) {
  TNamedMutex mutex("Global\\Owned");
  EXPECT_THROW(mutex.Release(), QNUtils::EAssertionFailed);
  ASSERT_EQ(mutex.Acquire(0), TWaitResult::Acquired);
  std::thread([&] { EXPECT_THROW(mutex.Release(), QNUtils::EAssertionFailed); }).join();
  mutex.Release();
}

// The other process of the tests below: takes the lock named QN_TEST_MUTEX, tells its parent,
// and releases it at the parent's word (unless it is killed first).
TEST(DISABLED_NamedMutexChild, HoldsTheLock) {
  TNamedMutex mutex(ChildParameter("QN_TEST_MUTEX"));
  ASSERT_EQ(mutex.Acquire(0), TWaitResult::Acquired);
  SignalParent();
  WaitForParent();
  mutex.Release();
}

TEST_F(NamedMutex, ProcessesWaitForEachOther) {
  TTestChild child("DISABLED_NamedMutexChild.HoldsTheLock", {"QN_TEST_MUTEX=Global\\Processes"});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForSignal());
  TNamedMutex mutex("Global\\Processes");
  EXPECT_EQ(mutex.Acquire(50), TWaitResult::TimedOut);
  child.Signal();
  EXPECT_EQ(mutex.Acquire(LONG_WAIT), TWaitResult::Acquired);
  mutex.Release();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(NamedMutex, HolderThatDiesLeavesItAbandonedNotBlocked) {
  TTestChild child("DISABLED_NamedMutexChild.HoldsTheLock", {"QN_TEST_MUTEX=Global\\Dies"});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForSignal());
  TNamedMutex mutex("Global\\Dies");
  EXPECT_EQ(mutex.Acquire(0), TWaitResult::TimedOut);
  child.Kill();  // while it holds the lock
  EXPECT_EQ(child.Wait(), -1);
  EXPECT_EQ(mutex.Acquire(LONG_WAIT), TWaitResult::Abandoned);
  mutex.Release();
  // Released properly this time.
  EXPECT_EQ(mutex.Acquire(0), TWaitResult::Acquired);
  mutex.Release();
}
