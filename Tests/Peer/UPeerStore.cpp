#include "Peer/UPeerStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <set>

#include "QNCore/UCipherUtils.h"
#include "QNCore/UMd5.h"
#include "QNUtils/UUtils.h"

namespace QNTestPeer {

using namespace QNCore;
using nlohmann::json;

namespace {

TKLXVariant IdArray(const std::vector<std::int64_t>& Ids) {
  std::vector<TKLXVariant> items(Ids.begin(), Ids.end());
  return TKLXArray::OfVector(std::move(items));
}

std::vector<std::string> TextsOf(const TKLXVariant& Value) {
  std::vector<std::string> texts;
  if (Value.IsArray())
    for (const TKLXVariant& v : Value.AsArray()) texts.push_back(v.AsString());
  return texts;
}

TKLXVariant TextArray(const std::vector<std::string>& Texts) {
  std::vector<TKLXVariant> items(Texts.begin(), Texts.end());
  return TKLXArray::OfVector(std::move(items));
}

// Rows of a two-dimensional answer array; null when there are none.
TKLXVariant Rows(const std::vector<std::vector<TKLXVariant>>& Rows, int Columns) {
  if (Rows.empty()) return TKLXVariant::Null();
  TKLXArray array({{0, static_cast<std::int32_t>(Rows.size()) - 1}, {0, Columns - 1}});
  for (std::size_t r = 0; r < Rows.size(); ++r)
    for (int c = 0; c < Columns; ++c) array.SetAt({static_cast<std::int32_t>(r), c}, Rows[r][static_cast<std::size_t>(c)]);
  return array;
}

std::string Status(std::int64_t Code, const std::string& Word, const std::string& Message, const json& Result = nullptr) {
  json answer = {{"code", Code}, {"status", Word}, {"message", Message}};
  if (!Result.is_null()) answer["result"] = Result;
  return answer.dump();
}

TPeerException Refusal(const std::string& Message) { return TPeerException("EKLXSysError", Message); }

// Id and every entry below it.
std::set<std::int64_t> Subtree(const TPeerCatalog& Catalog, std::int64_t Id) {
  std::set<std::int64_t> below = {Id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, entry] : Catalog.Entries())
      if (below.contains(entry.Parent) && below.insert(id).second) grew = true;
  }
  return below;
}

// Kinds of catalog records, in the order a page's client builds them, and where each record's
// values go in the answer of GetCatalogPartEx: (argument, columns) in turn, one column giving a
// one-dimensional array and more a two-dimensional one.
enum TRecordKind { FILE_SYSTEM, DIRECTORY, FILE_, VERSION, BACKUP_SET, SET_ENTRY };
struct TColumns {
  int Argument, Count;
};
const std::vector<TColumns> RECORD_LAYOUT[] = {
    {{3, 2}},
    {{4, 2}, {5, 1}},
    {{6, 2}, {7, 1}, {8, 1}},
    {{9, 4}, {10, 1}, {11, 1}, {12, 3}, {13, 1}},
    {{14, 1}, {15, 1}},
    {{16, 2}, {17, 1}},
};

TKLXVariant TimeOrNull(std::int64_t Ms) { return Ms ? TKLXVariant(Ms) : TKLXVariant::Null(); }

}  // namespace

// ---- The store ----

TPeerStore::TPeerStore(TPeerKLXServer& Server, std::vector<TPeerAccount> Accounts, const std::string& Folder,
                       bool Durable)
    : FServer(Server), FAccounts(std::move(Accounts)) {
  if (FAccounts.empty()) throw std::runtime_error("test peer: a store needs an account");
  const std::uint32_t tag = std::random_device()();
  FSessionTag = QNUtils::BytesToAnsiHex(&tag, sizeof tag);
  if (!Folder.empty()) {
    FJournal = std::make_unique<TPeerJournal>(Folder, Durable);
    FJournal->Replay([this](TPeerRecordReader& Record, std::int64_t Offset) {
      const auto [kind, account] = TPeerCatalog::ReadHeader(Record);
      auto& catalog = FCatalogs[account];
      if (!catalog) catalog = std::make_unique<TPeerCatalog>(account, FJournal.get());
      catalog->Apply(kind, Record, Offset);
    });
  }
  for (const TPeerAccount& account : FAccounts) CatalogOf(account.User);
  Commit();
  FServer.RequireLogin({"TryLogin"});
  FServer.OnSessionEnd([this](TPeerSession& Session) {
    std::lock_guard guard(FLock);
    FConnections.erase(Session.Id);
  });
  Register("TryLogin", &TPeerStore::TryLogin);
  Register("Logout", &TPeerStore::Logout);
  Register("GetAccountInfo", &TPeerStore::GetAccountInfo);
  for (const char* name : {"IsPassPhraseUniform", "SetPassword"}) {
    Register(name, &TPeerStore::NoResult);
  }
  Register("SetAccountInfo", &TPeerStore::SetAccountInfo);
  Register("SetMaxVersionCount", &TPeerStore::SetMaxVersionCount);
  Register("Move", &TPeerStore::Move);
  Register("SetSaveSetEntryEncrypted", &TPeerStore::SetSaveSetEntryEncrypted);
  Register("Cancel", &TPeerStore::Cancel);
  Register("CreateSaveSet", &TPeerStore::CreateSaveSet);
  Register("RenameSaveSet", &TPeerStore::RenameSaveSet);
  Register("DeleteSaveSet", &TPeerStore::DeleteSaveSet);
  Register("Add", &TPeerStore::Add);
  Register("Delete", &TPeerStore::Delete);
  Register("Rename", &TPeerStore::Rename);
  Register("AddToSaveSet", &TPeerStore::AddToSaveSet);
  Register("AddToBackupSetEx", &TPeerStore::AddToSaveSet);
  Register("RemoveFromSaveSet", &TPeerStore::RemoveFromSaveSet);
  Register("RemoveFromBackupSetEx", &TPeerStore::RemoveFromBackupSetEx);
  Register("Lookup", &TPeerStore::Lookup);
  Register("DynamicSave", &TPeerStore::DynamicSave);
  Register("SaveNewFileEx", &TPeerStore::SaveNewFileEx);
  Register("SaveEx", &TPeerStore::SaveEx);
  Register("SendData", &TPeerStore::SendData);
  Register("PrepareFirst", &TPeerStore::PrepareFirst);
  Register("PrepareNext", &TPeerStore::PrepareNext);
  Register("Restore", &TPeerStore::Restore);
  Register("ReceiveData", &TPeerStore::ReceiveData);
  Register("GetDataByHashes", &TPeerStore::GetDataByHashes);
  Register("GetCatalogPartEx", &TPeerStore::GetCatalogPartEx);
  Register("BatchSessionOpen", &TPeerStore::BatchSessionOpen);
  Register("BatchSessionSetStatus", &TPeerStore::BatchSessionSetStatus);
  Register("Notify", &TPeerStore::Notify);
  Register("GetUpdateInfo", &TPeerStore::GetUpdateInfo);
  Register("GetFile", &TPeerStore::GetFile);
}

