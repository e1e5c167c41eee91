#include "Platform/IPC/UIPCSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Files/UFolders.h"
#include "Platform/IPC/UIPCMessage.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"

namespace QNPlatform {

std::string IPCSocketFolder() {
  return WithoutTrailingSlash(RunDir()) + "/ipc";
}

std::string IPCSocketPath(std::string_view ServerName) {
  if (ServerName.empty() || ServerName == "." || ServerName == ".." ||
      ServerName.find('/') != std::string_view::npos) {
    throw QNUtils::EArgumentException(QNUtils::Format("Invalid IPC server name '%s'", ServerName));
  }
  return IPCSocketFolder() + "/" + std::string(ServerName);
}

sockaddr_un IPCSocketAddress(const std::string& Path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (Path.size() >= sizeof address.sun_path) {
    throw EIPCError(QNUtils::Format("The socket path \"%s\" is too long", Path), ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
  return address;
}

TIPCPeer PeerOf(int Socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(Socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    const int error = errno;
    throw EIPCError(QNUtils::SysErrorMessage(error), error);
  }
  return TIPCPeer{credentials.uid, credentials.pid};
}

int MillisecondsUntil(TIPCClock::time_point Deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TIPCClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

void SendAll(int Socket, std::span<const std::uint8_t> Bytes, TIPCClock::time_point Deadline) {
  std::size_t sent = 0;
  while (sent < Bytes.size()) {
    const std::size_t piece = std::min(Bytes.size() - sent, IPC_WRITE_PIECE);
    const ssize_t n = send(Socket, Bytes.data() + sent, piece, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && error != EAGAIN && error != EWOULDBLOCK)
      throw EIPCError(QNUtils::SysErrorMessage(error), error);
    pollfd entry{Socket, POLLOUT, 0};
    const int ready = poll(&entry, 1, MillisecondsUntil(Deadline));
    if (ready == 0) throw EIPCError(QNUtils::SysErrorMessage(ETIMEDOUT), ETIMEDOUT);
    if (ready < 0 && errno != EINTR) {
      const int failed = errno;
      throw EIPCError(QNUtils::SysErrorMessage(failed), failed);
    }
  }
}

}  // namespace QNPlatform
