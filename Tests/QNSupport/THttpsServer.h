// A small HTTPS server of the tests on 127.0.0.1 (port 0): files by path, each served in one of
// the ways a download must cope with (whole, without a size, cut short, stalled, or held after
// its first half until released). One connection at a time on its own thread; stopped and
// joined with the object.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace QNTests {

enum class TServeMode {
  smWhole,      // Content-Length and every byte
  smNoLength,   // no Content-Length, the end of the connection ends the body
  smTruncated,  // Content-Length of the whole, then half of it and the end of the connection
  smStalled,    // Content-Length, half of the body, then nothing until the server stops
  smHeld,       // Content-Length, half of the body, the rest once Release() is called
};

class THttpsServer {
 public:
  // Serves with the PEM certificate and key. Raises std::runtime_error when it cannot listen.
  THttpsServer(const std::string& CertFile, const std::string& KeyFile);
  ~THttpsServer();
  THttpsServer(const THttpsServer&) = delete;
  THttpsServer& operator=(const THttpsServer&) = delete;

  // Any other path answers 404.
  void Serve(const std::string& Path, std::string Body, TServeMode Mode = TServeMode::smWhole);
  int Port() const { return FPort; }
  // "127.0.0.1:<port>".
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  int Requests() const { return FRequests; }
  // Bytes of bodies sent so far.
  long BodyBytesSent() const { return FBodyBytes; }
  void Release();

 private:
  struct TFile {
    std::string Body;
    TServeMode Mode;
  };
  void Run();
  void Answer(SSL* Ssl);
  bool Send(SSL* Ssl, const std::string& Bytes);
  // Waits until Release or the stop; false on the stop.
  bool WaitReleased();

  SSL_CTX* FContext = nullptr;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::atomic<long> FBodyBytes{0};
  std::mutex FLock;
  std::condition_variable FReleased;
  bool FRelease = false;
  std::map<std::string, TFile> FFiles;
  std::thread FThread;
};

}  // namespace QNTests
