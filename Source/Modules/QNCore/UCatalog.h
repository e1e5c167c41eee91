// The catalog: the in-memory mirror of one account's server-side catalog. A tree of one file
// system root, directories (a drive is a directory under the root), files and file versions,
// each known by the server's 64-bit id, and the account's backup sets with their entries. Every
// change is made on the server first, through one back-end call, and then applied to the tree:
// when the call fails, nothing changes in memory. The catalog is also the way into the transfer
// engines: it backs up new files and new versions of known files, and restores versions.
// Entries, sets and set entries are never freed during the catalog's life: deletion marks them,
// and every change of a marked object raises ECatalogException "InvalidObject".
// No lock: the catalog and its objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QNCore/UBackEnd.h"
#include "QNCore/UCache.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

class TAccount;
class TBackupSet;
class TCatalog;
class TConnection;
class TCustomBackup;
class TDirectory;
class TFile;
class TVersion;

// Raised with the texts of the message keys "InvalidObject" (a deleted entry, set or set entry),
// "MaxCatalogEntriesExceeded" (the limit), "AlienEntry" (an entry of another catalog),
// "InvalidEntry" (a version where a file or folder is needed), "BackupDirectory" (a backup of a
// folder), "InvalidEntryName" (a name that names no file), "PathThroughFile" (a path that goes
// on below a file), "EntryIdInUse" (the server gave an id the catalog holds), "NotConnected"
// (a change while working offline) and "LocalCacheMissing".
QN_DECLARE_EXCEPTION(ECatalogException, QNUtils::Exception);

// Whether Name may name an entry of the tree, and so become part of a path: not empty, no "/",
// "\" or NUL, neither "." nor "..". A folder right under the root (a drive) may also be "/".
bool IsValidEntryName(const std::string& Name, bool UnderRoot);

// The parts of a catalog path, as FindLongestMatch walks them: one trailing separator dropped, a
// leading "/" as the drive "/", the rest split on "/" and "\".
TStringList SplitCatalogPath(const std::string& Path);

// A node of the tree. A deleted entry stays in the tree (and in the catalog's map), marked.
class TEntry {
 public:
  // Joins Parent's children (when given). The catalog's own entries are made by the catalog,
  // which owns them; an entry made directly (Catalog null) belongs to its maker, and every
  // operation that needs the catalog or the server refuses it.
  TEntry(TCatalog* Catalog, TEntry* Parent, std::int64_t Id);
  TEntry(const TEntry&) = delete;
  TEntry& operator=(const TEntry&) = delete;
  virtual ~TEntry() = default;

  std::int64_t Id() const noexcept { return FId; }
  TCatalog* Catalog() const noexcept { return FCatalog; }
  // The parent as it is, null for the root.
  TEntry* InternalParent() const noexcept { return FParent; }
  TEntry* Parent() const noexcept { return FParent; }
  // Moves the entry under NewParent: on the server first (Move), then here; the root takes the
  // file-system id the server gives, and the set entries the server dropped are marked. Raises
  // "InvalidObject" for a deleted entry or parent, "AlienEntry" for a parent of another catalog.
  void Set_Parent(TEntry* NewParent);
  bool Deleted() const noexcept { return FDeleted; }
  // Marks or unmarks this entry alone, keeping its catalog's count of deleted entries.
  void SetDeleted(bool Value) noexcept;
  // Raises "InvalidObject" for a deleted entry.
  void CheckNotDeleted() const;
  // Deleted children included.
  int ChildrenCount() const noexcept { return static_cast<int>(FChildren.size()); }
  TEntry* GetChildren(int Index) const { return FChildren.at(static_cast<std::size_t>(Index)); }
  int ValidChildrenCount() const noexcept;
  // The first live child folder or file called Name. Named for the Windows rule; on this system
  // names compare exactly, so two names that differ in case are two files. Versions never match.
  TEntry* FindChildNoCase(const std::string& Name) const;
  // The entry's path: "" for the root; a version gives its file's; a directory or a file its
  // parent's path, "/" and its name (the name alone under the root, no second "/" after one).
  virtual std::string Get_Path() const;
  // One of this entry's ancestors is Entry (null: false). IsIn: this entry too.
  bool IsChildOf(const TEntry* Entry) const;
  bool IsIn(const TEntry* Entry) const;
  // Deletes the entry: on the server first when it has an id, then the entry and its subtree
  // are marked; the root is not marked but forgets its id. The account's used space takes the
  // server's figure and the set entries the server dropped are marked.
  void Delete();
  // Marks the entry and its whole subtree, in memory only.
  void PostDelete();
  // The maximum version count of a file, or of every live file below a file system or folder:
  // on the server first (for anything but a file the server must offer pfMaxVersionCount), then
  // here; the versions the server dropped are marked. A file system not backed up does nothing.
  void SetMaxVersionCount(std::int16_t Value);
  // In memory only: every live file below takes Value.
  void SetChildFilesVersionCount(std::int16_t Value);
  // A text for logs: "Entry[Id=%d, Parent_id=%d]", the kinds adding their own fields.
  virtual std::string ToString() const;

