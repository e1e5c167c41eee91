// The network-share seam: what the share manager asks of the system to list, map and unmap
// connections to shares. A drive ("Z:") is a local name for a connection; a share is named by its
// UNC name ("\\server\share"). Every operation answers with one of the result codes below (the
// numbers of the Windows networking API, which callers and messages keep) and never raises.
// An object is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace QNPlatform {

using TNetResult = int;
constexpr TNetResult NET_NO_ERROR = 0;
constexpr TNetResult ERROR_ACCESS_DENIED = 5;
constexpr TNetResult ERROR_BAD_NETPATH = 53;
constexpr TNetResult ERROR_BAD_NET_NAME = 67;
constexpr TNetResult ERROR_ALREADY_ASSIGNED = 85;
constexpr TNetResult ERROR_INVALID_PASSWORD = 86;
constexpr TNetResult ERROR_INVALID_PARAMETER = 87;
constexpr TNetResult ERROR_BAD_DEVICE = 1200;
constexpr TNetResult ERROR_DEVICE_ALREADY_REMEMBERED = 1202;
constexpr TNetResult ERROR_EXTENDED_ERROR = 1208;
constexpr TNetResult ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
constexpr TNetResult ERROR_NO_NETWORK = 1222;
constexpr TNetResult ERROR_LOGON_FAILURE = 1326;
constexpr TNetResult ERROR_NOT_CONNECTED = 2250;
constexpr TNetResult ERROR_OPEN_FILES = 2401;

// Drive types as the drive-type query answers them.
constexpr unsigned DRIVE_UNKNOWN = 0;      // nothing uses the drive: it is free
constexpr unsigned DRIVE_NO_ROOT_DIR = 1;  // not a drive name
constexpr unsigned DRIVE_FIXED = 3;        // in use by something that is no connection
constexpr unsigned DRIVE_REMOTE = 4;       // a connection

// The user-readable text of a result code ("This network connection does not exist." for
// ERROR_NOT_CONNECTED); a code of no other meaning gives "Network error %d.".
std::string NetErrorText(TNetResult Code);

// True for "A:" to "Z:" (either case).
bool IsDriveName(const std::string& Name);

// One connected disk resource.
struct TNetResource {
  std::string LocalName;   // "Z:", or empty for a connection without drive
  std::string RemoteName;  // "\\server\share"
  std::string Comment;
};

class INetShares {
 public:
  INetShares() = default;
  INetShares(const INetShares&) = delete;
  INetShares& operator=(const INetShares&) = delete;
  virtual ~INetShares() = default;

  // Replaces Resources with the connections to disk shares present now, in the system's order.
  // A connection that another one was mapped over (see AddConnection) is hidden by it and not
  // listed. ERROR_NO_NETWORK when the system cannot tell (Resources then empty).
  virtual TNetResult EnumConnections(std::vector<TNetResource>& Resources) = 0;
  // The share that the drive LocalName is connected to. ERROR_BAD_DEVICE when LocalName is no
  // drive, ERROR_NOT_CONNECTED when no connection holds it.
  virtual TNetResult GetConnection(const std::string& LocalName, std::string& RemoteName) = 0;
  // The user of the connection Name (a drive or a share; for a share, its connection without
  // drive first, else any connection to it), or the current user for an empty Name.
  // ERROR_NOT_CONNECTED when no such connection exists.
  virtual TNetResult GetUser(const std::string& Name, std::string& UserName) = 0;
  // What uses the drive Drive ("Z:"): one of the DRIVE_ values.
  virtual unsigned GetDriveType(const std::string& Drive) = 0;
  // Connects LocalName (a drive, or empty for a connection without drive) to the share
  // RemoteName as UserName with Password; an empty UserName means the current user. The
  // password goes to the system only, never onto a command line, into the environment or a
  // log. With OverConnection a connection that already holds the name stays underneath the new
  // one and shows again when the new one is cancelled; without it that is
  // ERROR_ALREADY_ASSIGNED for a drive and ERROR_SESSION_CREDENTIAL_CONFLICT without drive.
  // A drive used by anything else is ERROR_ALREADY_ASSIGNED in any case. Other failures:
  // ERROR_BAD_DEVICE, ERROR_BAD_NET_NAME, ERROR_BAD_NETPATH, ERROR_LOGON_FAILURE,
  // ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER (a text the system cannot take),
  // ERROR_NO_NETWORK (no share support on the machine), ERROR_EXTENDED_ERROR.
  virtual TNetResult AddConnection(const std::string& LocalName, const std::string& RemoteName,
                                   const std::string& Password, const std::string& UserName,
                                   bool OverConnection) = 0;
  // Removes the connection Name: the drive's, or for a share its connection without drive
  // (connections of other programs are never touched). Force removes it even while files are
  // open on it; without Force that is ERROR_OPEN_FILES. ERROR_NOT_CONNECTED when there is none.
  virtual TNetResult CancelConnection(const std::string& Name, bool Force) = 0;
};

}  // namespace QNPlatform
