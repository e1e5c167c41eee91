#include "QNShellHelper/UVolumeInfo.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace QNShellHelper {
namespace {

std::mutex GSourceLock;
std::function<std::string()> GMountInfoSource;

std::string ReadSystemMountInfo() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string MountInfoText() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(GSourceLock);
    source = GMountInfoSource;
  }
  return source ? source() : ReadSystemMountInfo();
}

// The kernel writes blanks, tabs, newlines and backslashes of paths as three octal digits.
std::string Unescape(std::string_view Field) {
  std::string result;
  for (std::size_t i = 0; i < Field.size(); ++i) {
    if (Field[i] == '\\' && i + 3 < Field.size()) {
      const std::string_view digits = Field.substr(i + 1, 3);
      if (digits[0] >= '0' && digits[0] <= '3' && digits[1] >= '0' && digits[1] <= '7' &&
          digits[2] >= '0' && digits[2] <= '7') {
        result += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    result += Field[i];
  }
  return result;
}

std::vector<std::string_view> SplitFields(std::string_view Line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && Line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < Line.size() && Line[i] != ' ') ++i;
    if (i > start) fields.push_back(Line.substr(start, i - start));
  }
  return fields;
}

// "/a/b/" to "/a/b"; the root stays "/".
std::string WithoutTrailingSlash(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

bool Contains(std::string_view MountPoint, std::string_view Path) {
  if (MountPoint == "/") return !Path.empty() && Path.front() == '/';
  return Path.substr(0, MountPoint.size()) == MountPoint && (Path.size() == MountPoint.size() || Path[MountPoint.size()] == '/');
}

}  // namespace

std::string TVolumeInfo::CanonicalPath(const std::string& FileName) {
  char buffer[PATH_MAX];
  if (realpath(FileName.c_str(), buffer)) return buffer;
  return WithoutTrailingSlash(FileName);
}

std::vector<TMountEntry> TVolumeInfo::ParseMountInfo(std::string_view Text) {
  std::vector<TMountEntry> mounts;
  while (!Text.empty()) {
    const std::size_t end = Text.find('\n');
    const std::string_view line = Text.substr(0, end);
    Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const std::vector<std::string_view> fields = SplitFields(line);
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    TMountEntry entry;
    entry.MountPoint = WithoutTrailingSlash(Unescape(fields[4]));
    if (entry.MountPoint.empty() || entry.MountPoint.front() != '/') continue;
    entry.FileSystem = Unescape(fields[separator + 1]);
    entry.Source = separator + 2 < fields.size() ? Unescape(fields[separator + 2]) : std::string();
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::string TVolumeInfo::MapFileSystemName(std::string_view KernelName) {
  if (KernelName == "vfat") return "FAT32";
  if (KernelName == "msdos") return "FAT";
  if (KernelName == "exfat") return "exFAT";
  if (KernelName == "ntfs" || KernelName == "ntfs3") return "NTFS";
  return std::string(KernelName);
}

void TVolumeInfo::SetMountInfoSource(std::function<std::string()> Source) {
  std::lock_guard<std::mutex> lock(GSourceLock);
  GMountInfoSource = std::move(Source);
}

std::vector<TMountEntry> TVolumeInfo::Mounts() { return ParseMountInfo(MountInfoText()); }

bool TVolumeInfo::FindMountIn(const std::vector<TMountEntry>& Mounts, std::string_view Path, TMountEntry& Mount) {
  const TMountEntry* best = nullptr;
  for (const TMountEntry& entry : Mounts) {
    // A later line on the same or a longer mount point is mounted over the earlier ones.
    if (Contains(entry.MountPoint, Path) && (!best || entry.MountPoint.size() >= best->MountPoint.size())) best = &entry;
  }
  if (!best) return false;
  Mount = *best;
  return true;
}

bool TVolumeInfo::FindMount(const std::string& FileName, TMountEntry& Mount) {
  if (FileName.empty() || FileName.front() != '/') return false;
  return FindMountIn(Mounts(), CanonicalPath(FileName), Mount);
}

bool TVolumeInfo::GetVolumePathName(const std::string& FileName, std::string& VolumePathName) {
  TMountEntry mount;
  if (!FindMount(FileName, mount)) {
    VolumePathName = !FileName.empty() && FileName.front() == '/' ? "/" : "";
    return false;
  }
  VolumePathName = mount.MountPoint == "/" ? "/" : mount.MountPoint + "/";
  return true;
}

std::string TVolumeInfo::GetFileSystemName(const std::string& FileName) {
  struct stat data;
  if (FileName.empty() || lstat(FileName.c_str(), &data) != 0) return {};
  TMountEntry mount;
  if (!FindMount(FileName, mount)) return {};
  return MapFileSystemName(mount.FileSystem);
}

bool TVolumeInfo::IsNativeUTCFormat(std::string_view AValue) {
  return AValue != "FAT" && AValue != "FAT32" && AValue != "exFAT";
}

bool TVolumeInfo::IsFileTimeUTCFormat(const std::string& APath) { return IsNativeUTCFormat(GetFileSystemName(APath)); }

}  // namespace QNShellHelper
