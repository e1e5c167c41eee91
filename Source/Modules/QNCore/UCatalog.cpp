#include "QNCore/UCatalog.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include "Platform/Process/UFileDescriptor.h"
#include "QNCore/UAccount.h"
#include "QNCore/UBackup.h"
#include "QNCore/UBackupSetJson.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UError.h"
#include "QNCore/URestore.h"
#include "QNShellHelper/UOpenFileHelper.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

using QNShellHelper::TUTCHelper;
using QNUtils::Format;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

bool IsSeparator(char C) { return C == '/' || C == '\\'; }

bool Given(const TKLXVariant& Value) { return !Value.IsNull() && !Value.IsEmpty(); }

// The file is held open, read-only, while the engine reads it by its path: a file that cannot be
// read, or that a writer keeps locked, fails here with the system's reason before anything is
// sent.
QNPlatform::TFileDescriptor OpenForBackup(const std::string& Path) {
  return QNPlatform::TFileDescriptor(QNShellHelper::OpenOrRaise(Path));
}

void RenameEntry(TEntry& Entry, std::string& Field, const std::string& Name) {
  Entry.CheckNotDeleted();
  const TEntry* parent = Entry.InternalParent();
  if (!IsValidEntryName(Name, parent && !parent->InternalParent()))
    throw ECatalogException(ResMsgFmt("InvalidEntryName", Name));
  QNUtils::QNAssert(Entry.Catalog() != nullptr, "TEntry: a free-standing entry has no catalog");
  Entry.Catalog()->Connection().GetBackEnd().Rename(Entry.Id(), Name);
  Field = Name;
}

std::string LowerAscii(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

}  // namespace

