#include "QNCore/UNetworkConnections.h"

#include <algorithm>

#include "Platform/NetShares/UCifsNetShares.h"
#include "QNCore/UCipherUtils.h"
#include "QNLogHelper/UDiary.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNLogHelper::SEVERITY_ERROR;
using QNLogHelper::SEVERITY_WARNING;
using QNPlatform::ERROR_ALREADY_ASSIGNED;
using QNPlatform::ERROR_DEVICE_ALREADY_REMEMBERED;
using QNPlatform::ERROR_NOT_CONNECTED;
using QNPlatform::NET_NO_ERROR;
using QNPlatform::NetErrorText;
using QNPlatform::TNetResult;
using QNUtils::Format;
using QNUtils::ResMsgFmt;
using QNUtils::SameText;
using QNUtils::TLogger;
using QNUtils::TMethodLogger;

namespace {

constexpr std::string_view MicrosoftAccountPrefix = "MicrosoftAccount\\";

bool StartsWithText(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// Empty when the system cannot tell: no name then carries the computer's prefix.
std::string ComputerName() {
  try {
    return QNUtils::UUtils::GetComputerName();
  } catch (const QNUtils::EOSError&) {
    return {};
  }
}

std::string DriveText(const std::string& LocalName) {
  return LocalName.empty() ? std::string("(no drive)") : LocalName;
}

std::string AssignedDifferent(const INetworkConnection& Cnx, const INetworkConnection& Existing) {
  return ResMsgFmt("NetworkManager.AssignedDifferent", Cnx.GetLocalName(), Existing.GetLocalName(),
                   Existing.GetRemoteName(), Existing.GetUserName());
}

}  // namespace

// ---- TCustomNetworkConnection -------------------------------------------------------------

void TCustomNetworkConnection::SetPassword(const std::string& Clear) {
  FEncrypedPassword = Clear.empty() ? std::string() : WideStrToUTFDES(FUserName, Clear);
}

std::string TCustomNetworkConnection::GetName() const {
  return FLocalName.empty() ? FRemoteName : FLocalName;
}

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
  return Format("%s => %s (%s) tag:%s", DriveText(FLocalName), FRemoteName, FUserName, FTag);
}

// ---- TEstablishedNetworkConnection --------------------------------------------------------

void TEstablishedNetworkConnection::Assign(const INetworkConnection& Source) {
  TCustomNetworkConnection::Assign(Source);
  if (const auto* established = dynamic_cast<const IEstablishedNetworkConnection*>(&Source)) {
    FExisting = established->GetExisting();
    FComment = established->GetComment();
  }
}

// ---- TNetworkUserName ---------------------------------------------------------------------

bool TNetworkUserName::Equal(std::string_view A, std::string_view B) {
  return SameText(GetFullUserName(A), GetFullUserName(B));
}

std::string TNetworkUserName::GetFullUserName(std::string_view Name) {
  if (StartsWithText(Name, MicrosoftAccountPrefix))
    return std::string(Name.substr(MicrosoftAccountPrefix.size()));
  const std::string computer = ComputerName();
  if (!computer.empty() && StartsWithText(Name, computer + "\\"))
    return std::string(Name.substr(Name.find('\\') + 1));
  return std::string(Name);
}

// ---- TNetworkConnectionManager ------------------------------------------------------------

TNetworkConnectionManager::TNetworkConnectionManager(std::shared_ptr<QNPlatform::INetShares> Shares)
    : FShares(Shares ? std::move(Shares) : QNPlatform::CreateNetShares()),
      FAppender(std::make_shared<QNLogHelper::TNullAppender>()) {}

TNetworkConnectionManager::~TNetworkConnectionManager() {
  if (!FAutoClose) return;
  // A destructor must not raise: what CloseConnections could not report goes to the log.
  try {
    CloseConnections();
  } catch (const std::exception& E) {
    TLogger::Error("TNetworkConnectionManager.Destroy: %s", std::string(E.what()));
  }
}

void TNetworkConnectionManager::SetAppender(QNLogHelper::IAppenderPtr Value) {
  FAppender = Value ? std::move(Value) : std::make_shared<QNLogHelper::TNullAppender>();
}

