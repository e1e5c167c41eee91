// Programs started from an open descriptor: what runs is the file opened, whatever its path names
// by the time it starts, with the arguments given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Common/TTestFolder.h"
#include "Platform/Process/UChildProcess.h"
#include "Platform/Process/UFileDescriptor.h"

namespace {

TEST(ChildProcessTest, AnOpenProgramRunsAsOpenedWhateverItsPathNamesSince) {
  const QNTests::TTempFolder folder;
  const std::string out = folder / "out";
  const std::string program =
      folder.Write("program", "#!/bin/sh\nprintf '%s|' opened \"$@\" > '" + out + "'\n");
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  const QNPlatform::TFileDescriptor fd(open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.IsOpen());

  const std::string other = folder.Write("other", "#!/bin/sh\nprintf replaced > '" + out + "'\n");
  ASSERT_EQ(chmod(other.c_str(), 0700), 0);
  ASSERT_EQ(std::rename(other.c_str(), program.c_str()), 0);

  const pid_t pid = QNPlatform::SpawnOpenProgram(fd.Get(), {program, "a b", "/DIR=/opt/x"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(QNPlatform::WaitProgram(pid), 0);
  EXPECT_EQ(QNTests::ReadFile(out), "opened|a b|/DIR=/opt/x|");
  // Kept open for the child only: the parent's descriptor still closes on exec.
  EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(QNPlatform::SpawnOpenProgram(-1, {program}), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ChildProcessTest, ARunProgramsOutputAndErrorsAreCollectedWithItsExitCode) {
  const std::string shell = QNPlatform::FindSystemProgram("sh");
  ASSERT_FALSE(shell.empty());
  std::string output = "earlier";
  EXPECT_EQ(QNPlatform::RunProgram({shell, "-c", "echo out; echo err >&2; exit 3"}, output), 3);
  EXPECT_EQ(output, "out\nerr\n");

  EXPECT_EQ(QNPlatform::RunProgram({shell, "-c", "kill -9 $$"}, output), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(QNPlatform::RunProgram({"/nonexistent/program"}, output), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(output, "");
}

}  // namespace
