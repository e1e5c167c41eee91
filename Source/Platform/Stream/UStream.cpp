#include "Platform/Stream/UStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Process/UFileDescriptor.h"
#include "QNUtils/UFormat.h"

namespace QNPlatform {

namespace {

class TPosixFileStream final : public TStream {
 public:
  explicit TPosixFileStream(int Fd) : FFd(Fd) {}
  ~TPosixFileStream() override { ::close(FFd); }  // also releases the advisory lock

  std::size_t Read(void* Buffer, std::size_t Count) override {
    auto* p = static_cast<char*>(Buffer);
    std::size_t done = 0;
    while (done < Count) {
      const ssize_t n = ::read(FFd, p + done, Count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        QNUtils::RaiseLastOSError(errno);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  std::uint64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
    const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(FFd, static_cast<off_t>(Offset), whence);
    if (pos < 0) QNUtils::RaiseLastOSError(errno);
    return static_cast<std::uint64_t>(pos);
  }

  std::uint64_t Size() override {
    struct stat st {};
    if (::fstat(FFd, &st) != 0) QNUtils::RaiseLastOSError(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int FFd;
};

const char* KindOf(mode_t Mode) noexcept {
  if (S_ISDIR(Mode)) return "a folder";
  if (S_ISFIFO(Mode)) return "a named pipe";
  if (S_ISCHR(Mode) || S_ISBLK(Mode)) return "a device";
  return "a special file";
}

}  // namespace

std::unique_ptr<TStream> OpenFileForRead(const std::string& FileName, TFileShare Share) {
  // Without O_NONBLOCK the open of a named pipe waits for a writer that may never come. Links
  // are followed on purpose: a link to a file is read as its target, as the shell view lists it.
  TFileDescriptor fd(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.IsOpen()) QNUtils::RaiseLastOSError(errno);
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) QNUtils::RaiseLastOSError(errno);
  // A pipe, socket or device has no contents of its own: what it gives is not the file's.
  if (!S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    throw QNUtils::EOSError(
        QNUtils::Format("Cannot read \"%s\": %s, not a regular file", FileName, KindOf(info.st_mode)), error);
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) QNUtils::RaiseLastOSError(errno);
  if (Share == TFileShare::DenyWrite && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0)
    QNUtils::RaiseLastOSError(errno);
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<TPosixFileStream>(fd.Release());
}

}  // namespace QNPlatform