TPeerStore::TPeerStore(TPeerKLXServer& Server, std::string User, std::string PasswordHash)
    : TPeerStore(Server, {TPeerAccount{std::move(User), std::move(PasswordHash), 0, "ok", ""}}) {}

TPeerStore::~TPeerStore() { FServer.Stop(); }

void TPeerStore::Register(const std::string& Name, TMethod Method) {
  FServer.HandleInSession(Name, [this, Method](TArgs& A, TPeerSession& Session) {
    std::lock_guard guard(FLock);
    TCall call{Session, FConnections[Session.Id], Session.User.empty() ? nullptr : &CatalogOf(Session.User)};
    // What the call changed is made durable before its answer, failed or not, goes out.
    std::exception_ptr failure;
    TKLXVariant result;
    try {
      result = (this->*Method)(A, call);
    } catch (...) {
      failure = std::current_exception();
    }
    Commit();
    if (failure) std::rethrow_exception(failure);
    return result;
  });
}

TPeerCatalog& TPeerStore::TCall::Catalog() const {
  if (!Account) throw TPeerException("EAccessDenied", "not logged in");
  return *Account;
}

TPeerCatalog& TPeerStore::CatalogOf(const std::string& User) {
  auto& catalog = FCatalogs[User];
  if (!catalog) {
    catalog = std::make_unique<TPeerCatalog>(User, FJournal.get());
    catalog->Create();
  }
  return *catalog;
}

const TPeerCatalog& TPeerStore::FirstCatalog() const { return *FCatalogs.at(FAccounts.front().User); }

void TPeerStore::Commit() {
  if (FJournal) FJournal->Commit();
}

void TPeerStore::AddAccount(TPeerAccount Account) {
  std::lock_guard guard(FLock);
  CatalogOf(Account.User);
  Commit();
  FAccounts.push_back(std::move(Account));
}

void TPeerStore::SetUpdateInfo(std::string Answer) {
  std::lock_guard guard(FLock);
  FUpdateInfo = std::move(Answer);
}

void TPeerStore::AddFile(const std::string& Url, std::string Content, std::size_t BlockSize, int FailingBlock) {
  std::lock_guard guard(FLock);
  FFiles[Url] = {std::move(Content), BlockSize, FailingBlock};
}

std::int32_t TPeerStore::CatalogHash() const {
  std::lock_guard guard(FLock);
  return FirstCatalog().Hash();
}

std::vector<TPeerStore::TVersion> TPeerStore::Versions() const {
  std::lock_guard guard(FLock);
  std::vector<TVersion> list;
  for (const auto& [id, v] : FirstCatalog().Versions()) list.push_back(v);
  return list;
}

std::vector<TPeerStore::TEntry> TPeerStore::Entries() const {
  std::lock_guard guard(FLock);
  std::vector<TEntry> list;
  for (const auto& [id, e] : FirstCatalog().Entries()) list.push_back(e);
  return list;
}

std::map<std::int64_t, std::string> TPeerStore::BackupSets() const {
  std::lock_guard guard(FLock);
  return FirstCatalog().BackupSets();
}

std::size_t TPeerStore::ChunkCount() const {
  std::lock_guard guard(FLock);
  return FirstCatalog().BlobCount();
}

std::optional<TBytes> TPeerStore::StoredBlock(const std::string& Hash) const {
  std::lock_guard guard(FLock);
  const TPeerCatalog& catalog = FirstCatalog();
  if (!catalog.HasBlob(Hash)) return std::nullopt;
  return catalog.Blob(Hash);
}

void TPeerStore::ReplaceStoredBlock(const std::string& Hash, TBytes Bytes) {
  std::lock_guard guard(FLock);
  TPeerCatalog& catalog = CatalogOf(FAccounts.front().User);
  if (!catalog.HasBlob(Hash)) throw std::out_of_range("test peer: no stored block " + Hash);
  catalog.PutBlob(Hash, Bytes);
  Commit();
}

std::vector<TPeerStore::TLegacyPacket> TPeerStore::LegacyPackets() const {
  std::lock_guard guard(FLock);
  return FLegacyPackets;
}

int TPeerStore::CancelCount() const {
  std::lock_guard guard(FLock);
  return FCancels;
}

std::size_t TPeerStore::ChunksReceived() const {
  std::lock_guard guard(FLock);
  return FChunksReceived;
}

std::size_t TPeerStore::PendingCount() const {
  std::lock_guard guard(FLock);
  std::size_t count = 0;
  for (const auto& [id, connection] : FConnections) count += connection.Pending.size();
  return count;
}

void TPeerStore::SetHashPageSize(int Count) {
  std::lock_guard guard(FLock);
  FHashPageSize = std::max(1, Count);
}

void TPeerStore::SetCatalogListedByIds(bool Value) {
  std::lock_guard guard(FLock);
  FListByIds = Value;
}

void TPeerStore::Seed(const std::vector<TEntry>& Entries, const std::vector<TVersion>& Versions) {
  std::lock_guard guard(FLock);
  TPeerCatalog& catalog = CatalogOf(FAccounts.front().User);
  for (const TEntry& entry : Entries) catalog.PutEntry(entry);
  for (const TVersion& version : Versions) catalog.PutVersion(version);
  Commit();
}

void TPeerStore::SetCatalogPageSize(int Count) {
  std::lock_guard guard(FLock);
  FCatalogPageSize = std::max(1, Count);
}

void TPeerStore::SetEventLimit(int Count) {
  std::lock_guard guard(FLock);
  FEventLimit = std::max(1, Count);
}

std::vector<std::string> TPeerStore::Events() const {
  std::lock_guard guard(FLock);
  return FEvents;
}

std::map<std::string, std::string> TPeerStore::SessionStatuses() const {
  std::lock_guard guard(FLock);
  std::map<std::string, std::string> statuses;
  for (const auto& [id, session] : FSessions) statuses[id] = session.Status;
  return statuses;
}

