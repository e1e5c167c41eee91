#include "Peer/UPeerStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>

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
TKLXVariant Column(std::vector<TKLXVariant> Items) {
  if (Items.empty()) return TKLXVariant::Null();
  return TKLXArray::OfVector(std::move(Items));
}

std::string Status(std::int64_t Code, const std::string& Word, const std::string& Message, const json& Result = nullptr) {
  json answer = {{"code", Code}, {"status", Word}, {"message", Message}};
  if (!Result.is_null()) answer["result"] = Result;
  return answer.dump();
}

}  // namespace

TPeerStore::TPeerStore(TPeerKLXServer& Server, std::string User, std::string PasswordHash)
    : FServer(Server), FAccounts{{std::move(User), std::move(PasswordHash), 0, "ok", ""}} {
  FServer.RequireLogin({"TryLogin"});
  RegisterInSession("TryLogin", &TPeerStore::TryLogin);
  RegisterInSession("Logout", &TPeerStore::Logout);
  RegisterInSession("GetAccountInfo", &TPeerStore::GetAccountInfo);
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

void TPeerStore::Register(const std::string& Name, TKLXVariant (TPeerStore::*Method)(TArgs&)) {
  FServer.Handle(Name, [this, Method](TArgs& A) {
    std::lock_guard guard(FLock);
    return (this->*Method)(A);
  });
}

void TPeerStore::RegisterInSession(const std::string& Name, TKLXVariant (TPeerStore::*Method)(TArgs&, TPeerSession&)) {
  FServer.HandleInSession(Name, [this, Method](TArgs& A, TPeerSession& Session) {
    std::lock_guard guard(FLock);
    return (this->*Method)(A, Session);
  });
}

void TPeerStore::AddAccount(TPeerAccount Account) {
  std::lock_guard guard(FLock);
  FAccounts.push_back(std::move(Account));
}

void TPeerStore::Seed(const std::vector<TEntry>& Entries, const std::vector<TVersion>& Versions) {
  std::lock_guard guard(FLock);
  for (const TEntry& entry : Entries) {
    FEntries[entry.Id] = entry;
    FNextId = std::max(FNextId, entry.Id + 1);
  }
  for (const TVersion& version : Versions) {
    FVersions[version.Id] = version;
    FNextId = std::max(FNextId, version.Id + 1);
  }
  Changed();
}

void TPeerStore::SetUpdateInfo(std::string Answer) {
  std::lock_guard guard(FLock);
  FUpdateInfo = std::move(Answer);
}

void TPeerStore::AddFile(const std::string& Url, std::string Content) {
  std::lock_guard guard(FLock);
  FFiles[Url] = std::move(Content);
  FFilePositions[Url] = 0;
}

std::int32_t TPeerStore::CatalogHash() const {
  std::lock_guard guard(FLock);
  return FCatalogHash;
}

std::vector<TPeerStore::TVersion> TPeerStore::Versions() const {
  std::lock_guard guard(FLock);
  std::vector<TVersion> list;
  for (const auto& [id, v] : FVersions) list.push_back(v);
  return list;
}

std::vector<TPeerStore::TEntry> TPeerStore::Entries() const {
  std::lock_guard guard(FLock);
  std::vector<TEntry> list;
  for (const auto& [id, e] : FEntries) list.push_back(e);
  return list;
}

std::map<std::int64_t, std::string> TPeerStore::BackupSets() const {
  std::lock_guard guard(FLock);
  return FBackupSets;
}

std::size_t TPeerStore::ChunkCount() const {
  std::lock_guard guard(FLock);
  return FChunks.size();
}

std::optional<TBytes> TPeerStore::StoredBlock(const std::string& Hash) const {
  std::lock_guard guard(FLock);
  const auto it = FChunks.find(Hash);
  if (it == FChunks.end()) return std::nullopt;
  return it->second;
}

void TPeerStore::ReplaceStoredBlock(const std::string& Hash, TBytes Bytes) {
  std::lock_guard guard(FLock);
  FChunks.at(Hash) = std::move(Bytes);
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
  return FPending.size();
}

void TPeerStore::SetHashPageSize(int Count) {
  std::lock_guard guard(FLock);
  FHashPageSize = std::max(1, Count);
}

std::vector<std::string> TPeerStore::Events() const {
  std::lock_guard guard(FLock);
  return FEvents;
}

std::map<std::string, std::string> TPeerStore::SessionStatuses() const {
  std::lock_guard guard(FLock);
  return FSessions;
}

// ---- Account ----

TKLXVariant TPeerStore::TryLogin(TArgs& A, TPeerSession& Session) {
  const json request = json::parse(A[0].AsString());
  const std::string user = request.value("login", "");
  const auto account = std::find_if(FAccounts.begin(), FAccounts.end(), [&](const TPeerAccount& Account) {
    return Account.User == user && Account.PasswordHash == request.value("password", "");
  });
  if (account == FAccounts.end() || !request.contains("client")) {
    A[1] = Status(7, "denied", "bad login");
  } else if (!Session.User.empty()) {
    A[1] = Status(6, "logged_in", "already logged in on this connection");
  } else if (account->Code != 0) {
    A[1] = Status(account->Code, account->Status, account->Message);
  } else {
    Session.User = user;
    A[1] = Status(0, "ok", "");
  }
  return {};
}

TKLXVariant TPeerStore::Logout(TArgs&, TPeerSession& Session) {
  Session.User.clear();
  return FCatalogHash;
}

std::int64_t TPeerStore::UsedSpace() const {
  std::int64_t used = 0;
  for (const auto& [hash, bytes] : FChunks) used += static_cast<std::int64_t>(bytes.size());
  return used;
}

TKLXVariant TPeerStore::GetAccountInfo(TArgs& A, TPeerSession& Session) {
  A[0] = FInfo.FirstName;
  A[1] = FInfo.LastName;
  A[2] = FInfo.Email.empty() ? Session.User + "@example.invalid" : FInfo.Email;
  A[3] = TKLXVariant::Null();
  A[4] = std::int64_t{1} << 40;
  A[5] = UsedSpace();
  A[6] = FInfo.DefaultVersionCount;
  return {};
}

TKLXVariant TPeerStore::SetAccountInfo(TArgs& A) {
  // An empty value leaves its field as it is.
  if (!A[0].IsEmpty()) FInfo.FirstName = A[0].AsString();
  if (!A[1].IsEmpty()) FInfo.LastName = A[1].AsString();
  if (!A[2].IsEmpty()) FInfo.Email = A[2].AsString();
  if (!A[3].IsEmpty()) FInfo.DefaultVersionCount = static_cast<std::int16_t>(A[3].AsInteger());
  return {};
}

TKLXVariant TPeerStore::NoResult(TArgs&) { return {}; }

TKLXVariant TPeerStore::Cancel(TArgs&) {
  // The versions being sent are dropped whole; what they stored stays, as blocks are shared.
  ++FCancels;
  FPending.clear();
  FLegacy = TLegacyTransfer();
  FRestoreQueue.clear();
  return {};
}

// ---- Backup sets and entries ----

TKLXVariant TPeerStore::CreateSaveSet(TArgs& A) {
  const std::int64_t id = FNextId++;
  FBackupSets[id] = A[0].AsString();
  Changed();
  return id;
}

TKLXVariant TPeerStore::RenameSaveSet(TArgs& A) {
  const auto it = FBackupSets.find(A[0].AsInt64());
  if (it == FBackupSets.end()) throw TPeerException("EKLXSysError", "no such backup set");
  it->second = A[1].AsString();
  Changed();
  return {};
}

TKLXVariant TPeerStore::DeleteSaveSet(TArgs& A) {
  FBackupSets.erase(A[0].AsInt64());
  FSetEntries.erase(A[0].AsInt64());
  Changed();
  return {};
}

std::int64_t TPeerStore::FileSystemOf(std::int64_t Parent, std::int16_t FileSystemType, std::int64_t& NewFileSystemId) {
  if (Parent != 0) return Parent;
  for (const auto& [id, e] : FEntries)
    if (e.Parent == 0 && e.FileSystemType == FileSystemType) return NewFileSystemId = id;
  const std::int64_t id = FNextId++;
  FEntries[id] = TEntry{id, 0, "", false, FileSystemType, 0};
  Changed();
  return NewFileSystemId = id;
}

std::vector<std::int64_t> TPeerStore::AddPath(std::int64_t Parent, std::int16_t FileSystemType, bool IsFile,
                                              const TKLXVariant& Path, std::int64_t& NewFileSystemId) {
  const std::vector<std::string> names = TextsOf(Path);
  std::vector<std::int64_t> ids;
  if (names.empty()) return ids;
  // Parent 0: the path begins at the account's file system of that type, made when missing.
  std::int64_t parent = FileSystemOf(Parent, FileSystemType, NewFileSystemId);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const auto found = std::find_if(FEntries.begin(), FEntries.end(), [&](const auto& E) {
      return E.second.Parent == parent && E.second.Name == names[i];
    });
    std::int64_t id;
    if (found != FEntries.end()) {
      id = found->first;
    } else {
      id = FNextId++;
      const bool file = IsFile && last;
      FEntries[id] = TEntry{id, parent, names[i], file, FileSystemType, file ? FInfo.DefaultVersionCount : std::int16_t{0}};
      Changed();
    }
    ids.push_back(id);
    parent = id;
  }
  return ids;
}