 protected:
  // The catalog, or a consistency failure for a free-standing entry.
  TCatalog& OwnCatalog() const;
  // After this entry's name changed: its parent indexes its children's names again.
  void NameChanged() noexcept;

 private:
  friend class TCatalog;
  TCatalog* FCatalog;
  TEntry* FParent;
  std::int64_t FId;
  bool FDeleted = false;
  std::vector<TEntry*> FChildren;  // not owned
  // The folders and files among FChildren by name, in FChildren's order, for FindChildNoCase (a
  // backup of a folder of thousands of files looks each one up): made on first use, taking the
  // children added since (FIndexed of FChildren are in), made again after a move or a rename.
  mutable std::unique_ptr<std::unordered_map<std::string, std::vector<TEntry*>>> FByName;
  mutable std::size_t FIndexed = 0;
};

// The root of the tree. Its id is the server's, or 0 while the account has none backed up.
class TFileSystem final : public TEntry {
 public:
  TFileSystem(TCatalog* Catalog, std::int64_t Id) : TEntry(Catalog, nullptr, Id) {}
  TFileSystemType Type() const noexcept { return TFileSystemType::fstWin32; }
  bool BackedUp() const noexcept { return Id() > 0; }
  // The entry of Path's last part (split as SplitCatalogPath does), or null when a part is missing.
  TEntry* LookupEntry(const std::string& Path) const;
};

// A folder of the tree; a drive is a folder under the root named by the drive ("/").
class TDirectory final : public TEntry {
 public:
  TDirectory(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name);
  const std::string& Name() const noexcept { return FName; }
  // Renames on the server first; a name that names no file raises "InvalidEntryName".
  void Set_Name(const std::string& Name);
  std::string Get_Path() const override;
  std::string ToString() const override;

 private:
  std::string FName;
};

class TFile final : public TEntry {
 public:
  TFile(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name, std::int16_t MaxVersionCount);

  const std::string& Name() const noexcept { return FName; }
  // Renames on the server first; a name that names no file raises "InvalidEntryName".
  void Set_Name(const std::string& Name);
  std::string Get_Path() const override;
  std::string ToString() const override;
  std::int16_t MaxVersionCount() const noexcept { return FMaxVersionCount; }
  // The live version with the greatest order (the first of equal ones); null when none.
  TVersion* LatestVersion() const;
  TVersion* Get_LatestVersion() const { return LatestVersion(); }
  // The live version with the smallest order (the first of equal ones); null when none.
  TVersion* OldestVersion() const;
  // Live versions.
  int VersionsCount() const;
  // Scanning from the last child to the first: the first live version whose last-write time is
  // not after ADate (UTC); null when none.
  TVersion* VersionAtOrBefore(QNUtils::TDateTime ADate) const;

  // A new version of this file, read from its own path.
  TVersion* Backup(bool Encrypted);
  // A new version read from Path, held open (read-only) while the engine reads it.
  TVersion* BackupFromPath(const std::string& Path, bool Encrypted);
  // A new version of what File describes: through its open-file descriptor and translated path
  // when it is an IShellOpenFile, else from its path.
  TVersion* BackupFrom(QNShellHelper::IShellFile& File, bool Encrypted);
  // A new version read from TranslatedPath (possibly inside a snapshot) by the engine of this
  // file's chunk type, which the caller keeps open meanwhile. The space allowance and the
  // catalog's entry limit are checked first ("MaxCatalogEntriesExceeded"); the versions the
  // server dropped are marked and the account's used space updated.
  TVersion* BackupFromHandle(const std::string& TranslatedPath, bool Encrypted);

 private:
  friend class TEntry;
  std::string FName;
  std::int16_t FMaxVersionCount;
};

class TVersion final : public TEntry {
 public:
  // Dates are Unix seconds (UTC), 0 for none; an empty hash marks a version stored without pass phrase.
  TVersion(TCatalog* Catalog, TFile* Parent, std::int64_t Id, std::int64_t CreationDate, std::int64_t LastAccessDate,
           std::int64_t LastWriteDate, TQNChunkType Chunker, std::int64_t Size, std::int64_t Order,
           std::uint32_t Attributes, std::string UTF3MD5HexPassPhraseHash);