// ---- Account ----

TKLXVariant TPeerStore::TryLogin(TArgs& A, TCall& C) {
  const json request = json::parse(A[0].AsString());
  const std::string user = request.value("login", "");
  const auto account = std::find_if(FAccounts.begin(), FAccounts.end(), [&](const TPeerAccount& Account) {
    return Account.User == user && Account.PasswordHash == request.value("password", "");
  });
  if (account == FAccounts.end() || !request.contains("client")) {
    A[1] = Status(7, "denied", "bad login");
  } else if (!C.Session.User.empty()) {
    A[1] = Status(6, "logged_in", "already logged in on this connection");
  } else if (account->Code != 0) {
    A[1] = Status(account->Code, account->Status, account->Message);
  } else {
    C.Session.User = user;
    C.Connection = TConnectionState();
    A[1] = Status(0, "ok", "");
  }
  return {};
}

TKLXVariant TPeerStore::Logout(TArgs&, TCall& C) {
  const std::int32_t hash = C.Catalog().Hash();
  C.Session.User.clear();
  C.Connection = TConnectionState();
  return hash;
}

TKLXVariant TPeerStore::GetAccountInfo(TArgs& A, TCall& C) {
  const TAccountInfo& info = FInfos[C.Session.User];
  A[0] = info.FirstName;
  A[1] = info.LastName;
  A[2] = info.Email.empty() ? C.Session.User + "@example.invalid" : info.Email;
  A[3] = TKLXVariant::Null();
  A[4] = std::int64_t{1} << 40;
  A[5] = C.Catalog().BlobBytes();
  A[6] = info.DefaultVersionCount;
  return {};
}

TKLXVariant TPeerStore::SetAccountInfo(TArgs& A, TCall& C) {
  C.Catalog();
  // An empty value leaves its field as it is.
  TAccountInfo& info = FInfos[C.Session.User];
  if (!A[0].IsEmpty()) info.FirstName = A[0].AsString();
  if (!A[1].IsEmpty()) info.LastName = A[1].AsString();
  if (!A[2].IsEmpty()) info.Email = A[2].AsString();
  if (!A[3].IsEmpty()) info.DefaultVersionCount = static_cast<std::int16_t>(A[3].AsInteger());
  return {};
}

TKLXVariant TPeerStore::NoResult(TArgs&, TCall&) { return {}; }

TKLXVariant TPeerStore::Cancel(TArgs&, TCall& C) {
  // The connection's transfers are dropped whole; what they stored stays, as blocks are shared.
  ++FCancels;
  TConnectionState& c = C.Connection;
  c.Pending.clear();
  c.Legacy = TLegacyTransfer();
  c.HashListing.clear();
  c.HashListed = 0;
  c.RestoreQueue.clear();
  c.RestoreNext = 0;
  c.FileTransfer.clear();
  return {};
}

// ---- Backup sets and entries ----

TKLXVariant TPeerStore::CreateSaveSet(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const std::int64_t id = catalog.NewId();
  catalog.PutBackupSet(id, A[0].AsString());
  return id;
}

TKLXVariant TPeerStore::RenameSaveSet(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  if (!catalog.BackupSets().contains(A[0].AsInt64())) throw Refusal("no such backup set");
  catalog.PutBackupSet(A[0].AsInt64(), A[1].AsString());
  return {};
}

TKLXVariant TPeerStore::DeleteSaveSet(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  if (!catalog.BackupSets().contains(A[0].AsInt64())) throw Refusal("no such backup set");
  catalog.EraseBackupSet(A[0].AsInt64());
  return {};
}

std::int64_t TPeerStore::FileSystemOf(TPeerCatalog& Catalog, std::int64_t Parent, std::int16_t FileSystemType,
                                      std::int64_t& NewFileSystemId) {
  if (Parent != 0) {
    const auto parent = Catalog.Entries().find(Parent);
    if (parent == Catalog.Entries().end() || parent->second.IsFile) throw Refusal("no such directory");
    return Parent;
  }
  if (const std::int64_t found = Catalog.FindFileSystem(FileSystemType)) return NewFileSystemId = found;
  const std::int64_t id = Catalog.NewId();
  Catalog.PutEntry(TEntry{id, 0, "", false, FileSystemType, 0});
  return NewFileSystemId = id;
}

std::vector<std::int64_t> TPeerStore::AddPath(TPeerCatalog& Catalog, std::int64_t Parent, std::int16_t FileSystemType,
                                              bool IsFile, const TKLXVariant& Path, std::int64_t& NewFileSystemId,
                                              std::int16_t MaxVersionCount) {
  const std::vector<std::string> names = TextsOf(Path);
  std::vector<std::int64_t> ids;
  if (names.empty()) return ids;
  // Parent 0: the path begins at the account's file system of that type, made when missing.
  std::int64_t parent = FileSystemOf(Catalog, Parent, FileSystemType, NewFileSystemId);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    std::int64_t id = Catalog.FindChild(parent, names[i]);
    if (id == 0) {
      id = Catalog.NewId();
      const bool file = IsFile && last;
      Catalog.PutEntry(TEntry{id, parent, names[i], file, FileSystemType, file ? MaxVersionCount : std::int16_t{0}});
    }
    ids.push_back(id);
    parent = id;
  }
  return ids;
}

TKLXVariant TPeerStore::Add(TArgs& A, TCall& C) {
  std::int64_t newFileSystem = 0;
  const auto ids =
      AddPath(C.Catalog(), A[0].AsInt64(), static_cast<std::int16_t>(A[1].AsInteger()), A[3].AsBool(), A[4], newFileSystem,
              FInfos[C.Session.User].DefaultVersionCount);
  A[2] = newFileSystem ? TKLXVariant(newFileSystem) : TKLXVariant::Null();
  return IdArray(ids);
}

