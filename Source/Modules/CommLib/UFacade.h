// TCommFacade: one connection to the backup server. It opens TCP (directly or through an
// HTTP-CONNECT, SOCKS4 or SOCKS5 proxy, optionally under TLS), builds the packet stacks, opens
// the KLX session and keeps it alive with a ping thread. Any thread may call through one facade:
// Connect, Disconnect, Call, QueryLibrary and the ping each run whole under the facade's lock
// (recursive; the server proxy's lock is always taken inside it), and every piece of the
// facade's state is read and written under that lock or is atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommLib/KLX/UKLXClient.h"
#include "CommLib/UPacketStreams.h"
#include "Platform/Socket/UTCPBlockSocket.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

// The socket's proxy settings for a proxy mode: SOCKS4 gets no password, no proxy clears all.
QNPlatform::TSocketProxy ProxySettingsFor(TProxyMode Mode, const std::string& Hostname, std::uint16_t Port,
                                          const std::string& Username, const std::string& Password);

// The facade's lock: a recursive mutex whose waiters can give up. The ping thread waits for it
// only until it is asked to stop, so a thread that holds the lock can stop the ping thread and
// await it without a deadlock.
class TFacadeLock {
 public:
  void lock();
  void unlock();
  // Takes the lock unless Cancelled() is true before it gets it; Cancelled is asked again each
  // time the lock is released and after each WakeWaiters. True when the lock was taken.
  bool LockUnless(const std::function<bool()>& Cancelled);
  // Makes the threads waiting in LockUnless ask their Cancelled again.
  void WakeWaiters();

 private:
  std::mutex FState;
  std::condition_variable FReleased;
  std::thread::id FOwner;
  int FDepth = 0;
};

// Sends a ping every Delay ms under the facade's lock. A ping that fails ends the thread after
// OnFailure ran with its exception (still under the lock), so that the facade can drop the
// network before the late answer of a ping that timed out could be read as the answer of the
// next call.
class TPingThread {
 public:
  TPingThread(TKLXServerProxy& KLXClient, int Delay, TFacadeLock& Sync,
              std::function<void(const std::exception_ptr&)> OnFailure);
  // Requests termination and waits for the thread; the caller may hold Sync. REQUIRES: not
  // called from the ping thread itself (OnFailure included).
  ~TPingThread();
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;

  // Takes Sync, so that a ping in progress ends first, and wakes the thread to stop. After it
  // returns the thread never touches the server proxy again.
  void Terminate();
  int PingCount() const { return FPingCount.load(); }
  // The failure that ended the thread, if any.
  std::exception_ptr Failure() const;

 private:
  void Execute();

  TKLXServerProxy& FKLXClient;
  int FDelay;
  TFacadeLock& FSync;
  std::function<void(const std::exception_ptr&)> FOnFailure;
  mutable std::mutex FEventLock;
  std::condition_variable FEvent;
  std::atomic<bool> FTerminated{false};
  std::atomic<int> FPingCount{0};
  std::exception_ptr FFailure;
  std::thread FThread;
};

class TCommFacade {
 public:
  // Stores the settings (buffers and DeflateTrigger in bytes, time-outs and PingDelay in ms);
  // RootCertFile empty means the system's trust store. PerReadMaxSize and PerWriteMaxSize are
  // kept but used by no operation. Nothing is connected.
  TCommFacade(int MaxInBuffer, int MaxOutBuffer, int DeflateTrigger, int ConnectTimeOut, int ReadTimeOut,
              int PingDelay, int PerReadMaxSize, int PerWriteMaxSize, std::string RootCertFile, bool VerifyServer);
  // Disconnects (ignoring its errors).
  ~TCommFacade();
  TCommFacade(const TCommFacade&) = delete;
  TCommFacade& operator=(const TCommFacade&) = delete;

  // Opens the connection and the KLX session, tearing down an earlier one first, in one step
  // under the lock: concurrent Connects leave one connection, the last one's. The teardown's
  // error propagates before anything is opened. Socket and proxy failures raise ESynapseError;
  // a server certificate that does not verify (with VerifyServer) raises EIOException
  // "SSLConnectError"; refused protocol versions raise EKLXSysError. On failure everything is
  // torn down again and the facade is idle.
  void Connect(const std::string& Hostname, std::uint16_t Port, bool UseSSL, TProxyMode ProxyType,
               const std::string& ProxyHostname, std::uint16_t ProxyPort, const std::string& ProxyUsername,
               const std::string& ProxyPassword);
  // Ends the KLX session politely when the network is sound (never on a stream that a failure
  // left out of step), and frees the connection. Every step runs; the first error met is raised
  // after the last.
  void Disconnect();
  // Stops the ping thread and closes the socket without telling the server (after a call in
  // progress); never raises. The proxy and the streams stay until the next Connect or Disconnect.
  void DisconnectNetwork() noexcept;
  // Raises EIOException "NetworkNotConnected" when not Connected.
  void CheckConnected() const;
  bool Connected() const { return FConnected.load(); }