TKLXVariant TPeerStore::Add(TArgs& A) {
  std::int64_t newFileSystem = 0;
  const auto ids = AddPath(A[0].AsInt64(), static_cast<std::int16_t>(A[1].AsInteger()), A[3].AsBool(), A[4], newFileSystem);
  A[2] = newFileSystem ? TKLXVariant(newFileSystem) : TKLXVariant::Null();
  return IdArray(ids);
}

std::vector<std::int64_t> TPeerStore::Subtree(std::int64_t Id) const {
  std::vector<std::int64_t> ids{Id};
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (const auto& [id, e] : FEntries)
      if (e.Parent == ids[i] && id != ids[i]) ids.push_back(id);
  return ids;
}

TKLXVariant TPeerStore::Delete(TArgs& A) {
  // An entry goes with everything below it, its versions and the set entries that name them; the
  // chunks stay, as other versions may share them. A version id deletes that version alone.
  const std::int64_t target = A[0].AsInt64();
  std::vector<std::vector<TKLXVariant>> deletedEntries;
  if (!FVersions.erase(target)) {
    if (!FEntries.count(target)) throw TPeerException("EKLXSysError", "no such entry");
    for (const std::int64_t id : Subtree(target)) {
      FEntries.erase(id);
      std::erase_if(FVersions, [id](const auto& V) { return V.second.File == id; });
      for (auto& [set, entries] : FSetEntries) {
        if (std::erase_if(entries, [id](const auto& E) { return E.first == id; })) deletedEntries.push_back({set, id});
      }
    }
  }
  Changed();
  A[1] = Rows(deletedEntries, 2);
  A[2] = UsedSpace();
  return {};
}

