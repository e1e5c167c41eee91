// Network shares a profile needs: their descriptions (drive, share, user, stored password, tag),
// the connections present on the machine, and the manager that maps the shares before a batch
// (reusing what the user has mapped already) and unmaps afterwards the ones it made.
// No lock: descriptions and a manager are used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetShares/UNetShares.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

// The tag of the share that holds a profile's local backup folder.
inline constexpr const char* CNX_TAG_LOCAL_BACKUP = "#localbackup";

// A share description. The local name is a drive ("Z:"), or empty for a connection without one;
// the remote name is the share's UNC name ("\\server\share").
class INetworkConnection {
 public:
  virtual ~INetworkConnection() = default;
  virtual void SetLocalName(const std::string& Value) = 0;
  virtual void SetRemoteName(const std::string& Value) = 0;
  virtual void SetUserName(const std::string& Value) = 0;
  // Stores a non-empty password encrypted with the current user name as key, so the user name
  // is set first; an empty one clears the stored password.
  virtual void SetPassword(const std::string& Clear) = 0;
  // The stored form as SetPassword makes it (Base64 of the DES form).
  virtual void SetEncrypedPassword(const std::string& Value) = 0;
  virtual void SetTag(const std::string& Value) = 0;
  // The local name, or the remote name when there is no local name.
  virtual std::string GetName() const = 0;
  virtual std::string GetLocalName() const = 0;
  virtual std::string GetRemoteName() const = 0;
  virtual std::string GetUserName() const = 0;
  // The decrypted password when both user name and stored password are present, else empty.
  // A stored password that was encrypted under another key decrypts to other text or raises
  // ECipherException "Invalid file format"; damaged Base64 raises "Invalid Base64 Character".
  virtual std::string GetPassword() const = 0;
  virtual std::string GetEncypedPassword() const = 0;
  virtual std::string GetTag() const = 0;
  // Copies local name, remote name, user name, stored password and tag.
  virtual void Assign(const INetworkConnection& Source) = 0;
  // "Z: => \\server\share (bob) tag:#localbackup"; "(no drive)" stands for an empty local name.
  virtual std::string ToString() const = 0;
};
using INetworkConnectionPtr = std::shared_ptr<INetworkConnection>;

// A connection present on the machine. Existing: it was found on the machine or reused, so the
// manager must not remove it.
class IEstablishedNetworkConnection : public virtual INetworkConnection {
 public:
  virtual void SetComment(const std::string& Value) = 0;
  virtual std::string GetComment() const = 0;
  virtual bool GetExisting() const = 0;
  virtual void SetExisting(bool Value) = 0;
};
using IEstablishedNetworkConnectionPtr = std::shared_ptr<IEstablishedNetworkConnection>;

class TCustomNetworkConnection : public virtual INetworkConnection {
 public:
  void SetLocalName(const std::string& Value) override { FLocalName = Value; }
  void SetRemoteName(const std::string& Value) override { FRemoteName = Value; }
  void SetUserName(const std::string& Value) override { FUserName = Value; }
  void SetPassword(const std::string& Clear) override;
  void SetEncrypedPassword(const std::string& Value) override { FEncrypedPassword = Value; }
  void SetTag(const std::string& Value) override { FTag = Value; }
  std::string GetName() const override;
  std::string GetLocalName() const override { return FLocalName; }
  std::string GetRemoteName() const override { return FRemoteName; }
  std::string GetUserName() const override { return FUserName; }
  std::string GetPassword() const override;
  std::string GetEncypedPassword() const override { return FEncrypedPassword; }
  std::string GetTag() const override { return FTag; }
  void Assign(const INetworkConnection& Source) override;
  std::string ToString() const override;

 private:
  std::string FLocalName;
  std::string FRemoteName;
  std::string FUserName;
  std::string FEncrypedPassword;
  std::string FTag;
};

class TEstablishedNetworkConnection : public TCustomNetworkConnection,
                                      public IEstablishedNetworkConnection {
 public:
  void SetComment(const std::string& Value) override { FComment = Value; }
  std::string GetComment() const override { return FComment; }
  bool GetExisting() const override { return FExisting; }
  void SetExisting(bool Value) override { FExisting = Value; }
  // Also copies Existing and Comment when Source is an established connection.
  void Assign(const INetworkConnection& Source) override;

 private:
  std::string FComment;
  bool FExisting = false;
};

