#include "Peer/UPeerRelay.h"

#include <openssl/evp.h>
#include <poll.h>

#include <vector>

namespace QNTestPeer {

namespace {

constexpr int HANDSHAKE_TIMEOUT = 30000;

std::string Base64Decode(const std::string& Text) {
  std::vector<unsigned char> out(Text.size() + 4);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Text.data()), static_cast<int>(Text.size()));
  if (n < 0) return {};
  std::string result(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  for (auto it = Text.rbegin(); it != Text.rend() && *it == '='; ++it) ++pad;
  result.resize(result.size() - pad);
  return result;
}

bool LocalTarget(const std::string& Host) { return Host == "127.0.0.1" || Host == "localhost"; }

// Copies bytes both ways until one side closes.
void Pump(TPeerConnection& A, TPeerConnection& B) {
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    pollfd entries[2] = {{A.Handle(), POLLIN, 0}, {B.Handle(), POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      TPeerConnection& from = i == 0 ? A : B;
      TPeerConnection& to = i == 0 ? B : A;
      const int n = from.RecvBuffer(buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) return;
      to.SendBuffer(buffer.data(), n);
    }
  }
}

std::uint16_t ReadPort(const unsigned char* Bytes) { return static_cast<std::uint16_t>(Bytes[0] << 8 | Bytes[1]); }

}  // namespace

TPeerRelay::TPeerRelay(TRelayKind Kind, std::string Username, std::string Password)
    : FKind(Kind),
      FUsername(std::move(Username)),
      FPassword(std::move(Password)),
      FServer([this](TPeerConnection& Client) { Handle(Client); }) {}

void TPeerRelay::Answer(TPeerConnection& Client, const std::string& Bytes) {
  const int interval = FTrickleMs;
  if (interval == 0) {
    Client.SendBuffer(Bytes.data(), static_cast<int>(Bytes.size()));
    return;
  }
  for (const char b : Bytes) {
    // Readable here means the client hung up: it never speaks during the proxy's answer.
    if (Client.CanRead(interval)) return;
    Client.SendBuffer(&b, 1);
  }
}

TRelayRequest TPeerRelay::LastRequest() const {
  std::lock_guard guard(FLock);
  return FLast;
}

void TPeerRelay::Handle(TPeerConnection& Client) {
  TRelayRequest request;
  std::uint16_t port = 0;
  switch (FKind) {
    case TRelayKind::HTTP: port = HTTPHandshake(Client, request); break;
    case TRelayKind::SOCKS4: port = Socks4Handshake(Client, request); break;
    case TRelayKind::SOCKS5: port = Socks5Handshake(Client, request); break;
  }
  {
    std::lock_guard guard(FLock);
    FLast = request;
  }
  if (port == 0) return;
  auto target = ConnectLocal(port);
  if (target) Pump(Client, *target);
}

std::uint16_t TPeerRelay::HTTPHandshake(TPeerConnection& Client, TRelayRequest& Request) {
  std::string head;
  char c;
  while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (!Client.ReceiveExact(&c, 1, HANDSHAKE_TIMEOUT)) return 0;
    head += c;
  }
  // "CONNECT host:port HTTP/1.x"
  const std::size_t first = head.find(' '), second = head.find(' ', first + 1);
  if (head.compare(0, 8, "CONNECT ") != 0 || second == std::string::npos) {
    Answer(Client, "HTTP/1.0 400 Bad Request\r\n\r\n");
    return 0;
  }
  Request.Target = head.substr(first + 1, second - first - 1);
  const std::string marker = "Proxy-Authorization: Basic ";
  const std::size_t auth = head.find(marker);
  if (auth != std::string::npos) {
    const std::size_t end = head.find("\r\n", auth);
    const std::string pair = Base64Decode(head.substr(auth + marker.size(), end - auth - marker.size()));
    const std::size_t colon = pair.find(':');
    Request.Username = pair.substr(0, colon);
    Request.Password = colon == std::string::npos ? "" : pair.substr(colon + 1);
  }
  Request.Authenticated = FUsername.empty() || (Request.Username == FUsername && Request.Password == FPassword);
  if (!Request.Authenticated) {
    Answer(Client, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
    return 0;
  }
  const std::size_t colon = Request.Target.rfind(':');
  const std::string host = Request.Target.substr(0, colon);
  if (FRefuse || colon == std::string::npos || !LocalTarget(host)) {
    Answer(Client, "HTTP/1.0 403 Forbidden\r\n\r\n");
    return 0;
  }
  Answer(Client, "HTTP/1.0 200 Connection established\r\nProxy-Agent: QNTestPeer\r\n\r\n");
  return static_cast<std::uint16_t>(std::stoi(Request.Target.substr(colon + 1)));
}