TKLXVariant TPeerStore::Move(TArgs& A) {
  const auto it = FEntries.find(A[0].AsInt64());
  if (it == FEntries.end() || it->second.Parent == 0) throw TPeerException("EKLXSysError", "no such entry");
  std::int64_t newFileSystem = 0;
  const std::int64_t parent = FileSystemOf(A[1].AsInt64(), static_cast<std::int16_t>(A[2].AsInteger()), newFileSystem);
  const std::vector<std::int64_t> moved = Subtree(it->first);
  if (!FEntries.count(parent) || std::count(moved.begin(), moved.end(), parent))
    throw TPeerException("EKLXSysError", "no such parent");
  it->second.Parent = parent;
  Changed();
  A[3] = newFileSystem ? TKLXVariant(newFileSystem) : TKLXVariant::Null();
  A[4] = TKLXVariant::Null();
  return {};
}

TKLXVariant TPeerStore::SetMaxVersionCount(TArgs& A) {
  // Every file at or below the entry takes the count; a file's oldest versions beyond it go.
  const std::int64_t target = A[0].AsInt64();
  const auto count = static_cast<std::int16_t>(A[1].AsInteger());
  if (!FEntries.count(target)) throw TPeerException("EKLXSysError", "no such entry");
  std::vector<std::int64_t> dropped;
  for (const std::int64_t id : Subtree(target)) {
    TEntry& entry = FEntries[id];
    if (!entry.IsFile) continue;
    entry.MaxVersionCount = count;
    std::vector<const TVersion*> versions;
    for (const auto& [vid, v] : FVersions)
      if (v.File == id) versions.push_back(&v);
    std::sort(versions.begin(), versions.end(), [](const TVersion* X, const TVersion* Y) { return X->Order < Y->Order; });
    for (std::size_t i = 0; i + static_cast<std::size_t>(count) < versions.size(); ++i) dropped.push_back(versions[i]->Id);
  }
  for (const std::int64_t id : dropped) FVersions.erase(id);
  Changed();
  A[2] = dropped.empty() ? TKLXVariant::Null() : IdArray(dropped);
  A[3] = UsedSpace();
  return {};
}

