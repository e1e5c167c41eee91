// Power management seams: keeping the machine awake while a backup runs (a logind sleep
// inhibitor) and shutting it down. The process-wide instances may be replaced by fakes in
// tests; every function here is safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace QNPlatform {

// Held while the machine must stay awake; destroying it lets the machine sleep again.
class IKeepAwakeHold {
 public:
  IKeepAwakeHold() = default;
  IKeepAwakeHold(const IKeepAwakeHold&) = delete;
  IKeepAwakeHold& operator=(const IKeepAwakeHold&) = delete;
  virtual ~IKeepAwakeHold() = default;
};

class IKeepAwake {
 public:
  virtual ~IKeepAwake() = default;
  // False when the system offers no way to stay awake (callers log and go on).
  virtual bool Available() const = 0;
  // Blocks sleep until the hold is destroyed; nullptr when the inhibitor cannot be taken.
  virtual std::unique_ptr<IKeepAwakeHold> Inhibit(std::string_view Why) = 0;
};

// A "systemd-inhibit --what=sleep ... cat" child whose standard input is a pipe of ours: closing
// the pipe (or our death) ends cat, which ends the inhibitor. Unavailable without systemd-inhibit.
class TLogindKeepAwake : public IKeepAwake {
 public:
  bool Available() const override;
  std::unique_ptr<IKeepAwakeHold> Inhibit(std::string_view Why) override;
};

// Counts what it is asked for.
class TFakeKeepAwake : public IKeepAwake {
 public:
  explicit TFakeKeepAwake(bool Available = true) : FAvailable(Available) {}
  bool Available() const override { return FAvailable; }
  std::unique_ptr<IKeepAwakeHold> Inhibit(std::string_view Why) override;
  int HoldCount() const { return FCounters->Held; }      // holds alive now
  int InhibitCount() const { return FCounters->Taken; }  // holds ever taken

 private:
  struct TCounters {
    std::atomic<int> Held{0}, Taken{0};
  };
  bool FAvailable;
  std::shared_ptr<TCounters> FCounters = std::make_shared<TCounters>();
};

// A request to stop or restart this machine.
struct TShutdownRequest {
  std::string Message;          // broadcast to logged-in users; may be empty
  unsigned TimeoutSeconds = 0;  // delay before the shutdown
  bool Force = false;           // go on although applications inhibit the shutdown
  bool Reboot = false;
};

// The argument vector that carries out Request: "systemctl poweroff|reboot" when it is immediate
// and systemctl exists (Systemctl is its path), else "shutdown -P|-r +minutes" (the delay rounded
// up to whole minutes, the unit shutdown knows). Shutdown is ShutdownPath.
std::vector<std::string> ShutdownCommand(const TShutdownRequest& Request, const std::string& Systemctl,
                                         const std::string& ShutdownPath);

class IPowerControl {
 public:
  virtual ~IPowerControl() = default;
  // True when the system accepted the request.
  virtual bool ShutDown(const TShutdownRequest& Request) = 0;
};

// Runs ShutdownCommand with the system's tools; false when none exists or it fails.
class TSystemPowerControl : public IPowerControl {
 public:
  bool ShutDown(const TShutdownRequest& Request) override;
};

// Records the requests and answers Result.
class TFakePowerControl : public IPowerControl {
 public:
  bool ShutDown(const TShutdownRequest& Request) override;
  std::vector<TShutdownRequest> Requests() const;
  bool Result = true;

 private:
  mutable std::mutex FLock;
  std::vector<TShutdownRequest> FRequests;
};

// The process-wide seams. Set* with nullptr puts the system implementation back.
std::shared_ptr<IKeepAwake> KeepAwake();
void SetKeepAwake(std::shared_ptr<IKeepAwake> Instance);
std::shared_ptr<IPowerControl> PowerControl();
void SetPowerControl(std::shared_ptr<IPowerControl> Instance);

}  // namespace QNPlatform