bool IsValidEntryName(const std::string& Name, bool UnderRoot) {
  if (UnderRoot && Name == "/") return true;
  return !Name.empty() && Name != "." && Name != ".." &&
         Name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

TStringList SplitCatalogPath(const std::string& Path) {
  TStringList parts;
  std::string_view rest(Path);
  if (!rest.empty() && rest.front() == '/') {
    parts.emplace_back("/");
    rest.remove_prefix(1);
  }
  if (!rest.empty() && IsSeparator(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return parts;
  for (;;) {
    const auto end = std::find_if(rest.begin(), rest.end(), IsSeparator);
    parts.emplace_back(rest.begin(), end);
    if (end == rest.end()) return parts;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.begin()) + 1);
  }
}

// ---- Entries -------------------------------------------------------------------------------------

TEntry::TEntry(TCatalog* Catalog, TEntry* Parent, std::int64_t Id) : FCatalog(Catalog), FParent(Parent), FId(Id) {
  if (FParent) FParent->FChildren.push_back(this);
}

TCatalog& TEntry::OwnCatalog() const {
  QNUtils::QNAssert(FCatalog != nullptr, "TEntry: a free-standing entry has no catalog");
  return *FCatalog;
}

void TEntry::SetDeleted(bool Value) noexcept {
  if (FDeleted == Value) return;
  FDeleted = Value;
  if (FCatalog) FCatalog->FDeletedCount += Value ? 1 : -1;
}

void TEntry::CheckNotDeleted() const {
  if (FDeleted) throw ECatalogException(ResMsg("InvalidObject"));
}

int TEntry::ValidChildrenCount() const noexcept {
  return static_cast<int>(std::count_if(FChildren.begin(), FChildren.end(), [](const TEntry* E) { return !E->Deleted(); }));
}

TEntry* TEntry::FindChildNoCase(const std::string& Name) const {
  if (!FByName) {
    FByName = std::make_unique<std::unordered_map<std::string, std::vector<TEntry*>>>();
    FIndexed = 0;
  }
  for (; FIndexed < FChildren.size(); ++FIndexed) {
    TEntry* child = FChildren[FIndexed];
    if (const auto* dir = dynamic_cast<const TDirectory*>(child))
      (*FByName)[dir->Name()].push_back(child);
    else if (const auto* file = dynamic_cast<const TFile*>(child))
      (*FByName)[file->Name()].push_back(child);
  }
  const auto found = FByName->find(Name);
  if (found == FByName->end()) return nullptr;
  for (TEntry* child : found->second)
    if (!child->Deleted()) return child;
  return nullptr;
}

void TEntry::NameChanged() noexcept {
  if (FParent) FParent->FByName.reset();
}

std::string TEntry::Get_Path() const { return FParent ? FParent->Get_Path() : std::string(); }

bool TEntry::IsChildOf(const TEntry* Entry) const {
  if (!Entry) return false;
  for (const TEntry* p = FParent; p; p = p->FParent)
    if (p == Entry) return true;
  return false;
}

bool TEntry::IsIn(const TEntry* Entry) const { return Entry == this || IsChildOf(Entry); }

void TEntry::Set_Parent(TEntry* NewParent) {
  CheckNotDeleted();
  TCatalog& catalog = OwnCatalog();
  if (!NewParent) throw ECatalogException(ResMsg("AlienEntry"));
  TEntry& parent = catalog.OwnEntry(*NewParent);
  if (&parent == FParent) return;
  parent.CheckNotDeleted();
  // Only folders and files move, a file into a folder, a folder into a folder or the root, and
  // never into its own subtree: the tree would stop being one.
  const bool intoFolder = dynamic_cast<TDirectory*>(&parent) != nullptr;
  const bool fits = dynamic_cast<TFile*>(this) ? intoFolder
                    : dynamic_cast<TDirectory*>(this) ? intoFolder || &parent == &catalog.Win32FileSystem()
                                                      : false;
  if (!fits || parent.IsIn(this)) throw EIllegalArgument(ResMsg("IllegalArgument"));
  TKLXVariant newFileSystemId;
  TDeletedEntryRecs deleted;
  catalog.Connection().GetBackEnd().Move(FId, parent.Id(), TFileSystemType::fstWin32, newFileSystemId, deleted);
  std::erase(FParent->FChildren, this);
  FParent->FByName.reset();
  parent.FChildren.push_back(this);
  FParent = &parent;
  if (Given(newFileSystemId)) catalog.SetFileSystemId(newFileSystemId.AsInt64());
  catalog.DeleteBackupSetEntries(deleted);
}

void TEntry::PostDelete() {
  std::vector<TEntry*> pending{this};
  while (!pending.empty()) {
    TEntry* entry = pending.back();
    pending.pop_back();
    entry->SetDeleted(true);
    pending.insert(pending.end(), entry->FChildren.begin(), entry->FChildren.end());
  }
}

void TEntry::Delete() {
  CheckNotDeleted();
  TCatalog& catalog = OwnCatalog();
  TDeletedEntryRecs deleted;
  std::int64_t usedSpace = 0;
  const bool known = FId > 0;
  if (known) catalog.Connection().GetBackEnd().Delete(FId, deleted, usedSpace);
  PostDelete();
  if (this == &catalog.Win32FileSystem()) {
    SetDeleted(false);
    FId = 0;
  }
  // Without a server call there is no figure of the server's to take.
  if (known) catalog.Account().SetUsedSpace(usedSpace);
  if (!deleted.empty()) catalog.DeleteBackupSetEntries(deleted);
}

void TEntry::SetMaxVersionCount(std::int16_t Value) {
  auto* file = dynamic_cast<TFile*>(this);
  if (const auto* fs = dynamic_cast<TFileSystem*>(this)) {
    if (!fs->BackedUp()) return;
  } else {
    QNUtils::QNAssert(file || dynamic_cast<TDirectory*>(this),
                      "TEntry.SetMaxVersionCount: only a file system, a folder or a file has a version count");
    CheckNotDeleted();
  }
  TCatalog& catalog = OwnCatalog();
  if (!file) catalog.Connection().CheckProtocolFeature(TProtocolFeature::pfMaxVersionCount);
  TIdList deletedVersions;
  TKLXVariant usedSpace;
  catalog.Connection().GetBackEnd().SetMaxVersionCount(FId, Value, deletedVersions, usedSpace);
  if (file) {
    file->FMaxVersionCount = Value;
  } else {
    SetChildFilesVersionCount(Value);
  }
  if (Given(usedSpace)) catalog.Account().SetUsedSpace(usedSpace.AsInt64());
  for (std::int64_t id : deletedVersions)
    if (TEntry* version = catalog.GetEntry(id)) version->PostDelete();
}

void TEntry::SetChildFilesVersionCount(std::int16_t Value) {
  std::vector<TEntry*> pending(FChildren.begin(), FChildren.end());
  while (!pending.empty()) {
    TEntry* entry = pending.back();
    pending.pop_back();
    if (auto* file = dynamic_cast<TFile*>(entry)) {
      if (!file->Deleted()) file->FMaxVersionCount = Value;
    } else {
      pending.insert(pending.end(), entry->FChildren.begin(), entry->FChildren.end());
    }
  }
}

std::string TEntry::ToString() const {
  return Format("Entry[Id=%d, Parent_id=%d]", FId, FParent ? FParent->FId : std::int64_t{0});
}

TEntry* TFileSystem::LookupEntry(const std::string& Path) const {
  const TEntry* entry = this;
  for (const std::string& part : SplitCatalogPath(Path)) {
    entry = entry->FindChildNoCase(part);
    if (!entry) return nullptr;
  }
  return const_cast<TEntry*>(entry);
}

namespace {

std::string ChildPath(const TEntry* Parent, const std::string& Name) {
  if (!Parent || !Parent->InternalParent()) return Name;
  std::string path = Parent->Get_Path();
  if (path.empty() || path.back() != '/') path += '/';
  return path + Name;
}

}  // namespace

TDirectory::TDirectory(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name)
    : TEntry(Catalog, Parent, Id), FName(std::move(Name)) {}

void TDirectory::Set_Name(const std::string& Name) {
  RenameEntry(*this, FName, Name);
  NameChanged();
}

std::string TDirectory::Get_Path() const { return ChildPath(InternalParent(), FName); }

std::string TDirectory::ToString() const { return Format("Directory[%s, Name=%s]", TEntry::ToString(), FName); }

TFile::TFile(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name, std::int16_t MaxVersionCount)
    : TEntry(Catalog, Parent, Id), FName(std::move(Name)), FMaxVersionCount(MaxVersionCount) {}

void TFile::Set_Name(const std::string& Name) {
  RenameEntry(*this, FName, Name);
  NameChanged();
}

std::string TFile::Get_Path() const { return ChildPath(InternalParent(), FName); }

std::string TFile::ToString() const {
  return Format("File[%s, Name=%s, MaxVersionCount=%d]", TEntry::ToString(), FName, FMaxVersionCount);
}

namespace {

// The live version that Better ranks first; of equal ones, the first in the children list.
template <class F>
TVersion* FirstLiveVersionBy(const TFile& File, F Better) {
  TVersion* found = nullptr;
  for (int i = 0; i < File.ChildrenCount(); ++i) {
    auto* version = dynamic_cast<TVersion*>(File.GetChildren(i));
    if (version && !version->Deleted() && (!found || Better(*version, *found))) found = version;
  }
  return found;
}

}  // namespace

TVersion* TFile::LatestVersion() const {
  return FirstLiveVersionBy(*this, [](const TVersion& A, const TVersion& B) { return A.Order() > B.Order(); });
}

TVersion* TFile::OldestVersion() const {
  return FirstLiveVersionBy(*this, [](const TVersion& A, const TVersion& B) { return A.Order() < B.Order(); });
}

int TFile::VersionsCount() const {
  int count = 0;
  for (int i = 0; i < ChildrenCount(); ++i) {
    const auto* version = dynamic_cast<const TVersion*>(GetChildren(i));
    count += version && !version->Deleted();
  }
  return count;
}

TVersion* TFile::VersionAtOrBefore(QNUtils::TDateTime ADate) const {
  const std::int64_t limit = QNUtils::DateTimeToMSecs(ADate);
  for (int i = ChildrenCount() - 1; i >= 0; --i) {
    auto* version = dynamic_cast<TVersion*>(GetChildren(i));
    if (version && !version->Deleted() && QNUtils::DateTimeToMSecs(version->LastWriteDate()) <= limit) return version;
  }
  return nullptr;
}

TVersion* TFile::Backup(bool Encrypted) { return BackupFromPath(Get_Path(), Encrypted); }

TVersion* TFile::BackupFromPath(const std::string& Path, bool Encrypted) {
  CheckNotDeleted();
  const QNPlatform::TFileDescriptor held = OpenForBackup(Path);
  return BackupFromHandle(Path, Encrypted);
}

TVersion* TFile::BackupFrom(QNShellHelper::IShellFile& File, bool Encrypted) {
  auto* open = dynamic_cast<QNShellHelper::IShellOpenFile*>(&File);
  if (open && open->Get_Handle() >= 0) {
    const std::string translated = open->Get_TranslatedPath();
    QNUtils::TLogger::Info("Backing up file %s %s bytes", translated, std::to_string(File.Get_Size()));
    return BackupFromHandle(translated, Encrypted);
  }
  QNUtils::TLogger::Info("Backing up new file %s %s bytes", File.Get_Path(), std::to_string(File.Get_Size()));
  return BackupFromPath(File.Get_Path(), Encrypted);
}

TVersion* TFile::BackupFromHandle(const std::string& TranslatedPath, bool Encrypted) {
  CheckNotDeleted();
  TCatalog& catalog = OwnCatalog();
  const std::string passPhrase = catalog.PassPhraseFor(Encrypted);
  std::int64_t allowance = catalog.SpaceAllowance();
  // At the version limit the server drops the oldest version: over quota, the new one may then
  // take the space the oldest frees.
  const TVersion* oldest = OldestVersion();
  const bool dropsOldest = oldest && VersionsCount() >= FMaxVersionCount;
  if (dropsOldest && allowance < 0) allowance = oldest->Size();
  catalog.CheckRoomFor(dropsOldest ? 0 : 1);
  const std::unique_ptr<TCustomBackup> engine = TBackupFactory::CreateBackupObject(
      catalog.Account(), catalog.Connection(), Get_Path(), TranslatedPath, passPhrase, allowance);
  engine->SetCatalogFile(this);
  engine->Backup();
  for (std::int64_t id : engine->DeletedVersionsId()) {
    TEntry* version = catalog.GetEntry(id);
    if (version && version->InternalParent() == this) version->SetDeleted(true);
  }
  return catalog.TakeNewVersion(*this, *engine);
}

TVersion::TVersion(TCatalog* Catalog, TFile* Parent, std::int64_t Id, std::int64_t CreationDate,
                   std::int64_t LastAccessDate, std::int64_t LastWriteDate, TQNChunkType Chunker, std::int64_t Size,
                   std::int64_t Order, std::uint32_t Attributes, std::string UTF3MD5HexPassPhraseHash)
    : TEntry(Catalog, Parent, Id),
      FFile(Parent),
      FCreationDate(CreationDate),
      FLastAccessDate(LastAccessDate),
      FLastWriteDate(LastWriteDate),
      FChunker(Chunker),
      FSize(Size),
      FOrder(Order),
      FAttributes(Attributes),
      FUTF3MD5HexPassPhraseHash(std::move(UTF3MD5HexPassPhraseHash)) {}

QNUtils::TDateTime TVersion::CreationDate() const { return TUTCHelper::SafeUnixToDateTime(FCreationDate); }
QNUtils::TDateTime TVersion::LastAccessDate() const { return TUTCHelper::SafeUnixToDateTime(FLastAccessDate); }
QNUtils::TDateTime TVersion::LastWriteDate() const { return TUTCHelper::SafeUnixToDateTime(FLastWriteDate); }

bool TVersion::IsEncrypedStateOk() const {
  return !Encrypted() || FUTF3MD5HexPassPhraseHash == OwnCatalog().Account().GetProfile()->GetPassPhraseHash();
}

void TVersion::Restore(const std::string& FileName) const {
  CheckNotDeleted();
  const TCatalog& catalog = OwnCatalog();
  const IProfilePtr& profile = catalog.Account().GetProfile();
  QNCore::Restore(catalog.Connection(), *this, FileName, profile->GetUTFMD5HexPassPhrase(), profile->GetDeleteMode());
}

std::string TVersion::ToString() const {
  return Format("Version[%s, Order=%d, Size=%d, Chunker=%s, LastWriteDate=%s, 3MD5HexPassPhraseHash=%s]",
                TEntry::ToString(), FOrder, FSize, TQNChunkTypeHelper::ToString(FChunker),
                QNUtils::FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"", LastWriteDate()), FUTF3MD5HexPassPhraseHash);
}

