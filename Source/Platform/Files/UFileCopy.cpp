#include "Platform/Files/UFileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "Platform/Files/UFileOpen.h"
#include "Platform/Process/UFileDescriptor.h"

namespace QNPlatform {

namespace {

constexpr std::size_t COPY_STEP = 1 << 20;

TFileCopyResult Failed(int Error) {
  TFileCopyResult result;
  result.Status = TFileCopyResult::TStatus::Failed;
  result.Error = Error;
  char buffer[256];
  // The GNU strerror_r, which returns the text (not always in Buffer).
  result.SystemText = strerror_r(Error, buffer, sizeof(buffer));
  return result;
}

std::string FolderOf(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

// A name of its own in the destination's folder, short enough to fit whatever Dest's name is.
std::string TemporaryName(const std::string& Folder) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof(name), ".qncopy-%016llx", static_cast<unsigned long long>(generator()));
  return (Folder == "/" ? "" : Folder) + "/" + name;
}

// The temporary file while it is being written: removed unless it took the destination's name.
class TTemporaryFile {
 public:
  ~TTemporaryFile() {
    FFd.Close();
    if (!FPath.empty()) unlink(FPath.c_str());
  }
  // 0, or the errno of the creation.
  int Create(const std::string& Folder, mode_t Mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string path = TemporaryName(Folder);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
      if (fd >= 0) {
        FFd.Reset(fd);
        FPath = path;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }
  int Fd() const { return FFd.Get(); }
  // Flushes, closes and renames the file to Dest. 0, or the errno of the step that failed.
  int Commit(const std::string& Dest, const std::string& Folder) {
    if (fsync(FFd.Get()) != 0) return errno;
    if (close(FFd.Release()) != 0) return errno;
    if (rename(FPath.c_str(), Dest.c_str()) != 0) return errno;
    FPath.clear();
    // The new name is in place; flushing the folder only makes it survive a crash, and some
    // network file systems refuse to flush a folder: that is no failure of the copy.
    TFileDescriptor dir(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsOpen()) fsync(dir.Get());
    return 0;
  }

 private:
  TFileDescriptor FFd;
  std::string FPath;
};

// Writes all of Data; 0 or the errno.
int WriteAll(int Fd, const char* Data, std::size_t Count) {
  while (Count > 0) {
    const ssize_t written = write(Fd, Data, Count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    Data += written;
    Count -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

TFileCopyResult CopyFileWithProgress(const std::string& Source, const std::string& Dest,
                                     const TFileCopyProgress& Progress, TFileCopyMode Mode) {
  TFileDescriptor source;
  struct stat info {};
  if (const int error = OpenRegularFileForRead(Source, source, info)) return Failed(error);
  const std::string folder = FolderOf(Dest);
  TTemporaryFile target;
  // Set-id bits never pass to a copy.
  const mode_t mode = Mode == TFileCopyMode::Private ? 0600 : (info.st_mode & 0777);
  if (const int error = target.Create(folder, mode)) return Failed(error);

  std::int64_t done = 0;
  const std::int64_t size = info.st_size;
  const auto goOn = [&] { return !Progress || Progress(done, std::max(size, done)); };
  TFileCopyResult canceled;
  canceled.Status = TFileCopyResult::TStatus::Canceled;
  if (!goOn()) return canceled;
  std::vector<char> buffer(COPY_STEP);
  for (;;) {
    const ssize_t count = read(source.Get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    if (count == 0) break;
    if (const int error = WriteAll(target.Fd(), buffer.data(), static_cast<std::size_t>(count))) {
      return Failed(error);
    }
    done += count;
    if (!goOn()) return canceled;
  }
  if (const int error = target.Commit(Dest, folder)) return Failed(error);
  return {};
}

}  // namespace QNPlatform
