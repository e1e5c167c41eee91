// Which volume (mount point) holds a path and which file system it has, as the kernel's mount
// table (/proc/self/mountinfo) tells; the file system decides how file times compare
// (UUTCHelper). Class methods only; thread-safe. Tests inject the mount table through
// SetMountInfoSource.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace QNShellHelper {

struct TMountEntry {
  std::string MountPoint;  // without trailing "/" except for the root
  std::string FileSystem;  // the kernel's name ("ext4", "vfat" ...)
  std::string Source;      // the mounted device or source ("/dev/sda1", "tmpfs" ...)
};

class TVolumeInfo {
 public:
  TVolumeInfo() = delete;

  // The mount point that holds FileName, with a trailing "/"; true on success. On failure (a
  // relative path, no mount table) VolumePathName is the path's drive part ("/" for an absolute
  // path, else empty) and the result false.
  static bool GetVolumePathName(const std::string& FileName, std::string& VolumePathName);
  // The file system of the volume of an existing path, in the names the suite compares with
  // ("FAT32", "exFAT", "NTFS", the kernel's name for the others); empty when the path does not
  // exist or its volume is unknown.
  static std::string GetFileSystemName(const std::string& FileName);
  // False for "FAT", "FAT32" and "exFAT" (with case), whose times are local; true otherwise.
  static bool IsNativeUTCFormat(std::string_view AValue);
  // True for a path that does not exist.
  static bool IsFileTimeUTCFormat(const std::string& APath);

  // The mount entry of the volume that holds FileName (longest mount point that contains it, the
  // latest mount on a stacked mount point); false when there is none.
  static bool FindMount(const std::string& FileName, TMountEntry& Mount);
  // The current mount table.
  static std::vector<TMountEntry> Mounts();
  // The absolute form of an existing path with its links resolved, as the mount table writes
  // it; the text itself, without trailing "/", otherwise.
  static std::string CanonicalPath(const std::string& FileName);
  // The entry of Mounts that holds Path, matched by the text of the absolute path (no link is
  // resolved); false when none.
  static bool FindMountIn(const std::vector<TMountEntry>& Mounts, std::string_view Path, TMountEntry& Mount);

  // Mount table lines; a line that does not have the kernel's form is skipped.
  static std::vector<TMountEntry> ParseMountInfo(std::string_view Text);
  // vfat to "FAT32", msdos to "FAT", exfat to "exFAT", ntfs and ntfs3 to "NTFS"; others unchanged.
  static std::string MapFileSystemName(std::string_view KernelName);
  // Replaces the source of the mount table text (an empty function restores /proc/self/mountinfo).
  static void SetMountInfoSource(std::function<std::string()> Source);
};

}  // namespace QNShellHelper
