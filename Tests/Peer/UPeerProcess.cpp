#include "Peer/UPeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "QNUtils/UUtils.h"

extern char** environ;

namespace QNTestPeer {

namespace {
constexpr int START_TIMEOUT = 60000;
}  // namespace

TPeerProcess::TPeerProcess(const std::vector<std::string>& Arguments) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return;
  std::string program = QNUtils::ModuleBaseDir() + "QNTestPeer";
  std::vector<std::string> arguments = Arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  FOutput = output[0];
  if (error != 0) return;
  FPid = pid;
  // The first line it prints is "port N"; anything else, its end or its silence is a failure, and
  // a silent peer is not left running.
  std::string line;
  bool silent = false;
  while (line.empty() || line.back() != '\n') {
    pollfd entry{FOutput, POLLIN, 0};
    char byte;
    silent = poll(&entry, 1, START_TIMEOUT) <= 0;
    if (silent || read(FOutput, &byte, 1) != 1) break;
    line.push_back(byte);
  }
  int port = 0;
  if (std::sscanf(line.c_str(), "port %d\n", &port) == 1 && port > 0 && port <= 65535) {
    FPort = static_cast<std::uint16_t>(port);
  } else if (silent) {
    Kill();
  }
}

TPeerProcess::~TPeerProcess() {
  Kill();
  if (FOutput >= 0) close(FOutput);
}

int TPeerProcess::Wait() {
  if (!FExit) {
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return *FExit;
}

void TPeerProcess::Kill() {
  if (FPid <= 0 || FExit) return;
  kill(FPid, SIGKILL);
  Wait();
}

int TPeerProcess::Terminate(int Signal) {
  if (FPid <= 0) return -1;
  if (!FExit) kill(FPid, Signal);
  return Wait();
}

}  // namespace QNTestPeer
