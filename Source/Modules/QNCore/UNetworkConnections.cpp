#include "QNCore/UNetworkConnections.h"

#include "QNCore/UCipherUtils.h"
#include "QNUtils/UFormat.h"

namespace QNCore {

using QNUtils::Format;

// ---- TCustomNetworkConnection -------------------------------------------------------------

void TCustomNetworkConnection::SetPassword(const std::string& Clear) {
  FEncrypedPassword = Clear.empty() ? std::string() : WideStrToUTFDES(FUserName, Clear);
}

std::string TCustomNetworkConnection::GetName() const { return FLocalName.empty() ? FRemoteName : FLocalName; }

std::string TCustomNetworkConnection::GetPassword() const {
  if (FUserName.empty() || FEncrypedPassword.empty()) return {};
  return UTFDESToWideStr(FUserName, FEncrypedPassword);
}

void TCustomNetworkConnection::Assign(const INetworkConnection& Source) {
  FLocalName = Source.GetLocalName();
  FRemoteName = Source.GetRemoteName();
  FUserName = Source.GetUserName();
  FEncrypedPassword = Source.GetEncypedPassword();
  FTag = Source.GetTag();
}

std::string TCustomNetworkConnection::ToString() const {
  return Format("%s => %s (%s) tag:%s", FLocalName.empty() ? std::string("(no drive)") : FLocalName, FRemoteName,
                FUserName, FTag);
}

// ---- TEstablishedNetworkConnection --------------------------------------------------------

void TEstablishedNetworkConnection::Assign(const INetworkConnection& Source) {
  TCustomNetworkConnection::Assign(Source);
  if (const auto* established = dynamic_cast<const IEstablishedNetworkConnection*>(&Source)) {
    FExisting = established->GetExisting();
    FComment = established->GetComment();
  }
}

}  // namespace QNCore
