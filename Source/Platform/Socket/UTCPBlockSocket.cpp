#include "Platform/Socket/UTCPBlockSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Socket/UProxyTunnel.h"

namespace QNPlatform {

namespace {

std::string OpenSSLErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Waits for Events on Handle at most TimeoutMs (negative: no limit); false on time-out.
bool WaitFor(int Handle, short Events, int TimeoutMs) {
  pollfd entry{Handle, Events, 0};
  for (;;) {
    const int n = poll(&entry, 1, TimeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void SetBlocking(int Handle, bool Blocking) {
  const int flags = fcntl(Handle, F_GETFL, 0);
  fcntl(Handle, F_SETFL, Blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// One TCP connection to the first address of Host:Port that answers within TimeoutMs.
int ConnectTCP(const std::string& Host, std::uint16_t Port, int TimeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(Port);
  const int rc = getaddrinfo(Host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw ESynapseError("Cannot resolve host \"" + Host + "\": " + gai_strerror(rc));
  std::string lastReason = "no address";
  int handle = -1;
  for (addrinfo* a = found; a && handle < 0; a = a->ai_next) {
    const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      lastReason = std::strerror(errno);
      continue;
    }
    SetBlocking(s, false);
    int err = 0;
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!WaitFor(s, POLLOUT, TimeoutMs > 0 ? TimeoutMs : -1)) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err == 0) {
      SetBlocking(s, true);
      const int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      handle = s;
    } else {
      lastReason = std::strerror(err);
      close(s);
    }
  }
  freeaddrinfo(found);
  if (handle < 0) throw ESynapseError("Cannot connect to " + Host + ":" + service + ": " + lastReason);
  return handle;
}

// Raw send and receive that never raise SIGPIPE: the TLS layer writes through them too.
int BioWrite(BIO* Bio, const char* Data, int Length) {
  const ssize_t n = send(static_cast<int>(BIO_get_fd(Bio, nullptr)), Data, static_cast<std::size_t>(Length), MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}
int BioRead(BIO* Bio, char* Data, int Length) {
  const ssize_t n = recv(static_cast<int>(BIO_get_fd(Bio, nullptr)), Data, static_cast<std::size_t>(Length), 0);
  return n < 0 ? -1 : static_cast<int>(n);
}
long BioCtrl(BIO* Bio, int Command, long Number, void* Pointer) {
  switch (Command) {
    case BIO_C_SET_FD:
      BIO_set_data(Bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(Pointer))));
      BIO_set_init(Bio, 1);
      (void)Number;
      return 1;
    case BIO_C_GET_FD:
      return static_cast<long>(reinterpret_cast<intptr_t>(BIO_get_data(Bio)));
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quenlar socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

bool IsIPAddress(const std::string& Host) {
  in6_addr buffer{};
  return inet_pton(AF_INET, Host.c_str(), &buffer) == 1 || inet_pton(AF_INET6, Host.c_str(), &buffer) == 1;
}

}  // namespace

class TTCPBlockSocket::TTLS {
 public:
  TTLS(int Handle, const std::string& Host, const TTLSOptions& Options) {
    FContext.reset(SSL_CTX_new(TLS_client_method()));
    if (!FContext) throw ESynapseError("TLS: " + OpenSSLErrors());
    SSL_CTX_set_min_proto_version(FContext.get(), TLS1_2_VERSION);
    if (Options.VerifyServer) {
      const int loaded = Options.CAFile.empty() ? SSL_CTX_set_default_verify_paths(FContext.get())
                                                : SSL_CTX_load_verify_locations(FContext.get(), Options.CAFile.c_str(), nullptr);
      if (loaded != 1) {
        throw ESynapseError("TLS: cannot load the root certificates" +
                            (Options.CAFile.empty() ? std::string(" of the system") : " of \"" + Options.CAFile + "\"") +
                            ": " + OpenSSLErrors());
      }
      // The handshake itself fails on an unverifiable or missing certificate.
      SSL_CTX_set_verify(FContext.get(), SSL_VERIFY_PEER, nullptr);
    }
    FSSL.reset(SSL_new(FContext.get()));
    if (!FSSL) throw ESynapseError("TLS: " + OpenSSLErrors());
    BIO* bio = BIO_new(SocketMethod());
    int handle = Handle;
    BIO_ctrl(bio, BIO_C_SET_FD, 0, &handle);
    SSL_set_bio(FSSL.get(), bio, bio);
    if (!IsIPAddress(Host)) SSL_set_tlsext_host_name(FSSL.get(), Host.c_str());
    if (Options.VerifyServer) {
      X509_VERIFY_PARAM* param = SSL_get0_param(FSSL.get());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int named = IsIPAddress(Host) ? X509_VERIFY_PARAM_set1_ip_asc(param, Host.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, Host.c_str(), Host.size());
      if (named != 1) throw ESynapseError("TLS: cannot check the host name \"" + Host + "\"");
    }
    ERR_clear_error();
    if (SSL_connect(FSSL.get()) != 1) {
      const long verdict = SSL_get_verify_result(FSSL.get());
      if (Options.VerifyServer && verdict != X509_V_OK) {
        throw ESSLVerifyError(std::string("TLS: the server's certificate does not verify: ") +
                              X509_verify_cert_error_string(verdict));
      }
      const int err = errno;
      const std::string reason = OpenSSLErrors();
      throw ESynapseError("TLS handshake failed: " + (reason == "unknown TLS error" && err ? std::strerror(err) : reason));
    }
    if (Options.VerifyServer) {
      X509* certificate = SSL_get1_peer_certificate(FSSL.get());
      if (!certificate) throw ESSLVerifyError("TLS: the server sent no certificate");
      X509_free(certificate);
      const long verdict = SSL_get_verify_result(FSSL.get());
      if (verdict != X509_V_OK) {
        throw ESSLVerifyError(std::string("TLS: the server's certificate does not verify: ") +
                              X509_verify_cert_error_string(verdict));
      }
    }
  }
  TTLS(const TTLS&) = delete;
  TTLS& operator=(const TTLS&) = delete;

  bool Pending() const { return SSL_pending(FSSL.get()) > 0; }

  // Returns the bytes moved (0: closed by the peer), or -1 with errno set.
  int Read(void* Buffer, int Count) { return Finish(SSL_read(FSSL.get(), Buffer, Count), true); }
  int Write(const void* Buffer, int Count) { return Finish(SSL_write(FSSL.get(), Buffer, Count), false); }

  void Shutdown() noexcept { SSL_shutdown(FSSL.get()); }

 private:
  int Finish(int Result, bool Reading) {
    if (Result > 0) return Result;
    const int saved = errno;
    const int kind = SSL_get_error(FSSL.get(), Result);
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN && Reading) return 0;
    if (kind == SSL_ERROR_SYSCALL && saved == 0 && Reading) return 0;  // closed without close_notify
    errno = (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) ? EAGAIN : (saved ? saved : EPROTO);
    return -1;
  }

  // Owned through deleters: a failed handshake leaves the constructor by an exception.
  struct TFree {
    void operator()(SSL_CTX* Context) const { SSL_CTX_free(Context); }
    void operator()(SSL* Session) const { SSL_free(Session); }
  };
  std::unique_ptr<SSL_CTX, TFree> FContext;
  std::unique_ptr<SSL, TFree> FSSL;
};

TTCPBlockSocket::TTCPBlockSocket() = default;

TTCPBlockSocket::~TTCPBlockSocket() { CloseSocket(); }

void TTCPBlockSocket::Fail(const std::string& Operation, int ErrorCode) {
  FLastError = ErrorCode;
  const bool timeout = ErrorCode == EAGAIN || ErrorCode == EWOULDBLOCK;
  throw ESynapseError(Operation + ": " + (timeout ? std::string("Connection timed out") : std::strerror(ErrorCode)));
}

void TTCPBlockSocket::CheckOpen(const char* Operation) const {
  if (FHandle < 0) throw ESynapseError(std::string(Operation) + ": the socket is not connected");
}

void TTCPBlockSocket::Connect(const std::string& Host, std::uint16_t Port, int ConnectTimeOutMs) {
  QNUtils::QNAssert(FHandle < 0, "TTCPBlockSocket.Connect: already connected");
  FLastError = 0;
  const bool proxied = FProxy.Kind != TSocketProxyKind::None;
  FHandle = proxied ? ConnectTCP(FProxy.Host, FProxy.Port, ConnectTimeOutMs) : ConnectTCP(Host, Port, ConnectTimeOutMs);
  FHost = Host;
  if (!proxied) return;
  try {
    OpenProxyTunnel(*this, FProxy, Host, Port, ConnectTimeOutMs);
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TTCPBlockSocket::SetTimeout(int TimeoutMs) {
  CheckOpen("SetTimeout");
  FTimeoutMs = TimeoutMs;
  timeval limit{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
  setsockopt(FHandle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void TTCPBlockSocket::StartTLS(const TTLSOptions& Options) {
  CheckOpen("StartTLS");
  QNUtils::QNAssert(!FTLS, "TTCPBlockSocket.StartTLS: TLS already running");
  FTLS = std::make_unique<TTLS>(FHandle, FHost, Options);
}

bool TTCPBlockSocket::UsesTLS() const { return FTLS != nullptr; }

bool TTCPBlockSocket::CanRead(int TimeoutMs) {
  CheckOpen("CanRead");
  if (FTLS && FTLS->Pending()) return true;
  pollfd entry{FHandle, POLLIN, 0};
  for (;;) {
    const int n = poll(&entry, 1, TimeoutMs);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) Fail("CanRead", errno);
  }
}

int TTCPBlockSocket::RawRecv(void* Buffer, int Count, int Flags) {
  for (;;) {
    const ssize_t n = recv(FHandle, Buffer, static_cast<std::size_t>(Count), Flags);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int TTCPBlockSocket::RawSend(const void* Buffer, int Count) {
  for (;;) {
    const ssize_t n = send(FHandle, Buffer, static_cast<std::size_t>(Count), MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int TTCPBlockSocket::RecvBuffer(void* Buffer, int Count) {
  CheckOpen("RecvBuffer");
  QNUtils::QNAssert(Count > 0, "TTCPBlockSocket.RecvBuffer: Count must be positive");
  const int n = FTLS ? FTLS->Read(Buffer, Count) : RawRecv(Buffer, Count);
  if (n < 0) Fail("Receive", errno);
  return n;
}

int TTCPBlockSocket::PeekBuffer(void* Buffer, int Count) {
  CheckOpen("PeekBuffer");
  QNUtils::QNAssert(Count > 0 && !FTLS, "TTCPBlockSocket.PeekBuffer: only a positive Count before TLS");
  const int n = RawRecv(Buffer, Count, MSG_PEEK);
  if (n < 0) Fail("Receive", errno);
  return n;
}

int TTCPBlockSocket::SendBuffer(const void* Buffer, int Count) {
  CheckOpen("SendBuffer");
  const auto* at = static_cast<const unsigned char*>(Buffer);
  int left = Count;
  while (left > 0) {
    const int n = FTLS ? FTLS->Write(at, left) : RawSend(at, left);
    if (n <= 0) Fail("Send", n < 0 ? errno : EPIPE);
    at += n;
    left -= n;
  }
  return Count;
}

void TTCPBlockSocket::CloseSocket() noexcept {
  if (FHandle < 0) return;
  if (FTLS && FLastError == 0) FTLS->Shutdown();
  FTLS.reset();
  close(FHandle);
  FHandle = -1;
}

}  // namespace QNPlatform
