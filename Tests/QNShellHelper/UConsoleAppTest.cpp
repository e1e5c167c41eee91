#include "QNShellHelper/UConsoleApp.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "QNUtils/UExceptions.h"
#include "TestSupport.h"

using namespace QNShellHelper;

namespace {

int RunShell(const std::string& Script, std::vector<std::string>& Out, std::vector<std::string>& Err, int TimeoutMs = 60000) {
  TConsoleApp app("/bin/sh", {"-c", Script});
  app.SetAppStdOut(&Out);
  app.SetAppStdErr(&Err);
  app.SetTimeoutMs(TimeoutMs);
  return app.Execute();
}

// A killed process that another process still has to reap counts as gone.
bool ProcessGone(pid_t Pid) {
  for (int i = 0; i < 200; ++i) {
    if (kill(Pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string field;
    for (int f = 0; f < 3 && stat >> field; ++f) {
    }
    if (field == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(ConsoleApp, LinesOfBothStreams) {
  std::vector<std::string> out, err;
  EXPECT_EQ(RunShell("printf 'first\\r\\nsecond'; printf 'e1\\ne2\\n' >&2; exit 7", out, err), 7);
  // The second line has no end: it comes when the program is done.
  EXPECT_EQ(out, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
}

TEST(ConsoleApp, EventsAndArgumentsWithoutShell) {
  std::vector<std::string> lines;
  // Arguments reach the program as they are: no shell splits or expands them.
  TConsoleApp app("/bin/echo", {"a b", "$HOME", "*", "; rm -rf /"});
  app.OnStdOutLine = [&](const std::string& Line) { lines.push_back(Line); };
  EXPECT_EQ(app.Execute(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"a b $HOME * ; rm -rf /"}));
}

TEST(ConsoleApp, LongLinesAreCut) {
  std::vector<std::string> out, err;
  EXPECT_EQ(RunShell("head -c 150000 /dev/zero | tr '\\0' 'y'", out, err), 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), TConsoleApp::MaxLineLength);
  EXPECT_EQ(out[0].size() + out[1].size() + out[2].size(), 150000u);
}

TEST(ConsoleApp, MissingProgramRaises) {
  TConsoleApp app("/nonexistent/tool", {});
  EXPECT_THROW(app.Execute(), QNUtils::EOSError);
}

TEST(ConsoleApp, SignalledProgram) {
  std::vector<std::string> out, err;
  EXPECT_EQ(RunShell("kill -9 $$", out, err), 128 + 9);
}

TEST(ConsoleApp, TimeOutKillsAndReaps) {
  QNTests::TTestFolder temp;
  std::vector<std::string> out, err;
  const std::string pids = temp / "pids";
  const int code = RunShell("echo started; sleep 600 & echo $$ $! > '" + pids + "'; wait", out, err, 500);
  EXPECT_EQ(code, TConsoleApp::STILL_ACTIVE);
  EXPECT_EQ(out, (std::vector<std::string>{"started"}));
  pid_t shell = 0, sleeper = 0;
  std::ifstream(pids) >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  // Our child is reaped (no zombie), and what it started is stopped with it.
  EXPECT_NE(kill(shell, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(ProcessGone(sleeper));
}

TEST(ConsoleApp, OutputKeepsTheWatchdogAwake) {
  std::vector<std::string> out, err;
  // Silent for less than the time-out between lines, longer than it in total.
  EXPECT_EQ(RunShell("for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.5; done", out, err, 3000), 0);
  EXPECT_EQ(out.size(), 8u);
}

TEST(ConsoleApp, EndlessOutputMeetsTheTotalLimit) {
  std::size_t lines = 0;
  TConsoleApp app("/usr/bin/yes", {"endless"});
  app.OnStdOutLine = [&](const std::string&) { ++lines; };
  app.SetTimeoutMs(60000);
  app.SetTotalTimeoutMs(500);
  EXPECT_EQ(app.Execute(), TConsoleApp::STILL_ACTIVE);
  EXPECT_GT(lines, 0u);
}

TEST(ConsoleApp, LeftoverWriterDoesNotHoldTheCall) {
  std::vector<std::string> out, err;
  // The program ends at once; what it started goes on writing into the same pipe.
  QNTests::TTestFolder temp;
  const std::string pid = temp / "yes.pid";
  EXPECT_EQ(RunShell("yes leftover & echo $! > '" + pid + "'; echo done", out, err), 0);
  pid_t writer = 0;
  std::ifstream(pid) >> writer;
  ASSERT_GT(writer, 0);
  // "done" is written at once, but may land inside a larger write of the other process.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                          [](const std::string& Line) { return Line.ends_with("done"); }));
  // It is stopped with the program, not left running.
  EXPECT_TRUE(ProcessGone(writer));
  kill(writer, SIGKILL);
}

TEST(ConsoleApp, LeftoverProcessIsStoppedAndNoDescriptorLeaks) {
  QNTests::TTestFolder temp;
  const std::string pid = temp / "sleep.pid";
  std::vector<std::string> out, err;
  EXPECT_EQ(RunShell("true", out, err), 0);
  const int before = QNShellHelperTest::OpenDescriptors();
  // The leftover holds no pipe: only the group tells it apart.
  EXPECT_EQ(RunShell("sleep 600 >/dev/null 2>&1 & echo $! > '" + pid + "'", out, err), 0);
  pid_t sleeper = 0;
  std::ifstream(pid) >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(ProcessGone(sleeper));
  kill(sleeper, SIGKILL);
  EXPECT_EQ(QNShellHelperTest::OpenDescriptors(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST(DISABLED_ConsoleAppAlone, TimeOutIsLogged) {
  const QNTests::TLogWatch watch;
  QNTests::TTestFolder temp;
  std::vector<std::string> out, err;
  EXPECT_EQ(RunShell("sleep 600", out, err, 300), TConsoleApp::STILL_ACTIVE);
  EXPECT_EQ(watch.Lines("WARN", "TConsoleApp.Execute canceled due to timeout watchdog").size(), 1u);
}

TEST(ConsoleApp, TimeOutIsLogged) {
  EXPECT_EQ(QNTests::TTestChild("DISABLED_ConsoleAppAlone.TimeOutIsLogged").Wait(), 0);
}