TKLXVariant TPeerStore::Delete(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  // A version goes alone.
  if (catalog.Versions().contains(A[0].AsInt64())) {
    catalog.EraseVersion(A[0].AsInt64());
    A[1] = TKLXVariant::Null();
    A[2] = catalog.BlobBytes();
    return {};
  }
  if (!catalog.Entries().contains(A[0].AsInt64())) throw Refusal("no such entry");
  // The entry goes with everything below it: their versions, and their places in backup sets.
  const std::set<std::int64_t> gone = Subtree(catalog, A[0].AsInt64());
  std::vector<std::int64_t> versions;
  for (const auto& [id, version] : catalog.Versions())
    if (gone.contains(version.File)) versions.push_back(id);
  for (const std::int64_t id : versions) catalog.EraseVersion(id);
  std::vector<std::vector<TKLXVariant>> removed;
  const auto sets = catalog.SetEntries();
  for (const auto& [set, entries] : sets) {
    std::vector<TPeerSetEntry> kept;
    for (const TPeerSetEntry& entry : entries) {
      if (gone.contains(entry.first)) {
        removed.push_back({set, entry.first});
      } else {
        kept.push_back(entry);
      }
    }
    if (kept.size() != entries.size()) catalog.PutSetEntries(set, kept);
  }
  for (const std::int64_t id : gone) catalog.EraseEntry(id);
  A[1] = Rows(removed, 2);
  A[2] = catalog.BlobBytes();
  return {};
}

TKLXVariant TPeerStore::Rename(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const auto it = catalog.Entries().find(A[0].AsInt64());
  if (it == catalog.Entries().end()) throw Refusal("no such entry");
  TEntry entry = it->second;
  entry.Name = A[1].AsString();
  catalog.PutEntry(entry);
  return {};
}

TKLXVariant TPeerStore::AddToSaveSet(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const std::int64_t set = A[0].AsInt64(), entry = A[1].AsInt64();
  if (!catalog.BackupSets().contains(set)) throw Refusal("no such backup set");
  if (!catalog.Entries().contains(entry)) throw Refusal("no such entry");
  const auto found = catalog.SetEntries().find(set);
  std::vector<TPeerSetEntry> entries = found == catalog.SetEntries().end() ? std::vector<TPeerSetEntry>() : found->second;
  // An entry already in the set takes the new flag.
  std::erase_if(entries, [entry](const TPeerSetEntry& E) { return E.first == entry; });
  entries.emplace_back(entry, A[2].AsBool());
  catalog.PutSetEntries(set, entries);
  A[3] = TKLXVariant::Null();
  return {};
}

TKLXVariant TPeerStore::RemoveFromSaveSet(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const auto found = catalog.SetEntries().find(A[0].AsInt64());
  if (found == catalog.SetEntries().end()) return {};
  std::vector<TPeerSetEntry> entries = found->second;
  const std::int64_t entry = A[1].AsInt64();
  if (std::erase_if(entries, [entry](const TPeerSetEntry& E) { return E.first == entry; }))
    catalog.PutSetEntries(A[0].AsInt64(), entries);
  return {};
}

TKLXVariant TPeerStore::RemoveFromBackupSetEx(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const std::int64_t set = A[0].AsInt64(), entry = A[1].AsInt64();
  const auto found = catalog.SetEntries().find(set);
  std::vector<TPeerSetEntry> entries = found == catalog.SetEntries().end() ? std::vector<TPeerSetEntry>() : found->second;
  const bool listed = std::erase_if(entries, [entry](const TPeerSetEntry& E) { return E.first == entry; }) > 0;
  // Below a folder of the set, the entry stays listed, as an exclusion.
  bool covered = false;
  for (auto it = catalog.Entries().find(entry); it != catalog.Entries().end() && !covered;
       it = catalog.Entries().find(it->second.Parent)) {
    const std::int64_t parent = it->second.Parent;
    covered = std::any_of(entries.begin(), entries.end(), [parent](const TPeerSetEntry& E) { return E.first == parent; });
  }
  if (covered) entries.emplace_back(entry, false);
  if (listed || covered) catalog.PutSetEntries(set, entries);
  A[2] = listed ? IdArray({entry}) : TKLXVariant::Null();
  return {};
}

TKLXVariant TPeerStore::SetSaveSetEntryEncrypted(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const auto found = catalog.SetEntries().find(A[0].AsInt64());
  if (found == catalog.SetEntries().end()) throw Refusal("no such backup set entry");
  std::vector<TPeerSetEntry> entries = found->second;
  for (TPeerSetEntry& entry : entries)
    if (entry.first == A[1].AsInt64()) entry.second = A[2].AsBool();
  catalog.PutSetEntries(A[0].AsInt64(), entries);
  return {};
}

TKLXVariant TPeerStore::Move(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const auto it = catalog.Entries().find(A[0].AsInt64());
  if (it == catalog.Entries().end() || it->second.Parent == 0) throw Refusal("no such entry");
  std::int64_t newFileSystem = 0;
  const std::int64_t parent = FileSystemOf(catalog, A[1].AsInt64(), static_cast<std::int16_t>(A[2].AsInteger()), newFileSystem);
  if (Subtree(catalog, it->first).contains(parent)) throw Refusal("an entry cannot move below itself");
  TEntry moved = it->second;
  moved.Parent = parent;
  catalog.PutEntry(moved);
  A[3] = newFileSystem ? TKLXVariant(newFileSystem) : TKLXVariant::Null();
  A[4] = TKLXVariant::Null();
  return {};
}

TKLXVariant TPeerStore::SetMaxVersionCount(TArgs& A, TCall& C) {
  // Every file at or below the entry takes the count, and a file's oldest versions beyond it go.
  TPeerCatalog& catalog = C.Catalog();
  const auto count = static_cast<std::int16_t>(A[1].AsInteger());
  if (!catalog.Entries().contains(A[0].AsInt64())) throw Refusal("no such entry");
  std::vector<std::int64_t> dropped;
  for (const std::int64_t id : Subtree(catalog, A[0].AsInt64())) {
    TEntry entry = catalog.Entries().at(id);
    if (!entry.IsFile) continue;
    entry.MaxVersionCount = count;
    catalog.PutEntry(entry);
    std::vector<const TVersion*> versions = catalog.VersionsOf(id);
    std::sort(versions.begin(), versions.end(), [](const TVersion* X, const TVersion* Y) { return X->Order < Y->Order; });
    for (std::size_t i = 0; i + static_cast<std::size_t>(count) < versions.size(); ++i) dropped.push_back(versions[i]->Id);
  }
  for (const std::int64_t id : dropped) catalog.EraseVersion(id);
  A[2] = dropped.empty() ? TKLXVariant::Null() : IdArray(dropped);
  A[3] = catalog.BlobBytes();
  return {};
}

// ---- Chunks and blocks ----

TKLXVariant TPeerStore::Lookup(TArgs& A, TCall& C) {
  std::vector<std::string> present;
  for (const std::string& hash : TextsOf(A[2]))
    if (C.Catalog().HasBlob(hash)) present.push_back(hash);
  A[3] = TextArray(present);
  return {};
}

