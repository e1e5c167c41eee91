#include "Platform/Socket/UProxyTunnel.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <vector>

namespace QNPlatform {

namespace {

// The longest HTTP answer head a proxy may send before the blank line.
constexpr std::size_t MAX_HTTP_HEAD = 16384;

class TProxyIO {
 public:
  TProxyIO(TPeekSocket& Socket, const char* Kind, int TimeoutMs)
      : FSocket(Socket), FKind(Kind), FLimited(TimeoutMs > 0),
        FDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs)) {}

  void Send(const std::string& Bytes) { FSocket.SendBuffer(Bytes.data(), static_cast<int>(Bytes.size())); }

  void Receive(void* Buffer, std::size_t Count) {
    auto* at = static_cast<unsigned char*>(Buffer);
    while (Count > 0) {
      AwaitBytes();
      const int got = FSocket.RecvBuffer(at, static_cast<int>(Count));
      if (got == 0) Refuse("connection closed by the proxy");
      at += got;
      Count -= static_cast<std::size_t>(got);
    }
  }
  unsigned char ReceiveByte() {
    unsigned char b = 0;
    Receive(&b, 1);
    return b;
  }

  // Receives an HTTP answer head up to and including its blank line, in blocks: each block is
  // looked at first and only its part up to the blank line taken, so the tunnel's first bytes,
  // which may follow the head at once, stay unread.
  std::string ReceiveHead() {
    static const std::string blank = "\r\n\r\n";
    std::string head;
    std::vector<char> block(MAX_HTTP_HEAD);
    for (;;) {
      if (head.size() >= MAX_HTTP_HEAD) Refuse("answer head too long");
      AwaitBytes();
      const int seen = FSocket.PeekBuffer(block.data(), static_cast<int>(MAX_HTTP_HEAD - head.size()));
      if (seen == 0) Refuse("connection closed by the proxy");
      // The blank line may have begun in the bytes already taken.
      const std::size_t before = head.size();
      const std::size_t from = before < blank.size() ? 0 : before - blank.size() + 1;
      head.append(block.data(), static_cast<std::size_t>(seen));
      const std::size_t found = head.find(blank, from);
      if (found != std::string::npos) head.resize(found + blank.size());
      Receive(block.data(), head.size() - before);
      if (found != std::string::npos) return head;
    }
  }

  [[noreturn]] void Refuse(const std::string& Reason) const {
    throw ESynapseError(std::string(FKind) + " proxy: " + Reason);
  }

 private:
  // One deadline for the whole answer: a proxy that trickles it byte by byte cannot stretch it.
  void AwaitBytes() {
    if (!FLimited) return;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !FSocket.CanRead(static_cast<int>(left))) Refuse("no answer in time");
  }

  TPeekSocket& FSocket;
  const char* FKind;
  const bool FLimited;
  const std::chrono::steady_clock::time_point FDeadline;
};

std::string PortBytes(std::uint16_t Port) {
  return std::string{static_cast<char>(Port >> 8), static_cast<char>(Port & 0xFF)};
}

