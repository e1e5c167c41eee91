// The client socket against the test peer: plain TCP, TLS verification (good, wrong host,
// unknown root, expired, no root file), the proxy handshakes byte by byte and through relays.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "Common/TTestFolder.h"
#include "Peer/UPeerPKI.h"
#include "Peer/UPeerRelay.h"
#include "Peer/UPeerServer.h"
#include "Platform/Socket/UProxyTunnel.h"
#include "Platform/Socket/UTCPBlockSocket.h"

using namespace QNPlatform;
using namespace QNTestPeer;

namespace {

constexpr int TIMEOUT = 30000;

void Echo(TPeerConnection& Connection) {
  char buffer[4096];
  while (Connection.CanRead(TIMEOUT)) {
    const int n = Connection.RecvBuffer(buffer, sizeof buffer);
    if (n <= 0) return;
    Connection.SendBuffer(buffer, n);
  }
}

std::string RoundTrip(TTCPBlockSocket& Socket, const std::string& Text) {
  Socket.SendBuffer(Text.data(), static_cast<int>(Text.size()));
  std::string answer;
  char buffer[256];
  while (answer.size() < Text.size()) {
    if (!Socket.CanRead(TIMEOUT)) break;
    const int n = Socket.RecvBuffer(buffer, sizeof buffer);
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

class SocketTest : public ::testing::Test {
 protected:
  QNTests::TTestFolder FFolder;
};

TEST_F(SocketTest, TcpEchoAndPeerClose) {
  TPeerServer server(Echo);
  TTCPBlockSocket socket;
  socket.Connect("127.0.0.1", server.Port(), TIMEOUT);
  socket.SetTimeout(TIMEOUT);
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_EQ(RoundTrip(socket, "hello"), "hello");
  EXPECT_EQ(socket.LastError(), 0);
  server.Stop();
  ASSERT_TRUE(socket.CanRead(TIMEOUT));
  char b;
  EXPECT_EQ(socket.RecvBuffer(&b, 1), 0);
  socket.CloseSocket();
  socket.CloseSocket();
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_THROW(socket.SendBuffer("x", 1), ESynapseError);
}

TEST_F(SocketTest, ConnectByHostNameTriesItsAddresses) {
  TPeerServer server(Echo);
  TTCPBlockSocket socket;
  socket.Connect("localhost", server.Port(), TIMEOUT);
  EXPECT_EQ(RoundTrip(socket, "abc"), "abc");
}

TEST_F(SocketTest, RefusedAndUnresolvableGiveSocketErrors) {
  std::uint16_t closedPort;
  {
    TPeerServer server(Echo);
    closedPort = server.Port();
  }
  TTCPBlockSocket socket;
  EXPECT_THROW(socket.Connect("127.0.0.1", closedPort, TIMEOUT), ESynapseError);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_THROW(socket.Connect("no-such-host.invalid", 9055, TIMEOUT), ESynapseError);
}

TEST_F(SocketTest, ReceiveTimeOutRaisesAndRecordsTheError) {
  TPeerServer server([](TPeerConnection& C) { C.CanRead(TIMEOUT); });
  TTCPBlockSocket socket;
  socket.Connect("127.0.0.1", server.Port(), TIMEOUT);
  socket.SetTimeout(100);
  char b;
  EXPECT_FALSE(socket.CanRead(100));
  try {
    socket.RecvBuffer(&b, 1);
    FAIL() << "no time-out";
  } catch (const ESynapseError& E) {
    EXPECT_NE(std::string(E.what()).find("timed out"), std::string::npos) << E.what();
  }
  EXPECT_NE(socket.LastError(), 0);
}

// --- TLS ---

class TlsTest : public SocketTest {
 protected:
  TlsTest() : FPKI(FFolder.Path()) {}
  TPeerPKI FPKI;
};

TEST_F(TlsTest, GoodCertificateVerifiesByNameAndByAddress) {
  TPeerServer server(Echo, &FPKI.Good());
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TTCPBlockSocket socket;
    socket.Connect(host, server.Port(), TIMEOUT);
    socket.SetTimeout(TIMEOUT);
    socket.StartTLS({FPKI.CAFile(), true});
    EXPECT_TRUE(socket.UsesTLS());
    EXPECT_EQ(RoundTrip(socket, std::string(100000, 'q')), std::string(100000, 'q')) << host;
  }
}

TEST_F(TlsTest, BadCertificatesAreRefused) {
  struct TRow {
    const char* Name;
    const TPeerCertificate* Certificate;
    std::string CAFile;
    const char* Reason;
  };
  const TRow rows[] = {
      {"wrong host", &FPKI.WrongHost(), FPKI.CAFile(), "mismatch"},
      {"unknown root", &FPKI.UnknownCA(), FPKI.CAFile(), "issuer"},
      {"expired", &FPKI.Expired(), FPKI.CAFile(), "expired"},
      // No root file: the system's trust store, which does not know the test root.
      {"no root file", &FPKI.Good(), "", "issuer"},
  };
  for (const TRow& row : rows) {
    TPeerServer server(Echo, row.Certificate);
    TTCPBlockSocket socket;
    socket.Connect("localhost", server.Port(), TIMEOUT);
    socket.SetTimeout(TIMEOUT);
    try {
      socket.StartTLS({row.CAFile, true});
      ADD_FAILURE() << row.Name << ": accepted";
    } catch (const ESSLVerifyError& E) {
      EXPECT_NE(std::string(E.what()).find(row.Reason), std::string::npos) << row.Name << ": " << E.what();
    }
  }
}

TEST_F(TlsTest, WithoutVerificationOnlyTheCallerVouchesForTheServer) {
  TPeerServer server(Echo, &FPKI.WrongHost());
  TTCPBlockSocket socket;
  socket.Connect("localhost", server.Port(), TIMEOUT);
  socket.SetTimeout(TIMEOUT);
  socket.StartTLS({"", false});
  EXPECT_EQ(RoundTrip(socket, "unchecked"), "unchecked");
}

TEST_F(TlsTest, MissingRootFileIsAClearError) {
  TPeerServer server(Echo, &FPKI.Good());
  TTCPBlockSocket socket;
  socket.Connect("localhost", server.Port(), TIMEOUT);
  try {
    socket.StartTLS({FFolder.Path() + "/absent.crt", true});
    FAIL() << "accepted";
  } catch (const ESSLVerifyError&) {
    FAIL() << "not a verification failure";
  } catch (const ESynapseError& E) {
    EXPECT_NE(std::string(E.what()).find("absent.crt"), std::string::npos) << E.what();
  }
}

TEST_F(TlsTest, TlsToAPlainServerFails) {
  TPeerServer server([](TPeerConnection& C) { C.SendBuffer("HTTP/1.0 400 no\r\n\r\n", 19); });
  TTCPBlockSocket socket;
  socket.Connect("localhost", server.Port(), TIMEOUT);
  socket.SetTimeout(TIMEOUT);
  EXPECT_THROW(socket.StartTLS({FPKI.CAFile(), true}), ESynapseError);
}

// --- Proxy handshakes, byte by byte ---

// A socket that records what is sent and answers from a script.
class TScriptedSocket : public TPeekSocket {
 public:
  explicit TScriptedSocket(std::string Answer) : FAnswer(std::move(Answer)) {}
  bool CanRead(int) override { return !FAnswer.empty(); }
  int PeekBuffer(void* Buffer, int Count) override {
    const int n = std::min<int>(Count, static_cast<int>(FAnswer.size()));
    FAnswer.copy(static_cast<char*>(Buffer), static_cast<std::size_t>(n));
    return n;
  }
  int RecvBuffer(void* Buffer, int Count) override {
    const int n = PeekBuffer(Buffer, Count);
    FAnswer.erase(0, static_cast<std::size_t>(n));
    return n;
  }
  int SendBuffer(const void* Buffer, int Count) override {
    Sent.append(static_cast<const char*>(Buffer), static_cast<std::size_t>(Count));
    return Count;
  }
  void CloseSocket() noexcept override {}
  std::string Sent;
  std::string FAnswer;
};

std::string Bytes(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s += static_cast<char>(v);
  return s;
}

TEST(ProxyTunnelTest, HandshakeBytes) {
  struct TRow {
    const char* Name;
    TSocketProxy Proxy;
    std::string Host;
    std::string Answer;
    std::string Expected;
    // What follows the proxy's answer belongs to the tunnel.
    std::string Left = "";
  };
  const TRow rows[] = {
      {"HTTP without user", {TSocketProxyKind::HTTP, "p", 8080, "", ""}, "127.0.0.1",
       "HTTP/1.1 200 OK\r\n\r\n", "CONNECT 127.0.0.1:9055 HTTP/1.0\r\nHost: 127.0.0.1:9055\r\n\r\n"},
      {"HTTP with user", {TSocketProxyKind::HTTP, "p", 8080, "bob", "secret"}, "backup.example",
       "HTTP/1.0 200 Connection established\r\nX: y\r\n\r\n",
       "CONNECT backup.example:9055 HTTP/1.0\r\nHost: backup.example:9055\r\n"
       "Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n\r\n"},
      {"HTTP with the tunnel's first bytes", {TSocketProxyKind::HTTP, "p", 8080, "", ""}, "127.0.0.1",
       "HTTP/1.1 200 OK\r\n\r\n\r\n\r\nserver", "CONNECT 127.0.0.1:9055 HTTP/1.0\r\nHost: 127.0.0.1:9055\r\n\r\n",
       "\r\n\r\nserver"},
      {"SOCKS4 address, password never sent", {TSocketProxyKind::SOCKS4, "p", 1080, "bob", "secret"}, "127.0.0.1",
       Bytes({0, 90, 0, 0, 0, 0, 0, 0}), Bytes({4, 1, 0x23, 0x5F, 127, 0, 0, 1, 'b', 'o', 'b', 0})},
      {"SOCKS4a name", {TSocketProxyKind::SOCKS4, "p", 1080, "", ""}, "ab.c",
       Bytes({0, 90, 0, 0, 0, 0, 0, 0}), Bytes({4, 1, 0x23, 0x5F, 0, 0, 0, 1, 0, 'a', 'b', '.', 'c', 0})},
      {"SOCKS5 without user", {TSocketProxyKind::SOCKS5, "p", 1080, "", ""}, "127.0.0.1",
       Bytes({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 1}),
       Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x23, 0x5F})},
      {"SOCKS5 with user and name", {TSocketProxyKind::SOCKS5, "p", 1080, "u", "pw"}, "ab.c",
       Bytes({5, 2, 1, 0, 5, 0, 0, 3, 2, 'x', 'y', 0, 1}),
       Bytes({5, 2, 0, 2, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 0x23, 0x5F})},
  };
  for (const TRow& row : rows) {
    TScriptedSocket socket(row.Answer);
    OpenProxyTunnel(socket, row.Proxy, row.Host, 9055, TIMEOUT);
    EXPECT_EQ(socket.Sent, row.Expected) << row.Name;
    EXPECT_EQ(socket.FAnswer, row.Left) << row.Name << ": answer not read exactly";
  }
}

