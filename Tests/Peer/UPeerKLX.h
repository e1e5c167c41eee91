// The test peer's KLX server: the server side of the session (handshake, library query, ping,
// disconnect) and the procedures of a base library, each answered by a handler the test or the
// peer's stores register, with fault injection: exception answers of any class, a closed
// connection at the N-th call, delays, malformed answers and broken packets, other protocol
// versions. Configure before or between calls; handlers run on the server's threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CommLib/KLX/UKLXLibrary.h"
#include "Peer/UPeerServer.h"

namespace QNTestPeer {

// What goes wrong, and where. Procedure names are the wire names ("KLXPing" included).
struct TPeerFaults {
  std::uint16_t Major = 1;
  std::uint16_t Minor = 0;
  // Procedure -> class name and message of the exception answered instead of the result.
  std::map<std::string, std::pair<std::string, std::string>> Exceptions;
  // The connection is closed, without an answer, when its call number N (1-based, every call
  // of the connection counted, the handshake included) arrives; 0: never.
  int CloseAtCall = 0;
  // Calls of this procedure are answered only after DelayMs.
  std::string DelayProcedure;
  int DelayMs = 0;
  // Calls of this procedure get an answer whose header is no valid answer header (a KLX
  // protocol error in a well-formed packet).
  std::string MalformedProcedure;
  // Calls of this procedure get a packet with a negative length (a broken stream).
  std::string BrokenPacketProcedure;
  // A connection opened while this is set is closed by the peer when no call arrives for this
  // long, as a server drops idle clients; 0: the peer's own generous limit.
  int IdleLimitMs = 0;
  // Calls of this procedure get an answer of one string whose length runs past the end of its
  // packet (a truncated answer in a well-formed packet).
  std::string TruncatedStringProcedure;
  // Calls of this procedure get their answer followed, in the same packet, by bytes that no
  // value claims.
  std::string TrailingBytesProcedure;
};

// What the peer keeps of one connection, as a server keeps its session: who logged in on it.
struct TPeerSession {
  std::uint64_t Id = 0;  // the connection's number, unique for the server's life
  std::string User;      // empty: nobody
};

class TPeerKLXServer {
 public:
  // Arguments arrive as sent (outputs empty); the handler stores outputs into them and returns
  // the function result (empty for a procedure); nullable outputs it leaves empty go as null.
  // An exception leaving it is answered as a KLX exception of its class.
  using THandler = std::function<QNCore::TKLXVariant(QNCore::TKLXVariants& Arguments)>;
  // The same, with the session of the connection the call came on.
  using TSessionHandler = std::function<QNCore::TKLXVariant(QNCore::TKLXVariants& Arguments, TPeerSession& Session)>;

  // Serves BaseLib (not owned; must outlive the server) at Listen, under TLS with Certificate if
  // given.
  explicit TPeerKLXServer(const QNCore::TKLXLibrary& BaseLib, const TPeerCertificate* Certificate = nullptr,
                          const TPeerListen& Listen = {});
  ~TPeerKLXServer();

  std::uint16_t Port() const { return FServer->Port(); }
  void Handle(const std::string& Procedure, THandler Handler);
  void HandleInSession(const std::string& Procedure, TSessionHandler Handler);
  // Called with the session of every connection that ends, however it ends (the client hung up
  // or disconnected, a fault or Stop closed it), on that connection's thread.
  void OnSessionEnd(std::function<void(TPeerSession&)> Handler);
  void SetFaults(const TPeerFaults& Faults);
  // From now on a connection whose session has no user gets an exception answer ("not logged
  // in") to every procedure of the base library but those of Open; the system library's
  // (handshake, library query, ping, disconnect) are always served.
  void RequireLogin(std::set<std::string> Open);
  // The version the library query answers for the base library (the description's unless set).
  void SetLibraryVersion(std::uint16_t Major, std::uint16_t Minor);

  int PingCount() const { return FPings.load(); }
  int DisconnectCount() const { return FDisconnects.load(); }
  int ConnectionCount() const { return FServer->Accepted(); }
  // Connections the peer has finished serving (the client hung up, or a fault ended them).
  int EndedCount() const { return FServer->Finished(); }
  // Every call's procedure name, in arrival order, over all connections.
  std::vector<std::string> CallLog() const;
  // The arguments of the last call of Procedure.
  QNCore::TKLXVariants LastArguments(const std::string& Procedure) const;
  void Stop() { FServer->Stop(); }

 private:
  void Serve(TPeerConnection& Connection);

  const QNCore::TKLXLibrary& FBaseLib;
  QNCore::TKLXSystemLibrary1_0 FSystemLib;
  mutable std::mutex FLock;
  TPeerFaults FFaults;
  std::map<std::string, TSessionHandler> FHandlers;
  std::function<void(TPeerSession&)> FOnSessionEnd;
  std::atomic<std::uint64_t> FSessions{0};
  std::optional<std::set<std::string>> FOpenBeforeLogin;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> FLibraryVersion;
  std::vector<std::string> FCallLog;
  std::map<std::string, QNCore::TKLXVariants> FLastArguments;
  std::atomic<int> FPings{0};
  std::atomic<int> FDisconnects{0};
  std::unique_ptr<TPeerServer> FServer;  // last: its threads use the members above
};

// An exception of any class name, as the peer answers it.
class TPeerException : public QNUtils::Exception {
 public:
  TPeerException(std::string ClassName, std::string Message)
      : QNUtils::Exception(std::move(Message)), FClassName(std::move(ClassName)) {}
  const char* ClassName() const noexcept override { return FClassName.c_str(); }

 private:
  std::string FClassName;
};

}  // namespace QNTestPeer