TNetResult TNetworkConnectionManager::GetUser(const std::string& Name, std::string& UserName) {
  TNetResult result = FShares->GetUser(Name, UserName);
  if (result == ERROR_NOT_CONNECTED) {
    TLogger::Warn(
        "WNetGetUser returns ERROR_NOT_CONNECTED which should be impossible there, try to use "
        "current user.");
    result = FShares->GetUser("", UserName);
  }
  return result;
}

void TNetworkConnectionManager::RefreshConnections() {
  TMethodLogger log("TNetworkConnectionManager.GetConnectedResources");
  FConnections.clear();
  std::vector<QNPlatform::TNetResource> resources;
  if (const TNetResult result = FShares->EnumConnections(resources); result != NET_NO_ERROR) {
    log.Error("WnetOpenEnum failed with error %d: %s.", result, NetErrorText(result));
    return;
  }
  for (const QNPlatform::TNetResource& resource : resources) {
    auto cnx = std::make_shared<TEstablishedNetworkConnection>();
    cnx->SetLocalName(resource.LocalName);
    cnx->SetRemoteName(resource.RemoteName);
    cnx->SetComment(resource.Comment);
    cnx->SetExisting(true);
    std::string user;
    if (const TNetResult result = GetUser(cnx->GetName(), user); result != NET_NO_ERROR) {
      log.Error("WNetGetUser failed with error %d: %s.", result, NetErrorText(result));
      user.clear();
    }
    cnx->SetUserName(user);
    FConnections.push_back(cnx);
    log.Log("Found: %s", cnx->ToString());
  }
}

IEstablishedNetworkConnectionPtr TNetworkConnectionManager::FindByName(
    std::string_view Name) const {
  if (Name.empty()) return nullptr;
  for (const IEstablishedNetworkConnectionPtr& cnx : FConnections) {
    if (SameText(cnx->GetLocalName(), Name) || SameText(cnx->GetRemoteName(), Name)) return cnx;
  }
  return nullptr;
}

IEstablishedNetworkConnectionPtr TNetworkConnectionManager::FindByTag(std::string_view Tag) const {
  for (const IEstablishedNetworkConnectionPtr& cnx : FConnections) {
    if (SameText(cnx->GetTag(), Tag)) return cnx;
  }
  return nullptr;
}

void TNetworkConnectionManager::AddOrUpdate(const IEstablishedNetworkConnectionPtr& Cnx) {
  // An empty tag is no tag: untagged descriptions must not replace one another (nor a
  // connection found on the machine).
  auto found = FConnections.end();
  if (!Cnx->GetTag().empty()) {
    found = std::find_if(FConnections.begin(), FConnections.end(),
                         [&](const IEstablishedNetworkConnectionPtr& c) {
                           return SameText(c->GetTag(), Cnx->GetTag());
                         });
  }
  if (found == FConnections.end()) {
    found = std::find_if(FConnections.begin(), FConnections.end(),
                         [&](const IEstablishedNetworkConnectionPtr& c) {
                           return SameText(c->GetName(), Cnx->GetName());
                         });
  }
  if (found == FConnections.end()) {
    FConnections.push_back(Cnx);
  } else {
    *found = Cnx;
  }
}

void TNetworkConnectionManager::Remove(const IEstablishedNetworkConnectionPtr& Cnx) {
  FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), Cnx),
                     FConnections.end());
}

std::string TNetworkConnectionManager::GetNextFreeDrive() {
  for (char letter = 'Z'; letter >= 'C'; --letter) {
    const std::string drive = std::string(1, letter) + ":";
    const bool listed = std::any_of(
        FConnections.begin(), FConnections.end(),
        [&](const IEstablishedNetworkConnectionPtr& c) { return SameText(c->GetName(), drive); });
    if (listed || FShares->GetDriveType(drive) != QNPlatform::DRIVE_UNKNOWN) continue;
    std::string remote;
    if (FShares->GetConnection(drive, remote) == ERROR_NOT_CONNECTED) return drive;
  }
  return {};
}

