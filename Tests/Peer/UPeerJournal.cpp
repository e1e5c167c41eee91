#include "Peer/UPeerJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Platform/Files/UFolders.h"
#include "Platform/Process/UFileDescriptor.h"

namespace QNTestPeer {

namespace {

constexpr std::size_t FRAME = 8;  // length and CRC-32 of the payload, 4 bytes each
// Larger than any record the peer writes (a packet's chunk at most): a length beyond it is damage.
constexpr std::uint32_t MAX_RECORD = 1u << 30;

void PutUInt(std::string& To, std::uint64_t Value, int Bytes) {
  for (int i = 0; i < Bytes; ++i) To.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
}

std::uint64_t GetUInt(const unsigned char* From, int Bytes) {
  std::uint64_t value = 0;
  for (int i = Bytes - 1; i >= 0; --i) value = (value << 8) | From[i];
  return value;
}

std::uint32_t Crc(const char* Data, std::size_t Count) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Data), static_cast<uInt>(Count)));
}

[[noreturn]] void Fail(const std::string& What, int Error) {
  throw std::runtime_error("test peer journal: " + What + ": " + std::strerror(Error));
}

// Reads Count bytes at Offset; fewer only at the end of the file.
std::size_t ReadFully(int File, void* Buffer, std::size_t Count, std::int64_t Offset) {
  std::size_t done = 0;
  while (done < Count) {
    const ssize_t n = pread(File, static_cast<char*>(Buffer) + done, Count - done, Offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read", errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

TPeerRecordWriter& TPeerRecordWriter::Int(std::int64_t Value) {
  PutUInt(FBytes, static_cast<std::uint64_t>(Value), 8);
  return *this;
}

TPeerRecordWriter& TPeerRecordWriter::Text(std::string_view Value) {
  PutUInt(FBytes, Value.size(), 4);
  FBytes.append(Value);
  return *this;
}

std::int64_t TPeerRecordReader::Int() {
  if (FBytes.size() - FPosition < 8) throw std::runtime_error("test peer journal: a record ends early");
  const auto value = GetUInt(reinterpret_cast<const unsigned char*>(FBytes.data() + FPosition), 8);
  FPosition += 8;
  return static_cast<std::int64_t>(value);
}

std::size_t TPeerRecordReader::SkipText() {
  if (FBytes.size() - FPosition < 4) throw std::runtime_error("test peer journal: a record ends early");
  const auto length = GetUInt(reinterpret_cast<const unsigned char*>(FBytes.data() + FPosition), 4);
  if (FBytes.size() - FPosition - 4 < length) throw std::runtime_error("test peer journal: a record ends early");
  FPosition += 4 + length;
  return static_cast<std::size_t>(length);
}

std::string TPeerRecordReader::Text() {
  const std::size_t length = SkipText();
  return std::string(FBytes.substr(FPosition - length, length));
}

TPeerJournal::TPeerJournal(const std::string& Folder, bool Durable)
    : FFolder(Folder), FName(Folder + "/journal"), FDurable(Durable) {
  QNPlatform::ForceFolders(Folder, 0700);
  FFile.Reset(open(FName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!FFile.IsOpen()) Fail("cannot open " + FName, errno);
  // Two peers appending to one journal would interleave their records.
  if (flock(FFile.Get(), LOCK_EX | LOCK_NB) != 0) Fail(FName + " is in use by another peer", errno);
}

void TPeerJournal::Replay(const TVisitor& Visitor) {
  struct stat info {};
  if (fstat(FFile.Get(), &info) != 0) Fail("cannot read " + FName, errno);
  const std::int64_t size = info.st_size;
  // A journal just created must itself survive, not only what is written into it.
  if (size == 0) {
    const QNPlatform::TFileDescriptor folder(open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0 || fsync(folder.Get()) != 0) Fail("cannot make " + FName + " durable", errno);
  }
  std::string payload;
  while (FEnd < size) {
    unsigned char frame[FRAME];
    const bool framed = ReadFully(FFile.Get(), frame, FRAME, FEnd) == FRAME;
    const auto length = static_cast<std::uint32_t>(GetUInt(frame, 4));
    const std::int64_t end = FEnd + static_cast<std::int64_t>(FRAME) + length;
    bool whole = framed && length <= MAX_RECORD && end <= size;
    if (whole) {
      payload.resize(length);
      whole = ReadFully(FFile.Get(), payload.data(), length, FEnd + static_cast<std::int64_t>(FRAME)) == length &&
              Crc(payload.data(), length) == GetUInt(frame + 4, 4);
    }
    if (!whole) {
      // Only the last write can have been cut short; a bad record with others after it is damage
      // that no kill explains, and dropping what follows would lose acknowledged data.
      if (framed && end < size)
        throw std::runtime_error("test peer journal: " + FName + " is damaged at offset " + std::to_string(FEnd));
      if (ftruncate(FFile.Get(), FEnd) != 0 || fsync(FFile.Get()) != 0) Fail("cannot cut the torn end of " + FName, errno);
      break;
    }
    TPeerRecordReader reader(payload);
    Visitor(reader, FEnd);
    FEnd += static_cast<std::int64_t>(FRAME + length);
  }
}

std::int64_t TPeerJournal::Append(const TPeerRecordWriter& Record) {
  const std::string& payload = Record.Bytes();
  if (payload.size() > MAX_RECORD) throw std::runtime_error("test peer journal: a record of " + std::to_string(payload.size()) + " bytes");
  std::string frame;
  PutUInt(frame, payload.size(), 4);
  PutUInt(frame, Crc(payload.data(), payload.size()), 4);
  const std::int64_t offset = FEnd;
  std::size_t done = 0;
  const std::size_t total = FRAME + payload.size();
  while (done < total) {
    // Frame and payload in one call while both are left (a small record is one write).
    iovec parts[2];
    int count = 0;
    if (done < FRAME) parts[count++] = {frame.data() + done, FRAME - done};
    const std::size_t inPayload = done < FRAME ? 0 : done - FRAME;
    if (inPayload < payload.size())
      parts[count++] = {const_cast<char*>(payload.data()) + inPayload, payload.size() - inPayload};
    const ssize_t n = pwritev(FFile.Get(), parts, count, offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      // A half-written record would be damage in the middle once the next one follows.
      [[maybe_unused]] const int cut = ftruncate(FFile.Get(), offset);
      Fail("cannot write " + FName, error);
    }
    done += static_cast<std::size_t>(n);
  }
  FEnd += static_cast<std::int64_t>(total);
  FDirty = true;
  return offset;
}

void TPeerJournal::Commit() {
  if (!FDirty) return;
  if (FDurable && fdatasync(FFile.Get()) != 0) Fail("cannot make " + FName + " durable", errno);
  FDirty = false;
}

QNCore::TBytes TPeerJournal::ReadAt(std::int64_t RecordOffset, std::size_t Position, std::size_t Count) const {
  QNCore::TBytes bytes(Count);
  if (ReadFully(FFile.Get(), bytes.data(), Count, RecordOffset + static_cast<std::int64_t>(FRAME + Position)) != Count)
    throw std::runtime_error("test peer journal: " + FName + " is shorter than its records");
  return bytes;
}

}  // namespace QNTestPeer
