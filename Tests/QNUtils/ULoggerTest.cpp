#include "QNUtils/ULogger.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "QNUtils/UEnvInfo.h"
#include "QNUtils/UUtils.h"

using namespace QNUtils;

namespace {

// Every test of this program logs into folders of its own, never into the real home: the data
// folders point into a temporary folder for the whole process (a child started by a test keeps
// the folders its parent gave it).
class TIsolatedDataFolders : public ::testing::Environment {
 public:
  TIsolatedDataFolders() {
    if (std::getenv("QUENLAR_TEST_HOME")) return;
    FHome = std::make_unique<QNTests::TTempFolder>();
    setenv("QUENLAR_TEST_HOME", FHome->Path().c_str(), 1);
    setenv("XDG_DATA_HOME", (FHome->Path() + "/data").c_str(), 1);
    setenv("QUENLAR_MACHINE_DIR", (FHome->Path() + "/machine").c_str(), 1);
  }
  void TearDown() override { FHome.reset(); }

 private:
  std::unique_ptr<QNTests::TTempFolder> FHome;
};
::testing::Environment* const IsolatedDataFolders = ::testing::AddGlobalTestEnvironment(new TIsolatedDataFolders);

std::vector<std::string> ReadLines(const std::string& File) {
  std::vector<std::string> lines;
  std::istringstream in(QNTests::ReadFile(File));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of a line ("YYYY-MM-DD HH:NN:SS:ZZZ LEVL [thread] message\r"), or "" when
// the line does not have that form.
std::string MessageOf(const std::string& Line, std::string* Level = nullptr) {
  static const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} (INFO|WARN|ERRO|DEBU) \[[ 0-9A-F]{6,}\] (.*)\r$)");
  std::smatch match;
  if (!std::regex_match(Line, match, form)) return "";
  if (Level) *Level = match[1];
  return match[2];
}

}  // namespace

