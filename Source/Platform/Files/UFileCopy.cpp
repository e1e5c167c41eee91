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

// A new file of its own in Folder, made with O_EXCL: the descriptor, or -1 with errno set.
int CreateTemporaryFile(const std::string& Folder, mode_t Mode, std::string& Path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Path = TemporaryName(Folder);
    const int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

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
  TFileCopy copy;
  const TFileCopyResult result = copy.Copy(Source, Dest, Progress, Mode);
  return result.Succeeded() ? copy.Commit() : result;
}

TFileCopy::~TFileCopy() {
  if (!FTemporaryPath.empty()) unlink(FTemporaryPath.c_str());
}

TFileCopyResult TFileCopy::Copy(const std::string& Source, const std::string& Dest,
                                const TFileCopyProgress& Progress, TFileCopyMode Mode) {
  TFileDescriptor source;
  struct stat info {};
  if (const int error = OpenRegularFileForRead(Source, source, info)) return Failed(error);
  FDest = Dest;
  // Set-id bits never pass to a copy.
  const mode_t mode = Mode == TFileCopyMode::Private ? 0600 : (info.st_mode & 0777);
  std::string path;
  TFileDescriptor target(CreateTemporaryFile(FolderOf(Dest), mode, path));
  if (!target.IsOpen()) return Failed(errno);
  FTemporaryPath = path;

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
    if (const int error = WriteAll(target.Get(), buffer.data(), static_cast<std::size_t>(count))) {
      return Failed(error);
    }
    done += count;
    if (!goOn()) return canceled;
  }
  if (fsync(target.Get()) != 0) return Failed(errno);
  if (close(target.Release()) != 0) return Failed(errno);
  return {};
}

TFileCopyResult TFileCopy::Commit() {
  if (FTemporaryPath.empty()) return Failed(EINVAL);
  if (rename(FTemporaryPath.c_str(), FDest.c_str()) != 0) return Failed(errno);
  FTemporaryPath.clear();
  // The new name is in place; flushing the folder only makes it survive a crash, and some
  // network file systems refuse to flush a folder: that is no failure of the copy.
  TFileDescriptor dir(open(FolderOf(FDest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsOpen()) fsync(dir.Get());
  return {};
}

}  // namespace QNPlatform