void TPeerStore::StoreBlocks(TPeerCatalog& Catalog, const TKLXVariant& Blocks, const TKLXVariant& Hashes,
                             TVersion& Version) {
  const TKLXArray& blocks = Blocks.AsArray();
  const TKLXArray& hashes = Hashes.AsArray();
  if (blocks.Count() != hashes.Count()) throw Refusal("blocks and hashes differ in number");
  for (std::size_t i = 0; i < blocks.Count(); ++i) {
    const std::string hash = hashes[i].AsString();
    if (!blocks[i].IsNull()) Catalog.PutBlob(hash, blocks[i].AsBytes());
    if (!Catalog.HasBlob(hash)) throw Refusal("chunk " + hash + " is not stored");
    Version.Hashes.push_back(hash);
  }
}

std::int64_t TPeerStore::FinishVersion(TPeerCatalog& Catalog, TVersion Version) {
  Version.Id = Catalog.NewId();
  std::int64_t order = 0;
  for (const TVersion* v : Catalog.VersionsOf(Version.File)) order = std::max(order, v->Order);
  Version.Order = order + 1;
  Catalog.PutVersion(Version);
  return Version.Id;
}

// A packet of a chunk version must be whole and in file order, as a server keeps it: one hash,
// offset and size per chunk, the offsets following on from the chunks that came before, one chunk
// type for the whole version, and on the last packet a file size that is the sum of the sizes.
void TPeerStore::CheckChunkPacket(const TArgs& A, const TVersion& Pending) {
  const auto refuse = [](const std::string& Why) { throw Refusal("DynamicSave: " + Why); };
  if (!A[9].IsArray() || !A[10].IsArray() || !A[11].IsArray() || !A[12].IsArray()) refuse("missing arrays");
  const TKLXArray& blocks = A[9].AsArray();
  const TKLXArray& hashes = A[10].AsArray();
  const TKLXArray& offsets = A[11].AsArray();
  const TKLXArray& sizes = A[12].AsArray();
  if (hashes.Count() != blocks.Count() || offsets.Count() != blocks.Count() || sizes.Count() != blocks.Count())
    refuse("blocks, hashes, offsets and sizes differ in number");
  if (blocks.Count() == 0 && !A[15].AsBool()) refuse("a packet without chunks before the last one");
  if (A[8].AsInteger() >= 0 || (!Pending.Sizes.empty() && A[8].AsInteger() != Pending.ChunkerId))
    refuse("chunk type id");
  std::uint64_t next = 0;
  for (std::uint32_t size : Pending.Sizes) next += size;
  for (std::size_t i = 0; i < blocks.Count(); ++i) {
    const std::string hash = hashes[i].AsString();
    if (hash.size() != 32 || hash.find_first_not_of("0123456789ABCDEF") != std::string::npos) refuse("hash " + hash);
    if (static_cast<std::uint64_t>(offsets[i].AsInt64()) != next) refuse("offset out of order");
    const auto size = static_cast<std::uint32_t>(sizes[i].AsInt64());
    if (size == 0) refuse("empty chunk");
    next += size;
  }
  if (A[15].AsBool() && static_cast<std::uint64_t>(A[14].AsInt64()) != next) refuse("file size differs from the chunks");
}

TKLXVariant TPeerStore::DynamicSave(TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  std::int64_t file = A[0].AsInt64();
  if (file == 0) {
    std::int64_t ignored = 0;
    const auto ids = AddPath(catalog, A[1].AsInt64(), static_cast<std::int16_t>(A[2].AsInteger()), true, A[3], ignored,
                             FInfos[C.Session.User].DefaultVersionCount);
    if (ids.empty()) throw Refusal("a new file needs its path");
    file = ids.back();
    A[17] = IdArray(ids);
  } else {
    const auto entry = catalog.Entries().find(file);
    if (entry == catalog.Entries().end() || !entry->second.IsFile) throw Refusal("no such file");
  }
  A[16] = file;
  TVersion& pending = C.Connection.Pending[file];
  try {
    CheckChunkPacket(A, pending);
    for (const TKLXVariant block : A[9].AsArray()) FChunksReceived += !block.IsNull();
    for (const TKLXVariant size : A[12].AsArray()) pending.Sizes.push_back(static_cast<std::uint32_t>(size.AsInt64()));
    pending.File = file;
    pending.ChunkerId = A[8].AsInteger();
    pending.Attributes = static_cast<std::uint32_t>(A[7].AsInt64());
    pending.PassPhraseHash = A[13].AsString();
    for (int i = 0; i < 3; ++i) pending.Times[i] = A[4 + i].AsInt64();
    StoreBlocks(catalog, A[9], A[10], pending);
  } catch (...) {
    // A refused packet ends its version: a server keeps no half-checked version.
    C.Connection.Pending.erase(file);
    throw;
  }
  pending.Size = A[14].AsInt64();
  if (!A[15].AsBool()) return {};
  const std::int64_t version = FinishVersion(catalog, pending);
  C.Connection.Pending.erase(file);
  A[18] = version;
  A[19] = catalog.Versions().at(version).Order;
  A[20] = TKLXVariant::Null();
  A[21] = catalog.BlobBytes();
  return {};
}

TKLXVariant TPeerStore::SaveNewFileEx(TArgs& A, TCall& C) {
  std::int64_t newFileSystem = 0;
  const auto ids = AddPath(C.Catalog(), A[0].AsInt64(), static_cast<std::int16_t>(A[1].AsInteger()), true, A[3],
                           newFileSystem, FInfos[C.Session.User].DefaultVersionCount);
  if (ids.empty()) throw Refusal("a new file needs its path");
  A[2] = newFileSystem ? TKLXVariant(newFileSystem) : TKLXVariant::Null();
  // The rest is SaveEx's, shifted by the path arguments.
  TArgs rest = {ids.back(), A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15], A[16]};
  BeginLegacy("SaveNewFileEx", rest, C);
  for (int i = 0; i < 4; ++i) A[13 + i] = rest[10 + i];
  return IdArray(ids);
}

TKLXVariant TPeerStore::SaveEx(TArgs& A, TCall& C) {
  BeginLegacy("SaveEx", A, C);
  return {};
}