// ---- Backup sets ---------------------------------------------------------------------------------

TBackupSetEntry::TBackupSetEntry(TBackupSet& BackupSet, TEntry& Entry, bool Encrypted)
    : FBackupSet(BackupSet), FEntry(Entry), FEncrypted(Encrypted) {}

void TBackupSetEntry::CheckNotDeleted() const {
  if (FDeleted) throw ECatalogException(ResMsg("InvalidObject"));
}

void TBackupSetEntry::Set_Encrypted(bool Value) {
  CheckNotDeleted();
  if (Value == FEncrypted) return;
  FBackupSet.Catalog().Connection().GetBackEnd().SetBackupSetEntryEncrypted(FBackupSet.Id(), FEntry.Id(), Value);
  FEncrypted = Value;
}

TBackupSetEntry* TBackupSetEntry::Get_Parent() const { return FBackupSet.EntryContainerFor(FEntry.InternalParent(), false); }

bool TBackupSetEntry::Get_Excluded() const { return Get_Parent() != nullptr; }

bool TBackupSetEntry::IsChildOf(const TBackupSetEntry* Other) const {
  const TBackupSetEntry* parent = Get_Parent();
  return Other && parent && &parent->Entry() == &Other->Entry();
}

TBackupSet::TBackupSet(TCatalog& Catalog, std::int64_t Id, const std::string& Descriptor) : FId(Id), FCatalog(Catalog) {
  TBackupSetJson::Parse(this, Descriptor);
}

