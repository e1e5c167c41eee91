#include "QNCore/DirTraverseWin32.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Process/UFileDescriptor.h"
#include "QNCore/UQNIOUtils.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNUtils::TLogger;
using QNUtils::TStatData;
using QNUtils::TWin32File;

namespace {

constexpr const char* LinkedFolderSkipped =
    "Link \"%s\" to a folder skipped: linked folders are not walked";

// True when the errno of an open says there is no folder there to list (the analogue of a
// missing file or path): the path or one of its names is missing, or is no folder.
bool IsMissingFolder(int Error) {
  return Error == ENOENT || Error == ENOTDIR;
}

// A name that can be looked up in a folder as one entry of it.
bool IsEntryName(std::string_view Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string_view::npos &&
         Name.find('\0') == std::string_view::npos;
}

[[noreturn]] void RaiseNextError(int Error) {
  throw QNUtils::EOSError(
      QNUtils::Format("FindNextFileW --> %d: %s", Error, QNUtils::SysErrorMessage(Error)), Error);
}

}  // namespace

TDirTraverseWin32::TDirTraverseWin32(const std::string& Path, const std::string& Selector)
    : TDirTraverseWin32(Path, std::string(), Selector) {}

TDirTraverseWin32::TDirTraverseWin32(const std::string& Root, const std::string& RelPath,
                                     const std::string& Selector)
    : FPath(Root), FRelPath(RelPath), FSelector(Selector) {
  Init();
}

TDirTraverseWin32::~TDirTraverseWin32() {
  try {
    Close();
  } catch (const QNUtils::Exception& e) {
    // A destructor cannot raise, and the descriptor is released whatever close answers: a line
    // is all that is left to do.
    TLogger::Warn(e.Message());
  }
}

std::string TDirTraverseWin32::FullName(const std::string& Name) const {
  return TQNPath::CombineEx(TQNPath::CombineEx(FPath, FRelPath), Name);
}

void TDirTraverseWin32::RaiseInitError(int Error) const {
  const std::string pattern = FullName(FSelector.empty() ? "*.*" : FSelector);
  throw QNUtils::EOSError(
      QNUtils::Format("TDirTraverseWin32.Init: FindFirstFileExW(%s, ..) --> %d : %s", pattern,
                      Error, QNUtils::SysErrorMessage(Error)),
      Error);
}

