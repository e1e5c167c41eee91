// The test peer's transport: a TCP listener on the loopback (127.0.0.1, port 0 unless given) that serves each accepted
// connection on its own thread through a handler, optionally under TLS with a generated
// certificate, and the server side of a connection as a block socket. Start and stop from one
// thread; handlers run on the server's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Peer/UPeerPKI.h"
#include "Platform/Socket/UBlockSocket.h"

namespace QNTestPeer {

// One end of a connection (accepted, or opened by a relay): a block socket over a descriptor it
// owns, with a server-side TLS session when given one.
class TPeerConnection final : public QNPlatform::TBlockSocket {
 public:
  explicit TPeerConnection(int Handle);
  ~TPeerConnection() override;

  // Runs the server side of the TLS handshake with Certificate; false when the client gave up
  // (for instance because it refused the certificate).
  bool AcceptTLS(const TPeerCertificate& Certificate);

  int Handle() const { return FHandle; }
  // Receives exactly Count bytes; false when the peer closed or TimeoutMs passed first.
  bool ReceiveExact(void* Buffer, int Count, int TimeoutMs);
  // Unblocks a thread that waits in this connection (from another thread).
  void Interrupt() noexcept;

  bool CanRead(int TimeoutMs) override;
  int RecvBuffer(void* Buffer, int Count) override;
  int SendBuffer(const void* Buffer, int Count) override;
  void CloseSocket() noexcept override;

 private:
  struct TTLS;
  // Atomic: Stop interrupts from another thread while the handler may close.
  std::atomic<int> FHandle;
  std::unique_ptr<TTLS> FTLS;
};

// Opens a plain TCP connection to 127.0.0.1:Port (what relays do towards their target); null
// when it is refused.
std::unique_ptr<TPeerConnection> ConnectLocal(std::uint16_t Port);

// Where a server listens: an address of the loopback network 127.0.0.0/8 (the peer never listens
// anywhere else) and a port, 0 for one the system chooses.
struct TPeerListen {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 0;
};

class TPeerServer {
 public:
  using THandler = std::function<void(TPeerConnection&)>;

  // Listens at Listen; each connection runs Handler on a thread of its own (after the TLS
  // handshake when Certificate is given). An exception that leaves Handler closes that
  // connection and is kept in LastError. Raises std::runtime_error when the address is not one
  // of the loopback or the port is taken.
  explicit TPeerServer(THandler Handler, const TPeerCertificate* Certificate = nullptr, const TPeerListen& Listen = {});
  ~TPeerServer();
  TPeerServer(const TPeerServer&) = delete;
  TPeerServer& operator=(const TPeerServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  // Connections accepted so far.
  int Accepted() const { return FAccepted.load(); }
  // Connections whose handler has returned.
  int Finished() const { return FFinished.load(); }
  std::string LastError() const;
  // Stops listening, interrupts every connection and waits for the handlers. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(const std::shared_ptr<TPeerConnection>& Connection);

  THandler FHandler;
  std::unique_ptr<TPeerCertificate> FCertificate;
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FAccepted{0};
  std::atomic<int> FFinished{0};
  mutable std::mutex FLock;
  std::string FLastError;
  std::vector<std::shared_ptr<TPeerConnection>> FConnections;
  std::vector<std::thread> FWorkers;
  std::thread FAcceptor;
};

}  // namespace QNTestPeer