  TFile* File() const noexcept { return FFile; }
  std::int64_t GetCreationDate() const noexcept { return FCreationDate; }
  std::int64_t GetLastAccessDate() const noexcept { return FLastAccessDate; }
  std::int64_t GetLastWriteDate() const noexcept { return FLastWriteDate; }
  // The same as date-times (UTC), 0 for none.
  QNUtils::TDateTime CreationDate() const;
  QNUtils::TDateTime LastAccessDate() const;
  QNUtils::TDateTime LastWriteDate() const;
  TQNChunkType Chunker() const noexcept { return FChunker; }
  std::int64_t Size() const noexcept { return FSize; }
  std::int64_t Order() const noexcept { return FOrder; }
  std::uint32_t Attributes() const noexcept { return FAttributes; }
  // The level-3 pass-phrase hash the version was stored under, empty when not encrypted.
  const std::string& Get_PassPhraseHash() const noexcept { return FUTF3MD5HexPassPhraseHash; }
  bool Encrypted() const noexcept { return !FUTF3MD5HexPassPhraseHash.empty(); }
  // Not encrypted, or stored under the pass phrase of the account's profile.
  bool IsEncrypedStateOk() const;
  // Restores the version to FileName with the engine of its chunk type, the profile's level-1
  // pass-phrase hash and delete mode. The engine's errors propagate.
  void Restore(const std::string& FileName) const;
  std::string ToString() const override;

 private:
  TFile* FFile;
  std::int64_t FCreationDate, FLastAccessDate, FLastWriteDate;
  TQNChunkType FChunker;
  std::int64_t FSize, FOrder;
  std::uint32_t FAttributes;
  std::string FUTF3MD5HexPassPhraseHash;
};

// One entry of a backup set. A set entry below another live set entry of the same set is an
// exclusion: its subtree is left out of the set.
class TBackupSetEntry {
 public:
  // Appended to the set's list by the set.
  TBackupSetEntry(TBackupSet& BackupSet, TEntry& Entry, bool Encrypted);
  TBackupSetEntry(const TBackupSetEntry&) = delete;
  TBackupSetEntry& operator=(const TBackupSetEntry&) = delete;

  TBackupSet& BackupSet() const noexcept { return FBackupSet; }
  TEntry& Entry() const noexcept { return FEntry; }
  bool Encrypted() const noexcept { return FEncrypted; }
  // On the server first (SetSaveSetEntryEncrypted) when the flag changes.
  void Set_Encrypted(bool Value);
  bool Deleted() const noexcept { return FDeleted; }
  void SetDeleted() noexcept { FDeleted = true; }
  void CheckNotDeleted() const;
  // A live set entry of the set covers the entry's parent.
  bool Get_Excluded() const;
  // That covering set entry, or null.
  TBackupSetEntry* Get_Parent() const;
  // The covering set entry of this entry's parent is Other's entry's.
  bool IsChildOf(const TBackupSetEntry* Other) const;

 private:
  TBackupSet& FBackupSet;
  TEntry& FEntry;
  bool FEncrypted;
  bool FDeleted = false;
};

class TBackupSet {
 public:
  // Descriptor: the text the server keeps as the set's name (TBackupSetJson::Parse).
  TBackupSet(TCatalog& Catalog, std::int64_t Id, const std::string& Descriptor);
  TBackupSet(const TBackupSet&) = delete;
  TBackupSet& operator=(const TBackupSet&) = delete;

  std::int64_t Id() const noexcept { return FId; }
  TCatalog& Catalog() const noexcept { return FCatalog; }
  const std::string& Name() const noexcept { return FName; }
  // In memory; Save sends it.
  void Set_Name(const std::string& Name);
  TBackupTarget BackupTarget() const noexcept { return FBackupTarget; }
  void SetBackupTarget(TBackupTarget Value) noexcept { FBackupTarget = Value; }
  TLocalBackupMode LocalBackupMode() const noexcept { return FLocalBackupMode; }
  void SetLocalBackupMode(TLocalBackupMode Value) noexcept { FLocalBackupMode = Value; }
  bool Deleted() const noexcept { return FDeleted; }
  void CheckNotDeleted() const;
  // The account profile's level-1 pass-phrase hash.
  std::string GetPassPhraseHash() const;
  bool IsLocal() const noexcept;
  bool IsOnLine() const noexcept;

