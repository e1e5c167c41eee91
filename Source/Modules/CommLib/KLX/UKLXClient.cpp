#include "CommLib/KLX/UKLXClient.h"

#include "QNUtils/UMessages.h"

namespace QNCore {

using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

TKLXServerProxy::TKLXServerProxy(TPacketedInputStreamBase& InStream, TBufferedOutputStream& OutStream)
    : FInStream(InStream), FOutStream(OutStream) {}

void TKLXServerProxy::CheckConnected() const {
  if (!FConnected) throw EKLXSysError(ResMsg("KLXNotConnected"));
}

void TKLXServerProxy::Connect(std::uint16_t& VersionMajor, std::uint16_t& VersionMinor) {
  if (FConnected) throw EKLXSysError(ResMsg("KLXAlreadyConnected"));
  TKLXVariant major(std::uint16_t{1}), minor(std::uint16_t{0});
  TKLXVariant* arguments[] = {&major, &minor};
  DoCall(FSystemLib.Connect(), arguments, false);
  VersionMajor = static_cast<std::uint16_t>(major.AsInteger());
  VersionMinor = static_cast<std::uint16_t>(minor.AsInteger());
  if (VersionMajor == 0 || VersionMinor != 0) {
    throw EKLXSysError(ResMsgFmt("KLXUnsupportedProtocol", static_cast<int>(VersionMajor), static_cast<int>(VersionMinor)));
  }
  FConnected = true;
}

void TKLXServerProxy::Disconnect() {
  CheckConnected();
  // Whatever the answer, the session is over for this side.
  FConnected = false;
  DoCall(FSystemLib.Disconnect(), {}, false);
}

bool TKLXServerProxy::QueryLibrary(const TGUID& GUID, std::uint16_t& VersionMajor, std::uint16_t& VersionMinor) {
  CheckConnected();
  TKLXVariant name(GUID.ToString()), major(VersionMajor), minor(VersionMinor);
  TKLXVariant* arguments[] = {&name, &major, &minor};
  const TKLXVariant served = DoCall(FSystemLib.QueryLibrary(), arguments, false);
  VersionMajor = static_cast<std::uint16_t>(major.AsInteger());
  VersionMinor = static_cast<std::uint16_t>(minor.AsInteger());
  return served.AsBool();
}

TKLXVariant TKLXServerProxy::Call(const TKLXProcedure& Proc, TKLXArguments Arguments, bool AllowKLXCompression) {
  CheckConnected();
  return DoCall(Proc, Arguments, AllowKLXCompression);
}

void TKLXServerProxy::Ping() {
  CheckConnected();
  DoCall(FSystemLib.Ping(), {}, false);
}

TKLXVariant TKLXServerProxy::DoCall(const TKLXProcedure& Proc, TKLXArguments Arguments, bool AllowKLXCompression) {
  std::lock_guard guard(FLock);
  TKLXSerializer serializer(FInStream, FOutStream);
  try {
    serializer.WriteCall(Proc, Arguments);
  } catch (...) {
    FOutStream.Cancel();
    throw;
  }
  FOutStream.Flush(AllowKLXCompression);
  TKLXVariant result;
  try {
    serializer.ReadResult(Proc, Arguments, result);
  } catch (...) {
    // A skip that fails leaves with its own transport error: the stream is broken then, and the
    // caller must drop the connection rather than keep it.
    FInStream.Skip();
    throw;
  }
  return result;
}

}  // namespace QNCore