void TPeerStore::BeginLegacy(const std::string& Procedure, TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  const std::int64_t file = A[0].AsInt64();
  const auto entry = catalog.Entries().find(file);
  if (entry == catalog.Entries().end() || !entry->second.IsFile) throw Refusal("no such file");
  const int blockSize = A[5].AsInteger();
  if (blockSize <= 0) throw Refusal("invalid block size");
  // A new transfer replaces one that was left unfinished, as a server does.
  TLegacyTransfer& t = C.Connection.Legacy;
  t = TLegacyTransfer();
  t.Active = true;
  TVersion& v = t.Version;
  v.File = file;
  for (int i = 0; i < 3; ++i) v.Times[i] = A[1 + i].AsInt64();
  v.Attributes = static_cast<std::uint32_t>(A[4].AsInt64());
  v.BlockSize = blockSize;
  v.ChunkerId = blockSize;  // the type id of a fixed-block type is its block size
  v.PassPhraseHash = A[8].AsString();
  // Incremental entries stand for the blocks of the file's latest version at the same index,
  // when that version can be compared with: same block size and pass phrase.
  const TVersion* latest = nullptr;
  for (const TVersion* other : catalog.VersionsOf(file))
    if (!latest || other->Order > latest->Order) latest = other;
  if (latest && latest->BlockSize == blockSize && latest->PassPhraseHash == v.PassPhraseHash) t.Previous = latest->Hashes;
  TArgs send = {A[6], A[7], A[9], {}, {}, {}, {}};
  SendLegacyPacket(Procedure, send, C);
  for (int i = 0; i < 4; ++i) A[10 + i] = send[3 + i];
}

TKLXVariant TPeerStore::SendData(TArgs& A, TCall& C) {
  SendLegacyPacket("SendData", A, C);
  return {};
}

void TPeerStore::CountLegacyBlock(TLegacyTransfer& Transfer, std::size_t Length) {
  const auto blockSize = static_cast<std::size_t>(Transfer.Version.BlockSize);
  const bool encrypted = !Transfer.Version.PassPhraseHash.empty();
  const std::size_t full = DES_DataSize(blockSize, encrypted);
  if (Length > full || (encrypted && Length != 0 && (Length % 8 != 0 || Length < 16)))
    throw Refusal("a block of " + std::to_string(Length) + " bytes does not fit the block size");
  // Plain bytes a stored form stands for: itself, or for the block-stream form of triple DES
  // between 16 and 9 bytes less (an IV, and a last block holding 0 to 7 bytes).
  const auto length = static_cast<std::int64_t>(Length);
  Transfer.MinSize += encrypted && Length ? length - 16 : length;
  Transfer.MaxSize += encrypted && Length ? length - 9 : length;
  if (Length < full) Transfer.Ended = true;
}

void TPeerStore::SendLegacyPacket(const std::string& Procedure, TArgs& A, TCall& C) {
  TPeerCatalog& catalog = C.Catalog();
  TLegacyTransfer& t = C.Connection.Legacy;
  if (!t.Active) throw Refusal("no transfer in progress");
  // Whatever is wrong with a packet ends the transfer: a server keeps no half-checked version.
  try {
    if (!A[0].IsArray() || !A[1].IsArray()) throw Refusal("blocks and hashes are required");
    const TKLXArray& blocks = A[0].AsArray();
    const TKLXArray& hashes = A[1].AsArray();
    if (blocks.Count() == 0 || blocks.Count() != hashes.Count()) throw Refusal("blocks and hashes differ in number");
    TLegacyPacket packet{Procedure, 0, 0, 0, A[2].IsEmpty() ? -1 : A[2].AsInt64()};
    for (std::size_t i = 0; i < blocks.Count(); ++i) {
      if (t.Ended) throw Refusal("a block follows the short last block");
      const std::string hash = hashes[i].AsString();
      const std::size_t index = t.Version.Hashes.size();
      if (blocks[i].IsNull() && hash.empty()) {
        if (index >= t.Previous.size())
          throw Refusal("incremental block " + std::to_string(index) + " has no previous block");
        t.Version.Hashes.push_back(t.Previous[index]);
        CountLegacyBlock(t, catalog.BlobSize(t.Previous[index]));
        ++packet.IncrementalEntries;
        continue;
      }
      std::vector<std::uint8_t> digest;
      if (hash.size() != 32 || !QNUtils::TryHexToBytes(hash, digest) ||
          std::any_of(hash.begin(), hash.end(), [](char c) { return c >= 'a' && c <= 'f'; }))
        throw Refusal("invalid block hash \"" + hash + "\"");
      if (blocks[i].IsNull()) {
        if (!catalog.HasBlob(hash)) throw Refusal("block " + hash + " is not stored");
        CountLegacyBlock(t, catalog.BlobSize(hash));
        ++packet.LookupEntries;
      } else {
        const TBytes& bytes = blocks[i].AsBytes();
        // Without a pass phrase the block hash is the plain MD5 of the bytes: it is checked.
        if (t.Version.PassPhraseHash.empty() && QuickMD5(bytes.data(), bytes.size()) != hash)
          throw Refusal("block " + hash + " does not match its bytes");
        CountLegacyBlock(t, bytes.size());
        catalog.PutBlob(hash, bytes);
        ++packet.DataEntries;
      }
      t.Version.Hashes.push_back(hash);
    }
    if (packet.Size >= 0 && (packet.Size < t.MinSize || packet.Size > t.MaxSize))
      throw Refusal("size " + std::to_string(packet.Size) + " does not match the blocks");
    FLegacyPackets.push_back(packet);
  } catch (...) {
    t = TLegacyTransfer();
    throw;
  }
  for (int i = 3; i < 7; ++i) A[i] = TKLXVariant::Null();
  if (A[2].IsEmpty()) return;
  t.Version.Size = A[2].AsInt64();
  const std::int64_t version = FinishVersion(catalog, t.Version);
  t = TLegacyTransfer();
  A[3] = version;
  A[4] = catalog.Versions().at(version).Order;
  A[6] = catalog.BlobBytes();
}

TKLXVariant TPeerStore::NextHashPage(TConnectionState& Connection, TKLXVariant& Hashes) const {
  const std::size_t count =
      std::min(Connection.HashListing.size() - Connection.HashListed, static_cast<std::size_t>(FHashPageSize));
  const auto first = Connection.HashListing.begin() + static_cast<std::ptrdiff_t>(Connection.HashListed);
  const std::vector<std::string> page(first, first + static_cast<std::ptrdiff_t>(count));
  Connection.HashListed += count;
  Hashes = page.empty() ? TKLXVariant::Null() : TextArray(page);
  return Connection.HashListed < Connection.HashListing.size();
}

