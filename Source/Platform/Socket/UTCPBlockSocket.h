// The client socket of a server connection: TCP over POSIX sockets (IPv4 and IPv6), reached
// directly or through an HTTP-CONNECT, SOCKS4 or SOCKS5 proxy, optionally under TLS (OpenSSL).
// One thread at a time uses a socket; the connection's lock serialises its users.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Socket/UBlockSocket.h"

namespace QNPlatform {

enum class TSocketProxyKind { None, HTTP, SOCKS4, SOCKS5 };

struct TSocketProxy {
  TSocketProxyKind Kind = TSocketProxyKind::None;
  std::string Host;
  std::uint16_t Port = 0;
  std::string Username;
  // Sent to HTTP (Basic) and SOCKS5 proxies only; SOCKS4 has no password.
  std::string Password;
};

struct TTLSOptions {
  // PEM file of the trusted root certificates; empty means the system's trust store. A server
  // is never accepted unverified because no file was given.
  std::string CAFile;
  // True: the server must present a certificate that chains to a trusted root, is valid now and
  // names the host connected to; otherwise ESSLVerifyError. False skips these checks (only for
  // callers that verify by other means).
  bool VerifyServer = true;
};

class TTCPBlockSocket final : public TPeekSocket {
 public:
  TTCPBlockSocket();
  ~TTCPBlockSocket() override;

  // The proxy that Connect goes through; None (the default) connects directly.
  void SetProxy(const TSocketProxy& Proxy) { FProxy = Proxy; }
  const TSocketProxy& GetProxy() const { return FProxy; }

  // Opens the TCP connection to Host:Port, through the proxy when one is set. Each step (the
  // TCP connect of every address tried, the proxy's whole answer) waits at most
  // ConnectTimeoutMs (0: the system's own limit). Raises ESynapseError with the reason.
  // REQUIRES: not connected.
  void Connect(const std::string& Host, std::uint16_t Port, int ConnectTimeoutMs);
  // Send and receive time-out of the open connection, in ms (0: none).
  void SetTimeout(int TimeoutMs);
  // Runs the TLS handshake over the open connection (after the proxy tunnel), for the host given
  // to Connect. Raises ESSLVerifyError when the server's certificate does not verify, and
  // ESynapseError for other failures. REQUIRES: connected, no TLS yet.
  void StartTLS(const TTLSOptions& Options);

  bool IsOpen() const { return FHandle >= 0; }
  bool UsesTLS() const;
  // The errno of the last failure on this socket, 0 when none has happened since Connect.
  int LastError() const { return FLastError; }

  bool CanRead(int TimeoutMs) override;
  int RecvBuffer(void* Buffer, int Count) override;
  int SendBuffer(const void* Buffer, int Count) override;
  void CloseSocket() noexcept override;
  // REQUIRES: no TLS (the proxy's answer, the one thing peeked at, comes before it).
  int PeekBuffer(void* Buffer, int Count) override;

 private:
  class TTLS;

  [[noreturn]] void Fail(const std::string& Operation, int ErrorCode);
  void CheckOpen(const char* Operation) const;
  int RawRecv(void* Buffer, int Count, int Flags = 0);
  int RawSend(const void* Buffer, int Count);

  TSocketProxy FProxy;
  std::string FHost;
  int FHandle = -1;
  int FTimeoutMs = 0;
  int FLastError = 0;
  std::unique_ptr<TTLS> FTLS;
};

}  // namespace QNPlatform
