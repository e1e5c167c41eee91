// Where a server of the local IPC channel listens, and the socket calls its two ends share. A
// server's socket is "<run folder>/ipc/<server name>" (run folder: $QUENLAR_RUN_DIR, default
// /run/quenlar): a Unix stream socket that every local user may open (mode 0666), in a folder
// that only the server's user owns and writes, so no one else can put a socket in its place.
// Thread-safe: plain functions; the environment is read at each call.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QNPlatform {

using TIPCClock = std::chrono::steady_clock;

// The process at the other end of a connection, as the kernel saw it when it connected (or,
// for a server, when it listened).
struct TIPCPeer {
  uid_t Uid = 0;
  pid_t Pid = 0;
};

// "<run folder>/ipc".
std::string IPCSocketFolder();
// The socket of the server ServerName. Raises QNUtils::EArgumentException when ServerName is
// empty, "." or "..", or holds "/".
std::string IPCSocketPath(std::string_view ServerName);

// The address of the socket Path. Raises EIPCError (ENAMETOOLONG) when Path does not fit.
sockaddr_un IPCSocketAddress(const std::string& Path);
// The credentials of Socket's peer (SO_PEERCRED). Raises EIPCError.
TIPCPeer PeerOf(int Socket);
// Sends all of Bytes on the non-blocking Socket, in pieces of at most IPC_WRITE_PIECE, before
// Deadline. Never raises SIGPIPE. Raises EIPCError (ETIMEDOUT past the deadline, else the errno).
void SendAll(int Socket, std::span<const std::uint8_t> Bytes, TIPCClock::time_point Deadline);
// Milliseconds left until Deadline, 0 once passed, for poll(2).
int MillisecondsUntil(TIPCClock::time_point Deadline);

}  // namespace QNPlatform
