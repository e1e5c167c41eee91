#include "QNShellHelper/UConsoleApp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UNTUtils.h"

extern char** environ;

namespace QNShellHelper {
namespace {

using TClock = std::chrono::steady_clock;

// Without a process descriptor the end of the program is polled at this rhythm.
constexpr int ExitPollMs = 50;
// The most bytes taken from one pipe before the clocks are looked at again.
constexpr std::size_t ReadBurst = 64 * 1024;
// The wait status of an exit with code 255: the answer when the real one is lost.
constexpr int UnknownStatus = 255 << 8;

class TFd {
 public:
  TFd() = default;
  explicit TFd(int Fd) : FFd(Fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int Get() const { return FFd; }
  int& Ref() { return FFd; }
  bool IsOpen() const { return FFd >= 0; }
  void Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

// The started program: killed with its process group and reaped unless it was reaped already,
// so that no error path leaves a running child or a zombie behind.
class TChild {
 public:
  explicit TChild(pid_t Pid) : FPid(Pid) {}
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() {
    if (FReaped) return;
    Kill();
    Reap(true);
  }
  pid_t Pid() const { return FPid; }
  bool Reaped() const { return FReaped; }
  int Status() const { return FStatus; }
  // Only before the reaping: until then the program's process id (and so its group's) cannot
  // be given to another process.
  void Kill() {
    if (FReaped) return;
    kill(-FPid, SIGKILL);
    kill(FPid, SIGKILL);
  }
  // True when the program has ended; it is left unreaped, so that its group can still be killed.
  bool Ended() {
    if (FReaped) return true;
    siginfo_t info = {};
    int result;
    do {
      result = waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return Reap(false);
    return info.si_pid != 0;
  }
  // True when the program has ended (and is reaped now).
  bool Reap(bool Wait) {
    if (FReaped) return true;
    int status = 0;
    pid_t result;
    do {
      result = waitpid(FPid, &status, Wait ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == FPid) {
      FReaped = true;
      FStatus = status;
    } else if (result < 0 && errno == ECHILD) {
      // The process ignores SIGCHLD, so the system reaped the program: its code is lost.
      FReaped = true;
      FStatus = UnknownStatus;
    }
    return FReaped;
  }

 private:
  pid_t FPid;
  bool FReaped = false;
  int FStatus = 0;
};

int ExitCodeOf(int Status) {
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
  return 1;
}

std::string Joined(const std::vector<std::string>& Parameters) {
  std::string text;
  for (const std::string& parameter : Parameters) text += (text.empty() ? "" : " ") + parameter;
  return text;
}

}  // namespace

struct TConsoleApp::TStream {
  TStream(const char* AName, TConsoleEvent* AEvent, std::vector<std::string>* AList)
      : Name(AName), Event(AEvent), List(AList) {}

  const char* Name;
  TConsoleEvent* Event;
  std::vector<std::string>* List;
  TFd Pipe;
  std::string Line;
  bool Pending = false;  // a line began that no line feed ended yet
};

TConsoleApp::TConsoleApp(std::string ApplicationPathName, std::vector<std::string> Parameters)
    : FApplicationPathName(std::move(ApplicationPathName)), FParameters(std::move(Parameters)) {}

void TConsoleApp::Emit(TStream& Stream) {
  QNUtils::TLogger::Debug("%s => %s", Stream.Name, Stream.Line);
  if (Stream.List) Stream.List->push_back(Stream.Line);
  if (*Stream.Event) (*Stream.Event)(Stream.Line);
  Stream.Line.clear();
  Stream.Pending = false;
}

void TConsoleApp::Take(TStream& Stream, const char* Data, std::size_t Size) {
  for (std::size_t i = 0; i < Size; ++i) {
    const char c = Data[i];
    if (c == '\r') continue;
    if (c == '\n') {
      Emit(Stream);
      continue;
    }
    Stream.Line += c;
    Stream.Pending = true;
    if (Stream.Line.size() >= MaxLineLength) Emit(Stream);
  }
}

int TConsoleApp::Execute() {
  QNUtils::TLogger::Debug("TConsoleApp.Execute App=%s Params=%s", FApplicationPathName, Joined(FParameters));
  TStream out("STDOUT", &OnStdOutLine, FAppStdOut);
  TStream err("STDERR", &OnStdErrLine, FAppStdErr);
  TFd outWrite, errWrite;
  if (!QNUtils::CreateAsyncPipe(out.Pipe.Ref(), outWrite.Ref()) || !QNUtils::CreateAsyncPipe(err.Pipe.Ref(), errWrite.Ref())) {
    QNUtils::RaiseLastOSError(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
  // Its own process group, so that the time-out stops what the program started too; plain
  // signal dispositions whatever the caller's are.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(FApplicationPathName.data());
  for (std::string& parameter : FParameters) argv.push_back(parameter.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, FApplicationPathName.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) QNUtils::RaiseLastOSError(spawned);

  TChild child(pid);
  outWrite.Close();
  errWrite.Close();
  TFd processFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  // Takes at most ReadBurst bytes of a pipe per call, so that a program that writes without
  // pause cannot keep the loop from its clocks.
  const auto readAvailable = [this](TStream& Stream) {
    bool got = false;
    char buffer[4096];
    for (std::size_t taken = 0; Stream.Pipe.IsOpen() && taken < ReadBurst;) {
      const ssize_t count = read(Stream.Pipe.Get(), buffer, sizeof buffer);
      if (count > 0) {
        Take(Stream, buffer, static_cast<std::size_t>(count));
        taken += static_cast<std::size_t>(count);
        got = true;
      } else if (count == 0) {
        Stream.Pipe.Close();  // the writer closed it
      } else if (errno != EINTR) {
        if (errno != EAGAIN) Stream.Pipe.Close();
        break;
      }
    }
    return got;
  };

  bool timedOut = false;
  const auto start = TClock::now();
  auto silenceEnd = start + std::chrono::milliseconds(FTimeoutMs);
  while (!child.Ended()) {
    auto deadline = silenceEnd;
    if (FTotalTimeoutMs > 0) deadline = std::min(deadline, start + std::chrono::milliseconds(FTotalTimeoutMs));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    for (TStream* stream : {&out, &err}) {
      if (stream->Pipe.IsOpen()) fds[count++] = {stream->Pipe.Get(), POLLIN, 0};
    }
    if (processFd.IsOpen()) fds[count++] = {processFd.Get(), POLLIN, 0};
    const int wait = processFd.IsOpen() ? static_cast<int>(left) : static_cast<int>(std::min<long long>(left, ExitPollMs));
    if (poll(fds, count, wait) < 0) {
      if (errno == EINTR) continue;
      QNUtils::RaiseLastOSError(errno);  // the child is stopped and reaped by its guard
    }
    const bool gotOut = readAvailable(out);
    const bool gotErr = readAvailable(err);
    if (gotOut || gotErr) silenceEnd = TClock::now() + std::chrono::milliseconds(FTimeoutMs);
  }

  if (timedOut) QNUtils::TLogger::Warn("TConsoleApp.Execute canceled due to timeout watchdog");
  // What the program started and left running in its group would outlive the call and hold the
  // pipes: it is stopped with the program, whether that ended or timed out.
  child.Kill();
  child.Reap(true);
  const int exitCode = timedOut ? STILL_ACTIVE : ExitCodeOf(child.Status());
  // What the program wrote before its end is still in the pipes; a process that left its group
  // may keep them open, so only what is there now is taken.
  readAvailable(out);
  readAvailable(err);
  for (TStream* stream : {&out, &err}) {
    if (stream->Pending) Emit(*stream);
  }
  return exitCode;
}

}  // namespace QNShellHelper