IEstablishedNetworkConnectionPtr TNetworkConnectionManager::GetConnectionInfo(
    const std::string& Name) {
  auto cnx = std::make_shared<TEstablishedNetworkConnection>();
  if (Name.size() == 2 && Name[1] == ':') {
    std::string remote;
    if (const TNetResult result = FShares->GetConnection(Name, remote); result != NET_NO_ERROR) {
      TLogger::Error("WNetGetConnection fails: " + NetErrorText(result));
      return nullptr;
    }
    cnx->SetLocalName(Name);
    cnx->SetRemoteName(remote);
  } else {
    cnx->SetRemoteName(Name);
  }
  std::string user;
  if (const TNetResult result = GetUser(Name, user); result != NET_NO_ERROR) {
    TLogger::Error("WNetGetUser fails: " + NetErrorText(result));
    return nullptr;
  }
  cnx->SetUserName(user);
  if (cnx->GetLocalName().empty()) {
    TLogger::Debug("Retrieved from existing connection: (no drive) --> %s (%s)",
                   cnx->GetRemoteName(), user);
  } else {
    TLogger::Debug("Retrieved from existing connection: %s --> %s (%s)", cnx->GetLocalName(),
                   cnx->GetRemoteName(), user);
  }
  return cnx;
}

TOpenConnectionType TNetworkConnectionManager::OpenConnection(const INetworkConnection& Cnx,
                                                              bool Force, std::string& Reason) {
  TMethodLogger log("TNetworkConnectionManager.OpenConnection", "%s->%s(%s)", Cnx.GetName(),
                    Cnx.GetRemoteName(), Cnx.GetUserName());
  // A mapping that the manager did not make is never removed: a forced one goes over it, and it
  // shows again once the forced one is removed.
  bool over = false;
  if (const IEstablishedNetworkConnectionPtr old = FindByName(Cnx.GetName())) {
    if (SameText(old->GetLocalName(), Cnx.GetLocalName()) &&
        SameText(old->GetRemoteName(), Cnx.GetRemoteName())) {
      if (TNetworkUserName::Equal(old->GetUserName(), Cnx.GetUserName())) {
        log.Log("Ok, same resource was found: resused.");
        return TOpenConnectionType::Existing;
      }
      if (!Force || Cnx.GetUserName().empty()) {
        log.Log("Ok, same resource but different username: resued (not forced).");
        Reason = AssignedDifferent(Cnx, *old);
        log.Warn(Reason);
        return TOpenConnectionType::Existing;
      }
      log.Log("Ok, same resource but different username (new:%s, existing:%s) recreate.",
              Cnx.GetUserName(), old->GetUserName());
      Remove(old);
      over = old->GetExisting();
      std::string closeReason;
      if (!over && !CloseConnection(*old, closeReason)) {
        log.Error("Can't close remote connexion: %s", closeReason);
      }
    } else if (!Force) {
      log.Log("Resource was different and not forced == > error");
      Reason = AssignedDifferent(Cnx, *old);
      return TOpenConnectionType::Error;
    }
  }

  const std::string password = Cnx.GetPassword();
  TNetResult result = FShares->AddConnection(Cnx.GetLocalName(), Cnx.GetRemoteName(), password,
                                             Cnx.GetUserName(), over);
  if (result == NET_NO_ERROR) {
    log.Info("Ok, connection %s created.", Cnx.ToString());
    return TOpenConnectionType::Ok;
  }
  Reason = NetErrorText(result);
  if (!Force || (result != ERROR_ALREADY_ASSIGNED && result != ERROR_DEVICE_ALREADY_REMEMBERED)) {
    log.Error(Reason);
    return TOpenConnectionType::Error;
  }
  log.Log("Resource already assigned ==> Delete old connection.");
  // Only a mapping of the manager's own is cancelled; any other stays underneath.
  const IEstablishedNetworkConnectionPtr holder = FindByName(Cnx.GetName());
  over = !holder || holder->GetExisting();
  if (!over) {
    result = FShares->CancelConnection(Cnx.GetName(), true);
    if (result != NET_NO_ERROR && result != ERROR_NOT_CONNECTED) {
      Reason = NetErrorText(result);
      log.Error(Reason);
      return TOpenConnectionType::Error;
    }
  }
  result = FShares->AddConnection(Cnx.GetLocalName(), Cnx.GetRemoteName(), password,
                                  Cnx.GetUserName(), over);
  if (result != NET_NO_ERROR) {
    Reason = NetErrorText(result);
    log.Error(Reason);
    return TOpenConnectionType::Error;
  }
  log.Info("Ok, connection recreated.");
  return TOpenConnectionType::Recreated;
}

