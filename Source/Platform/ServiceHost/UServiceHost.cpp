#include "Platform/ServiceHost/UServiceHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QNUtils/UExceptions.h"

namespace QNPlatform {

namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

TStopSignals::TStopSignals() {
  const sigset_t set = StopSignalSet();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr)) QNUtils::RaiseLastOSError(error);
  FSignals = signalfd(-1, &set, SFD_CLOEXEC);
  if (FSignals < 0) QNUtils::RaiseLastOSError(errno);
  FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) {
    const int error = errno;
    close(FSignals);
    QNUtils::RaiseLastOSError(error);
  }
}

TStopSignals::~TStopSignals() {
  close(FWake);
  close(FSignals);
}

int TStopSignals::WaitForStop() {
  while (true) {
    pollfd fds[2] = {{FWake, POLLIN, 0}, {FSignals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      QNUtils::RaiseLastOSError(errno);
    }
    // The wake counter is never read back: it stays set for every later wait.
    if (fds[0].revents != 0) return 0;
    signalfd_siginfo info;
    const ssize_t got = read(FSignals, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (got < 0 && errno != EINTR && errno != EAGAIN) QNUtils::RaiseLastOSError(errno);
  }
}

void TStopSignals::Wake() {
  const std::uint64_t one = 1;
  // Only a full counter fails, and a full counter wakes as well.
  [[maybe_unused]] const ssize_t written = write(FWake, &one, sizeof one);
}

bool NotifyServiceManager(std::string_view State) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (!socketName || !*socketName) return true;
  const std::string name(socketName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const bool sent = sendto(fd, State.data(), State.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&address),
                           size) == static_cast<ssize_t>(State.size());
  close(fd);
  return sent;
}

}  // namespace QNPlatform