std::uint16_t TPeerRelay::Socks4Handshake(TPeerConnection& Client, TRelayRequest& Request) {
  unsigned char head[8];
  if (!Client.ReceiveExact(head, 8, HANDSHAKE_TIMEOUT) || head[0] != 4 || head[1] != 1) return 0;
  auto readText = [&](std::string& Text) {
    char c;
    while (Client.ReceiveExact(&c, 1, HANDSHAKE_TIMEOUT) && c != '\0' && Text.size() < 256) Text += c;
  };
  readText(Request.Username);
  std::string host;
  const bool named = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  if (named) {
    readText(host);
  } else {
    host = std::to_string(head[4]) + "." + std::to_string(head[5]) + "." + std::to_string(head[6]) + "." +
           std::to_string(head[7]);
  }
  const std::uint16_t port = ReadPort(head + 2);
  Request.Target = host + ":" + std::to_string(port);
  Request.Authenticated = FUsername.empty() || Request.Username == FUsername;
  const bool granted = Request.Authenticated && !FRefuse && LocalTarget(host);
  Answer(Client, std::string{0, static_cast<char>(granted ? 90 : 91), 0, 0, 0, 0, 0, 0});
  return granted ? port : 0;
}

std::uint16_t TPeerRelay::Socks5Handshake(TPeerConnection& Client, TRelayRequest& Request) {
  unsigned char greeting[2];
  if (!Client.ReceiveExact(greeting, 2, HANDSHAKE_TIMEOUT) || greeting[0] != 5) return 0;
  std::vector<unsigned char> methods(greeting[1]);
  if (!methods.empty() && !Client.ReceiveExact(methods.data(), greeting[1], HANDSHAKE_TIMEOUT)) return 0;
  const unsigned char wanted = FUsername.empty() ? 0 : 2;
  bool offered = false;
  for (unsigned char m : methods) offered = offered || m == wanted;
  Answer(Client, std::string{5, static_cast<char>(offered ? wanted : 0xFF)});
  if (!offered) return 0;
  if (wanted == 2) {
    unsigned char version[2];
    if (!Client.ReceiveExact(version, 2, HANDSHAKE_TIMEOUT)) return 0;
    Request.Username.resize(version[1]);
    if (version[1] && !Client.ReceiveExact(Request.Username.data(), version[1], HANDSHAKE_TIMEOUT)) return 0;
    unsigned char length;
    if (!Client.ReceiveExact(&length, 1, HANDSHAKE_TIMEOUT)) return 0;
    Request.Password.resize(length);
    if (length && !Client.ReceiveExact(Request.Password.data(), length, HANDSHAKE_TIMEOUT)) return 0;
    Request.Authenticated = Request.Username == FUsername && Request.Password == FPassword;
    Answer(Client, std::string{1, static_cast<char>(Request.Authenticated ? 0 : 1)});
    if (!Request.Authenticated) return 0;
  } else {
    Request.Authenticated = true;
  }
  unsigned char head[4];
  if (!Client.ReceiveExact(head, 4, HANDSHAKE_TIMEOUT) || head[0] != 5 || head[1] != 1) return 0;
  std::string host;
  if (head[3] == 1) {
    unsigned char a[4];
    if (!Client.ReceiveExact(a, 4, HANDSHAKE_TIMEOUT)) return 0;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (head[3] == 3) {
    unsigned char length;
    if (!Client.ReceiveExact(&length, 1, HANDSHAKE_TIMEOUT)) return 0;
    host.resize(length);
    if (!Client.ReceiveExact(host.data(), length, HANDSHAKE_TIMEOUT)) return 0;
  } else {
    unsigned char a[16];
    if (!Client.ReceiveExact(a, 16, HANDSHAKE_TIMEOUT)) return 0;
    host = "[ipv6]";
  }
  unsigned char portBytes[2];
  if (!Client.ReceiveExact(portBytes, 2, HANDSHAKE_TIMEOUT)) return 0;
  const std::uint16_t port = ReadPort(portBytes);
  Request.Target = host + ":" + std::to_string(port);
  const bool granted = !FRefuse && LocalTarget(host);
  // Reply with a domain-name bound address, so that clients must skip a variable-length field.
  std::string reply("\x05\x00\x00\x03\x09localhost", 14);
  if (!granted) reply[1] = 2;  // connection not allowed by ruleset
  reply += static_cast<char>(port >> 8);
  reply += static_cast<char>(port & 0xFF);
  Answer(Client, reply);
  return granted ? port : 0;
}

}  // namespace QNTestPeer