TKLXVariant TPeerStore::PrepareFirst(TArgs& A, TCall& C) {
  const auto& versions = C.Catalog().Versions();
  const auto it = versions.find(A[0].AsInt64());
  if (it == versions.end()) throw Refusal("no such version");
  A[1] = it->second.BlockSize;
  C.Connection.HashListing = it->second.Hashes;
  C.Connection.HashListed = 0;
  return NextHashPage(C.Connection, A[2]);
}

TKLXVariant TPeerStore::PrepareNext(TArgs& A, TCall& C) {
  if (C.Connection.HashListed >= C.Connection.HashListing.size()) throw Refusal("no block hash listing in progress");
  return NextHashPage(C.Connection, A[0]);
}

TKLXVariant TPeerStore::NextBlocks(TCall& C, int MaxSize, bool& More) {
  const TPeerCatalog& catalog = C.Catalog();
  TConnectionState& c = C.Connection;
  std::vector<TKLXVariant> blocks;
  std::int64_t size = 0;
  while (c.RestoreNext < c.RestoreQueue.size()) {
    const std::string& hash = c.RestoreQueue[c.RestoreNext];
    const auto length = static_cast<std::int64_t>(catalog.BlobSize(hash));
    if (!blocks.empty() && size + length > MaxSize) break;
    size += length;
    blocks.emplace_back(catalog.Blob(hash));
    ++c.RestoreNext;
  }
  More = c.RestoreNext < c.RestoreQueue.size();
  return blocks.empty() ? TKLXVariant::Null() : TKLXVariant(TKLXArray::OfVector(std::move(blocks)));
}

TKLXVariant TPeerStore::Restore(TArgs& A, TCall& C) {
  const auto& versions = C.Catalog().Versions();
  const auto it = versions.find(A[0].AsInt64());
  if (it == versions.end()) throw Refusal("no such version");
  C.Connection.RestoreQueue = it->second.Hashes;
  C.Connection.RestoreNext = 0;
  // Negative chunk type ids travel as their unsigned 32-bit form.
  A[2] = static_cast<std::uint32_t>(it->second.ChunkerId);
  bool more = false;
  A[3] = NextBlocks(C, A[1].AsInteger(), more);
  return more;
}

TKLXVariant TPeerStore::ReceiveData(TArgs& A, TCall& C) {
  // Asking past the end, or after a Cancel, is the client's fault.
  if (C.Connection.RestoreNext >= C.Connection.RestoreQueue.size()) throw Refusal("no restore in progress");
  bool more = false;
  A[1] = NextBlocks(C, A[0].AsInteger(), more);
  return more;
}

TKLXVariant TPeerStore::GetDataByHashes(TArgs& A, TCall& C) {
  const TPeerCatalog& catalog = C.Catalog();
  const auto version = catalog.Versions().find(A[1].AsInt64());
  if (version == catalog.Versions().end()) throw Refusal("no such version");
  // Only the blocks of the version asked for: the hashes of others are no business of its reader.
  const std::set<std::string> listed(version->second.Hashes.begin(), version->second.Hashes.end());
  std::vector<TKLXVariant> blocks;
  for (const std::string& hash : TextsOf(A[3])) {
    if (!listed.contains(hash)) throw Refusal("block " + hash + " is not one of the version's");
    blocks.emplace_back(catalog.Blob(hash));
  }
  A[4] = version->second.BlockSize;
  A[5] = TKLXArray::OfVector(std::move(blocks));
  return static_cast<std::int32_t>(A[5].AsArray().Count());
}

// ---- Catalog pages ----

std::vector<TPeerStore::TCatalogRecord> TPeerStore::ListCatalog(const TPeerCatalog& Catalog, bool ById) {
  std::vector<TCatalogRecord> records;
  // Entries from the file systems down, so that every parent comes before its children whatever
  // their ids (an entry moved under a newer directory included); entries whose chain does not
  // reach a file system are no part of the catalog.
  std::map<std::int64_t, std::vector<std::int64_t>> children;
  for (const auto& [id, e] : Catalog.Entries()) children[e.Parent].push_back(id);
  std::vector<std::int64_t> stack(children[0].rbegin(), children[0].rend());
  std::set<std::int64_t> listed;
  while (!stack.empty()) {
    const TEntry& e = Catalog.Entries().at(stack.back());
    stack.pop_back();
    if (!listed.insert(e.Id).second) continue;
    if (e.Parent == 0) {
      records.push_back({FILE_SYSTEM, {e.Id, std::int64_t{e.FileSystemType}}});
    } else if (e.IsFile) {
      records.push_back({FILE_, {e.Id, e.Parent, e.MaxVersionCount, e.Name}});
    } else {
      records.push_back({DIRECTORY, {e.Id, e.Parent, e.Name}});
    }
    const auto below = children.find(e.Id);
    if (below != children.end()) stack.insert(stack.end(), below->second.rbegin(), below->second.rend());
  }
  if (ById) {
    std::sort(records.begin(), records.end(),
              [](const TCatalogRecord& A, const TCatalogRecord& B) { return A.Values[0].AsInt64() < B.Values[0].AsInt64(); });
  }
  for (const auto& [id, v] : Catalog.Versions()) {
    if (!listed.contains(v.File)) continue;
    records.push_back({VERSION,
                       {v.Id, v.File, v.Size, v.Order, v.Attributes, v.PassPhraseHash, TimeOrNull(v.Times[0]),
                        TimeOrNull(v.Times[1]), v.Times[2], v.ChunkerId}});
  }
  for (const auto& [id, name] : Catalog.BackupSets()) records.push_back({BACKUP_SET, {id, name}});
  for (const auto& [set, entries] : Catalog.SetEntries())
    for (const auto& [entry, encrypted] : entries)
      if (listed.contains(entry)) records.push_back({SET_ENTRY, {set, entry, encrypted}});
  return records;
}