void TBackupSet::CheckNotDeleted() const {
  if (FDeleted) throw ECatalogException(ResMsg("InvalidObject"));
}

void TBackupSet::Set_Name(const std::string& Name) {
  CheckNotDeleted();
  if (Name != FName) FName = Name;
}

std::string TBackupSet::GetPassPhraseHash() const { return FCatalog.Account().GetProfile()->GetUTFMD5HexPassPhrase(); }

bool TBackupSet::IsLocal() const noexcept {
  return FBackupTarget == TBackupTarget::LocalAndRemote || FBackupTarget == TBackupTarget::LocalOnly;
}

bool TBackupSet::IsOnLine() const noexcept {
  return FBackupTarget == TBackupTarget::RemoteOnly || FBackupTarget == TBackupTarget::LocalAndRemote;
}

TBackupSetEntry* TBackupSet::GetEntry(std::int64_t Id) const {
  for (const auto& entry : FEntries)
    if (!entry->Deleted() && entry->Entry().Id() == Id) return entry.get();
  return nullptr;
}

TEntry& TBackupSet::CheckOwnEntry(TEntry& Entry) const {
  TEntry& entry = FCatalog.OwnEntry(Entry);
  if (dynamic_cast<TVersion*>(&entry)) throw ECatalogException(ResMsg("InvalidEntry"));
  return entry;
}

