#include "Peer/UPeerStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>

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
  for (const char* name : {"IsPassPhraseUniform", "SetPassword", "SetAccountInfo", "SetMaxVersionCount", "Move",
                           "SetSaveSetEntryEncrypted", "Cancel"}) {
    Register(name, &TPeerStore::NoResult);
  }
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

TKLXVariant TPeerStore::GetAccountInfo(TArgs& A, TPeerSession& Session) {
  A[0] = std::string("Test");
  A[1] = std::string("User");
  A[2] = Session.User + "@example.invalid";
  A[3] = TKLXVariant::Null();
  A[4] = std::int64_t{1} << 40;
  std::int64_t used = 0;
  for (const auto& [hash, bytes] : FChunks) used += static_cast<std::int64_t>(bytes.size());
  A[5] = used;
  A[6] = std::int16_t{10};
  return {};
}

TKLXVariant TPeerStore::NoResult(TArgs&) { return {}; }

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

std::vector<std::int64_t> TPeerStore::AddPath(std::int64_t Parent, std::int16_t FileSystemType, bool IsFile,
                                              const TKLXVariant& Path, std::int64_t& NewFileSystemId) {
  const std::vector<std::string> names = TextsOf(Path);
  std::vector<std::int64_t> ids;
  std::int64_t parent = Parent;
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
      FEntries[id] = TEntry{id, parent, names[i], IsFile && last, FileSystemType, 0};
      if (parent == 0) NewFileSystemId = id;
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

TKLXVariant TPeerStore::Delete(TArgs& A) {
  FEntries.erase(A[0].AsInt64());
  Changed();
  A[1] = TKLXVariant::Null();
  A[2] = std::int64_t{0};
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

TKLXVariant TPeerStore::RemoveFromSaveSet(TArgs& A) {
  auto& entries = FSetEntries[A[0].AsInt64()];
  const std::int64_t entry = A[1].AsInt64();
  std::erase_if(entries, [entry](const auto& E) { return E.first == entry; });
  Changed();
  return {};
}

TKLXVariant TPeerStore::RemoveFromBackupSetEx(TArgs& A) {
  RemoveFromSaveSet(A);
  A[2] = TKLXVariant::Null();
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
  std::int64_t ignored = 0;
  const auto ids = AddPath(A[0].AsInt64(), static_cast<std::int16_t>(A[1].AsInteger()), true, A[3], ignored);
  A[2] = TKLXVariant::Null();
  // The rest is SaveEx's, shifted by the path arguments.
  TArgs rest = {ids.back(), A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15], A[16]};
  SaveEx(rest);
  for (int i = 0; i < 4; ++i) A[13 + i] = rest[10 + i];
  return IdArray(ids);
}

TKLXVariant TPeerStore::SaveEx(TArgs& A) {
  FPendingLegacy.File = A[0].AsInt64();
  for (int i = 0; i < 3; ++i) FPendingLegacy.Times[i] = A[1 + i].AsInt64();
  FPendingLegacy.Attributes = static_cast<std::uint32_t>(A[4].AsInt64());
  FPendingLegacy.BlockSize = A[5].AsInteger();
  FPendingLegacy.PassPhraseHash = A[8].AsString();
  TArgs send = {A[6], A[7], A[9], {}, {}, {}, {}};
  SendData(send);
  for (int i = 0; i < 4; ++i) A[10 + i] = send[3 + i];
  return {};
}

TKLXVariant TPeerStore::SendData(TArgs& A) {
  StoreBlocks(A[0], A[1], FPendingLegacy);
  for (int i = 3; i < 7; ++i) A[i] = TKLXVariant::Null();
  if (A[2].IsEmpty()) return {};
  FPendingLegacy.Size = A[2].AsInt64();
  const std::int64_t version = FinishVersion(FPendingLegacy);
  FPendingLegacy = TVersion();
  A[3] = version;
  A[4] = FVersions[version].Order;
  A[6] = static_cast<std::int64_t>(FChunks.size());
  return {};
}

TKLXVariant TPeerStore::PrepareFirst(TArgs& A) {
  const auto it = FVersions.find(A[0].AsInt64());
  if (it == FVersions.end()) throw TPeerException("EKLXSysError", "no such version");
  A[1] = it->second.BlockSize;
  A[2] = TextArray(it->second.Hashes);
  return false;
}

TKLXVariant TPeerStore::PrepareNext(TArgs& A) {
  A[0] = TKLXVariant::Null();
  return false;
}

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