TKLXVariant TPeerStore::GetCatalogPartEx(TArgs& A, TCall& C) {
  const TPeerCatalog& catalog = C.Catalog();
  TConnectionState& c = C.Connection;
  if (!A[1].AsBool()) {
    c.Listing.clear();
    c.Listed = 0;
    c.ListingOpen = false;
    if (!A[0].IsEmpty() && !A[0].IsNull() && A[0].AsInteger() == catalog.Hash()) return std::int32_t{0};
    // The pages show the catalog as it is now, whatever changes while they are fetched.
    c.Listing = ListCatalog(catalog, FListByIds);
    c.ListingOpen = true;
  } else if (!c.ListingOpen) {
    throw Refusal("no catalog listing in progress");
  }
  std::size_t count = std::min(c.Listing.size() - c.Listed, static_cast<std::size_t>(std::max(1, A[2].AsInteger())));
  if (FCatalogPageSize > 0) count = std::min(count, static_cast<std::size_t>(FCatalogPageSize));
  std::map<int, std::vector<std::vector<TKLXVariant>>> rows;
  for (std::size_t i = c.Listed; i < c.Listed + count; ++i) {
    const TCatalogRecord& record = c.Listing[i];
    std::size_t value = 0;
    for (const TColumns& columns : RECORD_LAYOUT[record.Kind]) {
      const auto first = record.Values.begin() + static_cast<std::ptrdiff_t>(value);
      rows[columns.Argument].emplace_back(first, first + columns.Count);
      value += static_cast<std::size_t>(columns.Count);
    }
  }
  c.Listed += count;
  for (const auto& layout : RECORD_LAYOUT) {
    for (const TColumns& columns : layout) {
      std::vector<std::vector<TKLXVariant>>& found = rows[columns.Argument];
      if (columns.Count > 1 || found.empty()) {
        A[static_cast<std::size_t>(columns.Argument)] = Rows(found, columns.Count);
      } else {
        std::vector<TKLXVariant> column;
        for (auto& row : found) column.push_back(std::move(row[0]));
        A[static_cast<std::size_t>(columns.Argument)] = TKLXArray::OfVector(std::move(column));
      }
    }
  }
  const bool last = c.Listed == c.Listing.size();
  if (last) {
    c.ListingOpen = false;
    std::vector<TCatalogRecord>().swap(c.Listing);
  }
  return std::int32_t{last ? 2 : 1};
}

// ---- JSON procedures ----

TPeerStore::TBatchSession* TPeerStore::SessionOf(const TCall& C, const std::string& Id) {
  const auto it = FSessions.find(Id);
  return it == FSessions.end() || it->second.User != C.Session.User ? nullptr : &it->second;
}

TKLXVariant TPeerStore::BatchSessionOpen(TArgs& A, TCall& C) {
  C.Catalog();
  const json request = json::parse(A[0].AsString());
  std::string id = request.at("id").get<std::string>();
  TBatchSession* session = id.empty() ? nullptr : SessionOf(C, id);
  if (!id.empty() && !session) {
    // Another account's session, or one this server never opened: no reopening it.
    A[1] = Status(5, "unknown", "cannot reopen session " + id);
    return {};
  }
  if (!session) {
    id = FSessionTag + "-" + std::to_string(++FSessionCount);
    session = &FSessions[id];
    session->User = C.Session.User;
  }
  session->Status = request.at("status").get<std::string>();
  const json& setId = request.at("save_set_id");
  A[1] = Status(0, "ok", "", {{"id", id}, {"save_set_id", setId.is_null() ? "0" : std::to_string(setId.get<std::int64_t>())},
                              {"repository", request.at("repository")}, {"action", request.at("action")}});
  return {};
}

TKLXVariant TPeerStore::BatchSessionSetStatus(TArgs& A, TCall& C) {
  const json request = json::parse(A[0].AsString());
  const std::string id = request.at("id").get<std::string>();
  TBatchSession* session = SessionOf(C, id);
  if (!session) {
    A[1] = Status(4, "unknown", "no session " + id);
    return {};
  }
  session->Status = request.at("status").get<std::string>();
  A[1] = Status(0, "ok", "");
  return {};
}

TKLXVariant TPeerStore::Notify(TArgs& A, TCall& C) {
  const json events = json::parse(A[0].AsString());
  if (!events.is_array()) throw Refusal("Notify takes an array of events");
  // All of a call's events are taken, or none.
  std::map<TBatchSession*, int> counts;
  for (const json& event : events) {
    const std::string id = event.is_object() ? event.value("session_id", "") : "";
    TBatchSession* session = SessionOf(C, id);
    if (!session) {
      A[1] = Status(4, "unknown", "no session " + id);
      return {};
    }
    if (FEventLimit > 0 && session->Events + ++counts[session] > FEventLimit) {
      A[1] = Status(8, "too_many", "too many events for session " + id);
      return {};
    }
  }
  for (const auto& [session, count] : counts) session->Events += count;
  for (const json& event : events) FEvents.push_back(event.dump());
  A[1] = Status(0, "ok", "");
  return {};
}

TKLXVariant TPeerStore::GetUpdateInfo(TArgs& A, TCall&) {
  A[1] = FUpdateInfo;
  return {};
}

TKLXVariant TPeerStore::GetFile(TArgs& A, TCall& C) {
  const json request = json::parse(A[0].AsString());
  const std::string named = request.value("url", "");
  const std::string url = named.empty() ? C.Connection.FileTransfer : named;
  const auto it = FFiles.find(url);
  if (it == FFiles.end()) {
    A[1] = Status(404, "missing", "no file " + url);
    A[2] = TKLXVariant::Null();
    return {};
  }
  TConnectionState& c = C.Connection;
  if (url != c.FileTransfer) {
    c.FileTransfer = url;
    c.FilePosition = 0;
    c.FileBlocks = 0;
  }
  const TServedFile& file = it->second;
  if (++c.FileBlocks == file.FailingBlock) {
    A[1] = Status(5, "failed", "cannot read block " + std::to_string(c.FileBlocks) + " of " + url);
    A[2] = TKLXVariant::Null();
    return {};
  }
  const std::string& content = file.Content;
  std::size_t chunk = request.at("buffer_size").get<std::size_t>();
  if (file.BlockSize) chunk = std::min(chunk, file.BlockSize);
  chunk = std::min(chunk, content.size() - c.FilePosition);
  A[2] = TBytes(content.begin() + static_cast<std::ptrdiff_t>(c.FilePosition),
                content.begin() + static_cast<std::ptrdiff_t>(c.FilePosition + chunk));
  c.FilePosition += chunk;
  const bool eof = c.FilePosition == content.size();
  A[1] = Status(0, "ok", "", {{"eof", eof}, {"content_length", content.size()}, {"chunk_length", chunk}});
  if (eof) c.FileTransfer.clear();
  return {};
}

}  // namespace QNTestPeer