  // Calls Proc (REQUIRES: given) with one variant per declared argument and returns the
  // function result. KLX errors and variant conversion errors keep the connection; any other
  // failure (socket, time-out, stream) drops the network before the lock is released, so calls
  // waiting for it raise "NetworkNotConnected", is logged as the fatal line "KLX-Call error
  // (class):message" and propagates. A facade that is not connected raises "NetworkNotConnected".
  TKLXVariant Call(const TKLXProcedure* Proc, TKLXArguments Parameters, bool AllowKLXCompression);
  // Whether the server serves library GUID (versions in: wanted; out: the server's). A
  // transport failure (a time-out included) disconnects fully, without a polite end on the
  // broken stream, before it propagates.
  bool QueryLibrary(const TGUID& GUID, std::uint16_t& VersionMajor, std::uint16_t& VersionMinor);

  // The current connection's streams and server proxy (null when idle). They stay valid only
  // while no other thread connects or disconnects.
  TInflateStream* InputStream() const { return Guarded([this] { return FInputStream; }); }
  TBufferedOutputStream* OutputStream() const { return Guarded([this] { return FOutputStream; }); }
  TKLXServerProxy* KLXClient() const { return Guarded([this] { return FKLXClient.get(); }); }
  // The values given to the last Connect.
  std::string Hostname() const { return Guarded([this] { return FHostname; }); }
  std::uint16_t Port() const { return Guarded([this] { return FPort; }); }
  bool UseSSL() const { return Guarded([this] { return FUseSSL; }); }
  int MaxInBuffer() const { return FMaxInBuffer; }
  int MaxOutBuffer() const { return FMaxOutBuffer; }
  TProxyMode ProxyMode() const { return Guarded([this] { return FProxyMode; }); }
  std::string ProxyHostname() const { return Guarded([this] { return FProxyHostname; }); }
  std::uint16_t ProxyPort() const { return Guarded([this] { return FProxyPort; }); }
  std::string ProxyUsername() const { return Guarded([this] { return FProxyUsername; }); }
  std::string ProxyPassword() const { return Guarded([this] { return FProxyPassword; }); }
  // Local time of the creation, then of the start of the last call.
  QNUtils::TDateTime LastCallTime() const;
  // Pings sent by the current connection's ping thread (0 when none runs).
  int PingCount() const;

 private:
  // Each REQUIRES: FLock held.
  void OpenConnection();
  // Frees the connection, politely when the network is sound; raises the first error met.
  void TearDown();
  void StopPingThread() noexcept;
  // Closes the socket and marks the network down.
  void DropNetwork() noexcept;
  // What Read returns, read under FLock.
  template <class F>
  auto Guarded(F Read) const -> decltype(Read()) {
    std::lock_guard guard(FLock);
    return Read();
  }

  const int FMaxInBuffer, FMaxOutBuffer, FDeflateTrigger, FConnectTimeOut, FReadTimeOut, FPingDelay;
  const std::string FRootCertFile;
  const bool FVerifyServer;

  mutable TFacadeLock FLock;
  std::atomic<bool> FConnected{false};
  std::atomic<double> FLastCallTime{0};

  // Everything below is under FLock.
  std::string FHostname;
  std::uint16_t FPort = 0;
  bool FUseSSL = false;
  TProxyMode FProxyMode = TProxyMode::pmNoProxy;
  std::string FProxyHostname;
  std::uint16_t FProxyPort = 0;
  std::string FProxyUsername, FProxyPassword;
  std::unique_ptr<QNPlatform::TTCPBlockSocket> FSocket;
  // The six streams, bottom first, so that they are freed top first.
  std::vector<std::unique_ptr<TInputStream>> FInputs;
  std::vector<std::unique_ptr<TOutputStream>> FOutputs;
  TInflateStream* FInputStream = nullptr;
  TBufferedOutputStream* FOutputStream = nullptr;
  std::unique_ptr<TKLXServerProxy> FKLXClient;
  std::unique_ptr<TPingThread> FPingThread;
};

}  // namespace QNCore
