#include "QNCore/UCache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "Platform/Files/UFolders.h"
#include "Platform/Stream/UStream.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNCore {

namespace {

constexpr std::size_t HEADER_SIZE = sizeof(TCacheFileHeader);
constexpr std::size_t MAGIC_SIZE = sizeof(CACHE_FILE_MAGIC) - 1;
// The file is read and written sequentially through buffers of this size.
constexpr std::size_t BUFFER_SIZE = 65536;

template <class T>
void StoreLittleEndian(std::uint8_t* At, T Value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(Value);
  for (std::size_t i = 0; i < sizeof(T); ++i, bits = static_cast<decltype(bits)>(bits >> 8)) {
    At[i] = static_cast<std::uint8_t>(bits);
  }
}

template <class T>
T LoadLittleEndian(const std::uint8_t* At) {
  std::make_unsigned_t<T> bits = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) bits = static_cast<decltype(bits)>(bits << 8 | At[i]);
  return static_cast<T>(bits);
}

std::array<std::uint8_t, HEADER_SIZE> EncodeHeader(const TCacheFileHeader& Header) {
  std::array<std::uint8_t, HEADER_SIZE> bytes{};
  std::memcpy(bytes.data(), Header.Magic.data(), MAGIC_SIZE);
  StoreLittleEndian(bytes.data() + 6, Header.CatalogHash);
  StoreLittleEndian(bytes.data() + 14, Header.CatalogSize);
  return bytes;
}

TCacheFileHeader DecodeHeader(const std::array<std::uint8_t, HEADER_SIZE>& Bytes) {
  TCacheFileHeader header;
  std::memcpy(header.Magic.data(), Bytes.data(), MAGIC_SIZE);
  header.CatalogHash = LoadLittleEndian<std::int64_t>(Bytes.data() + 6);
  header.CatalogSize = LoadLittleEndian<std::int64_t>(Bytes.data() + 14);
  return header;
}

void WriteAll(int Fd, const std::uint8_t* Data, std::size_t Count, off_t Offset) {
  while (Count > 0) {
    const ssize_t n = pwrite(Fd, Data, Count, Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) QNUtils::RaiseLastOSError(errno);
    Data += n;
    Count -= static_cast<std::size_t>(n);
    Offset += n;
  }
}

}  // namespace

// The body of a cache file, read through a buffer and never past the catalog size of the header
// (what a longer file holds after it is not the catalog's).
class TCacheReader {
 public:
  TCacheReader(std::unique_ptr<QNPlatform::TStream> Stream, std::int64_t BodySize)
      : FStream(std::move(Stream)),
        FBuffer(BUFFER_SIZE),
        FLeft(static_cast<std::uint64_t>(BodySize)) {}

  std::uint8_t Byte() {
    std::uint8_t value;
    Take(&value, 1);
    return value;
  }
  bool Boolean() {
    const std::uint8_t value = Byte();
    if (value > 1) Corrupt("a Boolean that is neither 0 nor 1");
    return value == 1;
  }
  template <class T>
  T Int() {
    std::uint8_t bytes[sizeof(T)];
    Take(bytes, sizeof(T));
    return LoadLittleEndian<T>(bytes);
  }
  // The length is checked before anything is allocated for it.
  void String(std::string& Into) {
    const std::uint32_t length = Length();
    if (length > CACHE_MAX_STRING_BYTES) Corrupt("a string longer than any name");
    if (length > FLeft) Corrupt("a string longer than the bytes left");
    Into.resize(length);
    Take(Into.data(), length);
  }
  void CheckAtEnd() const {
    if (FLeft != 0) Corrupt("bytes after the last section");
  }
  [[noreturn]] void Corrupt(const char* What) const {
    throw ECacheFileError(
        QNUtils::Format("Catalog cache file corrupted: %s at offset %d", What, FOffset));
  }

 private:
  // Seven bits per byte, the lowest group first, the high bit set on every byte but the last;
  // at most the five bytes of a 32-bit value.
  std::uint32_t Length() {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const std::uint8_t byte = Byte();
      if (shift == 28 && byte > 0x0F) break;
      value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    Corrupt("a string length of more than 32 bits");
  }

