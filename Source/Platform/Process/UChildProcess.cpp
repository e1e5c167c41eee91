#include "Platform/Process/UChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace QNPlatform {

std::string FindSystemProgram(std::string_view Name) {
  static constexpr const char* Folders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  for (const char* folder : Folders) {
    std::string path = std::string(folder) + "/" + std::string(Name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

namespace {

// Runs Path with Argv; StdIn as SpawnProgram's; KeepFd >= 0 is left open in the child; Output >= 0
// becomes its standard output and error.
pid_t Spawn(const char* Path, const std::vector<std::string>& Argv, int StdIn, int KeepFd,
            int Output = -1) {
  if (Argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& arg : Argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (StdIn >= 0) {
    posix_spawn_file_actions_adddup2(&actions, StdIn, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // A descriptor duplicated onto itself loses its close-on-exec flag in the child only.
  if (KeepFd >= 0) posix_spawn_file_actions_adddup2(&actions, KeepFd, KeepFd);
  if (Output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, Output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, Output, STDERR_FILENO);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int error = posix_spawn(&pid, Path, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

}  // namespace

pid_t SpawnProgram(const std::vector<std::string>& Argv, int StdIn, int Output) {
  return Spawn(Argv.empty() ? nullptr : Argv[0].c_str(), Argv, StdIn, -1, Output);
}

pid_t SpawnOpenProgram(int ProgramFd, const std::vector<std::string>& Argv) {
  if (ProgramFd < 0) {
    errno = EBADF;
    return -1;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(ProgramFd);
  return Spawn(path.c_str(), Argv, -1, ProgramFd);
}

int WaitProgram(pid_t Pid) {
  int status = 0;
  while (waitpid(Pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& Argv, std::string& Output) {
  Output.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = Spawn(Argv.empty() ? nullptr : Argv[0].c_str(), Argv, -1, -1, fds[1]);
  const int error = errno;
  close(fds[1]);  // the child's copy alone keeps the pipe open: its end is our end of input
  if (pid < 0) {
    close(fds[0]);
    errno = error;
    return -1;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got > 0) {
      Output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  errno = 0;  // tells an abnormal end from a failed start
  return WaitProgram(pid);
}

}  // namespace QNPlatform
