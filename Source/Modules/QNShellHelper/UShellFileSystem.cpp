#include "QNShellHelper/UShellFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "QNUtils/ULogger.h"

namespace QNShellHelper {

bool ListDirectory(const std::string& Path, TEntryKind Kind, bool FollowLink,
                   std::vector<TDirEntry>& Entries) {
  Entries.clear();
  // Without its trailing "/", which would make the system follow a final link.
  std::string folderPath = Path;
  while (folderPath.size() > 1 && folderPath.back() == '/') folderPath.pop_back();
  const int folder =
      open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (FollowLink ? 0 : O_NOFOLLOW));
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
    const bool isLink = S_ISLNK(data.st_mode);
    if (isLink && fstatat(fd, item->d_name, &data, 0) != 0) {
      const int error = errno;
      if (Kind == TEntryKind::ekFile) {
        QNUtils::TLogger::Info("Link \"%s\" skipped: its target cannot be reached (Error:%d)",
                               (folderPath == "/" ? "" : folderPath) + "/" + name, error);
      }
      continue;
    }
    if (Kind == TEntryKind::ekDirectory && S_ISDIR(data.st_mode)) {
      // A folder's link count is 2 plus its sub-folders where the file system counts them
      // (some, as btrfs, always give 1).
      Entries.push_back({name, isLink, data.st_nlink != 2});
    } else if (Kind == TEntryKind::ekFile && S_ISREG(data.st_mode)) {
      Entries.push_back({name, isLink, false});
    }
  }
  closedir(dir);
  return true;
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

}  // namespace QNShellHelper
