// Another process for the tests that need one: a fresh copy of the test program that runs one
// disabled test of it (the child's body, "Suite.DISABLED_Name" or "DISABLED_Suite.Name"). The
// forked image of a test process is never continued: other threads (the log writer, the diary
// writers, the sanitizer's own) may hold locks at the fork that no thread of the child would
// ever release. Parameters travel in the child's environment; one pipe each way lets the parent
// and the child wait for each other.
// Parent side: a TTestChild, used by one thread. Child side: the free functions below.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace QNTests {

// The descriptors the child reads its parent's word from and writes its own to.
inline constexpr const char* CHILD_INPUT_VARIABLE = "QN_TEST_CHILD_INPUT";
inline constexpr const char* CHILD_OUTPUT_VARIABLE = "QN_TEST_CHILD_OUTPUT";

// Reads one byte of the other side; false at the end of the pipe.
inline bool ReadWord(int Fd) {
  char byte;
  ssize_t got;
  while ((got = read(Fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return got == 1;
}

class TTestChild {
 public:
  // Starts this test program running only Test, with Environment ("NAME=value" entries) over
  // the caller's environment. Started() tells whether it runs.
  explicit TTestChild(const std::string& Test, const std::vector<std::string>& Environment = {}) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    Spawn(Test, Environment, toChild[0], fromChild[1]);
    close(toChild[0]);
    close(fromChild[1]);
    FToChild = toChild[1];
    FFromChild = fromChild[0];
  }
  TTestChild(const TTestChild&) = delete;
  TTestChild& operator=(const TTestChild&) = delete;
  // A child still running is killed and reaped: a failed test leaves nothing behind.
  ~TTestChild() {
    if (Started() && !FExit) {
      Kill();
      Wait();
    }
    if (FToChild >= 0) close(FToChild);
    if (FFromChild >= 0) close(FFromChild);
  }

  bool Started() const { return FPid > 0; }
  // A word to the child (see WaitForParent).
  void Signal() { [[maybe_unused]] const ssize_t written = write(FToChild, "x", 1); }
  // Waits for the child's word; false when it ended without one.
  bool WaitForSignal() { return ReadWord(FFromChild); }
  void Kill() {
    if (Started() && !FExit) kill(FPid, SIGKILL);
  }
  // Waits for the child's end: its exit code (0 when its test passed), -1 when it was killed
  // or never started.
  int Wait() {
    if (!Started()) return -1;
    if (!FExit) {
      int status = 0;
      while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
      }
      Keep(status);
    }
    return *FExit;
  }
  // True once the child has ended (its exit code kept for Wait); never blocks.
  bool Ended() {
    if (!Started() || FExit) return true;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
    Keep(status);
    return true;
  }

 private:
  // Everything is built before posix_spawn, whose child only execs.
  void Spawn(const std::string& Test, const std::vector<std::string>& Environment, int Input, int Output) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof self)) return;
    std::string program(self, static_cast<std::size_t>(length));
    std::string filter = "--gtest_filter=" + Test, disabled = "--gtest_also_run_disabled_tests",
                brief = "--gtest_brief=1";
    char* argv[] = {program.data(), filter.data(), disabled.data(), brief.data(), nullptr};

    std::vector<std::string> env = Environment;
    env.push_back(std::string(CHILD_INPUT_VARIABLE) + "=" + std::to_string(Input));
    env.push_back(std::string(CHILD_OUTPUT_VARIABLE) + "=" + std::to_string(Output));
    const std::size_t given = env.size();
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string prefix = text.substr(0, text.find('=') + 1);
      bool replaced = false;
      for (std::size_t i = 0; i < given && !replaced; ++i) replaced = env[i].starts_with(prefix);
      if (!replaced) env.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, Input, Input);
    posix_spawn_file_actions_adddup2(&actions, Output, Output);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) FPid = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  void Keep(int Status) { FExit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }

  pid_t FPid = -1;
  std::optional<int> FExit;
  int FToChild = -1;
  int FFromChild = -1;
};

// Child side.

// A child whose filter selects no test would pass without having run anything (a misspelt or
// removed child test): it fails instead.
class TChildRanNothingCheck : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& Program) override {
    if (Program.test_to_run_count() == 0) {
      std::fprintf(stderr, "the child's test filter selects no test\n");
      std::exit(2);
    }
  }
};

inline const bool ChildRanNothingCheckAdded = [] {
  if (std::getenv(CHILD_OUTPUT_VARIABLE)) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TChildRanNothingCheck);
  }
  return true;
}();

// The parameter Name of the child's environment; "" when it is not set.
inline std::string ChildParameter(const char* Name) {
  const char* value = std::getenv(Name);
  return value ? value : "";
}

inline int ChildDescriptor(const char* Variable) {
  const std::string value = ChildParameter(Variable);
  return value.empty() ? -1 : std::atoi(value.c_str());
}

// A word to the parent (see TTestChild::WaitForSignal).
inline void SignalParent() {
  [[maybe_unused]] const ssize_t written = write(ChildDescriptor(CHILD_OUTPUT_VARIABLE), "x", 1);
}

// Waits for the parent's word; false when the parent closed its end (or ended) without one.
inline bool WaitForParent() { return ReadWord(ChildDescriptor(CHILD_INPUT_VARIABLE)); }

// Makes a child started by root the user whose id the parent passed as QN_TEST_UID, with that
// user's primary group; false when it cannot.
inline bool BecomeChildUser() {
  const std::string uid = ChildParameter("QN_TEST_UID");
  const passwd* entry = uid.empty() ? nullptr : getpwuid(static_cast<uid_t>(std::stoul(uid)));
  return entry && setgid(entry->pw_gid) == 0 && setuid(entry->pw_uid) == 0;
}

}  // namespace QNTests
