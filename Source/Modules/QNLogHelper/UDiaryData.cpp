#include "QNLogHelper/UDiaryData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Platform/Files/UFolders.h"
#include "Platform/Process/UFileDescriptor.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNLogHelper {

using QNUtils::Format;
using QNUtils::TLogger;

namespace {

constexpr std::size_t BUFFER_SIZE = 32768;
constexpr std::uint8_t EVENT_MARKER = 1;
constexpr std::uint8_t END_MARKER = 0;

bool FileExists(const std::string& FileName) {
  struct stat info {};
  return stat(FileName.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Reads the file front to back through one buffer; every read is checked against the bytes
// left, so a corrupt length can neither run past the end nor ask for a huge allocation.
class TDiaryReader {
 public:
  explicit TDiaryReader(const std::string& FileName) : FFileName(FileName) {
    FFile = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFile < 0) QNUtils::RaiseLastOSError(errno);
    struct stat info {};
    if (fstat(FFile, &info) != 0) {
      const int error = errno;
      close(FFile);
      QNUtils::RaiseLastOSError(error);
    }
    FLeft = static_cast<std::uint64_t>(info.st_size);
  }
  TDiaryReader(const TDiaryReader&) = delete;
  TDiaryReader& operator=(const TDiaryReader&) = delete;
  ~TDiaryReader() { close(FFile); }

  void Read(void* Buffer, std::size_t Count) {
    if (Count > FLeft) Fail("the file ends early");
    auto* target = static_cast<char*>(Buffer);
    while (Count > 0) {
      if (FPos == FBuffer.size()) Fill();
      const std::size_t part = std::min(Count, FBuffer.size() - FPos);
      std::memcpy(target, FBuffer.data() + FPos, part);
      FPos += part;
      target += part;
      Count -= part;
      FLeft -= part;
    }
  }
  std::uint8_t ReadByte() {
    std::uint8_t value;
    Read(&value, 1);
    return value;
  }
  std::uint64_t ReadUInt(int Size) {
    std::uint8_t bytes[8];
    Read(bytes, static_cast<std::size_t>(Size));
    std::uint64_t value = 0;
    for (int i = Size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
  }
  // A text of at most MaxSize bytes: a longer one is no text of ours, and its length alone would
  // make every reader allocate it (a sparse file holds a huge one in a few blocks).
  std::string ReadString(std::size_t MaxSize) {
    // A 32-bit length in groups of seven bits: at most five bytes.
    std::uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 28) Fail("a string length is too long");
      const std::uint8_t byte = ReadByte();
      length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (length > MaxSize) Fail("a text is longer than a diary holds");
    if (length > FLeft) Fail("a string is longer than the rest of the file");
    std::string text(static_cast<std::size_t>(length), '\0');
    Read(text.data(), text.size());
    return text;
  }

 private:
  [[noreturn]] void Fail(const char* Reason) {
    throw EReadError(Format("Stream read error: %s (%s)", Reason, FFileName));
  }
  void Fill() {
    FBuffer.resize(BUFFER_SIZE);
    ssize_t count;
    do {
      count = read(FFile, FBuffer.data(), FBuffer.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) QNUtils::RaiseLastOSError(errno);
    if (count == 0) Fail("the file is shorter than its size");
    FBuffer.resize(static_cast<std::size_t>(count));
    FPos = 0;
  }

  std::string FFileName;
  int FFile = -1;
  std::uint64_t FLeft = 0;
  std::string FBuffer;
  std::size_t FPos = 0;
};

// Writes the file through one buffer; Commit flushes it to disk, so that a rename afterwards
// never exposes a partly written file.
class TDiaryWriter {
 public:
  explicit TDiaryWriter(const std::string& FileName) {
    // A fresh file of ours, never one planted under the name (the folder is shared).
    if (unlink(FileName.c_str()) != 0 && errno != ENOENT) QNUtils::RaiseLastOSError(errno);
    FFile = open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (FFile < 0) QNUtils::RaiseLastOSError(errno);
    // Every local user shares the diary, whatever the umask of the process that wrote it last.
    fchmod(FFile, 0666);
    FBuffer.reserve(BUFFER_SIZE);
  }
  TDiaryWriter(const TDiaryWriter&) = delete;
  TDiaryWriter& operator=(const TDiaryWriter&) = delete;
  ~TDiaryWriter() { close(FFile); }

  void Write(const void* Data, std::size_t Count) {
    FBuffer.append(static_cast<const char*>(Data), Count);
    if (FBuffer.size() >= BUFFER_SIZE) Drain();
  }
  void WriteByte(std::uint8_t Value) { Write(&Value, 1); }
  void WriteUInt(std::uint64_t Value, int Size) {
    std::uint8_t bytes[8];
    for (int i = 0; i < Size; ++i) bytes[i] = static_cast<std::uint8_t>(Value >> (8 * i));
    Write(bytes, static_cast<std::size_t>(Size));
  }
  // Text, cut to at most MaxSize bytes at a character boundary.
  void WriteString(const std::string& Text, std::size_t MaxSize) {
    std::size_t size = std::min(Text.size(), MaxSize);
    if (size < Text.size()) {
      while (size > 0 && (static_cast<unsigned char>(Text[size]) & 0xC0) == 0x80) --size;
    }
    std::uint32_t length = static_cast<std::uint32_t>(size);
    while (length >= 0x80) {
      WriteByte(static_cast<std::uint8_t>(length | 0x80));
      length >>= 7;
    }
    WriteByte(static_cast<std::uint8_t>(length));
    Write(Text.data(), size);
  }
  void Commit() {
    Drain();
    if (fsync(FFile) != 0) QNUtils::RaiseLastOSError(errno);
  }

 private:
  void Drain() {
    std::size_t done = 0;
    while (done < FBuffer.size()) {
      const ssize_t count = write(FFile, FBuffer.data() + done, FBuffer.size() - done);
      if (count < 0) {
        if (errno == EINTR) continue;
        QNUtils::RaiseLastOSError(errno);
      }
      done += static_cast<std::size_t>(count);
    }
    FBuffer.clear();
  }

  int FFile = -1;
  std::string FBuffer;
};

// Creates the diary folder and its missing parents. Only the diary folder itself is open to
// every local user, so that the service and every session can save into it; a parent, such as
// the machine data folder that also holds the machine settings, gets the usual mode and never
// becomes writable by all. The sticky bit keeps each user's files his own: nobody deletes,
// moves or replaces a file of another user there. A shared folder made without it (by an
// earlier version, or by hand) gets it when this process may change its mode.
void EnsureDiaryFolder(const std::string& Dir) {
  QNPlatform::MakeSharedFolder(Dir, 01777);
  struct stat info {};
  if (stat(Dir.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0 &&
      (info.st_uid == geteuid() || geteuid() == 0)) {
    chmod(Dir.c_str(), (info.st_mode & 07777) | S_ISVTX);
  }
}

// Copies the content of From into To from their current offsets: at most Limit bytes.
void CopyContent(int From, int To, off_t Limit, const std::string& Target) {
  std::string buffer(BUFFER_SIZE, '\0');
  off_t copied = 0;
  while (copied < Limit) {
    const ssize_t got = read(From, buffer.data(), static_cast<std::size_t>(std::min<off_t>(BUFFER_SIZE, Limit - copied)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) QNUtils::RaiseLastOSError(errno);
    if (got == 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(To, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw QNUtils::EOSError(Format("Cannot write %s: %s", Target, QNUtils::SysErrorMessage(errno)), errno);
      done += put;
    }
    copied += got;
  }
}

// Whether a rename failed because the sticky diary folder keeps another user's file his.
bool RefusedBySticky(int Error) { return Error == EPERM || Error == EACCES; }

void SyncFolder(const std::string& Dir) {
  const int folder = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  fsync(folder);  // best effort: the data itself is already on disk
  close(folder);
}

}  // namespace

TDiaryData::TDiaryData(std::string FileName) : FFileName(std::move(FileName)) {}

bool TDiaryData::Exists() const { return FileExists(FFileName); }

bool TDiaryData::CheckMagic(const TDiaryHeader& Header) {
  return std::memcmp(Header.Magic.data(), DIARY_FILE_MAGIC, Header.Magic.size()) == 0;
}

void TDiaryData::SetMagic(TDiaryHeader& Header) {
  QNUtils::QNAssert(std::strlen(DIARY_FILE_MAGIC) == Header.Magic.size(), "UDiaryData: magic length");
  std::memcpy(Header.Magic.data(), DIARY_FILE_MAGIC, Header.Magic.size());
}

void TDiaryData::Load() {
  if (!Exists()) {
    if (!LoadBetterBackup()) TLogger::Debug("Diary file does not exist (%s)", FFileName);
    return;
  }
  try {
    InternalLoad(FFileName);
  } catch (const EReadError&) {
    if (!LoadBetterBackup()) throw;
    return;
  }
  if (FDamaged) LoadBetterBackup();
}

bool TDiaryData::LoadBetterBackup() {
  const std::string backupName = Format("%s.bak", FFileName);
  if (!FileExists(backupName)) return false;
  TDiaryData backup(FFileName);
  try {
    backup.InternalLoad(backupName);
  } catch (const QNUtils::Exception& E) {
    TLogger::Warn("Diary backup unreadable (%s): %s", backupName, E.Message());
    return false;
  }
  if (backup.FDamaged || backup.FEvents.size() <= FEvents.size()) return false;
  TLogger::Warn("Diary loaded from its backup (%s)", backupName);
  FEvents = std::move(backup.FEvents);
  return true;
}

void TDiaryData::InternalLoad(const std::string& FileName) {
  FEvents.clear();
  TLogger::Debug("Loading diary file (%s)", FileName);
  TDiaryReader reader(FileName);
  TDiaryHeader header;
  try {
    reader.Read(header.Magic.data(), header.Magic.size());
    if (!CheckMagic(header)) {
      TLogger::Warn("Magic number mismatch, create a new diary file");
      FDamaged = true;
      return;
    }
    int purged = 0;
    while (reader.ReadByte() != END_MARKER) {
      if (FEvents.size() >= DIARY_LOAD_CAP) {
        FEvents.erase(FEvents.begin(), FEvents.begin() + DIARY_LOAD_CUT);
        purged += static_cast<int>(DIARY_LOAD_CUT);
      }
      TDiaryEvent event;
      event.Id = static_cast<std::int64_t>(reader.ReadUInt(8));
      event.Session = static_cast<std::int32_t>(reader.ReadUInt(4));
      event.Severity = static_cast<std::int32_t>(reader.ReadUInt(4));
      const std::uint64_t time = reader.ReadUInt(8);
      std::memcpy(&event.Time.Value, &time, sizeof time);
      event.Source = reader.ReadString(DIARY_MAX_NAME_SIZE);
      event.User = reader.ReadString(DIARY_MAX_NAME_SIZE);
      event.Message = reader.ReadString(DIARY_MAX_MESSAGE_SIZE);
      event.Data = static_cast<std::int32_t>(reader.ReadUInt(4));
      FEvents.push_back(std::move(event));
    }
    if (purged > 0) TLogger::Warn("Diary purged of %d lines", purged);
  } catch (const EReadError&) {
    FDamaged = true;
    throw;
  }
  TLogger::Debug("Diary loaded");
}

void TDiaryData::InternalSave(const std::string& FileName) {
  TLogger::Debug("Saving diary file (%s) - %d events", FileName, FEvents.size());
  TDiaryWriter writer(FileName);
  TDiaryHeader header;
  SetMagic(header);
  writer.Write(header.Magic.data(), header.Magic.size());
  for (const TDiaryEvent& event : FEvents) {
    writer.WriteByte(EVENT_MARKER);
    writer.WriteUInt(static_cast<std::uint64_t>(event.Id), 8);
    writer.WriteUInt(static_cast<std::uint32_t>(event.Session), 4);
    writer.WriteUInt(static_cast<std::uint32_t>(event.Severity), 4);
    std::uint64_t time;
    std::memcpy(&time, &event.Time.Value, sizeof time);
    writer.WriteUInt(time, 8);
    writer.WriteString(event.Source, DIARY_MAX_NAME_SIZE);
    writer.WriteString(event.User, DIARY_MAX_NAME_SIZE);
    writer.WriteString(event.Message, DIARY_MAX_MESSAGE_SIZE);
    writer.WriteUInt(static_cast<std::uint32_t>(event.Data), 4);
  }
  writer.WriteByte(END_MARKER);
  writer.Commit();
  TLogger::Debug("Diary saved");
}

void TDiaryData::Save() {
  const std::string folder = QNPlatform::FolderOf(FFileName);
  const std::string temporary = Format("%s.tmp", FFileName);
  EnsureDiaryFolder(folder);
  try {
    InternalSave(temporary);
    PutInPlace(temporary);
  } catch (...) {
    unlink(temporary.c_str());
    throw;
  }
  SyncFolder(folder);
  FDamaged = false;
}

void TDiaryData::PutInPlace(const std::string& Temporary) {
  const std::string backupName = Format("%s.bak", FFileName);
  struct stat info {};
  const bool exists = lstat(FFileName.c_str(), &info) == 0;
  // Only the file's owner (or root) may replace it in the sticky folder.
  const bool replaceable = exists && (info.st_uid == geteuid() || geteuid() == 0);
  if (exists && FDamaged) {
    KeepAside();
  } else if (replaceable) {
    // A second name for the previous file while the new one is put in place. The file system
    // may refuse hard links; the rename alone already keeps the file whole.
    unlink(backupName.c_str());
    link(FFileName.c_str(), backupName.c_str());
  }
  if (rename(Temporary.c_str(), FFileName.c_str()) == 0) {
    unlink(backupName.c_str());
    return;
  }
  if (!RefusedBySticky(errno)) QNUtils::RaiseLastOSError(errno);
  RewriteInPlace(Temporary, backupName);
}

void TDiaryData::KeepAside() {
  // What could not be read (a newer format, a damaged tail) is kept for a person to look at.
  const std::string aside =
      Format("%s.%s.bad", FFileName, QNUtils::FormatDateTime("yyyymmddhhnnsszzz", QNUtils::Now()));
  if (rename(FFileName.c_str(), aside.c_str()) == 0) {
    TLogger::Warn("Unreadable diary file kept as %s", aside);
    return;
  }
  if (!RefusedBySticky(errno)) QNUtils::RaiseLastOSError(errno);
  // Another user's file stays where it is: a copy of it is kept instead, as far as a diary goes
  // (a sparse file may claim far more than it holds).
  QNPlatform::TFileDescriptor from(open(FFileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.IsOpen()) QNUtils::RaiseLastOSError(errno);
  QNPlatform::TFileDescriptor to(open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!to.IsOpen()) QNUtils::RaiseLastOSError(errno);
  CopyContent(from.Get(), to.Get(), DIARY_ASIDE_LIMIT, aside);
  TLogger::Warn("Unreadable diary file of another user copied to %s", aside);
}

void TDiaryData::RewriteInPlace(const std::string& Temporary, const std::string& BackupName) {
  // The file belongs to another user: it cannot be replaced, only written over. Every user may
  // write it (mode 0666); a link in its place is refused.
  QNPlatform::TFileDescriptor target(open(FFileName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.IsOpen()) QNUtils::RaiseLastOSError(errno);
  struct stat info {};
  if (fstat(target.Get(), &info) != 0) QNUtils::RaiseLastOSError(errno);
  if (!S_ISREG(info.st_mode)) QNUtils::RaiseLastOSError(EINVAL);
  QNPlatform::TFileDescriptor source(open(Temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.IsOpen() || fstat(source.Get(), &info) != 0) QNUtils::RaiseLastOSError(errno);
  // While the file is written over, the new content stays whole beside it under the backup's
  // name: a save cut short leaves a damaged file and a better backup, which the next load takes.
  const std::string& recovery = rename(Temporary.c_str(), BackupName.c_str()) == 0 ? BackupName : Temporary;
  CopyContent(source.Get(), target.Get(), info.st_size, FFileName);
  if (ftruncate(target.Get(), info.st_size) != 0 || fsync(target.Get()) != 0) QNUtils::RaiseLastOSError(errno);
  unlink(recovery.c_str());
}

int TDiaryData::DeleteBefore(QNUtils::TDateTime CutOff, int MaxLines) {
  const std::size_t before = FEvents.size();
  std::erase_if(FEvents, [CutOff](const TDiaryEvent& E) {
    return std::isnan(E.Time.Value) || E.Time.Value < CutOff.Value;
  });
  if (MaxLines > 0 && FEvents.size() > static_cast<std::size_t>(MaxLines)) {
    FEvents.erase(FEvents.begin(), FEvents.end() - MaxLines);
  }
  const int removed = static_cast<int>(before - FEvents.size());
  if (removed > 0) TLogger::Info("Diary purged of %d lines", removed);
  return removed;
}

}  // namespace QNLogHelper