int TDirTraverseWin32::OpenFolder() const {
  constexpr int Flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // A NUL would end the path early for the system calls: CombineEx refuses it.
  TQNPath::CombineEx(FPath, FRelPath);
  std::vector<std::string> names;
  for (std::size_t begin = 0; begin <= FRelPath.size();) {
    const std::size_t end = std::min(FRelPath.find('/', begin), FRelPath.size());
    std::string name = FRelPath.substr(begin, end - begin);
    begin = end + 1;
    if (name == "..") RaiseInitError(EINVAL);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  QNPlatform::TFileDescriptor folder(open(FPath.c_str(), Flags));
  if (!folder.IsOpen()) {
    if (IsMissingFolder(errno)) return -1;
    RaiseInitError(errno);
  }
  if (names.empty()) return folder.Release();
  // The whole relative path in one look-up that refuses every link on the way; when it fails,
  // the walk name by name below tells why.
  open_how how{};
  how.flags = Flags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long direct = syscall(SYS_openat2, folder.Get(), FRelPath.c_str(), &how, sizeof how);
  if (direct >= 0) return static_cast<int>(direct);
  std::string walked = FPath;
  for (const std::string& name : names) {
    walked = TQNPath::CombineEx(walked, name);
    const int child = openat(folder.Get(), name.c_str(), Flags | O_NOFOLLOW);
    if (child < 0) {
      const int error = errno;
      struct stat info {};
      if ((error == ENOTDIR || error == ELOOP) &&
          fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        TLogger::Info(LinkedFolderSkipped, walked);
        return -1;
      }
      if (IsMissingFolder(error)) return -1;
      RaiseInitError(error);
    }
    folder.Reset(child);
  }
  return folder.Release();
}

void TDirTraverseWin32::Init() {
  FIsFirstFile = -1;
  FFindData.reset();
  const int fd = OpenFolder();
  if (fd < 0) return;
  FSearchHandle = fdopendir(fd);
  if (!FSearchHandle) {
    const int error = errno;
    close(fd);
    RaiseInitError(error);
  }
  if (FSelector.empty()) {
    FIsFirstFile = 0;
  } else if (IsEntryName(FSelector)) {
    try {
      if (ReadEntry(dirfd(FSearchHandle), FSelector, FFindData)) FIsFirstFile = 1;
    } catch (const QNUtils::Exception&) {
      // A constructor that raises leaves no destructor to close the listing; the error raised
      // is the one to report, so the close's own answer does not matter.
      closedir(std::exchange(FSearchHandle, nullptr));
      throw;
    }
  }
}

bool TDirTraverseWin32::ReadEntry(int Fd, const std::string& Name, IDirEntryPtr& Entry) const {
  TStatData data;
  if (!TWin32File::StatInFolder(Fd, Name, data)) {
    const int error = errno;
    if (error == ENOENT) return false;  // removed since it was listed
    RaiseNextError(error);
  }
  const bool isLink = (data.FileAttributes & QNUtils::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (isLink && !TWin32File::StatInFolder(Fd, Name, data, true)) {
    TLogger::Info("Link \"%s\" skipped: its target cannot be reached (Error:%d)", FullName(Name),
                  errno);
    return false;
  }
  TFileType type = TFileType::FILE_TYPE_REGULAR;
  if ((data.FileAttributes & QNUtils::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (isLink) {
      TLogger::Info(LinkedFolderSkipped, FullName(Name));
      return false;
    }
    type = TFileType::FILE_TYPE_DIRECTORY;
  } else if ((data.FileAttributes & QNUtils::FILE_ATTRIBUTE_SYSTEM) != 0) {
    TLogger::Debug("\"%s\" skipped: neither a regular file nor a folder", FullName(Name));
    return false;
  }
  using QNShellHelper::TUTCHelper;
  auto entry = std::make_shared<TDirEntry>();
  entry->SetName(Name);
  entry->SetSize(data.FileSize);
  entry->SetCreationTime(TUTCHelper::SafeFileTimeToDateTime(data.CreationTime));
  entry->SetLastAccessTime(TUTCHelper::SafeFileTimeToDateTime(data.LastAccessTime));
  entry->SetLastWriteTime(TUTCHelper::SafeFileTimeToDateTime(data.LastWriteTime));
  entry->SetFileType(type);
  entry->SetReparseTagWin32(isLink ? IO_REPARSE_TAG_SYMLINK : 0);
  Entry = std::move(entry);
  return true;
}

bool TDirTraverseWin32::Next(IDirEntryPtr& DirEntry) {
  if (FIsFirstFile < 0) return false;
  QNUtils::QNAssert(FSearchHandle != nullptr, "TDirTraverseWin32.Next: the listing is closed");
  if (FIsFirstFile == 1) {
    DirEntry = std::move(FFindData);
    FIsFirstFile = -1;  // a selector names one entry
    return true;
  }
  while (true) {
    errno = 0;
    const dirent* item = readdir(FSearchHandle);
    if (!item) {
      if (const int error = errno; error != 0) RaiseNextError(error);
      FIsFirstFile = -1;
      return false;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    if (ReadEntry(dirfd(FSearchHandle), name, DirEntry)) return true;
  }
}

void TDirTraverseWin32::Close() {
  if (!FSearchHandle) return;
  DIR* handle = FSearchHandle;
  FSearchHandle = nullptr;
  if (closedir(handle) != 0) {
    const int error = errno;
    throw QNUtils::EOSError(QNUtils::Format("TDirTraverseWin32.Close: FindClose --> %d: %s", error,
                                            QNUtils::SysErrorMessage(error)),
                            error);
  }
}

void TDirTraverseWin32::Reset() {
  Close();
  Init();
}

}  // namespace QNCore