  void Take(void* Into, std::size_t Count) {
    if (Count > FLeft) Corrupt("a record cut short by the end of the catalog");
    auto* at = static_cast<std::uint8_t*>(Into);
    while (Count > 0) {
      if (FAt == FEnd) {
        FAt = 0;
        FEnd = FStream->Read(FBuffer.data(), FBuffer.size());
        // The file was shorter than its header says when it was opened, or has shrunk since.
        if (FEnd == 0) Corrupt("the end of the file");
      }
      const std::size_t n = std::min(Count, FEnd - FAt);
      std::memcpy(at, FBuffer.data() + FAt, n);
      FAt += n;
      at += n;
      Count -= n;
      FLeft -= n;
      FOffset += static_cast<std::int64_t>(n);
    }
  }

  std::unique_ptr<QNPlatform::TStream> FStream;
  std::vector<std::uint8_t> FBuffer;
  std::size_t FAt = 0, FEnd = 0;
  std::uint64_t FLeft;  // bytes of the body not taken yet
  std::int64_t FOffset = HEADER_SIZE;
};

// ---- Writing ----

TCacheWriter::TCacheWriter(const std::string& FileName) : FFileName(FileName) {
  if (FileName.empty()) throw QNUtils::EArgumentException("No catalog cache file name");
  const std::string folder = QNPlatform::FolderOf(FileName);
  QNPlatform::TFolderRules rules;
  rules.Mode = 0700;
  FFolder.Reset(QNPlatform::OpenFolder(folder, rules).Release());
  QNPlatform::CheckPrivateFolder(FFolder.Get(), folder);
  std::string pattern =
      QNPlatform::WithoutTrailingSlash(folder) + "/" + QNPlatform::NameOf(FileName) + ".XXXXXX";
  FFile.Reset(mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
  if (!FFile.IsOpen()) QNUtils::RaiseLastOSError(errno);
  FTemporaryName = QNPlatform::NameOf(pattern);
  FBuffer.reserve(2 * BUFFER_SIZE);
  // Zeros in place of the header until Commit: a file that is never finished has no magic.
  FBuffer.assign(HEADER_SIZE, 0);
}

TCacheWriter::~TCacheWriter() {
  if (!FTemporaryName.empty()) unlinkat(FFolder.Get(), FTemporaryName.c_str(), 0);
}

void TCacheWriter::AddEntry(const TCacheCatalogRec& Rec) {
  QNUtils::QNAssert(FSection == TSection::Entries, "TCacheWriter: catalog entries come first");
  CheckString(Rec.Name);
  CheckString(Rec.UTF3MD5HexPassPhrase);
  PutBoolean(true);
  PutInt(Rec.Id);
  PutInt(static_cast<std::uint8_t>(Rec.EntryType));
  PutInt(Rec.FSType);
  PutInt(Rec.Parent);
  PutString(Rec.Name);
  PutInt(Rec.MaxVersionCount);
  PutInt(Rec.Size);
  PutInt(Rec.Order);
  PutInt(Rec.Win32Attributes);
  PutString(Rec.UTF3MD5HexPassPhrase);
  PutInt(Rec.CreationDate);
  PutInt(Rec.LastAccessDate);
  PutInt(Rec.LastWriteDate);
  PutInt(Rec.ChunkerId);
  if (FBuffer.size() >= BUFFER_SIZE) Flush();
}

void TCacheWriter::AddBackupSet(const TCacheBackupSetRec& Rec) {
  CheckString(Rec.Name);
  EnterSection(TSection::BackupSets);
  PutBoolean(true);
  PutInt(Rec.Id);
  PutString(Rec.Name);
  if (FBuffer.size() >= BUFFER_SIZE) Flush();
}

void TCacheWriter::AddBackupSetEntry(const TBackupSetEntryRec& Rec) {
  EnterSection(TSection::BackupSetEntries);
  PutBoolean(true);
  PutInt(Rec.BackupSetId);
  PutInt(Rec.EntryId);
  PutBoolean(Rec.Encrypted);
  if (FBuffer.size() >= BUFFER_SIZE) Flush();
}

void TCacheWriter::Commit(std::int32_t CatalogHash) {
  QNUtils::QNAssert(FSection != TSection::Done, "TCacheWriter: committed already");
  EnterSection(TSection::Done);
  Flush();
  TCacheFileHeader header;
  std::memcpy(header.Magic.data(), CACHE_FILE_MAGIC, MAGIC_SIZE);
  header.CatalogHash = CatalogHash;
  header.CatalogSize = FWritten - static_cast<std::int64_t>(HEADER_SIZE);
  const auto bytes = EncodeHeader(header);
  WriteAll(FFile.Get(), bytes.data(), bytes.size(), 0);
  if (fsync(FFile.Get()) != 0) QNUtils::RaiseLastOSError(errno);
  if (close(FFile.Release()) != 0) QNUtils::RaiseLastOSError(errno);
  const std::string name = QNPlatform::NameOf(FFileName);
  if (renameat(FFolder.Get(), FTemporaryName.c_str(), FFolder.Get(), name.c_str()) != 0) {
    QNUtils::RaiseLastOSError(errno);
  }
  FTemporaryName.clear();
  fsync(FFolder.Get());  // the file is whole either way; a lost rename costs only this cache
}

void TCacheWriter::EnterSection(TSection Section) {
  QNUtils::QNAssert(FSection <= Section, "TCacheWriter: catalog records out of order");
  while (FSection < Section) {
    PutBoolean(false);
    FSection = static_cast<TSection>(static_cast<int>(FSection) + 1);
  }
}

template <class T>
void TCacheWriter::PutInt(T Value) {
  FBuffer.resize(FBuffer.size() + sizeof(T));
  StoreLittleEndian(FBuffer.data() + FBuffer.size() - sizeof(T), Value);
}

void TCacheWriter::CheckString(const std::string& Value) {
  if (Value.size() > CACHE_MAX_STRING_BYTES) {
    throw QNUtils::EArgumentException(
        QNUtils::Format("A text of %d bytes does not go into a catalog cache file", Value.size()));
  }
}

void TCacheWriter::PutString(const std::string& Value) {
  auto length = static_cast<std::uint32_t>(Value.size());
  for (; length >= 0x80; length >>= 7) FBuffer.push_back(static_cast<std::uint8_t>(length | 0x80));
  FBuffer.push_back(static_cast<std::uint8_t>(length));
  FBuffer.insert(FBuffer.end(), Value.begin(), Value.end());
}

void TCacheWriter::Flush() {
  WriteAll(FFile.Get(), FBuffer.data(), FBuffer.size(), FWritten);
  FWritten += static_cast<std::int64_t>(FBuffer.size());
  FBuffer.clear();
}

// ---- TCacheFile ----

TCacheFile::TCacheFile() = default;

TCacheFile::~TCacheFile() = default;

std::shared_ptr<TCacheFile> TCacheFile::Load(const std::string& FileName) {
  QNUtils::TMethodLogger log("TCacheFile.Load", "(%s)", FileName);
  auto cache = std::make_shared<TCacheFile>();
  try {
    cache->CreateReadStreams(FileName);
  } catch (const std::exception& E) {
    log.Exception(E);
    cache->FReader.reset();
    cache->FIsValid = false;
  }
  return cache;
}

void TCacheFile::CreateReadStreams(const std::string& FileName) {
  QNUtils::TMethodLogger log("TCacheFile.CreateReadStreams", "(%s)", FileName);
  std::unique_ptr<QNPlatform::TStream> stream =
      QNPlatform::OpenFileForRead(FileName, QNPlatform::TFileShare::DenyWrite);
  std::array<std::uint8_t, HEADER_SIZE> bytes;
  if (stream->Read(bytes.data(), bytes.size()) != bytes.size()) {
    throw ECacheFileError("Catalog cache file shorter than its header");
  }
  const TCacheFileHeader header = DecodeHeader(bytes);
  if (std::memcmp(header.Magic.data(), CACHE_FILE_MAGIC, MAGIC_SIZE) != 0) {
    log.Error("Unexpected CACHE_FILE_MAGIC found in catalog cache file");
    return;
  }
  const std::int64_t size = header.CatalogSize;  // a copy: the packed field is not aligned
  if (size < 0) {
    log.Error("Catalog cache file corrupted: a negative catalog size");
    return;
  }
  if (stream->Size() - HEADER_SIZE < static_cast<std::uint64_t>(size)) {
    log.Error("Catalog cache file truncated");
    return;
  }
  FCatalogHash = static_cast<std::int32_t>(header.CatalogHash);
  FReader = std::make_unique<TCacheReader>(std::move(stream), size);
  FIsValid = true;
}

bool TCacheFile::GetRecs(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs,
                         TFileRecs& FileRecs, TVersionRecs& VersionRecs,
                         TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs) {
  QNUtils::QNAssert(!FBackupSetsEntriesDataExported, "End of catalog reached.");
  QNUtils::QNAssert(FIsValid, "TCacheFile.GetRecs: the catalog cache file is not valid");
  FileSystemRecs.clear();
  DirectoryRecs.clear();
  FileRecs.clear();
  VersionRecs.clear();
  BackupSetRecs.clear();
  BackupSetEntryRecs.clear();
  try {
    return ReadPage(FileSystemRecs, DirectoryRecs, FileRecs, VersionRecs, BackupSetRecs,
                    BackupSetEntryRecs);
  } catch (const std::exception& E) {
    FReader.reset();
    FIsValid = false;
    QNUtils::TLogger::Error("Catalog cache file not read: [%s] %s", QNUtils::ExceptionClassName(E),
                            std::string(E.what()));
    throw;
  }
}

bool TCacheFile::ReadPage(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs,
                          TFileRecs& FileRecs, TVersionRecs& VersionRecs,
                          TBackupSetRecs& BackupSetRecs, TBackupSetEntryRecs& BackupSetEntryRecs) {
  TCacheReader& reader = *FReader;
  int count = 0;
  // Reads the records of one section until its false byte (true) or a full page (false).
  const auto section = [&](bool& Exported, const auto& ReadRecord) {
    while (!Exported) {
      if (count == CACHE_RECS_PER_PAGE) return false;
      if (reader.Boolean()) {
        ReadRecord();
        ++count;
      } else {
        Exported = true;
      }
    }
    return true;
  };
  TCacheCatalogRec rec;
  const auto readEntry = [&] {
    rec.Id = reader.Int<std::int64_t>();
    const std::uint8_t type = reader.Byte();
    if (type > static_cast<std::uint8_t>(TCacheEntryType::cetVersion)) {
      reader.Corrupt("an unknown entry type");
    }
    rec.EntryType = static_cast<TCacheEntryType>(type);
    rec.FSType = reader.Byte();
    rec.Parent = reader.Int<std::int64_t>();
    reader.String(rec.Name);
    rec.MaxVersionCount = reader.Int<std::int16_t>();
    rec.Size = reader.Int<std::int64_t>();
    rec.Order = reader.Int<std::int64_t>();
    rec.Win32Attributes = reader.Int<std::int32_t>();
    reader.String(rec.UTF3MD5HexPassPhrase);
    rec.CreationDate = reader.Int<std::int64_t>();
    rec.LastAccessDate = reader.Int<std::int64_t>();
    rec.LastWriteDate = reader.Int<std::int64_t>();
    rec.ChunkerId = reader.Int<std::int32_t>();
    switch (rec.EntryType) {
      case TCacheEntryType::cetFileSystem:
        FileSystemRecs.push_back({rec.Id, rec.FSType});
        break;
      case TCacheEntryType::cetDirectory:
        DirectoryRecs.push_back({rec.Id, rec.Parent, std::move(rec.Name)});
        break;
      case TCacheEntryType::cetFile:
        FileRecs.push_back({rec.Id, rec.Parent, rec.MaxVersionCount, std::move(rec.Name)});
        break;
      case TCacheEntryType::cetVersion:
        VersionRecs.push_back({rec.Id, rec.Parent, rec.Size, rec.Order,
                               static_cast<std::uint32_t>(rec.Win32Attributes),
                               std::move(rec.UTF3MD5HexPassPhrase), rec.CreationDate,
                               rec.LastAccessDate, rec.LastWriteDate, rec.ChunkerId});
        break;
    }
  };
  const auto readBackupSet = [&] {
    TBackupSetRec set;
    set.Id = reader.Int<std::int64_t>();
    reader.String(set.Name);
    BackupSetRecs.push_back(std::move(set));
  };
  const auto readBackupSetEntry = [&] {
    TBackupSetEntryRec entry;
    entry.BackupSetId = reader.Int<std::int64_t>();
    entry.EntryId = reader.Int<std::int64_t>();
    entry.Encrypted = reader.Boolean();
    BackupSetEntryRecs.push_back(entry);
  };
  if (!section(FCatalogDataExported, readEntry) ||
      !section(FBackupSetsDataExported, readBackupSet) ||
      !section(FBackupSetsEntriesDataExported, readBackupSetEntry)) {
    return true;
  }
  reader.CheckAtEnd();
  FReader.reset();
  return false;
}

void TCacheFile::Save(const std::string& FileName, const ICacheCatalog& Catalog) {
  QNUtils::TMethodLogger log("TCacheFile.Save", "(%s)", FileName);
  try {
    TCacheWriter writer(FileName);
    Catalog.WriteCache(writer);
    writer.Commit(FCatalogHash);
  } catch (const std::exception& E) {
    log.Error("Can not save local cache: [%s] %s", QNUtils::ExceptionClassName(E),
              std::string(E.what()));
  }
}

}  // namespace QNCore