void TBackupSet::AddEntry(TEntry& Entry, bool Encrypted) {
  CheckNotDeleted();
  TEntry& entry = CheckOwnEntry(Entry);
  const TConnection& connection = FCatalog.Connection();
  TIdList deleted;
  if (connection.HasProtocolFeature(TProtocolFeature::pfBackupSetEntryEx)) {
    connection.GetBackEnd().AddToBackupSetEx(FId, entry.Id(), Encrypted, deleted);
  } else {
    connection.GetBackEnd().AddToBackupSet(FId, entry.Id(), Encrypted, deleted);
  }
  if (!EntryContainerFor(entry.InternalParent(), false)) AppendEntry(entry, Encrypted);
  MarkDeletedEntries(deleted);
}

void TBackupSet::RemoveEntry(TEntry& Entry) {
  CheckNotDeleted();
  TEntry& entry = CheckOwnEntry(Entry);
  const TConnection& connection = FCatalog.Connection();
  if (connection.HasProtocolFeature(TProtocolFeature::pfBackupSetEntryEx)) {
    TIdList deleted;
    connection.GetBackEnd().RemoveFromBackupSetEx(FId, entry.Id(), deleted);
    if (EntryContainerFor(entry.InternalParent(), false)) AppendEntry(entry, false);
    MarkDeletedEntries(deleted);
    return;
  }
  TBackupSetEntry* covering = EntryContainerFor(&entry, false);
  connection.GetBackEnd().RemoveFromBackupSet(FId, entry.Id());
  if (covering) covering->SetDeleted();
}

TBackupSetEntry& TBackupSet::AppendEntry(TEntry& Entry, bool Encrypted) {
  return *FEntries.emplace_back(std::make_unique<TBackupSetEntry>(*this, Entry, Encrypted));
}

void TBackupSet::MarkDeletedEntries(const TIdList& Ids) {
  if (Ids.empty()) return;
  const std::set<std::int64_t> ids(Ids.begin(), Ids.end());
  for (const auto& entry : FEntries)
    if (!entry->Deleted() && ids.count(entry->Entry().Id())) entry->SetDeleted();
}

void TBackupSet::Delete() {
  CheckNotDeleted();
  FCatalog.Connection().GetBackEnd().DeleteBackupSet(FId);
  FDeleted = true;
  for (const auto& entry : FEntries) entry->SetDeleted();
}

void TBackupSet::Save() {
  CheckNotDeleted();
  FCatalog.Connection().GetBackEnd().RenameBackupSet(FId, TBackupSetJson::ToString(*this));
}

TBackupSetEntry* TBackupSet::EntryContainerFor(const TEntry* Entry, bool CheckExcluded) const {
  for (const TEntry* entry = Entry; entry; entry = entry->InternalParent()) {
    for (const auto& setEntry : FEntries) {
      if (setEntry->Deleted() || &setEntry->Entry() != entry) continue;
      if (CheckExcluded && entry == Entry && setEntry->Get_Excluded()) return nullptr;
      return setEntry.get();
    }
  }
  return nullptr;
}

void TBackupSet::Sort() {
  std::stable_sort(FEntries.begin(), FEntries.end(), [](const auto& A, const auto& B) {
    return LowerAscii(A->Entry().Get_Path()) < LowerAscii(B->Entry().Get_Path());
  });
}

// ---- Catalog -------------------------------------------------------------------------------------

TCatalog::TCatalog(TAccount& Account, TConnection* Connection) : FAccount(Account), FConnection(Connection) {
  FEntriesMap.reserve(10000);
  FWin32FileSystem = Register<TFileSystem>(0, std::int64_t{0});
}

