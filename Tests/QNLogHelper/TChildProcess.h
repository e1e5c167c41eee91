// Runs a function in a forked child and reports its exit; a pipe pair lets the parent and the
// child wait for each other. The child never returns into the test framework: it ends with
// _exit(Body() ? 0 : 1).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace QNLogHelperTests {

class TChildProcess {
 public:
  explicit TChildProcess(const std::function<bool(TChildProcess&)>& Body) {
    if (pipe(FToParent) != 0 || pipe(FToChild) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(FToParent[0]);
      close(FToChild[1]);
      bool ok = false;
      try {
        ok = Body(*this);
      } catch (...) {
      }
      _exit(ok ? 0 : 1);
    }
    close(FToParent[1]);
    close(FToChild[0]);
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  ~TChildProcess() {
    if (FPid > 0 && !FWaited) {
      kill(FPid, SIGKILL);
      Wait();
    }
  }

  bool Started() const { return FPid > 0; }
  // Child side: tells the parent, or waits for the parent's word.
  void SignalParent() { [[maybe_unused]] auto n = write(FToParent[1], "x", 1); }
  bool WaitForParent() {
    char c;
    return read(FToChild[0], &c, 1) == 1;
  }
  // Parent side.
  void SignalChild() { [[maybe_unused]] auto n = write(FToChild[1], "x", 1); }
  bool WaitForChild() {
    char c;
    return read(FToParent[0], &c, 1) == 1;
  }
  void Kill() { kill(FPid, SIGKILL); }
  // The child's exit code, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(FPid, &status, 0);
    FWaited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t FPid = -1;
  bool FWaited = false;
  int FToParent[2] = {-1, -1};
  int FToChild[2] = {-1, -1};
};

}  // namespace QNLogHelperTests
