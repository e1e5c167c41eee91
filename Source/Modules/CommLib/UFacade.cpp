#include "CommLib/UFacade.h"

#include <algorithm>
#include <cerrno>

#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

using QNUtils::ResMsg;

namespace {

// KLX errors and variant conversion errors leave the wire in step; everything else may not.
bool KeepsConnection(const std::exception& E) {
  return dynamic_cast<const EKLXError*>(&E) != nullptr || dynamic_cast<const EVariantTypeCastError*>(&E) != nullptr;
}

// A complete exception answer of the server leaves the wire in step; a protocol error, a
// time-out or a stream failure may not.
bool AnsweredByServer(const std::exception_ptr& Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const EKLXSysError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs Step and keeps the first exception met in First.
template <class F>
void Attempt(std::exception_ptr& First, F&& Step) {
  try {
    Step();
  } catch (...) {
    if (!First) First = std::current_exception();
  }
}

}  // namespace

QNPlatform::TSocketProxy ProxySettingsFor(TProxyMode Mode, const std::string& Hostname, std::uint16_t Port,
                                          const std::string& Username, const std::string& Password) {
  using QNPlatform::TSocketProxyKind;
  switch (Mode) {
    case TProxyMode::pmHTTP: return {TSocketProxyKind::HTTP, Hostname, Port, Username, Password};
    case TProxyMode::pmSOCKSv4: return {TSocketProxyKind::SOCKS4, Hostname, Port, Username, ""};
    case TProxyMode::pmSOCKSv5: return {TSocketProxyKind::SOCKS5, Hostname, Port, Username, Password};
    case TProxyMode::pmNoProxy: break;
  }
  return {};
}

// ---- TFacadeLock ----

void TFacadeLock::lock() { LockUnless([] { return false; }); }

bool TFacadeLock::LockUnless(const std::function<bool()>& Cancelled) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock state(FState);
  while (FDepth > 0 && FOwner != self) {
    if (Cancelled()) return false;
    FReleased.wait(state);
  }
  FOwner = self;
  ++FDepth;
  return true;
}

void TFacadeLock::unlock() {
  {
    std::lock_guard state(FState);
    if (--FDepth > 0) return;
    FOwner = std::thread::id();
  }
  // All: a waiter that gives up must not swallow the wake-up another one needs.
  FReleased.notify_all();
}

void TFacadeLock::WakeWaiters() {
  // Taken once, so that a waiter between its question and its wait cannot miss the wake-up.
  { std::lock_guard state(FState); }
  FReleased.notify_all();
}

// ---- TPingThread ----

TPingThread::TPingThread(TKLXServerProxy& KLXClient, int Delay, TFacadeLock& Sync,
                         std::function<void(const std::exception_ptr&)> OnFailure)
    : FKLXClient(KLXClient), FDelay(Delay), FSync(Sync), FOnFailure(std::move(OnFailure)) {
  FThread = std::thread([this] { Execute(); });
}

TPingThread::~TPingThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void TPingThread::Terminate() {
  std::lock_guard sync(FSync);
  {
    std::lock_guard guard(FEventLock);
    FTerminated = true;
  }
  FEvent.notify_all();
  // A ping waiting for the lock gives up instead, even when this thread holds it.
  FSync.WakeWaiters();
}

std::exception_ptr TPingThread::Failure() const {
  std::lock_guard guard(FEventLock);
  return FFailure;
}

void TPingThread::Execute() {
  const auto terminated = [this] { return FTerminated.load(); };
  for (;;) {
    {
      std::unique_lock guard(FEventLock);
      if (FEvent.wait_for(guard, std::chrono::milliseconds(FDelay), terminated)) return;
    }
    if (!FSync.LockUnless(terminated)) return;
    std::lock_guard sync(FSync, std::adopt_lock);
    if (terminated()) return;
    try {
      FKLXClient.Ping();
      ++FPingCount;
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      {
        std::lock_guard guard(FEventLock);
        FFailure = failure;
      }
      FOnFailure(failure);
      return;
    }
  }
}

// ---- TCommFacade ----

TCommFacade::TCommFacade(int MaxInBuffer, int MaxOutBuffer, int DeflateTrigger, int ConnectTimeOut, int ReadTimeOut,
                         int PingDelay, int /*PerReadMaxSize*/, int /*PerWriteMaxSize*/, std::string RootCertFile,
                         bool VerifyServer)
    : FMaxInBuffer(MaxInBuffer),
      FMaxOutBuffer(MaxOutBuffer),
      FDeflateTrigger(DeflateTrigger),
      FConnectTimeOut(ConnectTimeOut),
      FReadTimeOut(ReadTimeOut),
      FPingDelay(PingDelay),
      FRootCertFile(std::move(RootCertFile)),
      FVerifyServer(VerifyServer),
      FLastCallTime(QNUtils::Now().Value) {}

TCommFacade::~TCommFacade() {
  try {
    Disconnect();
  } catch (...) {
    // Nothing to report to: the connection is freed either way.
  }
}

QNUtils::TDateTime TCommFacade::LastCallTime() const { return QNUtils::TDateTime(FLastCallTime.load()); }

int TCommFacade::PingCount() const {
  std::lock_guard guard(FLock);
  return FPingThread ? FPingThread->PingCount() : 0;
}

void TCommFacade::CheckConnected() const {
  if (!Connected()) throw EIOException(ResMsg("NetworkNotConnected"));
}