template <class T, class... TArgs>
T* TCatalog::Register(std::int64_t Id, TArgs&&... Args) {
  auto [slot, inserted] = FEntriesMap.try_emplace(Id);
  QNUtils::QNAssert(inserted, "TCatalog: an id is registered twice");
  try {
    auto entry = std::make_unique<T>(this, std::forward<TArgs>(Args)...);
    T* created = entry.get();
    slot->second = std::move(entry);
    return created;
  } catch (...) {
    FEntriesMap.erase(slot);
    throw;
  }
}

TConnection& TCatalog::Connection() const {
  if (!FConnection) throw ECatalogException(ResMsg("NotConnected"));
  return *FConnection;
}

TEntry* TCatalog::GetEntry(std::int64_t Id) const {
  const auto it = FEntriesMap.find(Id);
  return it == FEntriesMap.end() ? nullptr : it->second.get();
}

bool TCatalog::IsFreeId(std::int64_t Id) const {
  return Id > 0 && Id != FWin32FileSystem->Id() && !FEntriesMap.count(Id);
}

TEntry& TCatalog::OwnEntry(TEntry& Entry) const {
  if (&Entry != FWin32FileSystem && GetEntry(Entry.Id()) != &Entry) throw ECatalogException(ResMsg("AlienEntry"));
  return Entry;
}

TDirectory* TCatalog::NewDirectory(TEntry& Parent, std::int64_t Id, std::string Name) {
  if (!IsFreeId(Id)) throw ECatalogException(ResMsgFmt("EntryIdInUse", Id));
  return Register<TDirectory>(Id, &Parent, Id, std::move(Name));
}

TFile* TCatalog::NewFile(TEntry& Parent, std::int64_t Id, std::string Name, std::int16_t MaxVersionCount) {
  if (!IsFreeId(Id)) throw ECatalogException(ResMsgFmt("EntryIdInUse", Id));
  return Register<TFile>(Id, &Parent, Id, std::move(Name), MaxVersionCount);
}

TVersion* TCatalog::NewVersion(TFile& File, const TVersionRec& Rec) {
  if (!IsFreeId(Rec.Id)) throw ECatalogException(ResMsgFmt("EntryIdInUse", Rec.Id));
  const TQNChunkType chunker = TQNChunkTypeHelper::FromTypeId(Rec.ChunkerId);
  return Register<TVersion>(Rec.Id, &File, Rec.Id, Rec.CreationDate, Rec.LastAccessDate, Rec.LastWriteDate, chunker,
                            Rec.Size, Rec.Order, Rec.Win32Attributes, Rec.UTF3MD5HexPassPhrase);
}

TEntry* TCatalog::FindLongestMatch(const std::string& Path, TEntry*& Parent, TStringList& Remainder) const {
  const TStringList parts = SplitCatalogPath(Path);
  Remainder.clear();
  TEntry* current = FWin32FileSystem;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    TEntry* child = current->FindChildNoCase(parts[i]);
    if (!child) {
      Parent = current;
      Remainder.assign(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
      return nullptr;
    }
    current = child;
  }
  Parent = current;
  return current;
}

void TCatalog::CheckMissingParts(const TEntry& Parent, const TStringList& PathStrings) const {
  if (&Parent != FWin32FileSystem && !dynamic_cast<const TDirectory*>(&Parent))
    throw ECatalogException(ResMsgFmt("PathThroughFile", Parent.Get_Path()));
  for (std::size_t i = 0; i < PathStrings.size(); ++i)
    if (!IsValidEntryName(PathStrings[i], i == 0 && &Parent == FWin32FileSystem))
      throw ECatalogException(ResMsgFmt("InvalidEntryName", PathStrings[i]));
}

TEntry* TCatalog::AddEntries(const std::string& Path, bool IsFile) {
  TEntry* parent = nullptr;
  TStringList missing;
  if (TEntry* found = FindLongestMatch(Path, parent, missing)) return found;
  CheckMissingParts(*parent, missing);
  TKLXVariant newFileSystemId;
  TIdList pathIds;
  Connection().GetBackEnd().Add(parent->Id(), TFileSystemType::fstWin32, newFileSystemId, IsFile, &missing, pathIds);
  return AddEntriesList(*parent, newFileSystemId, pathIds, missing, IsFile);
}

TDirectory* TCatalog::AddDirectory(const std::string& Path) {
  auto* directory = dynamic_cast<TDirectory*>(AddEntries(Path, false));
  if (!directory) throw EInvalidCast("Invalid class typecast");
  return directory;
}