// How a share was opened: not at all, mapped now, reused, or mapped again over an old mapping.
enum class TOpenConnectionType { Error, Ok, Existing, Recreated };

QN_DECLARE_EXCEPTION(ENetworkConnectionManager, QNUtils::Exception);

// User names as the networking layer writes them ("PC\bob", "MicrosoftAccount\bob", "bob").
class TNetworkUserName {
 public:
  TNetworkUserName() = delete;
  // The full forms of both names are equal ignoring case.
  static bool Equal(std::string_view A, std::string_view B);
  // Name without a leading "MicrosoftAccount\" or "<this computer's name>\" (any case).
  static std::string GetFullUserName(std::string_view Name);
};

class TNetworkConnectionManager {
 public:
  // Shares: the networking layer; the machine's (QNPlatform::CreateNetShares) when empty.
  explicit TNetworkConnectionManager(std::shared_ptr<QNPlatform::INetShares> Shares = nullptr);
  // With AutoClose, CloseConnections first (its errors are only logged).
  ~TNetworkConnectionManager();
  TNetworkConnectionManager(const TNetworkConnectionManager&) = delete;
  TNetworkConnectionManager& operator=(const TNetworkConnectionManager&) = delete;

  // Reports of OpenConnections and CloseConnections; a null appender until one is set (an
  // empty pointer sets the null appender again).
  QNLogHelper::IAppenderPtr GetAppender() const { return FAppender; }
  void SetAppender(QNLogHelper::IAppenderPtr Value);
  // True at creation.
  bool GetAutoClose() const { return FAutoClose; }
  void SetAutoClose(bool Value) { FAutoClose = Value; }

  // Empties the list and lists the connected disk shares of the machine, each marked Existing.
  void RefreshConnections();
  // The machine's connections plus those the manager made.
  const std::vector<IEstablishedNetworkConnectionPtr>& GetConnections() const {
    return FConnections;
  }
  // The first listed connection whose local or remote name equals Name ignoring case; empty for
  // an empty Name or none.
  IEstablishedNetworkConnectionPtr FindByName(std::string_view Name) const;
  // The first listed connection whose tag equals Tag ignoring case.
  IEstablishedNetworkConnectionPtr FindByTag(std::string_view Tag) const;
  // From "Z:" down to "C:", the first drive that no listed connection names and that nothing
  // uses; empty when none is free.
  std::string GetNextFreeDrive();

  // Refreshes the list, then opens every description of List (reusing a mapping of the same
  // drive, share and user; with Force replacing one of another user or share) and lists it.
  // Failures are reported to the appender, never raised; the count of opened shares is
  // returned. Only unexpected exceptions end in ENetworkConnectionManager, after every
  // description was tried. A mapping of the user's that had to give way to a forced one is not
  // removed: it shows again when CloseConnections removes the forced one.
  int OpenConnections(const std::vector<INetworkConnectionPtr>& List, bool Force);
  // Removes, from the last to the first, the listed connections that are not Existing (a
  // failure goes to the appender as a warning) and empties the list.
  void CloseConnections();
  // Whether the share of Cnx can be mapped with its user and password: true at once when the
  // same mapping exists, else the share is mapped on a scratch drive (or without drive) and
  // removed again. False with the system's text in Reason when the mapping fails. A stored
  // password that cannot be decrypted raises ECipherException.
  bool TestConnection(const INetworkConnection& Cnx, std::string& Reason);

 private:
  // Replaces the listed connection with the same (non-empty) tag, else the one with the same
  // name, else appends Cnx.
  void AddOrUpdate(const IEstablishedNetworkConnectionPtr& Cnx);
  void Remove(const IEstablishedNetworkConnectionPtr& Cnx);
  // The description of the existing mapping Name (a drive or a share); empty on failure.
  IEstablishedNetworkConnectionPtr GetConnectionInfo(const std::string& Name);
  // The user of the connection Name, asking for the current user where the system answers
  // that the connection does not exist.
  QNPlatform::TNetResult GetUser(const std::string& Name, std::string& UserName);
  TOpenConnectionType OpenConnection(const INetworkConnection& Cnx, bool Force,
                                     std::string& Reason);
  bool CloseConnection(const INetworkConnection& Cnx, std::string& Reason);

  std::shared_ptr<QNPlatform::INetShares> FShares;
  QNLogHelper::IAppenderPtr FAppender;
  bool FAutoClose = true;
  std::vector<IEstablishedNetworkConnectionPtr> FConnections;
};

}  // namespace QNCore
