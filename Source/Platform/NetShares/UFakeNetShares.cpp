#include "Platform/NetShares/UFakeNetShares.h"

#include <algorithm>

#include "QNUtils/UUtils.h"

namespace QNPlatform {
namespace {

std::string Upper(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return Text;
}

// The name a connection holds: its drive, or its share when it has none.
const std::string& HeldName(const std::string& LocalName, const std::string& RemoteName) {
  return LocalName.empty() ? RemoteName : LocalName;
}

}  // namespace

void TFakeNetShares::AddShare(const std::string& RemoteName, const std::string& UserName,
                              const std::string& Password) {
  FShares.push_back({RemoteName, UserName, Password});
}

void TFakeNetShares::Connect(const std::string& LocalName, const std::string& RemoteName,
                             const std::string& UserName) {
  FConnections.push_back({Upper(LocalName), RemoteName, UserName});
}

void TFakeNetShares::UseDrive(const std::string& Drive) {
  FUsedDrives.insert(Upper(Drive));
}

std::vector<std::string> TFakeNetShares::Connections() const {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < FConnections.size(); ++i) {
    const TConnection& c = FConnections[i];
    result.push_back((c.LocalName.empty() ? std::string("(no drive)") : c.LocalName) + " " +
                     c.RemoteName + " " + c.UserName + (IsHidden(i) ? " (hidden)" : ""));
  }
  return result;
}

TNetResult TFakeNetShares::TakeFailure(TOperation Operation) {
  const auto found = FFailures.find(Operation);
  if (found == FFailures.end()) return NET_NO_ERROR;
  const TNetResult code = found->second;
  FFailures.erase(found);
  return code;
}

bool TFakeNetShares::IsHidden(std::size_t Index) const {
  const TConnection& c = FConnections[Index];
  for (std::size_t later = Index + 1; later < FConnections.size(); ++later) {
    const TConnection& other = FConnections[later];
    if (other.LocalName.empty() == c.LocalName.empty() &&
        QNUtils::SameText(HeldName(other.LocalName, other.RemoteName),
                          HeldName(c.LocalName, c.RemoteName))) {
      return true;
    }
  }
  return false;
}

const TFakeNetShares::TConnection* TFakeNetShares::Holder(const std::string& Name) const {
  const bool drive = IsDriveName(Name);
  for (std::size_t i = FConnections.size(); i-- > 0;) {
    const TConnection& c = FConnections[i];
    if (c.LocalName.empty() != drive &&
        QNUtils::SameText(HeldName(c.LocalName, c.RemoteName), Name))
      return &c;
  }
  return nullptr;
}

TNetResult TFakeNetShares::EnumConnections(std::vector<TNetResource>& Resources) {
  Resources.clear();
  if (const TNetResult failure = TakeFailure(TOperation::Enum)) return failure;
  for (std::size_t i = 0; i < FConnections.size(); ++i) {
    if (!IsHidden(i))
      Resources.push_back({FConnections[i].LocalName, FConnections[i].RemoteName, ""});
  }
  return NET_NO_ERROR;
}

TNetResult TFakeNetShares::GetConnection(const std::string& LocalName, std::string& RemoteName) {
  if (const TNetResult failure = TakeFailure(TOperation::GetConnection)) return failure;
  if (!IsDriveName(LocalName)) return ERROR_BAD_DEVICE;
  const TConnection* holder = Holder(LocalName);
  if (!holder) return ERROR_NOT_CONNECTED;
  RemoteName = holder->RemoteName;
  return NET_NO_ERROR;
}

TNetResult TFakeNetShares::GetUser(const std::string& Name, std::string& UserName) {
  if (const TNetResult failure = TakeFailure(TOperation::GetUser)) return failure;
  if (Name.empty()) {
    UserName = FCurrentUser;
    return NET_NO_ERROR;
  }
  const TConnection* holder = Holder(Name);
  for (std::size_t i = FConnections.size(); !holder && i-- > 0;) {
    if (!IsHidden(i) && QNUtils::SameText(FConnections[i].RemoteName, Name))
      holder = &FConnections[i];
  }
  if (!holder) return ERROR_NOT_CONNECTED;
  UserName = holder->UserName;
  return NET_NO_ERROR;
}

unsigned TFakeNetShares::GetDriveType(const std::string& Drive) {
  if (!IsDriveName(Drive)) return DRIVE_NO_ROOT_DIR;
  if (FUsedDrives.contains(Upper(Drive))) return DRIVE_FIXED;
  return Holder(Drive) ? DRIVE_REMOTE : DRIVE_UNKNOWN;
}

TNetResult TFakeNetShares::AddConnection(const std::string& LocalName,
                                         const std::string& RemoteName, const std::string& Password,
                                         const std::string& UserName, bool OverConnection) {
  FCalls.push_back("Add " + (LocalName.empty() ? std::string("(no drive)") : LocalName) + " " +
                   RemoteName + " " + UserName + (OverConnection ? " over" : ""));
  if (const TNetResult failure = TakeFailure(TOperation::Add)) return failure;
  if (!LocalName.empty() && !IsDriveName(LocalName)) return ERROR_BAD_DEVICE;
  if (FUsedDrives.contains(Upper(LocalName))) return ERROR_ALREADY_ASSIGNED;
  if (Holder(HeldName(LocalName, RemoteName)) && !OverConnection) {
    return LocalName.empty() ? ERROR_SESSION_CREDENTIAL_CONFLICT : ERROR_ALREADY_ASSIGNED;
  }
  const auto share = std::find_if(FShares.begin(), FShares.end(), [&](const TShare& s) {
    return QNUtils::SameText(s.RemoteName, RemoteName);
  });
  if (share == FShares.end()) return ERROR_BAD_NET_NAME;
  const std::string user = UserName.empty() ? FCurrentUser : UserName;
  if (!QNUtils::SameText(share->UserName, user) || share->Password != Password)
    return ERROR_LOGON_FAILURE;
  FConnections.push_back({Upper(LocalName), RemoteName, user});
  return NET_NO_ERROR;
}

TNetResult TFakeNetShares::CancelConnection(const std::string& Name, bool Force) {
  FCalls.push_back("Cancel " + Name + (Force ? " force" : ""));
  if (const TNetResult failure = TakeFailure(TOperation::Cancel)) return failure;
  const TConnection* holder = Holder(Name);
  if (!holder) return ERROR_NOT_CONNECTED;
  FConnections.erase(FConnections.begin() + (holder - FConnections.data()));
  return NET_NO_ERROR;
}

}  // namespace QNPlatform
