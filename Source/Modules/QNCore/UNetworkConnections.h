// Network shares a profile needs: their descriptions (drive, share, user, stored password, tag)
// and the connections present on the machine.
// Descriptions are reference-counted plain values without a lock: one thread uses them at a time.
#pragma once

#include <memory>
#include <string>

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

class TEstablishedNetworkConnection : public TCustomNetworkConnection, public IEstablishedNetworkConnection {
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

}  // namespace QNCore