std::string Base64(const std::string& Text) {
  std::vector<unsigned char> out(4 * ((Text.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Text.data()), static_cast<int>(Text.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string HostPort(const std::string& Host, std::uint16_t Port) {
  const bool ipv6 = Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

void HTTPTunnel(TProxyIO& IO, const TSocketProxy& Proxy, const std::string& Host, std::uint16_t Port) {
  const std::string target = HostPort(Host, Port);
  std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
  if (!Proxy.Username.empty()) {
    request += "Proxy-Authorization: Basic " + Base64(Proxy.Username + ":" + Proxy.Password) + "\r\n";
  }
  request += "\r\n";
  IO.Send(request);
  const std::string head = IO.ReceiveHead();
  const std::string status = head.substr(0, head.find("\r\n"));
  // "HTTP/1.x 200 ..."
  const std::size_t blank = status.find(' ');
  if (status.compare(0, 5, "HTTP/") != 0 || blank == std::string::npos || status.size() < blank + 4) {
    IO.Refuse("malformed answer");
  }
  if (status[blank + 1] != '2') IO.Refuse("refused the tunnel: " + status);
}

void Socks4Tunnel(TProxyIO& IO, const TSocketProxy& Proxy, const std::string& Host, std::uint16_t Port) {
  in_addr address{};
  const bool literal = inet_pton(AF_INET, Host.c_str(), &address) == 1;
  std::string request = "\x04\x01" + PortBytes(Port);
  if (literal) {
    request.append(reinterpret_cast<const char*>(&address), 4);
  } else {
    // SOCKS4a: the invalid address 0.0.0.1 asks the proxy to resolve the name that follows.
    request.append("\x00\x00\x00\x01", 4);
  }
  request += Proxy.Username;
  request += '\0';
  if (!literal) {
    request += Host;
    request += '\0';
  }
  IO.Send(request);
  std::array<unsigned char, 8> answer{};
  IO.Receive(answer.data(), answer.size());
  if (answer[0] != 0) IO.Refuse("malformed answer");
  if (answer[1] != 90) IO.Refuse("refused the tunnel (code " + std::to_string(answer[1]) + ")");
}

void Socks5Tunnel(TProxyIO& IO, const TSocketProxy& Proxy, const std::string& Host, std::uint16_t Port) {
  const bool login = !Proxy.Username.empty();
  IO.Send(login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
  std::array<unsigned char, 2> choice{};
  IO.Receive(choice.data(), choice.size());
  if (choice[0] != 5) IO.Refuse("malformed answer");
  if (choice[1] == 2 && login) {
    if (Proxy.Username.size() > 255 || Proxy.Password.size() > 255) IO.Refuse("user name or password too long");
    std::string auth = "\x01";
    auth += static_cast<char>(Proxy.Username.size());
    auth += Proxy.Username;
    auth += static_cast<char>(Proxy.Password.size());
    auth += Proxy.Password;
    IO.Send(auth);
    std::array<unsigned char, 2> verdict{};
    IO.Receive(verdict.data(), verdict.size());
    if (verdict[1] != 0) IO.Refuse("user name or password refused");
  } else if (choice[1] != 0) {
    IO.Refuse("no acceptable authentication method");
  }

  std::string request("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, Host.c_str(), &v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, Host.c_str(), &v6) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (Host.size() > 255) IO.Refuse("host name too long");
    request += '\x03';
    request += static_cast<char>(Host.size());
    request += Host;
  }
  request += PortBytes(Port);
  IO.Send(request);

  std::array<unsigned char, 4> reply{};
  IO.Receive(reply.data(), reply.size());
  if (reply[0] != 5) IO.Refuse("malformed answer");
  if (reply[1] != 0) IO.Refuse("refused the tunnel (code " + std::to_string(reply[1]) + ")");
  std::size_t bound = 0;
  switch (reply[3]) {
    case 1: bound = 4; break;
    case 4: bound = 16; break;
    case 3: bound = IO.ReceiveByte(); break;
    default: IO.Refuse("malformed answer");
  }
  std::vector<unsigned char> rest(bound + 2);
  IO.Receive(rest.data(), rest.size());
}

}  // namespace

void OpenProxyTunnel(TPeekSocket& Socket, const TSocketProxy& Proxy, const std::string& Host, std::uint16_t Port,
                     int TimeoutMs) {
  switch (Proxy.Kind) {
    case TSocketProxyKind::HTTP: {
      TProxyIO io(Socket, "HTTP", TimeoutMs);
      HTTPTunnel(io, Proxy, Host, Port);
      break;
    }
    case TSocketProxyKind::SOCKS4: {
      TProxyIO io(Socket, "SOCKS4", TimeoutMs);
      Socks4Tunnel(io, Proxy, Host, Port);
      break;
    }
    case TSocketProxyKind::SOCKS5: {
      TProxyIO io(Socket, "SOCKS5", TimeoutMs);
      Socks5Tunnel(io, Proxy, Host, Port);
      break;
    }
    case TSocketProxyKind::None:
      QNUtils::QNAssert(false, "OpenProxyTunnel: no proxy");
  }
}

}  // namespace QNPlatform
