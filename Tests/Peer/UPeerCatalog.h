// What the test peer stores for one account: its catalog (file systems, directories and files,
// versions, backup sets and their entries) and its chunk and block store by hash. Every change
// goes through the operations below, which keep it in memory and, with a journal, write it
// there as well (the owner commits before it answers), so that a reload rebuilds the same state
// and the same catalog hash. Not thread-safe: the store serialises.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Peer/UPeerJournal.h"

namespace QNTestPeer {

struct TPeerEntry {
  std::int64_t Id = 0, Parent = 0;  // Parent 0: a file system
  std::string Name;
  bool IsFile = false;
  std::int16_t FileSystemType = 0;
  std::int16_t MaxVersionCount = 0;
  bool operator==(const TPeerEntry&) const = default;
};

struct TPeerVersion {
  std::int64_t Id = 0, File = 0, Size = 0, Order = 0;
  std::uint32_t Attributes = 0;
  std::string PassPhraseHash;
  std::int64_t Times[3] = {0, 0, 0};  // ms; 0: none
  std::int32_t ChunkerId = 0;
  int BlockSize = 0;
  // Chunk hashes (chunk versions) or block hashes (fixed-block versions), in file order.
  std::vector<std::string> Hashes;
  // The plain size of each chunk (chunk versions).
  std::vector<std::uint32_t> Sizes;
  bool operator==(const TPeerVersion&) const = default;
};

// One entry of a backup set: the catalog entry and whether it is backed up encrypted.
using TPeerSetEntry = std::pair<std::int64_t, bool>;

class TPeerCatalog {
 public:
  // The account Account's store, empty, kept in memory only when Journal is null. Replayed
  // records (Apply) or Create then give it its state.
  TPeerCatalog(std::string Account, TPeerJournal* Journal);

  // Starts a new account's store: its catalog hash begins at a random value, so that a cache
  // made against another store (or an earlier one in the same folder) never matches by chance.
  void Create();
  // The record kind of a journal record of some account's store, and that account: the owner
  // reads them to find the store whose Apply takes the rest.
  static std::pair<int, std::string> ReadHeader(TPeerRecordReader& Record);
  // Takes one record of this account written by an earlier run; RecordOffset as the journal
  // gives it. Raises std::runtime_error for a record of an unknown kind.
  void Apply(int Kind, TPeerRecordReader& Record, std::int64_t RecordOffset);

  // Changes with every change of the catalog (not of the chunk store).
  std::int32_t Hash() const { return static_cast<std::int32_t>(FOrigin + FChanges); }
  // An id no entry, version or backup set of this account had before.
  std::int64_t NewId() { return FNextId++; }

  const std::map<std::int64_t, TPeerEntry>& Entries() const { return FEntries; }
  const std::map<std::int64_t, TPeerVersion>& Versions() const { return FVersions; }
  const std::map<std::int64_t, std::string>& BackupSets() const { return FBackupSets; }
  const std::map<std::int64_t, std::vector<TPeerSetEntry>>& SetEntries() const { return FSetEntries; }
  // What a search of Entries in id order finds, without the search (a tree of tens of thousands
  // of files asks for each of its paths): the first entry named Name below Parent, and the first
  // file system of Type; 0 when there is none.
  std::int64_t FindChild(std::int64_t Parent, const std::string& Name) const;
  std::int64_t FindFileSystem(std::int16_t Type) const;
  // The versions of File, in id order.
  std::vector<const TPeerVersion*> VersionsOf(std::int64_t File) const;
  // Adds or replaces the row of the same id.
  void PutEntry(const TPeerEntry& Entry);
  void PutVersion(const TPeerVersion& Version);
  void PutBackupSet(std::int64_t Id, const std::string& Name);
  // Replaces the entries of backup set Set (none: the set has no entries).
  void PutSetEntries(std::int64_t Set, const std::vector<TPeerSetEntry>& Entries);
  void EraseEntry(std::int64_t Id);
  void EraseVersion(std::int64_t Id);
  // Erases the set and its entries.
  void EraseBackupSet(std::int64_t Id);

  // Stored chunks and blocks, by hash.
  bool HasBlob(const std::string& Hash) const { return FBlobs.contains(Hash); }
  // Bytes of a stored blob; REQUIRES: HasBlob.
  std::size_t BlobSize(const std::string& Hash) const { return FBlobs.at(Hash).Length; }
  QNCore::TBytes Blob(const std::string& Hash) const;
  // Stores (or replaces) the blob of Hash.
  void PutBlob(const std::string& Hash, const QNCore::TBytes& Bytes);
  std::size_t BlobCount() const { return FBlobs.size(); }
  // Bytes of all stored blobs: the account's used space.
  std::int64_t BlobBytes() const { return FBlobBytes; }

 private:
  // Where a blob lies: in Bytes without a journal, else in the journal's record at Offset.
  struct TBlob {
    QNCore::TBytes Bytes;
    std::int64_t Offset = -1;
    std::size_t Position = 0, Length = 0;
  };
  TPeerRecordWriter Record(int Kind) const;
  // Writes a change of the catalog and counts it in the hash.
  void Changed(const TPeerRecordWriter& Record);
  void SeeId(std::int64_t Id) { FNextId = std::max(FNextId, Id + 1); }
  void KeepBlob(const std::string& Hash, TBlob Blob);
  void UnindexEntry(const TPeerEntry& Entry);
  void UnindexVersion(const TPeerVersion& Version);

  std::string FAccount;
  TPeerJournal* FJournal;
  std::uint32_t FOrigin = 0, FChanges = 0;
  std::int64_t FNextId = 1;
  std::map<std::int64_t, TPeerEntry> FEntries;
  std::map<std::int64_t, TPeerVersion> FVersions;
  // Indexes of FEntries by parent and name, and of FVersions by file.
  std::map<std::pair<std::int64_t, std::string>, std::set<std::int64_t>> FByName;
  std::map<std::int64_t, std::set<std::int64_t>> FFileVersions;
  std::map<std::int64_t, std::string> FBackupSets;
  std::map<std::int64_t, std::vector<TPeerSetEntry>> FSetEntries;
  std::map<std::string, TBlob> FBlobs;
  std::int64_t FBlobBytes = 0;
};

}  // namespace QNTestPeer
