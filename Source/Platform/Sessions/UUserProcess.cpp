#include "Platform/Sessions/UUserProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace QNPlatform {

namespace {

bool SocketExists(const std::string& Path) {
  struct stat info {};
  return stat(Path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::vector<char*> PointersOf(const std::vector<std::string>& Texts) {
  std::vector<char*> pointers;
  for (const std::string& text : Texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Only async-signal-safe calls from here on: the fork of a threaded process may not allocate.
[[noreturn]] void ReportAndExit(int Pipe) {
  const int error = errno;
  [[maybe_unused]] const ssize_t written = write(Pipe, &error, sizeof error);
  _exit(127);
}

// Root, or a service given the capabilities to change its user and groups (CapEff of
// /proc/self/status: CAP_SETGID is bit 6, CAP_SETUID bit 7).
bool CanChangeUser() {
  if (geteuid() == 0) return true;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    constexpr unsigned long long Needed = (1ull << 6) | (1ull << 7);
    return (effective & Needed) == Needed;
  }
  return false;
}

}  // namespace

std::optional<TUserAccount> LookupUserAccount(uid_t Uid) {
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(Uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  TUserAccount account;
  account.Uid = found->pw_uid;
  account.Gid = found->pw_gid;
  account.Name = found->pw_name ? found->pw_name : "";
  account.Home = found->pw_dir && *found->pw_dir ? found->pw_dir : "/";
  account.Shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
  int count = 32;
  account.Groups.resize(static_cast<std::size_t>(count));
  while (getgrouplist(account.Name.c_str(), account.Gid, account.Groups.data(), &count) < 0) {
    account.Groups.resize(static_cast<std::size_t>(count) + 1);
    count = static_cast<int>(account.Groups.size());
  }
  account.Groups.resize(static_cast<std::size_t>(count));
  return account;
}

std::vector<std::string> BuildUserEnvironment(const TUserAccount& Account, const TUserSession& Session,
                                              const std::string& RuntimeBase) {
  const std::string runtime = RuntimeBase + "/" + std::to_string(Account.Uid);
  std::vector<std::string> environment = {
      "HOME=" + Account.Home,
      "USER=" + Account.Name,
      "LOGNAME=" + Account.Name,
      "SHELL=" + Account.Shell,
      Account.Uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                       : "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtime,
  };
  if (!Session.Id.empty()) environment.push_back("XDG_SESSION_ID=" + Session.Id);
  if (!Session.Type.empty()) environment.push_back("XDG_SESSION_TYPE=" + Session.Type);
  if (!Session.Display.empty()) environment.push_back("DISPLAY=" + Session.Display);
  // logind does not record the compositor's socket; "wayland-0" is the name compositors take first.
  if (Session.Type == "wayland" && SocketExists(runtime + "/wayland-0")) {
    environment.push_back("WAYLAND_DISPLAY=wayland-0");
  }
  if (SocketExists(runtime + "/bus")) environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  return environment;
}

bool StartProcessAsUser(const TUserAccount& Account, const std::vector<std::string>& Environment,
                        const std::string& Exe, const std::vector<std::string>& Args, int& ErrorCode) {
  const bool changeUser = CanChangeUser();
  if (!changeUser && Account.Uid != geteuid()) {
    ErrorCode = EPERM;
    return false;
  }
  // Everything the child needs is built before the fork.
  const std::vector<std::string> args = Args.empty() ? std::vector<std::string>{Exe} : Args;
  std::vector<char*> argv = PointersOf(args);
  std::vector<char*> envp = PointersOf(Environment);
  const char* exe = Exe.c_str();
  const char* home = Account.Home.c_str();
  const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) {
    ErrorCode = errno;
    return false;
  }
  // The child reports a failure through this pipe; its closing at exec means success.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ErrorCode = errno;
    close(nullFd);
    return false;
  }

  const pid_t child = fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Groups before the group, the group before the user: after setuid we may no longer change them.
    if (changeUser && (setgroups(Account.Groups.size(), Account.Groups.data()) != 0 || setgid(Account.Gid) != 0 ||
                 setuid(Account.Uid) != 0)) {
      ReportAndExit(report[1]);
    }
    if (setsid() < 0) ReportAndExit(report[1]);
    // A second fork detaches the program: this child ends at once and is reaped below, and the
    // program, no session leader, can never take a terminal of ours.
    const pid_t program = fork();
    if (program < 0) ReportAndExit(report[1]);
    if (program > 0) _exit(0);
    if (chdir(home) != 0 && chdir("/") != 0) ReportAndExit(report[1]);
    for (int fd = 0; fd <= 2; ++fd) {
      if (dup2(nullFd, fd) < 0) ReportAndExit(report[1]);
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
    execve(exe, argv.data(), envp.data());
    ReportAndExit(report[1]);
  }

  close(nullFd);
  close(report[1]);
  if (child < 0) {
    ErrorCode = errno;
    close(report[0]);
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ErrorCode = error;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ErrorCode = ECHILD;
    return false;
  }
  ErrorCode = 0;
  return true;
}

}  // namespace QNPlatform