TFile* TCatalog::AddFile(const std::string& Path) {
  auto* file = dynamic_cast<TFile*>(AddEntries(Path, true));
  if (!file) throw EInvalidCast("Invalid class typecast");
  return file;
}

TEntry* TCatalog::AddEntriesList(TEntry& Parent, const TKLXVariant& NewFileSystemId, const TIdList& PathIds,
                                 const TStringList& PathStrings, bool IsFile) {
  if (PathIds.size() != PathStrings.size()) throw ERuntime(ResMsg("InvalidArray"));
  if (Given(NewFileSystemId)) SetFileSystemId(NewFileSystemId.AsInt64());
  // Every id is checked before the first entry is made: a refused answer leaves the tree as it was.
  std::set<std::int64_t> seen;
  for (std::int64_t id : PathIds)
    if (!IsFreeId(id) || !seen.insert(id).second) throw ECatalogException(ResMsgFmt("EntryIdInUse", id));
  TEntry* current = &Parent;
  for (std::size_t i = 0; i < PathIds.size(); ++i) {
    if (IsFile && i + 1 == PathIds.size()) {
      current = NewFile(*current, PathIds[i], PathStrings[i], FAccount.GetDefaultVersionCount());
    } else {
      current = NewDirectory(*current, PathIds[i], PathStrings[i]);
    }
  }
  return current;
}

TBackupSet* TCatalog::CreateBackupSet(const std::string& Name) {
  const std::int64_t id = Connection().GetBackEnd().CreateBackupSet(Name);
  return AddBackupSet(id, Name);
}

TBackupSet* TCatalog::AddBackupSet(std::int64_t Id, const std::string& Descriptor) {
  return FBackupSets.emplace_back(std::make_unique<TBackupSet>(*this, Id, Descriptor)).get();
}

TBackupSet* TCatalog::GetBackupSet(std::int64_t Id) const {
  for (const auto& set : FBackupSets)
    if (set->Id() == Id) return set.get();
  return nullptr;
}

TBackupSet* TCatalog::GetBackupSet(const std::string& Name) const {
  for (const auto& set : FBackupSets)
    if (QNUtils::SameText(set->Name(), Name)) return set.get();
  return nullptr;
}

void TCatalog::DeleteBackupSetEntries(const TDeletedEntryRecs& Entries) {
  TBackupSet* set = nullptr;
  for (const TDeletedEntryRec& rec : Entries) {
    if (!set || set->Id() != rec.BackupSetId) set = GetBackupSet(rec.BackupSetId);
    if (!set) continue;
    if (TBackupSetEntry* entry = set->GetEntry(rec.EntryId)) entry->SetDeleted();
  }
}

TVersion* TCatalog::BackupNew(QNShellHelper::IShellFile& File, bool Encrypted) {
  auto* open = dynamic_cast<QNShellHelper::IShellOpenFile*>(&File);
  if (open && open->Get_Handle() >= 0) return BackupNewHandle(File.Get_Path(), open->Get_TranslatedPath(), Encrypted);
  return BackupNewPath(File.Get_Path(), Encrypted);
}

TEntry* TCatalog::MatchForBackup(const std::string& Path, TEntry*& Parent, TStringList& Missing) const {
  TEntry* found = FindLongestMatch(Path, Parent, Missing);
  if (found && !dynamic_cast<TFile*>(found)) throw ECatalogException(ResMsgFmt("BackupDirectory", Path));
  if (!found) CheckMissingParts(*Parent, Missing);
  return found;
}

TVersion* TCatalog::BackupNewPath(const std::string& Path, bool Encrypted) {
  TEntry* parent = nullptr;
  TStringList missing;
  TEntry* found = MatchForBackup(Path, parent, missing);
  const QNPlatform::TFileDescriptor held = OpenForBackup(Path);
  if (found) return static_cast<TFile*>(found)->BackupFromHandle(Path, Encrypted);
  return BackupNewEntry(*parent, Path, Path, missing, Encrypted);
}

TVersion* TCatalog::BackupNewHandle(const std::string& Path, const std::string& TranslatedPath, bool Encrypted) {
  TEntry* parent = nullptr;
  TStringList missing;
  if (TEntry* found = MatchForBackup(Path, parent, missing))
    return static_cast<TFile*>(found)->BackupFromHandle(TranslatedPath, Encrypted);
  return BackupNewEntry(*parent, Path, TranslatedPath, missing, Encrypted);
}