void TCommFacade::Connect(const std::string& Hostname, std::uint16_t Port, bool UseSSL, TProxyMode ProxyType,
                          const std::string& ProxyHostname, std::uint16_t ProxyPort, const std::string& ProxyUsername,
                          const std::string& ProxyPassword) {
  std::lock_guard guard(FLock);
  if (FSocket || FKLXClient || !FInputs.empty()) TearDown();
  FHostname = Hostname;
  FPort = Port;
  FUseSSL = UseSSL;
  FProxyMode = ProxyType;
  FProxyHostname = ProxyHostname;
  FProxyPort = ProxyPort;
  FProxyUsername = ProxyUsername;
  FProxyPassword = ProxyPassword;
  try {
    OpenConnection();
  } catch (...) {
    try {
      TearDown();
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }
}

void TCommFacade::OpenConnection() {
  FSocket = std::make_unique<QNPlatform::TTCPBlockSocket>();
  FSocket->SetProxy(ProxySettingsFor(FProxyMode, FProxyHostname, FProxyPort, FProxyUsername, FProxyPassword));
  FSocket->Connect(FHostname, FPort, FConnectTimeOut);
  FSocket->SetTimeout(std::max(FReadTimeOut, FConnectTimeOut));
  if (FUseSSL) {
    try {
      FSocket->StartTLS({FRootCertFile, FVerifyServer});
    } catch (const QNPlatform::ESSLVerifyError& E) {
      QNUtils::TLogger::Error("TLS: %s", E.Message());
      throw EIOException(ResMsg("SSLConnectError") + " (" + E.Message() + ")");
    }
  }
  auto socketIn = std::make_unique<TSynapseInputStream>(*FSocket, FReadTimeOut);
  auto packets = std::make_unique<TPacketedInputStream>(*socketIn, true);
  auto inflate = std::make_unique<TInflateStream>(*packets, true, FMaxInBuffer);
  auto socketOut = std::make_unique<TSynapseOutputStream>(*FSocket);
  auto deflate = std::make_unique<TPackedDeflateOutputStream>(*socketOut, FDeflateTrigger);
  auto buffered = std::make_unique<TBufferedOutputStream>(*deflate, FMaxOutBuffer);
  FInputStream = inflate.get();
  FOutputStream = buffered.get();
  FInputs.push_back(std::move(socketIn));
  FInputs.push_back(std::move(packets));
  FInputs.push_back(std::move(inflate));
  FOutputs.push_back(std::move(socketOut));
  FOutputs.push_back(std::move(deflate));
  FOutputs.push_back(std::move(buffered));

  FKLXClient = std::make_unique<TKLXServerProxy>(*FInputStream, *FOutputStream);
  std::uint16_t major = 0, minor = 0;
  FKLXClient->Connect(major, minor);
  FConnected = true;
  FPingThread = std::make_unique<TPingThread>(*FKLXClient, FPingDelay, FLock, [this](const std::exception_ptr& Failure) {
    if (!AnsweredByServer(Failure)) DropNetwork();
  });
}

void TCommFacade::StopPingThread() noexcept {
  // Safe under the lock: a ping waiting for it gives up when asked to stop.
  FPingThread.reset();
}

void TCommFacade::DropNetwork() noexcept {
  FConnected = false;
  if (FSocket) FSocket->CloseSocket();
}

void TCommFacade::DisconnectNetwork() noexcept {
  std::lock_guard guard(FLock);
  FConnected = false;
  StopPingThread();
  DropNetwork();
}

void TCommFacade::Disconnect() {
  std::lock_guard guard(FLock);
  TearDown();
}

void TCommFacade::TearDown() {
  std::exception_ptr first;
  FConnected = false;
  StopPingThread();
  if (FSocket && FSocket->IsOpen()) {
    const int error = FSocket->LastError();
    if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
      Attempt(first, [this] {
        if (FKLXClient && FKLXClient->Connected()) FKLXClient->Disconnect();
      });
    }
    Attempt(first, [this] { FSocket->CloseSocket(); });
  }
  Attempt(first, [this] { FKLXClient.reset(); });
  // The streams before the socket they refer to, the top of each stack first.
  Attempt(first, [this] {
    FInputStream = nullptr;
    FOutputStream = nullptr;
    while (!FInputs.empty()) FInputs.pop_back();
    while (!FOutputs.empty()) FOutputs.pop_back();
  });
  Attempt(first, [this] { FSocket.reset(); });
  if (first) std::rethrow_exception(first);
}

TKLXVariant TCommFacade::Call(const TKLXProcedure* Proc, TKLXArguments Parameters, bool AllowKLXCompression) {
  QNUtils::QNAssert(Proc != nullptr, "TCommFacade.Call: no procedure");
  FLastCallTime = QNUtils::Now().Value;
  CheckConnected();
  std::lock_guard guard(FLock);
  // Checked again under the lock: the ping thread or another caller may have dropped it.
  CheckConnected();
  try {
    return FKLXClient->Call(*Proc, Parameters, AllowKLXCompression);
  } catch (const std::exception& E) {
    if (KeepsConnection(E)) throw;
    // Still under the lock: a call waiting for it must find the network down, never read the
    // late answer of this one from the broken stream.
    DisconnectNetwork();
    QNUtils::TLogger::Fatal("KLX-Call error (%s):%s", QNUtils::ExceptionClassName(E), std::string(E.what()));
    throw;
  }
}

bool TCommFacade::QueryLibrary(const TGUID& GUID, std::uint16_t& VersionMajor, std::uint16_t& VersionMinor) {
  std::lock_guard guard(FLock);
  CheckConnected();
  try {
    return FKLXClient->QueryLibrary(GUID, VersionMajor, VersionMinor);
  } catch (const std::exception& E) {
    if (KeepsConnection(E)) throw;
    // The stream is out of step (after a time-out the late answer is still to come): closed
    // first, so that the teardown does not wait on it for a polite end.
    DropNetwork();
    try {
      TearDown();
    } catch (...) {
      // The query's error is the one to report.
    }
    throw;
  }
}

}  // namespace QNCore
