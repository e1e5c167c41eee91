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

void TFacadeLock::lock() {
  FMutex.lock();
  if (FDepth++ == 0) FOwner = std::this_thread::get_id();
}

void TFacadeLock::unlock() {
  if (--FDepth == 0) FOwner = std::thread::id();
  FMutex.unlock();
}

// ---- TPingThread ----

TPingThread::TPingThread(TKLXServerProxy& KLXClient, int Delay, TFacadeLock& Sync, std::function<void()> OnFailure)
    : FKLXClient(KLXClient), FDelay(Delay), FSync(Sync), FOnFailure(std::move(OnFailure)) {
  FThread = std::thread([this] { Execute(); });
}

TPingThread::~TPingThread() {
  QNUtils::QNAssert(!FSync.HeldByCurrentThread(), "TPingThread: stopped while holding the facade's lock");
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void TPingThread::Terminate() {
  std::lock_guard sync(FSync);
  std::lock_guard guard(FEventLock);
  FTerminated = true;
  FEvent.notify_all();
}

std::exception_ptr TPingThread::Failure() const {
  std::lock_guard guard(FEventLock);
  return FFailure;
}

void TPingThread::Execute() {
  for (;;) {
    {
      std::unique_lock guard(FEventLock);
      if (FEvent.wait_for(guard, std::chrono::milliseconds(FDelay), [this] { return FTerminated; })) return;
    }
    std::lock_guard sync(FSync);
    {
      std::lock_guard guard(FEventLock);
      if (FTerminated) return;
    }
    try {
      FKLXClient.Ping();
      ++FPingCount;
    } catch (...) {
      {
        std::lock_guard guard(FEventLock);
        FFailure = std::current_exception();
      }
      FOnFailure();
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
  std::lock_guard guard(FPingLock);
  return FPingThread ? FPingThread->PingCount() : 0;
}

void TCommFacade::CheckConnected() const {
  if (!Connected()) throw EIOException(ResMsg("NetworkNotConnected"));
}

void TCommFacade::Connect(const std::string& Hostname, std::uint16_t Port, bool UseSSL, TProxyMode ProxyType,
                          const std::string& ProxyHostname, std::uint16_t ProxyPort, const std::string& ProxyUsername,
                          const std::string& ProxyPassword) {
  if (FSocket || FKLXClient || !FInputs.empty()) Disconnect();
  {
    std::lock_guard guard(FLock);
    FHostname = Hostname;
    FPort = Port;
    FUseSSL = UseSSL;
    FProxyMode = ProxyType;
    FProxyHostname = ProxyHostname;
    FProxyPort = ProxyPort;
    FProxyUsername = ProxyUsername;
    FProxyPassword = ProxyPassword;
  }
  try {
    std::lock_guard guard(FLock);
    OpenConnection();
  } catch (...) {
    try {
      Disconnect();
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
  std::lock_guard guard(FPingLock);
  FPingThread = std::make_unique<TPingThread>(*FKLXClient, FPingDelay, FLock, [this] { DropNetwork(); });
}

void TCommFacade::StopPingThread() noexcept {
  std::unique_ptr<TPingThread> thread;
  {
    std::lock_guard guard(FPingLock);
    thread.swap(FPingThread);
  }
  // Freed here, outside the facade's lock: it waits for a ping that may be waiting for that lock.
  thread.reset();
}

void TCommFacade::DropNetwork() noexcept {
  FConnected = false;
  if (FSocket) FSocket->CloseSocket();
}

void TCommFacade::DisconnectNetwork() noexcept {
  FConnected = false;
  StopPingThread();
  std::lock_guard guard(FLock);
  DropNetwork();
}

void TCommFacade::Disconnect() {
  std::exception_ptr first;
  FConnected = false;
  StopPingThread();
  std::lock_guard guard(FLock);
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
  std::unique_lock guard(FLock);
  // Checked again under the lock: the ping thread or another caller may have dropped it.
  CheckConnected();
  try {
    return FKLXClient->Call(*Proc, Parameters, AllowKLXCompression);
  } catch (const std::exception& E) {
    if (KeepsConnection(E)) throw;
    // Still under the lock: a call waiting for it must find the network down, never read the
    // late answer of this one from the broken stream.
    DropNetwork();
    guard.unlock();
    // Outside the lock: stopping the ping thread waits for a ping that may wait for the lock.
    DisconnectNetwork();
    QNUtils::TLogger::Fatal("KLX-Call error (%s):%s", QNUtils::ExceptionClassName(E), std::string(E.what()));
    throw;
  }
}

bool TCommFacade::QueryLibrary(const TGUID& GUID, std::uint16_t& VersionMajor, std::uint16_t& VersionMinor) {
  try {
    std::unique_lock guard(FLock);
    CheckConnected();
    try {
      return FKLXClient->QueryLibrary(GUID, VersionMajor, VersionMinor);
    } catch (const std::exception& E) {
      // Marked down under the lock, as in Call; the socket stays for Disconnect's polite end.
      if (!KeepsConnection(E)) FConnected = false;
      throw;
    }
  } catch (const std::exception& E) {
    if (KeepsConnection(E)) throw;
    try {
      Disconnect();
    } catch (...) {
      // The query's error is the one to report.
    }
    throw;
  }
}

}  // namespace QNCore