TKLXVariant TPeerStore::Rename(TArgs& A) {
  const auto it = FEntries.find(A[0].AsInt64());
  if (it == FEntries.end()) throw TPeerException("EKLXSysError", "no such entry");
  it->second.Name = A[1].AsString();
  Changed();
  return {};
}

TKLXVariant TPeerStore::AddToSaveSet(TArgs& A) {
  FSetEntries[A[0].AsInt64()].emplace_back(A[1].AsInt64(), A[2].AsBool());
  Changed();
  A[3] = TKLXVariant::Null();
  return {};
}

TKLXVariant TPeerStore::SetSaveSetEntryEncrypted(TArgs& A) {
  for (auto& entry : FSetEntries[A[0].AsInt64()])
    if (entry.first == A[1].AsInt64()) entry.second = A[2].AsBool();
  Changed();
  return {};
}

TKLXVariant TPeerStore::RemoveFromSaveSet(TArgs& A) {
  auto& entries = FSetEntries[A[0].AsInt64()];
  const std::int64_t entry = A[1].AsInt64();
  std::erase_if(entries, [entry](const auto& E) { return E.first == entry; });
  Changed();
  return {};
}

TKLXVariant TPeerStore::RemoveFromBackupSetEx(TArgs& A) {
  auto& entries = FSetEntries[A[0].AsInt64()];
  const std::int64_t entry = A[1].AsInt64();
  const bool listed = std::erase_if(entries, [entry](const auto& E) { return E.first == entry; }) > 0;
  // Below a folder of the set, the entry stays listed as an exclusion.
  bool covered = false;
  for (auto it = FEntries.find(entry); it != FEntries.end() && !covered; it = FEntries.find(it->second.Parent)) {
    const std::int64_t parent = it->second.Parent;
    covered = std::any_of(entries.begin(), entries.end(), [parent](const auto& E) { return E.first == parent; });
  }
  if (covered) entries.emplace_back(entry, false);
  Changed();
  A[2] = listed ? IdArray({entry}) : TKLXVariant::Null();
  return {};
}

// ---- Chunks and blocks ----

TKLXVariant TPeerStore::Lookup(TArgs& A) {
  std::vector<std::string> present;
  for (const std::string& hash : TextsOf(A[2]))
    if (FChunks.count(hash)) present.push_back(hash);
  A[3] = TextArray(present);
  return {};
}

void TPeerStore::StoreBlocks(const TKLXVariant& Blocks, const TKLXVariant& Hashes, TVersion& Version) {
  const TKLXArray& blocks = Blocks.AsArray();
  const TKLXArray& hashes = Hashes.AsArray();
  if (blocks.Count() != hashes.Count()) throw TPeerException("EKLXSysError", "blocks and hashes differ in number");
  for (std::size_t i = 0; i < blocks.Count(); ++i) {
    const std::string hash = hashes[i].AsString();
    if (!blocks[i].IsNull()) FChunks[hash] = blocks[i].AsBytes();
    if (!FChunks.count(hash)) throw TPeerException("EKLXSysError", "chunk " + hash + " is not stored");
    Version.Hashes.push_back(hash);
  }
}

std::int64_t TPeerStore::FinishVersion(TVersion Version) {
  Version.Id = FNextId++;
  std::int64_t order = 0;
  for (const auto& [id, v] : FVersions) order += v.File == Version.File;
  Version.Order = order + 1;
  FVersions[Version.Id] = Version;
  Changed();
  return Version.Id;
}

