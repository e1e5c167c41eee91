// The blocking client socket seam under the protocol's socket streams: TCP, TLS and proxy
// tunnels implement it, tests can put a fake under the streams. One thread at a time uses a
// socket (the connection's lock serialises calls and pings).
#pragma once

#include "QNUtils/UExceptions.h"

namespace QNPlatform {

// A socket failure (connect, send, receive, TLS, proxy), with the system's or library's reason.
QN_DECLARE_EXCEPTION(ESynapseError, QNUtils::Exception);
// The server's TLS certificate was missing or did not verify (chain, validity or host name).
QN_DECLARE_EXCEPTION(ESSLVerifyError, ESynapseError);

class TBlockSocket {
 public:
  TBlockSocket() = default;
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;
  virtual ~TBlockSocket() = default;

  // Waits at most TimeoutMs for bytes to read (or for the peer's close); true when a receive
  // will not block. Raises ESynapseError on a socket error.
  virtual bool CanRead(int TimeoutMs) = 0;
  // Receives at most Count bytes (Count > 0) and returns how many arrived, 0 when the peer
  // closed the connection. Raises ESynapseError on a socket error.
  virtual int RecvBuffer(void* Buffer, int Count) = 0;
  // Sends all Count bytes and returns Count. Raises ESynapseError on a socket error.
  virtual int SendBuffer(const void* Buffer, int Count) = 0;
  // Closes the connection; further calls raise. Idempotent, never raises.
  virtual void CloseSocket() noexcept = 0;
};

// A block socket that can also show received bytes without taking them, so that a handshake can
// read its answer in blocks and still leave what follows the answer to the next reader.
class TPeekSocket : public TBlockSocket {
 public:
  // Copies at most Count received bytes (Count > 0) into Buffer without taking them and returns
  // how many, 0 when the peer closed the connection. Raises ESynapseError on a socket error.
  virtual int PeekBuffer(void* Buffer, int Count) = 0;
};

}  // namespace QNPlatform
