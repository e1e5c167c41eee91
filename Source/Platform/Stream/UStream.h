// The byte-stream seam the splitter reads (Read/Seek/Size, as a file stream offers them) and its
// POSIX file implementation. A stream is used by one thread at a time; its owner serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QNUtils/UExceptions.h"

namespace QNPlatform {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads at most Count bytes at the position and returns how many arrived: fewer only at the
  // end of the data, 0 at the end. Raises on a read error.
  virtual std::size_t Read(void* Buffer, std::size_t Count) = 0;
  // Moves the position and returns the new one. Raises on an error or a negative result.
  virtual std::uint64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
  virtual std::uint64_t Size() = 0;
  std::uint64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
};

// How a file is opened for reading. Windows' "deny writers" sharing has no mandatory form on
// Linux: DenyWrite takes a shared advisory lock (flock), so that cooperating writers, which take
// the exclusive lock, are refused while the file is read; an exclusive holder makes the open fail.
enum class TFileShare { ShareAll, DenyWrite };

// Opens FileName for sequential reading, following links, and never blocks: anything but a
// regular file (a named pipe, socket, device or folder) is refused at once. Errors raise
// QNUtils::EOSError with the system's code (EWOULDBLOCK when DenyWrite meets a writer's lock;
// EISDIR for a folder, EINVAL for the other kinds, whose message names the kind).
std::unique_ptr<TStream> OpenFileForRead(const std::string& FileName, TFileShare Share);

}  // namespace QNPlatform