// A packet of a chunk version must be whole and in file order, as a server keeps it: one hash,
// offset and size per chunk, the offsets following on from the chunks that came before, one chunk
// type for the whole version, and on the last packet a file size that is the sum of the sizes.
void TPeerStore::CheckChunkPacket(const TArgs& A, const TVersion& Pending) const {
  const auto refuse = [](const std::string& Why) { throw TPeerException("EKLXSysError", "DynamicSave: " + Why); };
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

TKLXVariant TPeerStore::DynamicSave(TArgs& A) {
  std::int64_t file = A[0].AsInt64();
  if (file == 0) {
    std::int64_t ignored = 0;
    const auto ids = AddPath(A[1].AsInt64(), static_cast<std::int16_t>(A[2].AsInteger()), true, A[3], ignored);
    if (ids.empty()) throw TPeerException("EKLXSysError", "a new file needs its path");
    file = ids.back();
    A[17] = IdArray(ids);
  }
  A[16] = file;
  TVersion& pending = FPending[file];
  CheckChunkPacket(A, pending);
  for (const TKLXVariant block : A[9].AsArray()) FChunksReceived += !block.IsNull();
  for (const TKLXVariant size : A[12].AsArray()) pending.Sizes.push_back(static_cast<std::uint32_t>(size.AsInt64()));
  pending.File = file;
  pending.ChunkerId = A[8].AsInteger();
  pending.Attributes = static_cast<std::uint32_t>(A[7].AsInt64());
  pending.PassPhraseHash = A[13].AsString();
  for (int i = 0; i < 3; ++i) pending.Times[i] = A[4 + i].AsInt64();
  StoreBlocks(A[9], A[10], pending);
  pending.Size = A[14].AsInt64();
  if (!A[15].AsBool()) return {};
  const std::int64_t version = FinishVersion(pending);
  FPending.erase(file);
  A[18] = version;
  A[19] = FVersions[version].Order;
  A[20] = TKLXVariant::Null();
  A[21] = static_cast<std::int64_t>(FChunks.size());
  return {};
}

TKLXVariant TPeerStore::SaveNewFileEx(TArgs& A) {
  std::int64_t newFileSystem = 0;
  const auto ids = AddPath(A[0].AsInt64(), static_cast<std::int16_t>(A[1].AsInteger()), true, A[3], newFileSystem);
  if (ids.empty()) throw TPeerException("EKLXSysError", "a new file needs its path");
  A[2] = newFileSystem ? TKLXVariant(newFileSystem) : TKLXVariant::Null();
  // The rest is SaveEx's, shifted by the path arguments.
  TArgs rest = {ids.back(), A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15], A[16]};
  BeginLegacy("SaveNewFileEx", rest);
  for (int i = 0; i < 4; ++i) A[13 + i] = rest[10 + i];
  return IdArray(ids);
}

TKLXVariant TPeerStore::SaveEx(TArgs& A) {
  BeginLegacy("SaveEx", A);
  return {};
}

void TPeerStore::BeginLegacy(const std::string& Procedure, TArgs& A) {
  const std::int64_t file = A[0].AsInt64();
  const auto entry = FEntries.find(file);
  if (entry == FEntries.end() || !entry->second.IsFile) throw TPeerException("EKLXSysError", "no such file");
  const int blockSize = A[5].AsInteger();
  if (blockSize <= 0) throw TPeerException("EKLXSysError", "invalid block size");
  // A new transfer replaces one that was left unfinished, as a server does.
  FLegacy = TLegacyTransfer();
  FLegacy.Active = true;
  TVersion& v = FLegacy.Version;
  v.File = file;
  for (int i = 0; i < 3; ++i) v.Times[i] = A[1 + i].AsInt64();
  v.Attributes = static_cast<std::uint32_t>(A[4].AsInt64());
  v.BlockSize = blockSize;
  v.ChunkerId = blockSize;  // the type id of a fixed-block type is its block size
  v.PassPhraseHash = A[8].AsString();
  // Incremental entries stand for the blocks of the file's latest version at the same index,
  // when that version can be compared with: same block size and pass phrase.
  const TVersion* latest = nullptr;
  for (const auto& [id, other] : FVersions)
    if (other.File == file && (!latest || other.Order > latest->Order)) latest = &other;
  if (latest && latest->BlockSize == blockSize && latest->PassPhraseHash == v.PassPhraseHash) FLegacy.Previous = latest->Hashes;
  TArgs send = {A[6], A[7], A[9], {}, {}, {}, {}};
  SendLegacyPacket(Procedure, send);
  for (int i = 0; i < 4; ++i) A[10 + i] = send[3 + i];
}

TKLXVariant TPeerStore::SendData(TArgs& A) {
  SendLegacyPacket("SendData", A);
  return {};
}

void TPeerStore::CountLegacyBlock(std::size_t Length) {
  const auto blockSize = static_cast<std::size_t>(FLegacy.Version.BlockSize);
  const bool encrypted = !FLegacy.Version.PassPhraseHash.empty();
  const std::size_t full = DES_DataSize(blockSize, encrypted);
  if (Length > full || (encrypted && Length != 0 && (Length % 8 != 0 || Length < 16)))
    throw TPeerException("EKLXSysError", "a block of " + std::to_string(Length) + " bytes does not fit the block size");
  // Plain bytes a stored form stands for: itself, or for the block-stream form of triple DES
  // between 16 and 9 bytes less (an IV, and a last block holding 0 to 7 bytes).
  const auto length = static_cast<std::int64_t>(Length);
  FLegacy.MinSize += encrypted && Length ? length - 16 : length;
  FLegacy.MaxSize += encrypted && Length ? length - 9 : length;
  if (Length < full) FLegacy.Ended = true;
}

