// Named mutexes shared between processes, in place of the system's named mutex objects: the
// diary lock ("Global\Vyr20_DIARY_LOCK"), the client's running marker, the tray agent's
// one-per-session lock. Each name is a lock file locked with flock(2); the kernel drops the lock
// of a process that dies, which is the "abandoned" case.
// Thread-safe: one object may be shared by several threads; ownership belongs to the thread that
// acquired it, as with the system objects it replaces.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "QNUtils/UExceptions.h"

namespace QNPlatform {

enum class TWaitResult {
  Acquired,   // the mutex was free
  Abandoned,  // its last holder ended without releasing it; the caller holds it now
  TimedOut,   // another holder kept it for the whole time-out; the caller does not hold it
};

// Where the lock file of Name lies:
// - "Global\X": machine-wide, "$QUENLAR_RUN_DIR/X.lock" (default folder /run/quenlar);
// - "Local\X" or plain "X": the user's session, "$XDG_RUNTIME_DIR/quenlar/X.lock", or
//   "${TMPDIR:-/tmp}/quenlar-<uid>/X.lock" when the session has no runtime folder.
// X must be non-empty and hold neither "/" nor "\" nor be "." or "..": raises
// QNUtils::EArgumentException otherwise. The environment is read at each call.
std::string NamedMutexFileName(std::string_view Name);

class TNamedMutex {
 public:
  // Creates the lock file (and its folder) when missing, or opens the existing one; the mutex is
  // not owned afterwards. The machine-wide file is readable and writable by every local user
  // (mode 0666, its folder 01777) so that the service and every session share it, as the
  // system's NULL-DACL objects were. The machine-wide folder lies where only root may create it
  // (systemd-tmpfiles makes it at boot): when it is missing and cannot be made, the EOSError
  // names the folder and what creates it. Raises QNUtils::EOSError when the file cannot be
  // created or opened, QNUtils::EArgumentException for an invalid name.
  explicit TNamedMutex(std::string_view Name);
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;
  // Releases a holding left by the destroying thread's owner (the kernel would do so at exit).
  ~TNamedMutex();

  // Waits at most TimeoutMs (0: a single try; negative counts as 0) until the calling thread
  // holds the mutex. A thread that already holds it acquires it again at once and must release
  // it as many times. Every first acquisition opens its own file, so two threads, or two objects
  // of one name, exclude each other as two processes do. Raises QNUtils::EOSError when the
  // lock file cannot be opened or locked for another reason than the time-out.
  TWaitResult Acquire(int TimeoutMs);
  // REQUIRES: the calling thread holds the mutex (QNUtils::EAssertionFailed otherwise).
  void Release();

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
  std::mutex FGuard;  // guards the three fields below, never held while waiting
  int FHeldFile = -1;
  std::thread::id FOwner;
  int FRecursion = 0;
};

}  // namespace QNPlatform
