// The local catalog cache file: an account's catalog written at logout with the catalog hash the
// server gave, read back in pages as a catalog source at the next login (used only when the
// server confirms the hash, or offline). Little-endian integers, one-byte Booleans, strings as a
// 7-bit-group length and UTF-8 bytes; a 22-byte header, then three sections (catalog entries in
// depth-first pre-order, backup sets, backup-set entries), each record after a true byte and
// each section ended by a false byte.
// No lock: a TCacheFile serves one write or one sequential read, on one thread at a time; so does
// a TCacheWriter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Process/UFileDescriptor.h"
#include "QNCore/UAccount.h"
#include "QNCore/UBackEnd.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

inline constexpr char CACHE_FILE_MAGIC[] = "VyrC25";  // the 6 bytes, without the terminating zero
// Records handed out by one GetRecs, counted over the three sections together.
inline constexpr int CACHE_RECS_PER_PAGE = 16384;
// No name, pass-phrase hash or backup-set descriptor comes near it: a longer length read from a
// file marks the file as corrupted, before anything is allocated for it.
inline constexpr std::uint32_t CACHE_MAX_STRING_BYTES = 1048576;

#pragma pack(push, 1)
struct TCacheFileHeader {
  std::array<char, 6> Magic{};
  // The server's catalog hash, a 32-bit signed value extended to 64 bits.
  std::int64_t CatalogHash = 0;
  // The bytes that follow the header.
  std::int64_t CatalogSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(TCacheFileHeader) == 22);

enum class TCacheEntryType : std::uint8_t { cetFileSystem, cetDirectory, cetFile, cetVersion };

// One record of the entry section. A field that the entry's kind does not have is 0 or empty:
// a file system has Id and FSType; a directory Id, Parent and Name; a file these and
// MaxVersionCount; a version Id, Parent (its file) and every field from Size on.
struct TCacheCatalogRec {
  std::int64_t Id = 0;
  TCacheEntryType EntryType = TCacheEntryType::cetFileSystem;
  std::uint8_t FSType = 0;  // TFileSystemType of a file system
  std::int64_t Parent = 0;
  std::string Name;
  std::int16_t MaxVersionCount = 0;
  std::int64_t Size = 0;
  std::int64_t Order = 0;
  std::int32_t Win32Attributes = 0;
  std::string UTF3MD5HexPassPhrase;  // empty when the version is not encrypted
  std::int64_t CreationDate = 0;     // Unix seconds
  std::int64_t LastAccessDate = 0;
  std::int64_t LastWriteDate = 0;
  std::int32_t ChunkerId = 0;  // type id of the version's chunk type
};
// Id and the backup-set descriptor text, as a catalog page carries them.
using TCacheBackupSetRec = TBackupSetRec;

// A file that cannot be read as a cache file: what GetRecs raises when it meets a record that
// does not decode (the file was loaded as valid, so the damage lies inside a section).
QN_DECLARE_EXCEPTION(ECacheFileError, QNUtils::Exception);

// Writes one cache file from records given in the file's order: every entry record, then every
// backup set, then every backup-set entry (a call of an earlier kind after a later one fails the
// consistency check). The file is written as a temporary file beside FileName and takes its name
// only at Commit, made durable first: a crash or an error never leaves half a cache, and a reader
// of the earlier file keeps reading it whole.
class TCacheWriter {
 public:
  // Creates FileName's folder when missing (mode 0700: the catalog names every file of the user)
  // and refuses a folder that another user may write; opens the temporary file (mode 0600).
  // Raises QNUtils::EOSError (or EArgumentException for an empty name).
  explicit TCacheWriter(const std::string& FileName);
  // Without Commit the temporary file is removed and FileName left as it was.
  ~TCacheWriter();
  TCacheWriter(const TCacheWriter&) = delete;
  TCacheWriter& operator=(const TCacheWriter&) = delete;

  // A string longer than CACHE_MAX_STRING_BYTES raises EArgumentException and writes nothing of
  // the record: no reader would take the file. Write failures raise EOSError.
  void AddEntry(const TCacheCatalogRec& Rec);
  void AddBackupSet(const TCacheBackupSetRec& Rec);
  void AddBackupSetEntry(const TBackupSetEntryRec& Rec);
  // Ends the sections, writes the header with CatalogHash, makes the file durable and renames it
  // to FileName. The writer takes no records afterwards.
  void Commit(std::int32_t CatalogHash);

 private:
  enum class TSection { Entries, BackupSets, BackupSetEntries, Done };
  void EnterSection(TSection Section);
  template <class T>
  void PutInt(T Value);
  void PutBoolean(bool Value) { PutInt<std::uint8_t>(Value ? 1 : 0); }
  // Before anything of a record is written: a refused record leaves no bytes behind.
  static void CheckString(const std::string& Value);
  void PutString(const std::string& Value);
  void Flush();

