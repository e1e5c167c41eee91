// The scriptable network-share layer for tests of the code above it: shares with the one user
// and password they accept, connections made outside the code under test, drives used by
// something else, and failures injected per operation. It records every attempt to change the
// connections. Connections follow INetShares: names compare ignoring case, and a connection
// made over another one hides it until it is cancelled. One thread uses an object.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/NetShares/UNetShares.h"

namespace QNPlatform {

class TFakeNetShares : public INetShares {
 public:
  enum class TOperation { Enum, GetConnection, GetUser, Add, Cancel };

  // The share RemoteName accepts UserName with Password.
  void AddShare(const std::string& RemoteName, const std::string& UserName,
                const std::string& Password);
  // A connection made by someone else (the user's own mapping), whatever the share accepts.
  void Connect(const std::string& LocalName, const std::string& RemoteName,
               const std::string& UserName);
  // The drive is used by something that is no connection (a local disk).
  void UseDrive(const std::string& Drive);
  // The user GetUser answers for an empty name; "CurrentUser" by default.
  void SetCurrentUser(const std::string& UserName) { FCurrentUser = UserName; }
  // The next call of Operation answers Code and changes nothing.
  void FailNext(TOperation Operation, TNetResult Code) { FFailures[Operation] = Code; }

  // Every AddConnection and CancelConnection, failed ones too: "Add Z: \\srv\share bob",
  // "Add Z: \\srv\share bob over", "Cancel Z:", "Cancel Z: force".
  const std::vector<std::string>& Calls() const { return FCalls; }
  // The connections, hidden ones too, in the order they were made: "Z: \\srv\share bob", or
  // "(no drive) \\srv\share bob"; a hidden one ends in " (hidden)".
  std::vector<std::string> Connections() const;

  TNetResult EnumConnections(std::vector<TNetResource>& Resources) override;
  TNetResult GetConnection(const std::string& LocalName, std::string& RemoteName) override;
  TNetResult GetUser(const std::string& Name, std::string& UserName) override;
  unsigned GetDriveType(const std::string& Drive) override;
  TNetResult AddConnection(const std::string& LocalName, const std::string& RemoteName,
                           const std::string& Password, const std::string& UserName,
                           bool OverConnection) override;
  TNetResult CancelConnection(const std::string& Name, bool Force) override;

 private:
  struct TConnection {
    std::string LocalName, RemoteName, UserName;
  };
  struct TShare {
    std::string RemoteName, UserName, Password;
  };
  // The failure scripted for Operation, consumed; NET_NO_ERROR when none.
  TNetResult TakeFailure(TOperation Operation);
  bool IsHidden(std::size_t Index) const;
  // The visible connection that holds Name (a drive, or a share's connection without drive).
  const TConnection* Holder(const std::string& Name) const;

  std::vector<TConnection> FConnections;
  std::vector<TShare> FShares;
  std::set<std::string> FUsedDrives;  // upper case
  std::map<TOperation, TNetResult> FFailures;
  std::vector<std::string> FCalls;
  std::string FCurrentUser = "CurrentUser";
};

}  // namespace QNPlatform
