#include "QNSupport/THttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace QNTests {

THttpsServer::THttpsServer(const std::string& CertFile, const std::string& KeyFile) {
  // A client that gave up closes its end: writing there must fail, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  FContext = SSL_CTX_new(TLS_server_method());
  if (!FContext || SSL_CTX_use_certificate_chain_file(FContext, CertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(FContext, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(FContext);
    throw std::runtime_error("the test server's certificate does not load");
  }
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(FListen, 8) != 0 || getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (FListen >= 0) close(FListen);
    SSL_CTX_free(FContext);
    throw std::runtime_error("the test server cannot listen");
  }
  FPort = ntohs(address.sin_port);
  FThread = std::thread([this] { Run(); });
}

THttpsServer::~THttpsServer() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
  }
  FReleased.notify_all();
  FThread.join();
  close(FListen);
  SSL_CTX_free(FContext);
}

void THttpsServer::Serve(const std::string& Path, std::string Body, TServeMode Mode) {
  std::lock_guard<std::mutex> guard(FLock);
  FFiles[Path] = {std::move(Body), Mode};
}

void THttpsServer::Release() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FRelease = true;
  }
  FReleased.notify_all();
}

bool THttpsServer::WaitReleased() {
  std::unique_lock<std::mutex> guard(FLock);
  FReleased.wait(guard, [this] { return FRelease || FStop; });
  return !FStop;
}

void THttpsServer::Run() {
  while (!FStop) {
    pollfd wait{FListen, POLLIN, 0};
    if (poll(&wait, 1, 50) != 1) continue;
    const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that stops talking must not keep the server from its stop.
    timeval timeout{1, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(FContext);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) Answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(client);
    ERR_clear_error();
  }
}

bool THttpsServer::Send(SSL* Ssl, const std::string& Bytes) {
  std::size_t done = 0;
  while (done < Bytes.size()) {
    const int sent = SSL_write(Ssl, Bytes.data() + done, static_cast<int>(Bytes.size() - done));
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

void THttpsServer::Answer(SSL* Ssl) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int got = SSL_read(Ssl, buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  ++FRequests;
  const std::size_t start = request.find(' ') + 1;
  const std::string path = request.substr(start, request.find(' ', start) - start);
  TFile file;
  {
    std::lock_guard<std::mutex> guard(FLock);
    const auto found = FFiles.find(path);
    if (found == FFiles.end()) {
      Send(Ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    file = found->second;
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  if (file.Mode != TServeMode::smNoLength) head += "Content-Length: " + std::to_string(file.Body.size()) + "\r\n";
  if (!Send(Ssl, head + "\r\n")) return;
  const std::size_t half = file.Body.size() / 2;
  const bool whole = file.Mode == TServeMode::smWhole || file.Mode == TServeMode::smNoLength;
  if (!Send(Ssl, file.Body.substr(0, whole ? file.Body.size() : half))) return;
  FBodyBytes += static_cast<long>(whole ? file.Body.size() : half);
  if (file.Mode == TServeMode::smStalled) {
    std::unique_lock<std::mutex> guard(FLock);
    FReleased.wait(guard, [this] { return FStop.load(); });
  } else if (file.Mode == TServeMode::smHeld && WaitReleased()) {
    if (Send(Ssl, file.Body.substr(half))) FBodyBytes += static_cast<long>(file.Body.size() - half);
  }
}

}  // namespace QNTests
