#include "Platform/Stream/UStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Files/UFileOpen.h"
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

}  // namespace

std::unique_ptr<TStream> OpenFileForRead(const std::string& FileName, TFileShare Share) {
  TFileDescriptor fd;
  struct stat info {};
  if (const int error = OpenRegularFileForRead(FileName, fd, info); error != 0) {
    // What is no file has no contents of its own: say what it is rather than a bare code.
    if (error != EISDIR && error != ENXIO) QNUtils::RaiseLastOSError(error);
    throw QNUtils::EOSError(
        QNUtils::Format("Cannot read \"%s\": %s, not a regular file", FileName, FileKindOf(info.st_mode)), error);
  }
  if (Share == TFileShare::DenyWrite && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0)
    QNUtils::RaiseLastOSError(errno);
  return std::make_unique<TPosixFileStream>(fd.Release());
}

}  // namespace QNPlatform
