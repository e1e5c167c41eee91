#include "Platform/IPC/UIPCClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "Platform/Files/UFolders.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"

namespace QNPlatform {

namespace {

// How long a connect waits before it tries a full queue again.
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(10);

[[noreturn]] void RaiseErrno(int ErrorCode) {
  throw EIPCError(QNUtils::SysErrorMessage(ErrorCode), ErrorCode);
}

}  // namespace

TIPCClient::TIPCClient(std::string ServerName) : FSocketPath(IPCSocketPath(ServerName)) {}

TIPCClient::~TIPCClient() {
  Disconnect();
}

void TIPCClient::Connect(int TimeoutMs) {
  QNUtils::QNAssert(!Connected(), "TIPCClient.Connect: already connected");
  const sockaddr_un address = IPCSocketAddress(FSocketPath);
  const auto deadline = TIPCClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  for (;;) {
    TFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) RaiseErrno(errno);
    if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      FSocket.Reset(socket.Release());
      break;
    }
    const int error = errno;
    // A full queue of a local socket gives EAGAIN and no later completion: only a new try helps.
    if ((error != EAGAIN && error != EINTR) || TIPCClock::now() >= deadline) RaiseErrno(error);
    std::this_thread::sleep_for(
        std::min<TIPCClock::duration>(CONNECT_RETRY, deadline - TIPCClock::now()));
  }
  try {
    CheckServer();
  } catch (...) {
    FSocket.Close();
    throw;
  }
}

void TIPCClient::CheckServer() {
  FServer = PeerOf(FSocket.Get());
  const std::string folder = FolderOf(FSocketPath);
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) RaiseErrno(errno);
  if (FServer.Uid == 0 || (S_ISDIR(info.st_mode) && FServer.Uid == info.st_uid)) return;
  throw EIPCError(
      QNUtils::Format(
          "The socket \"%s\" is served by uid %d, neither root nor the owner of its folder",
          FSocketPath, static_cast<std::int64_t>(FServer.Uid)),
      EPERM);
}

void TIPCClient::Disconnect() noexcept {
  if (!FSocket.IsOpen()) return;
  const std::span<const std::uint8_t, 8> terminator = IPCTerminator();
  // The server closes on its side; a failed send only means it is gone already.
  [[maybe_unused]] const ssize_t sent =
      send(FSocket.Get(), terminator.data(), terminator.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  FSocket.Close();
}

bool TIPCClient::Request(const TIPCMessage& Request, TIPCMessage& Reply, int TimeoutMs) {
  QNUtils::QNAssert(Connected(), "TIPCClient.Request: not connected");
  const std::vector<std::uint8_t> bytes = EncodeMessage(Request);
  const auto deadline = TIPCClock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  try {
    try {
      SendAll(FSocket.Get(), bytes, deadline);
    } catch (const EIPCError& E) {
      // A server that went away shows on the send first: the reply is missing, nothing worse.
      if (E.ErrorCode() == EPIPE || E.ErrorCode() == ECONNRESET) {
        FSocket.Close();
        return false;
      }
      throw;
    }
    TIPCMessageReader reader;
    std::vector<std::uint8_t> buffer(IPC_MAX_MESSAGE_SIZE);
    while (reader.State() == TIPCMessageReader::TState::NeedMore) {
      pollfd entry{FSocket.Get(), POLLIN, 0};
      const int ready = poll(&entry, 1, MillisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) RaiseErrno(errno);
      if (ready == 0) RaiseErrno(ETIMEDOUT);
      const ssize_t n =
          recv(FSocket.Get(), buffer.data(), std::min(reader.Wanted(), buffer.size()), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0 && errno != ECONNRESET) RaiseErrno(errno);
      if (n <= 0) {
        FSocket.Close();
        return false;
      }
      reader.Feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (reader.State() != TIPCMessageReader::TState::Message) {
      FSocket.Close();
      return false;
    }
    Reply = reader.TakeMessage();
    return true;
  } catch (const EIPCFormatError&) {
    FSocket.Close();
    return false;
  } catch (...) {
    FSocket.Close();
    throw;
  }
}

}  // namespace QNPlatform
