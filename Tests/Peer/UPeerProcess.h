// The peer program QNTestPeer (beside the test program) run as a process of its own, for tests
// that stop the server as servers stop: killed outright, or asked to end. A fresh process started
// with posix_spawn, never a fork of the test. One thread uses a TPeerProcess.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QNTestPeer {

class TPeerProcess {
 public:
  // Starts QNTestPeer with Arguments and waits (generously) for its "port N" line, or its end.
  explicit TPeerProcess(const std::vector<std::string>& Arguments);
  // A peer still running is killed and reaped.
  ~TPeerProcess();
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // It printed its port: it listens.
  bool Started() const { return FPort != 0; }
  std::uint16_t Port() const { return FPort; }
  // -1 once it has been reaped or when it never ran.
  pid_t Pid() const { return FExit ? -1 : FPid; }
  // SIGKILL, then waits for the end.
  void Kill();
  // Signal (SIGTERM unless given), then waits for the end: the exit code, -1 when a signal ended
  // it or it never ran.
  int Terminate(int Signal = SIGTERM);

 private:
  int Wait();

  pid_t FPid = -1;
  int FOutput = -1;  // the read end of the program's standard output
  std::uint16_t FPort = 0;
  std::optional<int> FExit;
};

}  // namespace QNTestPeer
