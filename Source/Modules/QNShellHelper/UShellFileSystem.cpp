#include "QNShellHelper/UShellFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNUtils/ULogger.h"

namespace QNShellHelper {
namespace {

// Seconds are scaled to 100 ns units directly: nanoseconds since 1970 no longer fit 64 bits
// after 2262, a time ext4 can hold (until 2446). A time outside the FILETIME range (tmpfs keeps
// any 64-bit second) becomes the zero FILETIME, "no time".
QNUtils::TFileTime ToFileTime(const struct statx_timestamp& Time) {
  constexpr std::int64_t perSecond = 10'000'000;
  constexpr std::int64_t delta = QNUtils::FileTimeUnixDelta;
  constexpr std::int64_t firstSecond = -delta / perSecond;  // 1601-01-01
  constexpr std::int64_t lastSecond =
      (std::numeric_limits<std::int64_t>::max() - delta) / perSecond - 1;
  const std::int64_t seconds = Time.tv_sec;
  if (seconds < firstSecond || seconds > lastSecond) return 0;
  return static_cast<QNUtils::TFileTime>(seconds * perSecond + Time.tv_nsec / 100 + delta);
}

std::string BaseName(const std::string& Path) {
  std::string name = Path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool ListDirectory(const std::string& Path, std::vector<TDirEntry>& Entries) {
  Entries.clear();
  // A folder replaced by a link after it was listed is not followed (a trailing "/" would make
  // the system follow it).
  std::string folderPath = Path;
  while (folderPath.size() > 1 && folderPath.back() == '/') folderPath.pop_back();
  const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  DIR* dir = fdopendir(folder);
  if (!dir) {
    close(folder);
    return false;
  }
  const int fd = dirfd(dir);
  while (const dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat data;
    if (fstatat(fd, item->d_name, &data, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(data.st_mode)) {
      // A folder's link count is 2 plus its sub-folders where the file system counts them
      // (some, as btrfs, always give 1).
      Entries.push_back({name, TEntryKind::ekDirectory, data.st_nlink != 2});
    } else if (S_ISREG(data.st_mode)) {
      Entries.push_back({name, TEntryKind::ekFile, false});
    }
  }
  closedir(dir);
  return true;
}

bool ShellStat(const std::string& Path, TShellStat& Data) {
  Data = TShellStat();
  struct statx data;
  if (statx(AT_FDCWD, Path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &data) != 0) {
    const int error = errno;
    QNUtils::TLogger::Warn("Stat failed for \"%s\" (Error:%d)", Path, error);
    return false;
  }
  Data.LastWriteTime = ToFileTime(data.stx_mtime);
  Data.LastAccessTime = ToFileTime(data.stx_atime);
  Data.CreationTime = (data.stx_mask & STATX_BTIME) ? ToFileTime(data.stx_btime) : Data.LastWriteTime;
  Data.FileSize = static_cast<std::int64_t>(data.stx_size);
  std::uint32_t attributes = S_ISDIR(data.stx_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if ((data.stx_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (BaseName(Path).starts_with('.')) attributes |= FILE_ATTRIBUTE_HIDDEN;
  Data.FileAttributes = attributes;
  return true;
}

bool PathExists(const std::string& Path) {
  struct stat data;
  return lstat(Path.c_str(), &data) == 0;
}

bool IsFolder(const std::string& Path) {
  struct stat data;
  return !Path.empty() && Path.front() == '/' && stat(Path.c_str(), &data) == 0 && S_ISDIR(data.st_mode);
}

bool DiskSpace(const std::string& Path, std::int64_t& Total, std::int64_t& Free) {
  struct statvfs data;
  if (statvfs(Path.c_str(), &data) != 0) return false;
  Total = static_cast<std::int64_t>(data.f_blocks) * static_cast<std::int64_t>(data.f_frsize);
  Free = static_cast<std::int64_t>(data.f_bfree) * static_cast<std::int64_t>(data.f_frsize);
  return true;
}

int OpenForRead(const std::string& Path, int& ErrorCode) {
  ErrorCode = 0;
  // Without O_NONBLOCK a pipe put in place of the file would block the open until a writer came.
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    ErrorCode = errno;
    return -1;
  }
  struct stat data;
  if (fstat(fd, &data) != 0) {
    ErrorCode = errno;
  } else if (!S_ISREG(data.st_mode)) {
    ErrorCode = S_ISDIR(data.st_mode) ? EISDIR : EINVAL;
  }
  if (ErrorCode != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace QNShellHelper