void TPeerStore::SendLegacyPacket(const std::string& Procedure, TArgs& A) {
  if (!FLegacy.Active) throw TPeerException("EKLXSysError", "no transfer in progress");
  TLegacyTransfer& t = FLegacy;
  // Whatever is wrong with a packet ends the transfer: a server keeps no half-checked version.
  try {
    if (!A[0].IsArray() || !A[1].IsArray()) throw TPeerException("EKLXSysError", "blocks and hashes are required");
    const TKLXArray& blocks = A[0].AsArray();
    const TKLXArray& hashes = A[1].AsArray();
    if (blocks.Count() == 0 || blocks.Count() != hashes.Count())
      throw TPeerException("EKLXSysError", "blocks and hashes differ in number");
    TLegacyPacket packet{Procedure, 0, 0, 0, A[2].IsEmpty() ? -1 : A[2].AsInt64()};
    for (std::size_t i = 0; i < blocks.Count(); ++i) {
      if (t.Ended) throw TPeerException("EKLXSysError", "a block follows the short last block");
      const std::string hash = hashes[i].AsString();
      const std::size_t index = t.Version.Hashes.size();
      if (blocks[i].IsNull() && hash.empty()) {
        if (index >= t.Previous.size())
          throw TPeerException("EKLXSysError", "incremental block " + std::to_string(index) + " has no previous block");
        t.Version.Hashes.push_back(t.Previous[index]);
        CountLegacyBlock(FChunks.at(t.Previous[index]).size());
        ++packet.IncrementalEntries;
        continue;
      }
      std::vector<std::uint8_t> digest;
      if (hash.size() != 32 || !QNUtils::TryHexToBytes(hash, digest) ||
          std::any_of(hash.begin(), hash.end(), [](char c) { return c >= 'a' && c <= 'f'; }))
        throw TPeerException("EKLXSysError", "invalid block hash \"" + hash + "\"");
      if (blocks[i].IsNull()) {
        const auto stored = FChunks.find(hash);
        if (stored == FChunks.end()) throw TPeerException("EKLXSysError", "block " + hash + " is not stored");
        CountLegacyBlock(stored->second.size());
        ++packet.LookupEntries;
      } else {
        const TBytes bytes = blocks[i].AsBytes();
        // Without a pass phrase the block hash is the plain MD5 of the bytes: it is checked.
        if (t.Version.PassPhraseHash.empty() && QuickMD5(bytes.data(), bytes.size()) != hash)
          throw TPeerException("EKLXSysError", "block " + hash + " does not match its bytes");
        CountLegacyBlock(bytes.size());
        FChunks[hash] = bytes;
        ++packet.DataEntries;
      }
      t.Version.Hashes.push_back(hash);
    }
    if (packet.Size >= 0 && (packet.Size < t.MinSize || packet.Size > t.MaxSize))
      throw TPeerException("EKLXSysError", "size " + std::to_string(packet.Size) + " does not match the blocks");
    FLegacyPackets.push_back(packet);
  } catch (...) {
    FLegacy = TLegacyTransfer();
    throw;
  }
  for (int i = 3; i < 7; ++i) A[i] = TKLXVariant::Null();
  if (A[2].IsEmpty()) return;
  t.Version.Size = A[2].AsInt64();
  const std::int64_t version = FinishVersion(t.Version);
  FLegacy = TLegacyTransfer();
  A[3] = version;
  A[4] = FVersions[version].Order;
  A[6] = static_cast<std::int64_t>(FChunks.size());
}

TKLXVariant TPeerStore::NextHashPage(TKLXVariant& Hashes) {
  const std::size_t count = std::min(FHashListing.size() - FHashListed, static_cast<std::size_t>(FHashPageSize));
  std::vector<std::string> page(FHashListing.begin() + static_cast<std::ptrdiff_t>(FHashListed),
                                FHashListing.begin() + static_cast<std::ptrdiff_t>(FHashListed + count));
  FHashListed += count;
  Hashes = page.empty() ? TKLXVariant::Null() : TextArray(page);
  return FHashListed < FHashListing.size();
}