TVersion* TCatalog::BackupNewEntry(TEntry& Parent, const std::string& Path, const std::string& TranslatedPath,
                                   const TStringList& PathStrings, bool Encrypted) {
  CheckRoomFor(static_cast<int>(PathStrings.size()) + 1);
  TNewFile newFile;
  newFile.Parent = Parent.Id();
  newFile.FileSystemType = TFileSystemType::fstWin32;
  newFile.PathStrings = PathStrings;
  newFile.Path = Path;
  newFile.TranslatedPath = TranslatedPath;
  const std::unique_ptr<TCustomBackup> engine = TBackupFactory::CreateBackupObject(
      FAccount, Connection(), Path, TranslatedPath, PassPhraseFor(Encrypted), SpaceAllowance());
  engine->SetCatalogFile(nullptr);
  engine->SetNewFile(&newFile);
  TEntry* file = nullptr;
  try {
    engine->Backup();
  } catch (...) {
    // The server created the path with the first packet: the tree shows it even though the
    // version failed.
    if (newFile.Filled) AddEntriesList(Parent, newFile.NewFileSystemId, newFile.PathIds, PathStrings, true);
    throw;
  }
  if (newFile.Filled) file = AddEntriesList(Parent, newFile.NewFileSystemId, newFile.PathIds, PathStrings, true);
  auto* created = dynamic_cast<TFile*>(file);
  if (!created) throw ERuntime(ResMsg("InvalidArray"));
  return TakeNewVersion(*created, *engine);
}

TVersion* TCatalog::TakeNewVersion(TFile& File, const TCustomBackup& Engine) {
  TVersion* version = NewVersion(File, Engine.NewVersion());
  FAccount.SetUsedSpace(Engine.UsedSpace());
  return version;
}

namespace {

TCacheCatalogRec CacheRecOf(const TEntry& Entry) {
  TCacheCatalogRec rec;
  rec.Id = Entry.Id();
  if (const TEntry* parent = Entry.InternalParent()) rec.Parent = parent->Id();
  if (const auto* directory = dynamic_cast<const TDirectory*>(&Entry)) {
    rec.EntryType = TCacheEntryType::cetDirectory;
    rec.Name = directory->Name();
  } else if (const auto* file = dynamic_cast<const TFile*>(&Entry)) {
    rec.EntryType = TCacheEntryType::cetFile;
    rec.Name = file->Name();
    rec.MaxVersionCount = file->MaxVersionCount();
  } else if (const auto* version = dynamic_cast<const TVersion*>(&Entry)) {
    rec.EntryType = TCacheEntryType::cetVersion;
    rec.Size = version->Size();
    rec.Order = version->Order();
    rec.Win32Attributes = static_cast<std::int32_t>(version->Attributes());
    rec.UTF3MD5HexPassPhrase = version->Get_PassPhraseHash();
    rec.CreationDate = version->GetCreationDate();
    rec.LastAccessDate = version->GetLastAccessDate();
    rec.LastWriteDate = version->GetLastWriteDate();
    rec.ChunkerId = TQNChunkTypeHelper::GetTypeId(version->Chunker());
  } else {
    rec.EntryType = TCacheEntryType::cetFileSystem;
    rec.FSType = static_cast<std::uint8_t>(TFileSystemType::fstWin32);
  }
  return rec;
}

}  // namespace

void TCatalog::WriteCache(TCacheWriter& Writer) const {
  WriteEntryTree(Writer, static_cast<const TEntry&>(*FWin32FileSystem), CacheRecOf);
  for (const auto& set : FBackupSets)
    if (!set->Deleted()) Writer.AddBackupSet({set->Id(), TBackupSetJson::ToString(*set)});
  for (const auto& set : FBackupSets) {
    if (set->Deleted()) continue;
    for (int i = 0; i < set->Get_EntriesCount(); ++i) {
      const TBackupSetEntry& entry = *set->Get_Entries(i);
      if (!entry.Deleted() && !entry.Entry().Deleted() && entry.Entry().Id() > 0)
        Writer.AddBackupSetEntry({set->Id(), entry.Entry().Id(), entry.Encrypted()});
    }
  }
}

std::string TCatalog::PassPhraseFor(bool Encrypted) const {
  return Encrypted ? FAccount.GetProfile()->GetUTFMD5HexPassPhrase() : std::string();
}

std::int64_t TCatalog::SpaceAllowance() const {
  const std::int64_t left = FAccount.GetTotalSpace() - FAccount.GetUsedSpace();
  return left >= 0 ? FAccount.GetTotalSpace() : left;
}

void TCatalog::CheckRoomFor(int NewEntries) const {
  const int limit = TEnvironment::GetMaxCatalogEntries();
  if (static_cast<std::int64_t>(limit) < static_cast<std::int64_t>(NewEntries) + GetEntriesCount())
    throw ECatalogException(ResMsgFmt("MaxCatalogEntriesExceeded", limit));
}

}  // namespace QNCore
