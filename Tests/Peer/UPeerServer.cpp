#include "Peer/UPeerServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace QNTestPeer {

struct TPeerConnection::TTLS {
  SSL_CTX* Context = nullptr;
  SSL* Session = nullptr;
  ~TTLS() {
    if (Session) SSL_free(Session);
    if (Context) SSL_CTX_free(Context);
  }
};

TPeerConnection::TPeerConnection(int Handle) : FHandle(Handle) {}

TPeerConnection::~TPeerConnection() { CloseSocket(); }

bool TPeerConnection::AcceptTLS(const TPeerCertificate& Certificate) {
  FTLS = std::make_unique<TTLS>();
  FTLS->Context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(FTLS->Context, Certificate.CertFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(FTLS->Context, Certificate.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("test peer: cannot load the server certificate");
  }
  FTLS->Session = SSL_new(FTLS->Context);
  SSL_set_fd(FTLS->Session, FHandle);
  const bool ok = SSL_accept(FTLS->Session) == 1;
  ERR_clear_error();
  return ok;
}

bool TPeerConnection::ReceiveExact(void* Buffer, int Count, int TimeoutMs) {
  auto* at = static_cast<unsigned char*>(Buffer);
  while (Count > 0) {
    if (!CanRead(TimeoutMs)) return false;
    const int got = RecvBuffer(at, Count);
    if (got <= 0) return false;
    at += got;
    Count -= got;
  }
  return true;
}

void TPeerConnection::Interrupt() noexcept {
  if (FHandle >= 0) shutdown(FHandle, SHUT_RDWR);
}

bool TPeerConnection::CanRead(int TimeoutMs) {
  if (FHandle < 0) throw QNPlatform::ESynapseError("test peer: connection closed");
  if (FTLS && SSL_pending(FTLS->Session) > 0) return true;
  pollfd entry{FHandle, POLLIN, 0};
  int n;
  do {
    n = poll(&entry, 1, TimeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

int TPeerConnection::RecvBuffer(void* Buffer, int Count) {
  if (FHandle < 0) throw QNPlatform::ESynapseError("test peer: connection closed");
  if (FTLS) {
    const int n = SSL_read(FTLS->Session, Buffer, Count);
    ERR_clear_error();
    return n > 0 ? n : 0;
  }
  ssize_t n;
  do {
    n = recv(FHandle, Buffer, static_cast<std::size_t>(Count), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<int>(n) : 0;
}

int TPeerConnection::SendBuffer(const void* Buffer, int Count) {
  const auto* at = static_cast<const unsigned char*>(Buffer);
  int left = Count;
  while (left > 0) {
    if (FHandle < 0) throw QNPlatform::ESynapseError("test peer: connection closed");
    const int n = FTLS ? SSL_write(FTLS->Session, at, left)
                       : static_cast<int>(send(FHandle, at, static_cast<std::size_t>(left), MSG_NOSIGNAL));
    if (n <= 0) {
      ERR_clear_error();
      throw QNPlatform::ESynapseError("test peer: send failed");
    }
    at += n;
    left -= n;
  }
  return Count;
}

void TPeerConnection::CloseSocket() noexcept {
  if (FHandle < 0) return;
  FTLS.reset();
  close(FHandle);
  FHandle = -1;
}

std::unique_ptr<TPeerConnection> ConnectLocal(std::uint16_t Port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return nullptr;
  }
  return std::make_unique<TPeerConnection>(s);
}

TPeerServer::TPeerServer(THandler Handler, const TPeerCertificate* Certificate, const TPeerListen& Listen)
    : FHandler(std::move(Handler)) {
  // A client that hangs up while the server-side TLS layer writes must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (Certificate) FCertificate = std::make_unique<TPeerCertificate>(*Certificate);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Listen.Port);
  if (inet_pton(AF_INET, Listen.Address.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("test peer: " + Listen.Address + " is no address of the loopback network 127.0.0.0/8");
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A peer restarted on its former port must not wait for the old connections to time out.
  const int reuse = 1;
  socklen_t length = sizeof address;
  if (FListener < 0 || setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FListener, 16) != 0 ||
      getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string why = std::strerror(errno);
    if (FListener >= 0) close(FListener);
    throw std::runtime_error("test peer: cannot listen at " + Listen.Address + ":" + std::to_string(Listen.Port) + ": " + why);
  }
  FPort = ntohs(address.sin_port);
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

TPeerServer::~TPeerServer() { Stop(); }

std::string TPeerServer::LastError() const {
  std::lock_guard guard(FLock);
  return FLastError;
}

void TPeerServer::AcceptLoop() {
  while (!FStopping) {
    pollfd entry{FListener, POLLIN, 0};
    if (poll(&entry, 1, 50) <= 0) continue;
    const int s = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    auto connection = std::make_shared<TPeerConnection>(s);
    ++FAccepted;
    std::lock_guard guard(FLock);
    FConnections.push_back(connection);
    FWorkers.emplace_back([this, connection] { Serve(connection); });
  }
}

void TPeerServer::Serve(const std::shared_ptr<TPeerConnection>& Connection) {
  try {
    if (!FCertificate || Connection->AcceptTLS(*FCertificate)) FHandler(*Connection);
  } catch (const std::exception& E) {
    std::lock_guard guard(FLock);
    FLastError = E.what();
  }
  Connection->Interrupt();
  ++FFinished;
}

void TPeerServer::Stop() {
  if (FStopping.exchange(true)) return;
  if (FAcceptor.joinable()) FAcceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(FLock);
    for (auto& c : FConnections) c->Interrupt();
    workers.swap(FWorkers);
  }
  for (auto& w : workers) w.join();
  FConnections.clear();
  if (FListener >= 0) close(FListener);
  FListener = -1;
}

}  // namespace QNTestPeer
