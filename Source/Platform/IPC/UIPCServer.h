// The server end of the local IPC channel: it listens on the socket of its server name (see
// UIPCSocket.h) and answers each request message of a connection with one reply message, until
// the client sends the terminator or goes away.
// One thread waits on every socket (epoll): accepting, reading requests as their bytes come and
// watching the time-outs, so an idle connection holds no thread. A complete request goes to a
// bounded pool of workers, which grows on demand from its minimum; the requests of one connection
// are answered one after another, those of several connections in parallel.
// Bad input from a client closes only that connection, at once: a broken length, a message over
// the cap, a message that stalls, a connection silent too long. Connections are bounded, with a
// share per user so that no user locks the others out; past it a connection is closed at once
// (logged, at most one line per few seconds).
// Start, Stop and the destructor belong to one owner thread; the handler runs on the workers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/IPC/UIPCMessage.h"
#include "Platform/IPC/UIPCSocket.h"

namespace QNPlatform {

// Answers one request of Peer: Reply comes empty and is sent as it is left. Called on a worker
// thread, at the same time for several connections. What it raises closes that connection
// (logged) without a reply.
using TIPCRequestHandler =
    std::function<void(const TIPCPeer& Peer, const TIPCMessage& Request, TIPCMessage& Reply)>;

struct TIPCServerOptions {
  int MinWorkers = 1;
  int MaxWorkers = 16;
  int MaxConnections = 512;
  int MaxConnectionsPerUser = 128;
  // A connection with no message under way closes after this long without one.
  int IdleTimeoutMs = 60000;
  // A message whose first bytes came must be complete within this time.
  int MessageTimeoutMs = 10000;
  // A reply must be taken by the client within this time.
  int WriteTimeoutMs = 10000;
  // How long Stop waits for the workers still answering.
  int StopTimeoutMs = 3000;
};

class TIPCServer {
 public:
  TIPCServer(std::string ServerName, TIPCRequestHandler Handler, TIPCServerOptions Options = {});
  TIPCServer(const TIPCServer&) = delete;
  TIPCServer& operator=(const TIPCServer&) = delete;
  // Stop.
  ~TIPCServer();

  // Makes the socket's folder when missing (the run folder too, mode 01777, as the locks make
  // it), refuses one that another user owns or may write, replaces a socket left by an ended
  // server, and listens. Returns once connections are accepted. Raises EIPCError (with the
  // errno: EADDRINUSE when another server answers on the socket, EPERM for a foreign folder)
  // or QNUtils::EOSError. Does nothing when already listening.
  void Start();
  // Stops listening, removes the socket, closes every connection and waits at most
  // StopTimeoutMs for the requests being answered; a worker still in its handler then ends on
  // its own when the handler returns (its connection closed). Idempotent, never raises.
  void Stop() noexcept;
  bool Listening() const;
  // The socket's path (known from construction; the environment is read then).
  const std::string& SocketPath() const { return FSocketPath; }

 private:
  struct TCore;
  std::string FSocketPath;
  TIPCRequestHandler FHandler;
  TIPCServerOptions FOptions;
  std::shared_ptr<TCore> FCore;  // while listening; shared with the workers
};

}  // namespace QNPlatform