TKLXVariant TPeerStore::PrepareFirst(TArgs& A) {
  const auto it = FVersions.find(A[0].AsInt64());
  if (it == FVersions.end()) throw TPeerException("EKLXSysError", "no such version");
  A[1] = it->second.BlockSize;
  FHashListing = it->second.Hashes;
  FHashListed = 0;
  return NextHashPage(A[2]);
}

TKLXVariant TPeerStore::PrepareNext(TArgs& A) { return NextHashPage(A[0]); }

TKLXVariant TPeerStore::NextBlocks(int MaxSize, bool& More) {
  std::vector<TKLXVariant> blocks;
  std::int64_t size = 0;
  while (!FRestoreQueue.empty() && (blocks.empty() || size + static_cast<std::int64_t>(FChunks[FRestoreQueue.front()].size()) <= MaxSize)) {
    const TBytes& bytes = FChunks[FRestoreQueue.front()];
    size += static_cast<std::int64_t>(bytes.size());
    blocks.emplace_back(bytes);
    FRestoreQueue.erase(FRestoreQueue.begin());
  }
  More = !FRestoreQueue.empty();
  return blocks.empty() ? TKLXVariant::Null() : TKLXVariant(TKLXArray::OfVector(std::move(blocks)));
}

TKLXVariant TPeerStore::Restore(TArgs& A) {
  const auto it = FVersions.find(A[0].AsInt64());
  if (it == FVersions.end()) throw TPeerException("EKLXSysError", "no such version");
  FRestoreQueue = it->second.Hashes;
  // Negative chunk type ids travel as their unsigned 32-bit form.
  A[2] = static_cast<std::uint32_t>(it->second.ChunkerId);
  bool more = false;
  A[3] = NextBlocks(A[1].AsInteger(), more);
  return more;
}

TKLXVariant TPeerStore::ReceiveData(TArgs& A) {
  // Asking past the end, or after a Cancel, is the client's fault.
  if (FRestoreQueue.empty()) throw TPeerException("EKLXSysError", "no restore in progress");
  bool more = false;
  A[1] = NextBlocks(A[0].AsInteger(), more);
  return more;
}

TKLXVariant TPeerStore::GetDataByHashes(TArgs& A) {
  std::vector<TKLXVariant> blocks;
  for (const std::string& hash : TextsOf(A[3])) {
    const auto it = FChunks.find(hash);
    blocks.push_back(it == FChunks.end() ? TKLXVariant::Null() : TKLXVariant(it->second));
  }
  const auto version = FVersions.find(A[1].AsInt64());
  A[4] = version == FVersions.end() ? 0 : version->second.BlockSize;
  A[5] = TKLXArray::OfVector(std::move(blocks));
  return static_cast<std::int32_t>(A[5].AsArray().Count());
}

// ---- Catalog pages ----