  std::string FFileName, FTemporaryName;
  QNPlatform::TFileDescriptor FFolder, FFile;
  std::vector<std::uint8_t> FBuffer;
  std::int64_t FWritten = 0;  // bytes of the file written out, the header's place included
  TSection FSection = TSection::Entries;
};

// Hands Writer the entry tree of Root in depth-first pre-order: an entry, then each child in
// list order with its subtree. A deleted entry and everything below it are left out. The root's
// record always comes first; a root that is not backed up (id not above 0) goes as a record of
// zeros, which readers ignore. RecOf(const TNode&) gives an entry's record; TNode offers
// Deleted(), ChildrenCount() and GetChildren(Index) (a pointer) as catalog entries do.
template <class TNode, class TRecOf>
void WriteEntryTree(TCacheWriter& Writer, const TNode& Root, const TRecOf& RecOf) {
  TCacheCatalogRec root = RecOf(Root);
  if (root.Id <= 0) root = TCacheCatalogRec{};
  Writer.AddEntry(root);
  // Each entry on the way down with the index of its next child: no recursion, whatever the depth.
  std::vector<std::pair<const TNode*, int>> path{{&Root, 0}};
  while (!path.empty()) {
    const TNode* parent = path.back().first;
    const int next = path.back().second++;
    if (next >= parent->ChildrenCount()) {
      path.pop_back();
      continue;
    }
    const TNode* child = parent->GetChildren(next);
    if (child->Deleted()) continue;
    Writer.AddEntry(RecOf(*child));
    path.emplace_back(child, 0);
  }
}

// What TCacheFile::Save writes of a catalog; the catalog implements it. WriteCache gives Writer
// the entry tree (WriteEntryTree from the root), then each live backup set in list order (its
// descriptor text as Name), then for each live set in list order its live set entries in list
// order; it does not Commit.
class ICacheCatalog {
 public:
  virtual ~ICacheCatalog() = default;
  virtual void WriteCache(TCacheWriter& Writer) const = 0;
};

class ICacheFile : public ICatalogSerializer {
 public:
  virtual bool GetIsValid() const = 0;
  virtual std::int32_t GetCatalogHash() const = 0;
  virtual void Save(const std::string& FileName, const ICacheCatalog& Catalog) = 0;
};
using ICacheFilePtr = std::shared_ptr<ICacheFile>;

class TCacheReader;

class TCacheFile final : public ICacheFile {
 public:
  // An empty, invalid object, for one Save.
  TCacheFile();
  ~TCacheFile() override;
  TCacheFile(const TCacheFile&) = delete;
  TCacheFile& operator=(const TCacheFile&) = delete;

  // Opens FileName for reading, denying writers. Never raises: a missing, foreign, truncated or
  // unreadable file gives an invalid object (logged).
  static std::shared_ptr<TCacheFile> Load(const std::string& FileName);

  // The next page of at most CACHE_RECS_PER_PAGE records; true while records remain. A record
  // that does not decode (an unknown entry type, a Boolean that is neither 0 nor 1, a string
  // longer than the bytes left or than CACHE_MAX_STRING_BYTES, bytes after the last section)
  // raises ECacheFileError and makes the object invalid, so that the loader can tell a damaged
  // cache (to delete and reload from the server) from a failure of its own; read errors of the
  // file do the same with their own class.
  // REQUIRES: a valid object whose last call did not answer false ("End of catalog reached.").
  bool GetRecs(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs,
               TVersionRecs& VersionRecs, TBackupSetRecs& BackupSetRecs,
               TBackupSetEntryRecs& BackupSetEntryRecs) override;
  bool GetIsValid() const override { return FIsValid; }
  std::int32_t GetCatalogHash() const override { return FCatalogHash; }
  void SetCatalogHash(std::int32_t Value) { FCatalogHash = Value; }
  // Writes Catalog with the object's catalog hash to FileName (see TCacheWriter). Never raises:
  // a failure is logged and leaves any earlier file as it was.
  void Save(const std::string& FileName, const ICacheCatalog& Catalog) override;

 private:
  void CreateReadStreams(const std::string& FileName);
  bool ReadPage(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs,
                TVersionRecs& VersionRecs, TBackupSetRecs& BackupSetRecs,
                TBackupSetEntryRecs& BackupSetEntryRecs);

  std::int32_t FCatalogHash = 0;
  std::unique_ptr<TCacheReader> FReader;
  bool FCatalogDataExported = false;
  bool FBackupSetsDataExported = false;
  bool FBackupSetsEntriesDataExported = false;
  bool FIsValid = false;
};

}  // namespace QNCore