int TNetworkConnectionManager::OpenConnections(const std::vector<INetworkConnectionPtr>& List,
                                               bool Force) {
  QNUtils::QNAssert(
      std::none_of(List.begin(), List.end(), [](const INetworkConnectionPtr& c) { return !c; }),
      "TNetworkConnectionManager.OpenConnections: nil connection");
  RefreshConnections();
  int count = 0;
  std::string errors;
  for (const INetworkConnectionPtr& description : List) {
    try {
      std::string reason;
      const TOpenConnectionType type = OpenConnection(*description, Force, reason);
      if (type == TOpenConnectionType::Error) {
        FAppender->Append(SEVERITY_ERROR,
                          ResMsgFmt("NetworkManager.CreateError", description->GetLocalName(),
                                    description->GetRemoteName(), reason),
                          0, true);
        continue;
      }
      auto cnx = std::make_shared<TEstablishedNetworkConnection>();
      cnx->Assign(*description);
      // A recreated mapping is the manager's own: it goes again at CloseConnections, which lets
      // the user's mapping underneath show again.
      cnx->SetExisting(type == TOpenConnectionType::Existing);
      AddOrUpdate(cnx);
      ++count;
      if (type == TOpenConnectionType::Recreated) {
        FAppender->Append(SEVERITY_WARNING,
                          ResMsgFmt("NetworkManager.Recreated", description->GetLocalName(),
                                    description->GetRemoteName(), reason),
                          0, true);
      }
    } catch (const std::exception& E) {
      FAppender->Append(SEVERITY_ERROR,
                        ResMsgFmt("NetworkManager.CreateError", description->GetLocalName(),
                                  description->GetRemoteName(), std::string(E.what())),
                        0, false);
      errors += (errors.empty() ? "" : "; ") + std::string(E.what());
    }
  }
  if (!errors.empty())
    throw ENetworkConnectionManager(Format("Cannot establish all network connexions: %s", errors));
  return count;
}

bool TNetworkConnectionManager::CloseConnection(const INetworkConnection& Cnx,
                                                std::string& Reason) {
  const TNetResult result = FShares->CancelConnection(Cnx.GetName(), true);
  if (result == NET_NO_ERROR || result == ERROR_NOT_CONNECTED) return true;
  Reason = NetErrorText(result);
  TLogger::Error("WNetCancelConnection2 Error (%d) %s", result, Reason);
  return false;
}

void TNetworkConnectionManager::CloseConnections() {
  while (!FConnections.empty()) {
    const IEstablishedNetworkConnectionPtr cnx = FConnections.back();
    FConnections.pop_back();
    std::string reason;
    if (!cnx->GetExisting() && !CloseConnection(*cnx, reason)) {
      FAppender->Append(SEVERITY_WARNING,
                        ResMsgFmt("NetworkManager.CancelError", cnx->GetName(), reason), 0, false);
    }
  }
}

bool TNetworkConnectionManager::TestConnection(const INetworkConnection& Cnx, std::string& Reason) {
  TMethodLogger log("TNetworkConnectionManager.TestConnection", "%s->%s(%s)", Cnx.GetName(),
                    Cnx.GetRemoteName(), Cnx.GetUserName());
  const IEstablishedNetworkConnectionPtr existing = GetConnectionInfo(Cnx.GetRemoteName());
  if (existing && SameText(existing->GetLocalName(), Cnx.GetLocalName()) &&
      SameText(existing->GetRemoteName(), Cnx.GetRemoteName()) &&
      SameText(existing->GetUserName(), Cnx.GetUserName())) {
    log.Log("Ok, same resource was found: resused.");
    return true;
  }
  const std::string drive = Cnx.GetLocalName().empty() ? std::string() : GetNextFreeDrive();
  const TNetResult result = FShares->AddConnection(drive, Cnx.GetRemoteName(), Cnx.GetPassword(),
                                                   Cnx.GetUserName(), false);
  if (result != NET_NO_ERROR) {
    Reason = NetErrorText(result);
    return false;
  }
  const TNetResult removed = drive.empty() ? FShares->CancelConnection(Cnx.GetRemoteName(), false)
                                           : FShares->CancelConnection(drive, true);
  if (removed != NET_NO_ERROR) log.Warn("The test connection stays: " + NetErrorText(removed));
  return true;
}

}  // namespace QNCore