  // Deleted set entries included.
  int Get_EntriesCount() const noexcept { return static_cast<int>(FEntries.size()); }
  TBackupSetEntry* Get_Entries(int Index) const { return FEntries.at(static_cast<std::size_t>(Index)).get(); }
  // The first live set entry of that entry id, or null.
  TBackupSetEntry* GetEntry(std::int64_t Id) const;
  // Adds Entry (a folder or file of this catalog) to the set on the server first; the new set
  // entry is kept only when no live set entry already covers the entry's parent.
  void AddEntry(TEntry& Entry, bool Encrypted);
  // Removes Entry from the set on the server first; with pfBackupSetEntryEx an entry below a
  // live set entry becomes an exclusion.
  void RemoveEntry(TEntry& Entry);
  // In memory only: the set entry of (Entry, Encrypted), appended; the loader's.
  TBackupSetEntry& AppendEntry(TEntry& Entry, bool Encrypted);
  // Marks every live set entry whose entry has one of Ids.
  void MarkDeletedEntries(const TIdList& Ids);
  // Deletes the set on the server first, then marks it and its set entries.
  void Delete();
  // Sends name, target and local mode as the set's descriptor (RenameSaveSet).
  void Save();
  // The first live set entry of Entry's id (with CheckExcluded: none when that one is an
  // exclusion), else of its parent's and so on up to the root; null for a null entry.
  TBackupSetEntry* EntryContainerFor(const TEntry* Entry, bool CheckExcluded) const;
  // Orders the set entries by the paths of their entries, ignoring ASCII letter case.
  void Sort();

 private:
  // The entry as this catalog knows it ("AlienEntry" otherwise).
  TEntry& CheckOwnEntry(TEntry& Entry) const;

  std::int64_t FId;
  TCatalog& FCatalog;
  std::string FName;
  TBackupTarget FBackupTarget = TBackupTarget::RemoteOnly;
  TLocalBackupMode FLocalBackupMode = TLocalBackupMode::Version;
  bool FDeleted = false;
  std::vector<std::unique_ptr<TBackupSetEntry>> FEntries;
};

class TCatalog final : public ICacheCatalog {
 public:
  // Account and connection are not owned; Connection is null when working offline (every change
  // then fails with "NotConnected").
  TCatalog(TAccount& Account, TConnection* Connection);
  TCatalog(const TCatalog&) = delete;
  TCatalog& operator=(const TCatalog&) = delete;
  ~TCatalog() override = default;

  TAccount& Account() const noexcept { return FAccount; }
  // The connection, or ECatalogException "NotConnected" when working offline.
  TConnection& Connection() const;
  TFileSystem& Win32FileSystem() const noexcept { return *FWin32FileSystem; }

  // The entry of Id, null when unknown. The root stays under 0 when it takes the server's id, so
  // its server id gives null: callers compare with the root directly.
  TEntry* GetEntry(std::int64_t Id) const;
  // Live entries.
  int GetEntriesCount() const noexcept { return static_cast<int>(FEntriesMap.size()) - FDeletedCount; }
  // Whether a new entry may take Id: above 0, neither the root's nor any known entry's.
  bool IsFreeId(std::int64_t Id) const;
  // Entry, when it is this catalog's (the root, or the entry its id names); else "AlienEntry".
  TEntry& OwnEntry(TEntry& Entry) const;

  // Walks Path (SplitCatalogPath) from the root. When every part is found: the last entry,
  // which is also Parent. Otherwise null, Parent the deepest entry found (the root when the first
  // part is missing) and Remainder the missing part and every part after it.
  TEntry* FindLongestMatch(const std::string& Path, TEntry*& Parent, TStringList& Remainder) const;
  // The entry of Path; the missing parts are created on the server first (Add), then here, the
  // last one a file when IsFile (with the account's default version count). A missing part that
  // names no file raises "InvalidEntryName" before any call.
  TEntry* AddEntries(const std::string& Path, bool IsFile);
  // The same, as a folder or a file; an existing entry of the other kind raises EInvalidCast.
  TDirectory* AddDirectory(const std::string& Path);
  TFile* AddFile(const std::string& Path);

  // In memory only (the loader's and the engines' results): new entries under Parent. Id must be
  // free (IsFreeId), else ECatalogException "EntryIdInUse"; a version's chunk type id must name
  // a chunk type (EArgumentException otherwise).
  TDirectory* NewDirectory(TEntry& Parent, std::int64_t Id, std::string Name);
  TFile* NewFile(TEntry& Parent, std::int64_t Id, std::string Name, std::int16_t MaxVersionCount);
  TVersion* NewVersion(TFile& File, const TVersionRec& Rec);
  // The root takes the server's file-system id.
  void SetFileSystemId(std::int64_t Id) noexcept { FWin32FileSystem->FId = Id; }

