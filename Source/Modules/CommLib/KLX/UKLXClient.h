// TKLXServerProxy: the client end of one KLX session over a connection's packet streams: the
// protocol handshake, the library query, ping, disconnect and remote calls. Calls are
// serialised by the proxy's own lock (taken inside the connection's lock, never the other
// way round); one call is one packet out and one packet in.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CommLib/KLX/UKLXLibrary.h"
#include "CommLib/KLX/UKLXSerial.h"
#include "CommLib/UPacketStreams.h"

namespace QNCore {

class TKLXServerProxy {
 public:
  // The streams stay owned by the caller and must outlive the proxy. Not connected.
  TKLXServerProxy(TPacketedInputStreamBase& InStream, TBufferedOutputStream& OutStream);
  TKLXServerProxy(const TKLXServerProxy&) = delete;
  TKLXServerProxy& operator=(const TKLXServerProxy&) = delete;

  // The handshake: offers protocol 1.0 and returns the server's version. A major version of 0
  // or a minor version other than 0 raises EKLXSysError "KLXUnsupportedProtocol"; an open
  // session raises EKLXSysError "KLXAlreadyConnected".
  void Connect(std::uint16_t& VersionMajor, std::uint16_t& VersionMinor);
  // "KLXDisconnect"; the proxy counts as not connected afterwards, also when the call fails.
  void Disconnect();
  // Whether the server serves library GUID; VersionMajor/Minor go as wanted and come back as
  // the server's.
  bool QueryLibrary(const TGUID& GUID, std::uint16_t& VersionMajor, std::uint16_t& VersionMinor);
  // One remote call; output arguments are stored into the variants given. A failed write sends
  // nothing; a failed read skips the rest of the answer packet, so the next call starts clean
  // (when even the skip fails, the skip's transport error is raised instead).
  TKLXVariant Call(const TKLXProcedure& Proc, TKLXArguments Arguments, bool AllowKLXCompression);
  void Ping();

  // All operations but Connect raise EKLXSysError "KLXNotConnected" when this is false.
  bool Connected() const { return FConnected.load(); }
  const TKLXSystemLibrary1_0& SystemLib() const { return FSystemLib; }

 private:
  void CheckConnected() const;
  TKLXVariant DoCall(const TKLXProcedure& Proc, TKLXArguments Arguments, bool AllowKLXCompression);

  TKLXSystemLibrary1_0 FSystemLib;
  TPacketedInputStreamBase& FInStream;
  TBufferedOutputStream& FOutStream;
  std::atomic<bool> FConnected{false};
  std::mutex FLock;
};

}  // namespace QNCore
