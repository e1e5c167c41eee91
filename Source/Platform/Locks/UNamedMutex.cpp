#include "Platform/Locks/UNamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "Platform/Files/UFolders.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"

namespace QNPlatform {

namespace {

constexpr std::string_view GLOBAL_PREFIX = "Global\\";
constexpr std::string_view LOCAL_PREFIX = "Local\\";

// The machine-wide folder is made by root only (at boot, by systemd-tmpfiles from the suite's
// quenlar.conf, or by a process of the suite running as root); without it a user's program can
// take no machine-wide lock, which a bare error code would not explain.
void EnsureRunFolder(const std::string& Dir) {
  try {
    MakeSharedFolder(Dir, 01777);
  } catch (const QNUtils::EOSError& E) {
    throw QNUtils::EOSError(
        QNUtils::Format("The run folder \"%s\" is missing and cannot be created (%s); it is created at boot by "
                        "systemd-tmpfiles from quenlar.conf in tmpfiles.d, or by a Quenlar program running as root",
                        Dir, QNUtils::SysErrorMessage(E.ErrorCode())),
        E.ErrorCode());
  }
}

int OpenLockFile(const std::string& FileName) {
  const int file = open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (file < 0) QNUtils::RaiseLastOSError(errno);
  struct stat info {};
  // Only the owner may change the mode; a file created by another user already has it.
  if (fstat(file, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 0777) != 0666) {
    fchmod(file, 0666);
  }
  return file;
}

// The holder writes its process id into the file while it holds the lock and empties it on
// release: a record found by the next holder means that the previous one died holding it.
bool TakeOwnership(int File) {
  char buffer[32];
  const ssize_t found = pread(File, buffer, sizeof buffer, 0);
  const std::string record = std::to_string(getpid()) + "\n";
  if (ftruncate(File, 0) != 0 || pwrite(File, record.data(), record.size(), 0) < 0) {
    QNUtils::RaiseLastOSError(errno);
  }
  return found > 0;
}

}  // namespace

std::string NamedMutexFileName(std::string_view Name) {
  const bool global = Name.starts_with(GLOBAL_PREFIX);
  if (global) {
    Name.remove_prefix(GLOBAL_PREFIX.size());
  } else if (Name.starts_with(LOCAL_PREFIX)) {
    Name.remove_prefix(LOCAL_PREFIX.size());
  }
  if (Name.empty() || Name == "." || Name == ".." || Name.find_first_of("/\\") != std::string_view::npos) {
    throw QNUtils::EArgumentException(QNUtils::Format("Invalid mutex name '%s'", Name));
  }
  std::string dir;
  if (global) {
    dir = RunDir();
  } else if (const std::string runtime = RuntimeDir(); !runtime.empty()) {
    dir = runtime + "/quenlar";
  } else {
    dir = TempDir() + "/quenlar-" + std::to_string(geteuid());
  }
  return dir + "/" + std::string(Name) + ".lock";
}

TNamedMutex::TNamedMutex(std::string_view Name) : FFileName(NamedMutexFileName(Name)) {
  const std::string dir = FolderOf(FFileName);
  if (Name.starts_with(GLOBAL_PREFIX)) {
    EnsureRunFolder(dir);
  } else {
    // The session's folder may lie in a world-writable place: refuse one someone else prepared.
    TFolderRules rules;
    rules.Mode = 0700;
    rules.NoFollow = true;
    CheckPrivateFolder(OpenFolder(dir, rules).Get(), dir);
  }
  close(OpenLockFile(FFileName));
}

TNamedMutex::~TNamedMutex() {
  if (FHeldFile >= 0) close(FHeldFile);
}

TWaitResult TNamedMutex::Acquire(int TimeoutMs) {
  {
    std::lock_guard guard(FGuard);
    if (FRecursion > 0 && FOwner == std::this_thread::get_id()) {
      ++FRecursion;
      return TWaitResult::Acquired;
    }
  }
  const int file = OpenLockFile(FFileName);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  // flock has no time-out: poll, with a pause that grows so a long wait costs little.
  auto pause = std::chrono::milliseconds(1);
  while (flock(file, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      close(file);
      QNUtils::RaiseLastOSError(error);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      close(file);
      return TWaitResult::TimedOut;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  bool abandoned;
  try {
    abandoned = TakeOwnership(file);
  } catch (...) {
    close(file);
    throw;
  }
  std::lock_guard guard(FGuard);
  FHeldFile = file;
  FOwner = std::this_thread::get_id();
  FRecursion = 1;
  return abandoned ? TWaitResult::Abandoned : TWaitResult::Acquired;
}

void TNamedMutex::Release() {
  std::lock_guard guard(FGuard);
  QNUtils::QNAssert(FRecursion > 0 && FOwner == std::this_thread::get_id(),
                    "UNamedMutex: release by a thread that does not hold the mutex");
  if (--FRecursion > 0) return;
  // Emptying the record first tells the next holder that this one released it properly; when
  // that fails the next holder takes the mutex as abandoned, which only costs it a log line.
  [[maybe_unused]] const int emptied = ftruncate(FHeldFile, 0);
  close(FHeldFile);
  FHeldFile = -1;
  FOwner = {};
}

}  // namespace QNPlatform
