// The network-share layer of Linux: connections are CIFS mounts. A drive "Z:" is the mount
// point "<drives folder>/Z"; a connection without drive to "\\server\share" is the mount point
// "<drives folder>/UNC/server/share" (lower case, "%" and "\" of a deeper share path written
// "%25" and "%5C"). The UNC name "\\server\share\path" is the mount source "//server/share/path".
// Shares are mounted by running mount.cifs with an argument vector (no shell) and a credentials
// file of mode 0600 in a private folder (0700), both removed once the program has ended;
// connections are read from the mount table and unmounted with umount. Mounting needs the right
// to mount (root, or a mount.cifs that lets users mount on folders they own). One thread uses an
// object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/NetShares/UNetShares.h"

namespace QNPlatform {

struct TCifsConfig {
  // The folder of the drives' mount points, made on the first mount.
  std::string DrivesFolder;
  // mount.cifs and umount, full paths; empty when the machine has none (mounting then fails
  // with ERROR_NO_NETWORK).
  std::string MountProgram;
  std::string UnmountProgram;
  // Where the private folder of each credentials file is made.
  std::string CredentialsFolder;
  // The mount table read for the connections.
  std::string MountInfoFile = "/proc/self/mountinfo";
  // The longest time either program may run before it is stopped (an unreachable server).
  int TimeoutMs = 120000;
};

// The Advanced setting that names the drives folder.
inline constexpr const char* NETWORK_DRIVES_FOLDER_SETTING = "NetworkDrivesFolder";

// The machine's configuration: the Advanced setting "NetworkDrivesFolder", by default
// "NetworkDrives" in the machine data folder ($QUENLAR_MACHINE_DIR) for root, and
// "quenlar/NetworkDrives" in the user's data folder for any other user (a user may mount only
// on folders of their own); the system's mount.cifs and umount; the temporary folder.
TCifsConfig ReadCifsConfig();

// A mount table line's fields that the layer reads.
struct TMountEntry {
  int Id = 0, ParentId = 0;
  std::string MountPoint, FileSystem, Source, Options;
};
// The lines of a /proc/<pid>/mountinfo text, octal escapes decoded; malformed lines are skipped.
std::vector<TMountEntry> ParseMountInfo(const std::string& Text);
// "\\server\share\path" as "//server/share/path"; empty when the name is no UNC share name
// (server and share not empty, no "/", no control character, no "." or ".." part).
std::string CifsSourceOf(const std::string& RemoteName);
// The inverse for a CIFS mount source; empty when Source is not of the form "//server/share...".
std::string RemoteNameOf(const std::string& Source);
// The user of a CIFS mount from its options: "domain\user", or "user" without domain.
std::string MountUserOf(const std::string& Options);

class TCifsNetShares : public INetShares {
 public:
  explicit TCifsNetShares(TCifsConfig Config);

  TNetResult EnumConnections(std::vector<TNetResource>& Resources) override;
  TNetResult GetConnection(const std::string& LocalName, std::string& RemoteName) override;
  TNetResult GetUser(const std::string& Name, std::string& UserName) override;
  unsigned GetDriveType(const std::string& Drive) override;
  TNetResult AddConnection(const std::string& LocalName, const std::string& RemoteName,
                           const std::string& Password, const std::string& UserName,
                           bool OverConnection) override;
  TNetResult CancelConnection(const std::string& Name, bool Force) override;

  // The mount point of a drive or of a share's connection without drive; empty for a name that
  // is neither.
  std::string MountPointOf(const std::string& Name) const;

 private:
  // The CIFS mounts not hidden by a mount over them; false when the table cannot be read.
  bool ReadConnections(std::vector<TMountEntry>& Mounts) const;
  // What holds the mount point Path: DRIVE_UNKNOWN (nothing, or an empty folder),
  // DRIVE_REMOTE (a connection, then *Holder is set) or DRIVE_FIXED.
  unsigned Occupant(const std::string& Path, const std::vector<TMountEntry>& Table,
                    TMountEntry* Holder) const;
  TNetResult Mount(const std::string& Source, const std::string& MountPoint,
                   const std::string& Password, const std::string& UserName);

  TCifsConfig FConfig;
};

// The layer of the machine (ReadCifsConfig).
std::shared_ptr<INetShares> CreateNetShares();

}  // namespace QNPlatform
