#include "Platform/Files/UFileOpen.h"

#include <fcntl.h>

#include <cerrno>

namespace QNPlatform {

int OpenRegularFileForRead(const std::string& Path, TFileDescriptor& Fd, struct stat& Info) {
  Info = {};
  TFileDescriptor fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.IsOpen()) return errno;
  if (::fstat(fd.Get(), &Info) != 0) return errno;
  if (!S_ISREG(Info.st_mode)) return S_ISDIR(Info.st_mode) ? EISDIR : ENXIO;
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Fd.Reset(fd.Release());
  return 0;
}

const char* FileKindOf(mode_t Mode) noexcept {
  if (S_ISDIR(Mode)) return "a folder";
  if (S_ISFIFO(Mode)) return "a named pipe";
  if (S_ISCHR(Mode) || S_ISBLK(Mode)) return "a device";
  if (S_ISSOCK(Mode)) return "a socket";
  return "a special file";
}

}  // namespace QNPlatform