  // Creates the set on the server first; Name is read as a descriptor.
  TBackupSet* CreateBackupSet(const std::string& Name);
  // In memory only: appends a set (the loader's).
  TBackupSet* AddBackupSet(std::int64_t Id, const std::string& Descriptor);
  int BackupSetsCount() const noexcept { return static_cast<int>(FBackupSets.size()); }
  TBackupSet* Get_BackupSets(int Index) const { return FBackupSets.at(static_cast<std::size_t>(Index)).get(); }
  // The first set of that id, or whose name equals Name ignoring ASCII letter case; deleted sets
  // included; null when none.
  TBackupSet* GetBackupSet(std::int64_t Id) const;
  TBackupSet* GetBackupSet(const std::string& Name) const;
  // Marks the live set entry of each record's entry in each record's set.
  void DeleteBackupSetEntries(const TDeletedEntryRecs& Entries);

  // A new version of the file File describes: through its open-file descriptor and translated
  // path when it is an IShellOpenFile, else from its path (held open read-only meanwhile).
  TVersion* BackupNew(QNShellHelper::IShellFile& File, bool Encrypted);
  TVersion* BackupNewPath(const std::string& Path, bool Encrypted);
  // Path is the catalog's path, TranslatedPath what the engine reads (the caller keeps it open).
  // A path that ends at a folder raises "BackupDirectory"; a known file gets a new version; an
  // unknown one is created on the server by the engine's first packet and here afterwards.
  TVersion* BackupNewHandle(const std::string& Path, const std::string& TranslatedPath, bool Encrypted);

  // False once the loader dropped a record: such a catalog is not the server's and must never be
  // written to the cache under the server's hash.
  bool IsComplete() const noexcept { return FComplete; }
  void MarkIncomplete() noexcept { FComplete = false; }

  // The live tree from the root in depth-first pre-order, the live sets, then each live set's
  // live entries of live catalog entries (a set entry of an entry the server never gave an id
  // would not read back).
  void WriteCache(TCacheWriter& Writer) const override;

 private:
  friend class TEntry;
  friend class TFile;
  template <class T, class... TArgs>
  T* Register(std::int64_t Id, TArgs&&... Args);
  // Parts to create under Parent: Parent must be the root or a folder ("PathThroughFile"), and
  // every part must name a file ("InvalidEntryName").
  void CheckMissingParts(const TEntry& Parent, const TStringList& PathStrings) const;
  // FindLongestMatch for a backup: a path that ends at a folder or the root raises
  // "BackupDirectory", and the missing parts are checked.
  TEntry* MatchForBackup(const std::string& Path, TEntry*& Parent, TStringList& Missing) const;
  // Builds the parts the server created: the root takes NewFileSystemId when given, then one
  // folder per id (named by the part at the same place), the last a file when IsFile. Ids that
  // the catalog holds, or a count that differs from the parts', are refused before anything is
  // built.
  TEntry* AddEntriesList(TEntry& Parent, const TKLXVariant& NewFileSystemId, const TIdList& PathIds,
                         const TStringList& PathStrings, bool IsFile);
  // A file the catalog does not know: the entry limit, the allowance and the pass phrase, then
  // the engine, whose first packet makes the server create the path; the path is built here once
  // the engine says the server made it, even when the backup then fails.
  TVersion* BackupNewEntry(TEntry& Parent, const std::string& Path, const std::string& TranslatedPath,
                           const TStringList& PathStrings, bool Encrypted);
  // The version the engine wrote, under File; the account's used space takes the engine's figure.
  TVersion* TakeNewVersion(TFile& File, const TCustomBackup& Engine);
  // The level-1 pass-phrase hash of the profile when Encrypted, else "".
  std::string PassPhraseFor(bool Encrypted) const;
  // What a backup may send: the total space while the account is within its quota, else the
  // (negative) space left: a single file may take the whole quota while the account is within it.
  std::int64_t SpaceAllowance() const;
  // Raises "MaxCatalogEntriesExceeded" when NewEntries more would pass the MaxCatalogEntries
  // setting.
  void CheckRoomFor(int NewEntries) const;

  TAccount& FAccount;
  TConnection* FConnection;
  std::unordered_map<std::int64_t, std::unique_ptr<TEntry>> FEntriesMap;
  // After the map: set entries refer to entries, and go first.
  std::vector<std::unique_ptr<TBackupSet>> FBackupSets;
  TFileSystem* FWin32FileSystem = nullptr;  // owned by the map, under 0
  int FDeletedCount = 0;
  bool FComplete = true;
};

}  // namespace QNCore
