// The client end of the local IPC channel: one connection to the server of a server name (see
// UIPCSocket.h), kept open between requests. It trusts only a server that runs as root or as
// the owner of the socket's folder: a socket left by another user is refused.
// One thread at a time uses a client (callers that share one serialise it).
#pragma once

#include <string>

#include "Platform/IPC/UIPCMessage.h"
#include "Platform/IPC/UIPCSocket.h"
#include "Platform/Process/UFileDescriptor.h"

namespace QNPlatform {

class TIPCClient {
 public:
  explicit TIPCClient(std::string ServerName);
  TIPCClient(const TIPCClient&) = delete;
  TIPCClient& operator=(const TIPCClient&) = delete;
  // Disconnect.
  ~TIPCClient();

  // Connects, trying again while the server's queue of waiting connections is full, for at most
  // TimeoutMs. Raises EIPCError with the errno: at once when no server listens (ENOENT,
  // ECONNREFUSED), EAGAIN when the queue stayed full, EPERM when the server is not trusted.
  // REQUIRES: not Connected().
  void Connect(int TimeoutMs);
  bool Connected() const { return FSocket.IsOpen(); }
  // Sends the terminator (when connected) and closes. Never raises.
  void Disconnect() noexcept;

  // Sends Request and reads its reply within TimeoutMs. False when no valid reply came back (the
  // server closed or reset the connection, or the reply breaks the format); the connection is
  // closed then. Raises EIPCError (ETIMEDOUT when the server did not answer in time, or the
  // errno of another failure), the connection closed too. REQUIRES: Connected().
  bool Request(const TIPCMessage& Request, TIPCMessage& Reply, int TimeoutMs);

  // The server's process, as the kernel saw it when it listened. REQUIRES: Connected().
  const TIPCPeer& Server() const { return FServer; }
  const std::string& SocketPath() const { return FSocketPath; }

 private:
  void CheckServer();

  std::string FSocketPath;
  TFileDescriptor FSocket;
  TIPCPeer FServer;
};

}  // namespace QNPlatform