TEST(Logger, LogFolderName) {
  const struct {
    const char* Program;
    const char* Folder;
  } cases[] = {
      {"/opt/Quenlar/QNClient", "Quenlar"}, {"/build/Release/QNClient", "Quelnar"}, {"/b/win32/QNTray", "Quelnar"},
      {"/b/MyDEBUG/QNLog", "Quelnar"},      {"/b/Win64/x", "Quelnar"},              {"/b/Releases/x", "Releases"},
      {"/b/Debugger/x", "Debugger"},        {"/QNClient", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFolderName(c.Program), c.Folder) << c.Program;
}

TEST(Logger, LogDirFollowsTheDataFolders) {
  // The test program sits in the folder bin.
  const std::string data = std::getenv("XDG_DATA_HOME");
  EXPECT_EQ(TLogger::GetLogDir(), data + "/bin/log");
  EXPECT_EQ(TLogger::GetLogType(), TLogType::Info);
  // A relative data folder is no folder of the base directory rules: the one under the home is.
  const char* const savedHome = std::getenv("HOME");
  const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(TLogger::GetLogDir(), "/home/someone/.local/share/bin/log");
  EXPECT_EQ(UserDataDir(), "/home/someone/.local/share");
  // Without a home in the environment, the account's home: never a folder another user shares.
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(TLogger::GetLogDir(), std::string(getpwuid(geteuid())->pw_dir) + "/.local/share/bin/log");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  if (home) {
    setenv("HOME", home->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(Logger, FormatThatDoesNotFitRaisesToTheCaller) {
  EXPECT_THROW(TLogger::Info("%d", "text"), EConvertError);
  EXPECT_THROW(TLogger::Error("%s %s", "one"), EConvertError);
  TLogger::Info("a plain text with 100% and %s is written unchanged");
}

TEST(MethodLogger, ResultTextsAndIndentation) {
  std::uint32_t dword = 0;
  std::int32_t hresult = 0;
  bool flag = false;
  {
    TMethodLogger outer("TOuter.Run", &dword);
    dword = 5;
    EXPECT_EQ(outer.IndentLevel(), 0);
    EXPECT_EQ(outer.EntryLine(), "==> TOuter.Run");
    {
      TMethodLogger inner("TInner.Step", &hresult, "(%s, %d)", "x", 2);
      hresult = static_cast<std::int32_t>(0x80004005u);
      EXPECT_EQ(inner.IndentLevel(), 1);
      EXPECT_EQ(inner.EntryLine(), "    ==> TInner.Step (x, 2)");
      EXPECT_EQ(inner.ResultText(), "HRESULT=80004005");
      TMethodLogger third("TThird", &flag);
      EXPECT_EQ(third.IndentLevel(), 2);
      EXPECT_EQ(third.ResultText(), "Result=False");
    }
    EXPECT_EQ(outer.ResultText(), "Result=5(00000005)");
    TMethodLogger sibling("TSibling");
    EXPECT_EQ(sibling.IndentLevel(), 1);
    EXPECT_EQ(sibling.ResultText(), "");
  }
  TMethodLogger again("TAgain");
  EXPECT_EQ(again.IndentLevel(), 0);
  // Every form of line can be written; a format that does not fit raises to the caller.
  again.Log("plain %s");
  again.Log("formatted %d", 1);
  again.Log(TLogType::Warning, "at %s", "warning");
  again.Info("info");
  again.Debug("partial %d", 2);
  again.Exception(EConvertError("bad"));
  EXPECT_THROW(again.Log("%d", "text"), EConvertError);
  EXPECT_THROW(again.Debug("%d", "x"), EConvertError);
  again.Debug("%s taken unchanged");
  // Each thread counts its own depth.
  std::thread([] { EXPECT_EQ(TMethodLogger("TOther").IndentLevel(), 0); }).join();
}

TEST(DISABLED_LoggerChild, WritesLines) {
  if (std::getenv("QN_CHILD_PROGRAM_DATA")) SetProgramDataLog(true);
  TLogger::Info("plain 100% %s");
  TLogger::Info("formatted %d and %s", 5, "text");
  TLogger::Debug("debug is below the level");
  TLogger::Fatal("fatal at the error level");
  TLogger::Warn("caf\xC3\xA9");
  TLogger::Exception(EConvertError("bad input"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) TLogger::Info("thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(Logger, ProcessLogFromStartToEnd) {
  QNTests::TTempFolder home;
  ASSERT_EQ(QNTests::TTestChild("DISABLED_LoggerChild.WritesLines", {"XDG_DATA_HOME=" + home.Path() + "/data"}).Wait(), 0);
  const auto lines = ReadLines(home.Path() + "/data/bin/log/TestQNUtils.00.log");
  ASSERT_GE(lines.size(), 7u + 8u + 2000u);
  const std::vector<std::string> header = {
      "**** Starting ***************************",
      "Application: TestQNUtils (Version " + TEnvInfo::Version() + ", Platform " + TEnvInfo::Architecture() + ") ",
      "Path       : " + TEnvInfo::Path(),
      "host       : " + TEnvInfo::Host(),
      "OS         : " + TEnvInfo::OS(),
      "User       : " + TEnvInfo::User(),
      "-----------------------------------------"};
  for (std::size_t i = 0; i < header.size(); ++i) EXPECT_EQ(MessageOf(lines[i]), header[i]) << lines[i];
  std::string level;
  EXPECT_EQ(MessageOf(lines[7], &level), "plain 100% %s");
  EXPECT_EQ(MessageOf(lines[8]), "formatted 5 and text");
  EXPECT_EQ(MessageOf(lines[9], &level), "fatal at the error level");
  EXPECT_EQ(level, "ERRO");
  EXPECT_EQ(lines[10].substr(lines[10].find("] ") + 2), "caf\xE9\r");  // Windows-1252
  EXPECT_EQ(MessageOf(lines[11]), "**** Exception ***************************");
  EXPECT_EQ(MessageOf(lines[12]), "EConvertError :bad input");
  EXPECT_EQ(MessageOf(lines[13]), "******************************************");
  std::vector<int> next(4, 0);
  for (std::size_t i = 14; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(MessageOf(lines[i]).c_str(), "thread %d line %d", &t, &n), 2) << lines[i];
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++);
  }
  EXPECT_EQ(next, (std::vector<int>{500, 500, 500, 500}));
  EXPECT_EQ(MessageOf(lines.back()), "**** Terminated *************************");
}

TEST(Logger, ProgramDataLogUsesTheMachineFolder) {
  QNTests::TTempFolder home;
  ASSERT_EQ(QNTests::TTestChild("DISABLED_LoggerChild.WritesLines",
                     {"XDG_DATA_HOME=" + home.Path() + "/data", "QUENLAR_MACHINE_DIR=" + home.Path() + "/machine",
                      "QN_CHILD_PROGRAM_DATA=1"}).Wait(),
            0);
  EXPECT_TRUE(std::filesystem::exists(home.Path() + "/machine/bin/log/TestQNUtils.00.log"));
  EXPECT_FALSE(std::filesystem::exists(home.Path() + "/data"));
}

TEST(Logger, UnwritableLogFolderLosesLinesButNotTheProgram) {
  QNTests::TTempFolder home;
  const std::string blocker = home.Write("data", "a file where the folder should be");
  EXPECT_EQ(QNTests::TTestChild("DISABLED_LoggerChild.WritesLines", {"XDG_DATA_HOME=" + blocker}).Wait(), 0);
}

// A child forked while other threads log may inherit a held queue lock: it must neither hang
// nor crash when it logs before it execs (it logs nothing instead).
TEST(Logger, ForkedChildWhileOthersLogDoesNotHang) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own allocator may be locked by the busy thread at the fork, and then the
  // child hangs in its first allocation, whatever the logger does.
  GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
  ASSERT_NE(TLogger::GetLogger(), nullptr);  // the children inherit a running writer
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) TLogger::Info("busy line %d", 1);
  });
  bool allExited = true;
  for (int round = 0; round < 40 && allExited; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) TLogger::Info("child line %d", i);
      _exit(TLogger::GetLogger() == nullptr ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    for (int waited = 0; waited < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "child of round " << round << " ended with status " << status;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      allExited = false;
    }
  }
  stop = true;
  busy.join();
  EXPECT_TRUE(allExited);
}
