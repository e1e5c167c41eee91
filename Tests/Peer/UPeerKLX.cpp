#include "Peer/UPeerKLX.h"

#include <chrono>
#include <thread>

#include "CommLib/KLX/UKLXSerial.h"
#include "CommLib/UPacketStreams.h"

namespace QNTestPeer {

using namespace QNCore;

namespace {
constexpr int IDLE_TIMEOUT = 600000;
constexpr int MAX_MESSAGE = 64 << 20;
}  // namespace

TPeerKLXServer::TPeerKLXServer(const TKLXLibrary& BaseLib, const TPeerCertificate* Certificate,
                               const TPeerListen& Listen)
    : FBaseLib(BaseLib) {
  FServer = std::make_unique<TPeerServer>([this](TPeerConnection& C) { Serve(C); }, Certificate, Listen);
}

TPeerKLXServer::~TPeerKLXServer() { FServer->Stop(); }

void TPeerKLXServer::Handle(const std::string& Procedure, THandler Handler) {
  HandleInSession(Procedure, [Handler = std::move(Handler)](TKLXVariants& A, TPeerSession&) { return Handler(A); });
}

void TPeerKLXServer::HandleInSession(const std::string& Procedure, TSessionHandler Handler) {
  std::lock_guard guard(FLock);
  FHandlers[Procedure] = std::move(Handler);
}

void TPeerKLXServer::RequireLogin(std::set<std::string> Open) {
  std::lock_guard guard(FLock);
  FOpenBeforeLogin = std::move(Open);
}

void TPeerKLXServer::SetLibraryVersion(std::uint16_t Major, std::uint16_t Minor) {
  std::lock_guard guard(FLock);
  FLibraryVersion = {Major, Minor};
}

void TPeerKLXServer::OnSessionEnd(std::function<void(TPeerSession&)> Handler) {
  std::lock_guard guard(FLock);
  FOnSessionEnd = std::move(Handler);
}

void TPeerKLXServer::SetFaults(const TPeerFaults& Faults) {
  std::lock_guard guard(FLock);
  FFaults = Faults;
}

std::vector<std::string> TPeerKLXServer::CallLog() const {
  std::lock_guard guard(FLock);
  return FCallLog;
}

TKLXVariants TPeerKLXServer::LastArguments(const std::string& Procedure) const {
  std::lock_guard guard(FLock);
  const auto it = FLastArguments.find(Procedure);
  return it == FLastArguments.end() ? TKLXVariants() : it->second;
}

void TPeerKLXServer::Serve(TPeerConnection& Connection) {
  int idleLimit = IDLE_TIMEOUT;
  {
    std::lock_guard guard(FLock);
    if (FFaults.IdleLimitMs > 0) idleLimit = FFaults.IdleLimitMs;
  }
  // A read time-out leaves by its exception, which closes the connection.
  TSynapseInputStream socketIn(Connection, idleLimit);
  TPacketedInputStream packets(socketIn, true);
  TInflateStream input(packets, true, MAX_MESSAGE);
  TSynapseOutputStream socketOut(Connection);
  TPackedDeflateOutputStream deflate(socketOut, 50);
  TBufferedOutputStream output(deflate, MAX_MESSAGE);
  int callNumber = 0;
  TPeerSession session;
  session.Id = ++FSessions;
  // What a server drops with the connection, it drops on every way out of this loop.
  struct TEnd {
    TPeerKLXServer& Server;
    TPeerSession& Session;
    ~TEnd() {
      std::function<void(TPeerSession&)> handler;
      {
        std::lock_guard guard(Server.FLock);
        handler = Server.FOnSessionEnd;
      }
      if (handler) handler(Session);
    }
  } end{*this, session};
  for (;;) {
    TKLXSerializer serializer(input, output);
    TGUID lib;
    std::string name;
    TKLXVariants arguments;
    TKLXTypes types;
    try {
      serializer.ReadCall(lib, name, arguments, types);
      input.Skip();
    } catch (const EUnexpectedEOF&) {
      return;  // the client hung up
    }
    ++callNumber;
    TPeerFaults faults;
    TSessionHandler handler;
    bool refused = false;
    std::pair<std::uint16_t, std::uint16_t> libraryVersion{FBaseLib.MajorVersion(), FBaseLib.MinorVersion()};
    {
      std::lock_guard guard(FLock);
      FCallLog.push_back(name);
      FLastArguments[name] = arguments;
      faults = FFaults;
      const auto it = FHandlers.find(name);
      if (it != FHandlers.end()) handler = it->second;
      refused = !lib.IsZero() && FOpenBeforeLogin && session.User.empty() && !FOpenBeforeLogin->contains(name);
      if (FLibraryVersion) libraryVersion = *FLibraryVersion;
    }
    if (faults.CloseAtCall == callNumber) return;
    if (faults.DelayMs > 0 && faults.DelayProcedure == name) {
      std::this_thread::sleep_for(std::chrono::milliseconds(faults.DelayMs));
    }
    if (faults.BrokenPacketProcedure == name) {
      const unsigned char broken[] = {0xFF, 0xFF, 0xFF, 0xF0, 0};
      Connection.SendBuffer(broken, sizeof broken);
      continue;
    }
    if (faults.MalformedProcedure == name) {
      serializer.Writer().WriteHeader(KLX::STRING);
      output.Flush(false);
      continue;
    }
    if (faults.TruncatedStringProcedure == name) {
      // One value: a string of 16 bytes, of which 3 follow.
      serializer.Writer().WriteWord(1);
      serializer.Writer().WriteHeader(KLX::STRING);
      serializer.Writer().WriteHeader(16);
      output.WriteBuffer("abc", 3, 0);
      output.Flush(false);
      continue;
    }

    const bool system = lib.IsZero();
    const TKLXProcedure* proc = system ? FSystemLib.Find(name) : FBaseLib.Find(name);
    std::vector<TKLXVariant*> pointers;
    for (auto& a : arguments) pointers.push_back(&a);
    bool disconnect = false;
    try {
      const auto injected = faults.Exceptions.find(name);
      if (injected != faults.Exceptions.end()) throw TPeerException(injected->second.first, injected->second.second);
      if (!system && lib != FBaseLib.GUID()) throw EKLXSysError("KLX: library " + lib.ToString() + " not served");
      if (!proc) throw EKLXSysError("KLX: method '" + name + "' not found");
      if (proc->Arguments().size() != arguments.size()) throw EKLXSysError("KLX: wrong argument count");
      if (refused) throw TPeerException("EAccessDenied", "not logged in");
      TKLXVariant result;
      if (name == "KLXConnect") {
        arguments[0] = faults.Major;
        arguments[1] = faults.Minor;
      } else if (name == "KLXQueryLibrary") {
        const bool served = arguments[0].AsString() == FBaseLib.GUID().ToString();
        if (served) {
          arguments[1] = libraryVersion.first;
          arguments[2] = libraryVersion.second;
        }
        result = served;
      } else if (name == "KLXPing") {
        ++FPings;
      } else if (name == "KLXDisconnect") {
        ++FDisconnects;
        disconnect = true;
      } else if (handler) {
        result = handler(arguments, session);
        // Outputs a handler leaves unset are answered as null where the declaration allows it.
        for (std::size_t i = 0; i < arguments.size(); ++i) {
          const TKLXType type = proc->Arguments()[i];
          if (TKLXHelper::IsOutParam(type) && (type & KLX::NULLABLE) && arguments[i].IsEmpty()) {
            arguments[i] = TKLXVariant::Null();
          }
        }
      } else {
        throw EKLXSysError("KLX: method '" + name + "' not implemented by the test peer");
      }
      serializer.WriteResult(*proc, pointers, result);
    } catch (const std::exception& E) {
      output.Cancel();
      serializer.WriteException(E);
    }
    if (faults.TrailingBytesProcedure == name) {
      const unsigned char trailer[] = {0xDE, 0xAD, 0xBE, 0xEF};
      output.WriteBuffer(trailer, sizeof trailer, 0);
    }
    output.Flush(true);
    if (disconnect) return;
  }
}

}  // namespace QNTestPeer
