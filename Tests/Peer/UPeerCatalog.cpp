#include "Peer/UPeerCatalog.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace QNTestPeer {

namespace {

// Kinds of journal records; the numbers are in the files, so they never change meaning.
enum TKind : int {
  ORIGIN = 1,
  ENTRY_PUT = 2,
  ENTRY_ERASE = 3,
  VERSION_PUT = 4,
  VERSION_ERASE = 5,
  SET_PUT = 6,
  SET_ERASE = 7,
  SET_ENTRIES = 8,
  BLOB = 9,
};

}  // namespace

TPeerCatalog::TPeerCatalog(std::string Account, TPeerJournal* Journal) : FAccount(std::move(Account)), FJournal(Journal) {}

void TPeerCatalog::Create() {
  FOrigin = std::random_device()();
  if (FJournal) FJournal->Append(Record(ORIGIN).Int(FOrigin));
}

std::pair<int, std::string> TPeerCatalog::ReadHeader(TPeerRecordReader& Record) {
  const auto kind = static_cast<int>(Record.Int());
  return {kind, Record.Text()};
}

TPeerRecordWriter TPeerCatalog::Record(int Kind) const {
  TPeerRecordWriter record;
  record.Int(Kind).Text(FAccount);
  return record;
}

void TPeerCatalog::Changed(const TPeerRecordWriter& Record) {
  ++FChanges;
  if (FJournal) FJournal->Append(Record);
}

std::int64_t TPeerCatalog::FindChild(std::int64_t Parent, const std::string& Name) const {
  const auto found = FByName.find({Parent, Name});
  return found == FByName.end() ? 0 : *found->second.begin();
}

std::int64_t TPeerCatalog::FindFileSystem(std::int16_t Type) const {
  std::int64_t first = 0;
  for (auto it = FByName.lower_bound({0, std::string()}); it != FByName.end() && it->first.first == 0; ++it)
    for (const std::int64_t id : it->second)
      if (FEntries.at(id).FileSystemType == Type && (first == 0 || id < first)) first = id;
  return first;
}

std::vector<const TPeerVersion*> TPeerCatalog::VersionsOf(std::int64_t File) const {
  std::vector<const TPeerVersion*> versions;
  const auto found = FFileVersions.find(File);
  if (found != FFileVersions.end())
    for (const std::int64_t id : found->second) versions.push_back(&FVersions.at(id));
  return versions;
}

void TPeerCatalog::UnindexEntry(const TPeerEntry& Entry) {
  const auto found = FByName.find({Entry.Parent, Entry.Name});
  if (found == FByName.end()) return;
  found->second.erase(Entry.Id);
  if (found->second.empty()) FByName.erase(found);
}

void TPeerCatalog::PutEntry(const TPeerEntry& Entry) {
  const auto old = FEntries.find(Entry.Id);
  if (old != FEntries.end()) UnindexEntry(old->second);
  FEntries[Entry.Id] = Entry;
  FByName[{Entry.Parent, Entry.Name}].insert(Entry.Id);
  SeeId(Entry.Id);
  Changed(Record(ENTRY_PUT)
              .Int(Entry.Id)
              .Int(Entry.Parent)
              .Text(Entry.Name)
              .Int(Entry.IsFile)
              .Int(Entry.FileSystemType)
              .Int(Entry.MaxVersionCount));
}

void TPeerCatalog::PutVersion(const TPeerVersion& Version) {
  const auto old = FVersions.find(Version.Id);
  if (old != FVersions.end()) UnindexVersion(old->second);
  FVersions[Version.Id] = Version;
  FFileVersions[Version.File].insert(Version.Id);
  SeeId(Version.Id);
  TPeerRecordWriter record = Record(VERSION_PUT);
  record.Int(Version.Id).Int(Version.File).Int(Version.Size).Int(Version.Order).Int(Version.Attributes);
  record.Text(Version.PassPhraseHash).Int(Version.Times[0]).Int(Version.Times[1]).Int(Version.Times[2]);
  record.Int(Version.ChunkerId).Int(Version.BlockSize).Int(static_cast<std::int64_t>(Version.Hashes.size()));
  for (const std::string& hash : Version.Hashes) record.Text(hash);
  record.Int(static_cast<std::int64_t>(Version.Sizes.size()));
  for (const std::uint32_t size : Version.Sizes) record.Int(size);
  Changed(record);
}

void TPeerCatalog::PutBackupSet(std::int64_t Id, const std::string& Name) {
  FBackupSets[Id] = Name;
  SeeId(Id);
  Changed(Record(SET_PUT).Int(Id).Text(Name));
}

void TPeerCatalog::PutSetEntries(std::int64_t Set, const std::vector<TPeerSetEntry>& Entries) {
  if (Entries.empty()) {
    FSetEntries.erase(Set);
  } else {
    FSetEntries[Set] = Entries;
  }
  TPeerRecordWriter record = Record(SET_ENTRIES);
  record.Int(Set).Int(static_cast<std::int64_t>(Entries.size()));
  for (const auto& [entry, encrypted] : Entries) record.Int(entry).Int(encrypted);
  Changed(record);
}

