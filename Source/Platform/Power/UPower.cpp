#include "Platform/Power/UPower.h"

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Process/UChildProcess.h"

namespace QNPlatform {

namespace {

class TLogindHold : public IKeepAwakeHold {
 public:
  TLogindHold(pid_t Pid, int Pipe) : FPid(Pid), FPipe(Pipe) {}
  ~TLogindHold() override {
    close(FPipe);  // cat sees the end of its input and leaves, and the inhibitor with it
    WaitProgram(FPid);
  }

 private:
  pid_t FPid;
  int FPipe;
};

class TFakeHold : public IKeepAwakeHold {
 public:
  explicit TFakeHold(std::shared_ptr<std::atomic<int>> Held) : FHeld(std::move(Held)) { ++*FHeld; }
  ~TFakeHold() override { --*FHeld; }

 private:
  std::shared_ptr<std::atomic<int>> FHeld;
};

// A process-wide instance that tests may replace; Default builds the system one when needed.
template <class TInterface, class TDefault>
class TSeam {
 public:
  std::shared_ptr<TInterface> Get() {
    std::lock_guard guard(FLock);
    if (!FInstance) FInstance = std::make_shared<TDefault>();
    return FInstance;
  }
  void Set(std::shared_ptr<TInterface> Instance) {
    std::lock_guard guard(FLock);
    FInstance = std::move(Instance);
  }

 private:
  std::mutex FLock;
  std::shared_ptr<TInterface> FInstance;
};

TSeam<IKeepAwake, TLogindKeepAwake>& KeepAwakeSeam() {
  static TSeam<IKeepAwake, TLogindKeepAwake> seam;
  return seam;
}

TSeam<IPowerControl, TSystemPowerControl>& PowerSeam() {
  static TSeam<IPowerControl, TSystemPowerControl> seam;
  return seam;
}

}  // namespace

bool TLogindKeepAwake::Available() const {
  return !FindSystemProgram("systemd-inhibit").empty() && !FindSystemProgram("cat").empty();
}

std::unique_ptr<IKeepAwakeHold> TLogindKeepAwake::Inhibit(std::string_view Why) {
  const std::string inhibit = FindSystemProgram("systemd-inhibit");
  const std::string cat = FindSystemProgram("cat");
  if (inhibit.empty() || cat.empty()) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // Without a system bus (a container, a machine without logind) the tool only says so on its
  // error output and ends; what it says must not reach the user's terminal.
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = SpawnProgram(
      {inhibit, "--what=sleep", "--who=Quenlar", "--why=" + std::string(Why), "--mode=block", cat}, fds[0], quiet);
  if (quiet >= 0) close(quiet);
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return nullptr;
  }
  return std::make_unique<TLogindHold>(pid, fds[1]);
}

std::unique_ptr<IKeepAwakeHold> TFakeKeepAwake::Inhibit(std::string_view) {
  if (!FAvailable) return nullptr;
  ++FCounters->Taken;
  // The hold keeps the counters alive even when the fake is replaced before it is released.
  return std::make_unique<TFakeHold>(std::shared_ptr<std::atomic<int>>(FCounters, &FCounters->Held));
}

std::vector<std::string> ShutdownCommand(const TShutdownRequest& Request, const std::string& Systemctl,
                                         const std::string& ShutdownPath) {
  if (Request.TimeoutSeconds == 0 && !Systemctl.empty()) {
    std::vector<std::string> argv = {Systemctl, Request.Reboot ? "reboot" : "poweroff"};
    if (Request.Force) argv.push_back("-i");  // ignore inhibitors: applications may not hold it up
    if (!Request.Message.empty()) argv.push_back("--message=" + Request.Message);
    return argv;
  }
  if (ShutdownPath.empty()) return {};
  const unsigned minutes = (Request.TimeoutSeconds + 59) / 60;
  std::vector<std::string> argv = {ShutdownPath, Request.Reboot ? "-r" : "-P",
                                   minutes == 0 ? std::string("now") : "+" + std::to_string(minutes)};
  // After the time, so that a message beginning with "-" is not taken for an option.
  if (!Request.Message.empty()) argv.push_back(Request.Message);
  return argv;
}

bool TSystemPowerControl::ShutDown(const TShutdownRequest& Request) {
  const std::vector<std::string> argv =
      ShutdownCommand(Request, FindSystemProgram("systemctl"), FindSystemProgram("shutdown"));
  if (argv.empty()) return false;
  const pid_t pid = SpawnProgram(argv);
  return pid >= 0 && WaitProgram(pid) == 0;
}

bool TFakePowerControl::ShutDown(const TShutdownRequest& Request) {
  std::lock_guard guard(FLock);
  FRequests.push_back(Request);
  return Result;
}

std::vector<TShutdownRequest> TFakePowerControl::Requests() const {
  std::lock_guard guard(FLock);
  return FRequests;
}

std::shared_ptr<IKeepAwake> KeepAwake() { return KeepAwakeSeam().Get(); }
void SetKeepAwake(std::shared_ptr<IKeepAwake> Instance) { KeepAwakeSeam().Set(std::move(Instance)); }
std::shared_ptr<IPowerControl> PowerControl() { return PowerSeam().Get(); }
void SetPowerControl(std::shared_ptr<IPowerControl> Instance) { PowerSeam().Set(std::move(Instance)); }

}  // namespace QNPlatform