TKLXVariant TPeerStore::GetCatalogPartEx(TArgs& A) {
  enum { FS, DIR, FILE_, VERSION, SET, ENTRY };
  const bool next = A[1].AsBool();
  if (!next) {
    if (!A[0].IsEmpty() && A[0].AsInteger() == FCatalogHash) return std::int32_t{0};
    FPages.clear();
    for (const auto& [id, e] : FEntries) FPages.emplace_back(e.Parent == 0 ? FS : e.IsFile ? FILE_ : DIR, id);
    for (const auto& [id, v] : FVersions) FPages.emplace_back(VERSION, id);
    for (const auto& [id, name] : FBackupSets) FPages.emplace_back(SET, id);
    for (const auto& [set, entries] : FSetEntries)
      for (std::size_t i = 0; i < entries.size(); ++i) FPages.emplace_back(ENTRY, set * 1000000 + static_cast<std::int64_t>(i));
  }
  const std::size_t count = std::min<std::size_t>(FPages.size(), static_cast<std::size_t>(std::max(1, A[2].AsInteger())));
  std::vector<std::vector<TKLXVariant>> fs, dirs, files, versions, times, entries;
  std::vector<TKLXVariant> dirNames, fileCounts, fileNames, attributes, hashes, chunkers, setIds, setNames, flags;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [kind, id] = FPages[i];
    if (kind == VERSION) {
      const TVersion& v = FVersions[id];
      versions.push_back({v.Id, v.File, v.Size, v.Order});
      attributes.emplace_back(v.Attributes);
      hashes.emplace_back(v.PassPhraseHash);
      times.push_back({v.Times[0] ? TKLXVariant(v.Times[0]) : TKLXVariant::Null(),
                       v.Times[1] ? TKLXVariant(v.Times[1]) : TKLXVariant::Null(), v.Times[2]});
      chunkers.emplace_back(v.ChunkerId);
    } else if (kind == SET) {
      setIds.emplace_back(id);
      setNames.emplace_back(FBackupSets[id]);
    } else if (kind == ENTRY) {
      const auto& entry = FSetEntries[id / 1000000][static_cast<std::size_t>(id % 1000000)];
      entries.push_back({id / 1000000, entry.first});
      flags.emplace_back(entry.second);
    } else {
      const TEntry& e = FEntries[id];
      if (kind == FS) {
        fs.push_back({e.Id, std::int64_t{e.FileSystemType}});
      } else if (kind == DIR) {
        dirs.push_back({e.Id, e.Parent});
        dirNames.emplace_back(e.Name);
      } else {
        files.push_back({e.Id, e.Parent});
        fileCounts.emplace_back(e.MaxVersionCount);
        fileNames.emplace_back(e.Name);
      }
    }
  }
  FPages.erase(FPages.begin(), FPages.begin() + static_cast<std::ptrdiff_t>(count));
  A[3] = Rows(fs, 2);
  A[4] = Rows(dirs, 2);
  A[5] = Column(dirNames);
  A[6] = Rows(files, 2);
  A[7] = Column(fileCounts);
  A[8] = Column(fileNames);
  A[9] = Rows(versions, 4);
  A[10] = Column(attributes);
  A[11] = Column(hashes);
  A[12] = Rows(times, 3);
  A[13] = Column(chunkers);
  A[14] = Column(setIds);
  A[15] = Column(setNames);
  A[16] = Rows(entries, 2);
  A[17] = Column(flags);
  return std::int32_t{FPages.empty() ? 2 : 1};
}

// ---- JSON procedures ----

TKLXVariant TPeerStore::BatchSessionOpen(TArgs& A) {
  const json request = json::parse(A[0].AsString());
  std::string id = request.at("id").get<std::string>();
  if (id.empty()) id = "S" + std::to_string(++FSessionCount);
  FSessions[id] = request.at("status").get<std::string>();
  const json& setId = request.at("save_set_id");
  A[1] = Status(0, "ok", "", {{"id", id}, {"save_set_id", setId.is_null() ? "0" : std::to_string(setId.get<std::int64_t>())},
                              {"repository", request.at("repository")}, {"action", request.at("action")}});
  return {};
}

TKLXVariant TPeerStore::BatchSessionSetStatus(TArgs& A) {
  const json request = json::parse(A[0].AsString());
  const std::string id = request.at("id").get<std::string>();
  if (!FSessions.count(id)) {
    A[1] = Status(4, "unknown", "no session " + id);
    return {};
  }
  FSessions[id] = request.at("status").get<std::string>();
  A[1] = Status(0, "ok", "");
  return {};
}

TKLXVariant TPeerStore::Notify(TArgs& A) {
  for (const json& event : json::parse(A[0].AsString())) FEvents.push_back(event.dump());
  A[1] = Status(0, "ok", "");
  return {};
}

TKLXVariant TPeerStore::GetUpdateInfo(TArgs& A) {
  A[1] = FUpdateInfo;
  return {};
}

TKLXVariant TPeerStore::GetFile(TArgs& A) {
  const json request = json::parse(A[0].AsString());
  const std::string url = request.value("url", "");
  const auto it = FFiles.find(url);
  if (it == FFiles.end()) {
    A[1] = Status(404, "missing", "no file " + url);
    A[2] = TKLXVariant::Null();
    return {};
  }
  std::size_t& position = FFilePositions[url];
  const std::size_t chunk = std::min<std::size_t>(request.at("buffer_size").get<std::size_t>(), it->second.size() - position);
  A[2] = TBytes(it->second.begin() + static_cast<std::ptrdiff_t>(position),
                it->second.begin() + static_cast<std::ptrdiff_t>(position + chunk));
  position += chunk;
  const bool eof = position == it->second.size();
  A[1] = Status(0, "ok", "", {{"eof", eof}, {"content_length", it->second.size()}, {"chunk_length", chunk}});
  if (eof) position = 0;
  return {};
}

}  // namespace QNTestPeer