void TPeerCatalog::EraseEntry(std::int64_t Id) {
  const auto old = FEntries.find(Id);
  if (old != FEntries.end()) {
    UnindexEntry(old->second);
    FEntries.erase(old);
  }
  Changed(Record(ENTRY_ERASE).Int(Id));
}

void TPeerCatalog::UnindexVersion(const TPeerVersion& Version) {
  const auto found = FFileVersions.find(Version.File);
  if (found == FFileVersions.end()) return;
  found->second.erase(Version.Id);
  if (found->second.empty()) FFileVersions.erase(found);
}

void TPeerCatalog::EraseVersion(std::int64_t Id) {
  const auto old = FVersions.find(Id);
  if (old != FVersions.end()) {
    UnindexVersion(old->second);
    FVersions.erase(old);
  }
  Changed(Record(VERSION_ERASE).Int(Id));
}

void TPeerCatalog::EraseBackupSet(std::int64_t Id) {
  FBackupSets.erase(Id);
  FSetEntries.erase(Id);
  Changed(Record(SET_ERASE).Int(Id));
}

QNCore::TBytes TPeerCatalog::Blob(const std::string& Hash) const {
  const TBlob& blob = FBlobs.at(Hash);
  return blob.Offset < 0 ? blob.Bytes : FJournal->ReadAt(blob.Offset, blob.Position, blob.Length);
}

void TPeerCatalog::PutBlob(const std::string& Hash, const QNCore::TBytes& Bytes) {
  TBlob blob;
  blob.Length = Bytes.size();
  if (!FJournal) {
    blob.Bytes = Bytes;
  } else {
    TPeerRecordWriter record = Record(BLOB);
    record.Text(Hash);
    blob.Position = record.Bytes().size() + 4;
    record.Text(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
    blob.Offset = FJournal->Append(record);
  }
  KeepBlob(Hash, std::move(blob));
}

void TPeerCatalog::KeepBlob(const std::string& Hash, TBlob Blob) {
  const auto old = FBlobs.find(Hash);
  if (old != FBlobs.end()) FBlobBytes -= static_cast<std::int64_t>(old->second.Length);
  FBlobBytes += static_cast<std::int64_t>(Blob.Length);
  FBlobs[Hash] = std::move(Blob);
}

void TPeerCatalog::Apply(int Kind, TPeerRecordReader& R, std::int64_t RecordOffset) {
  // Replayed changes go through the same operations without being written again.
  TPeerJournal* journal = std::exchange(FJournal, nullptr);
  struct TRestore {
    TPeerJournal*& Field;
    TPeerJournal* Value;
    ~TRestore() { Field = Value; }
  } restore{FJournal, journal};
  switch (Kind) {
    case ORIGIN:
      FOrigin = static_cast<std::uint32_t>(R.Int());
      break;
    case ENTRY_PUT: {
      TPeerEntry e;
      e.Id = R.Int();
      e.Parent = R.Int();
      e.Name = R.Text();
      e.IsFile = R.Int() != 0;
      e.FileSystemType = static_cast<std::int16_t>(R.Int());
      e.MaxVersionCount = static_cast<std::int16_t>(R.Int());
      PutEntry(e);
      break;
    }
    case VERSION_PUT: {
      TPeerVersion v;
      v.Id = R.Int();
      v.File = R.Int();
      v.Size = R.Int();
      v.Order = R.Int();
      v.Attributes = static_cast<std::uint32_t>(R.Int());
      v.PassPhraseHash = R.Text();
      for (std::int64_t& time : v.Times) time = R.Int();
      v.ChunkerId = static_cast<std::int32_t>(R.Int());
      v.BlockSize = static_cast<int>(R.Int());
      for (std::int64_t n = R.Int(); n > 0; --n) v.Hashes.push_back(R.Text());
      for (std::int64_t n = R.Int(); n > 0; --n) v.Sizes.push_back(static_cast<std::uint32_t>(R.Int()));
      PutVersion(v);
      break;
    }
    case SET_PUT: {
      const std::int64_t id = R.Int();
      PutBackupSet(id, R.Text());
      break;
    }
    case SET_ENTRIES: {
      const std::int64_t set = R.Int();
      std::vector<TPeerSetEntry> entries;
      for (std::int64_t n = R.Int(); n > 0; --n) {
        const std::int64_t entry = R.Int();
        entries.emplace_back(entry, R.Int() != 0);
      }
      PutSetEntries(set, entries);
      break;
    }
    case ENTRY_ERASE:
      EraseEntry(R.Int());
      break;
    case VERSION_ERASE:
      EraseVersion(R.Int());
      break;
    case SET_ERASE:
      EraseBackupSet(R.Int());
      break;
    case BLOB: {
      const std::string hash = R.Text();
      TBlob blob;
      blob.Offset = RecordOffset;
      blob.Position = R.Position() + 4;
      blob.Length = R.SkipText();
      KeepBlob(hash, std::move(blob));
      break;
    }
    default:
      throw std::runtime_error("test peer journal: a record of unknown kind " + std::to_string(Kind));
  }
}

}  // namespace QNTestPeer