TEST(ProxyTunnelTest, RefusalsAndMalformedAnswers) {
  struct TRow {
    const char* Name;
    TSocketProxyKind Kind;
    std::string Answer;
  };
  const TRow rows[] = {
      {"HTTP 407", TSocketProxyKind::HTTP, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"},
      {"HTTP garbage", TSocketProxyKind::HTTP, "SSH-2.0-x\r\n\r\n"},
      {"HTTP endless head", TSocketProxyKind::HTTP, "HTTP/1.0 200 OK\r\n" + std::string(20000, 'x')},
      {"HTTP closed", TSocketProxyKind::HTTP, "HTTP/1.0 2"},
      {"SOCKS4 rejected", TSocketProxyKind::SOCKS4, Bytes({0, 91, 0, 0, 0, 0, 0, 0})},
      {"SOCKS5 no method", TSocketProxyKind::SOCKS5, Bytes({5, 0xFF})},
      {"SOCKS5 refused", TSocketProxyKind::SOCKS5, Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"SOCKS5 bad address type", TSocketProxyKind::SOCKS5, Bytes({5, 0, 5, 0, 0, 9})},
  };
  for (const TRow& row : rows) {
    TScriptedSocket socket(row.Answer);
    EXPECT_THROW(OpenProxyTunnel(socket, {row.Kind, "p", 1, "", ""}, "127.0.0.1", 9055, TIMEOUT), ESynapseError)
        << row.Name;
  }
}

// --- Through the relays ---

TEST_F(SocketTest, EchoThroughEachRelay) {
  TPeerServer server(Echo);
  struct TRow {
    TRelayKind Relay;
    TSocketProxyKind Kind;
    const char* Host;
    const char* User;
    const char* Password;
  };
  const TRow rows[] = {
      {TRelayKind::HTTP, TSocketProxyKind::HTTP, "127.0.0.1", "", ""},
      {TRelayKind::HTTP, TSocketProxyKind::HTTP, "localhost", "bob", "s3cret"},
      {TRelayKind::SOCKS4, TSocketProxyKind::SOCKS4, "127.0.0.1", "bob", ""},
      {TRelayKind::SOCKS4, TSocketProxyKind::SOCKS4, "localhost", "", ""},
      {TRelayKind::SOCKS5, TSocketProxyKind::SOCKS5, "127.0.0.1", "", ""},
      {TRelayKind::SOCKS5, TSocketProxyKind::SOCKS5, "localhost", "bob", "s3cret"},
  };
  for (const TRow& row : rows) {
    TPeerRelay relay(row.Relay, row.User, row.Password);
    TTCPBlockSocket socket;
    socket.SetProxy({row.Kind, "127.0.0.1", relay.Port(), row.User, row.Password});
    socket.Connect(row.Host, server.Port(), TIMEOUT);
    socket.SetTimeout(TIMEOUT);
    EXPECT_EQ(RoundTrip(socket, "through"), "through") << row.Host << " " << row.User;
    const TRelayRequest seen = relay.LastRequest();
    EXPECT_EQ(seen.Target, std::string(row.Host) + ":" + std::to_string(server.Port()));
    EXPECT_EQ(seen.Username, row.User);
    EXPECT_TRUE(seen.Authenticated);
  }
}

TEST_F(SocketTest, RelayRefusalsAreSocketErrors) {
  TPeerServer server(Echo);
  for (TRelayKind kind : {TRelayKind::HTTP, TRelayKind::SOCKS4, TRelayKind::SOCKS5}) {
    TPeerRelay relay(kind, "bob", "right");
    const TSocketProxyKind proxy = kind == TRelayKind::HTTP     ? TSocketProxyKind::HTTP
                                   : kind == TRelayKind::SOCKS4 ? TSocketProxyKind::SOCKS4
                                                                : TSocketProxyKind::SOCKS5;
    TTCPBlockSocket socket;
    socket.SetProxy({proxy, "127.0.0.1", relay.Port(), kind == TRelayKind::SOCKS4 ? "eve" : "bob", "wrong"});
    EXPECT_THROW(socket.Connect("127.0.0.1", server.Port(), TIMEOUT), ESynapseError);
    EXPECT_FALSE(socket.IsOpen());
  }
}

TEST_F(TlsTest, TlsThroughSocks5RelayVerifiesTheServerNotTheProxy) {
  TPeerServer server(Echo, &FPKI.Good());
  TPeerRelay relay(TRelayKind::SOCKS5);
  TTCPBlockSocket socket;
  socket.SetProxy({TSocketProxyKind::SOCKS5, "127.0.0.1", relay.Port(), "", ""});
  socket.Connect("localhost", server.Port(), TIMEOUT);
  socket.SetTimeout(TIMEOUT);
  socket.StartTLS({FPKI.CAFile(), true});
  EXPECT_EQ(RoundTrip(socket, "secure"), "secure");
}

}  // namespace
