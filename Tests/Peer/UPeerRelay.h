// The proxies of the test peer: an HTTP-CONNECT relay and a SOCKS relay (versions 4, 4a and 5),
// on 127.0.0.1 (port 0), that tunnel to a port of 127.0.0.1 and record what the client sent,
// so that tests see the proxy settings the client used. Thread-safe getters.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Peer/UPeerServer.h"

namespace QNTestPeer {

enum class TRelayKind { HTTP, SOCKS4, SOCKS5 };

// What the relay saw in the client's last handshake.
struct TRelayRequest {
  std::string Target;    // "host:port" as asked
  std::string Username;  // HTTP Basic, SOCKS4 user id or SOCKS5 user name
  std::string Password;  // HTTP Basic or SOCKS5 password; never sent by SOCKS4 clients
  bool Authenticated = false;
};

class TPeerRelay {
 public:
  // Username and Password, when Username is not empty, are required of the client (HTTP: 407
  // without them; SOCKS5: user name and password method; SOCKS4: the user id). Only targets on
  // 127.0.0.1 or "localhost" are relayed.
  explicit TPeerRelay(TRelayKind Kind, std::string Username = "", std::string Password = "");

  std::uint16_t Port() const { return FServer.Port(); }
  TRelayRequest LastRequest() const;
  // Refuse every tunnel from now on (HTTP 403, SOCKS failure codes).
  void SetRefuse(bool Value) { FRefuse = Value; }
  // Send every handshake answer one byte each IntervalMs from now on, as a slow or hostile proxy
  // does; 0: at once. A client that hangs up meanwhile ends the answer.
  void SetTrickle(int IntervalMs) { FTrickleMs = IntervalMs; }

 private:
  void Handle(TPeerConnection& Client);
  // Each returns the target port, 0 when the handshake failed (the relay answered it).
  std::uint16_t HTTPHandshake(TPeerConnection& Client, TRelayRequest& Request);
  std::uint16_t Socks4Handshake(TPeerConnection& Client, TRelayRequest& Request);
  std::uint16_t Socks5Handshake(TPeerConnection& Client, TRelayRequest& Request);
  void Answer(TPeerConnection& Client, const std::string& Bytes);

  TRelayKind FKind;
  std::string FUsername, FPassword;
  std::atomic<bool> FRefuse{false};
  std::atomic<int> FTrickleMs{0};
  mutable std::mutex FLock;
  TRelayRequest FLast;
  TPeerServer FServer;  // last: its threads use the members above
};

}  // namespace QNTestPeer
