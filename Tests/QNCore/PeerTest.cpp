// The test peer's in-memory account driven through the back-end client: login, backup sets,
// chunk versions with deduplication, fixed-block versions, paged catalog, restore, batch
// sessions, events and file download.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "Common/TTestFolder.h"
#include "Peer/UPeerClient.h"
#include "Peer/UPeerStore.h"
#include "QNCore/UBackEnd.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;

namespace {

const char* const PASSWORD_HASH = "5F4DCC3B5AA765D61D8327DEB882CF99";
const std::string CHUNK_1 = "11111111111111111111111111111111", CHUNK_2 = "22222222222222222222222222222222",
                  CHUNK_3 = "33333333333333333333333333333333";

TKLXVariant Blocks(std::initializer_list<const char*> Parts) {
  std::vector<TKLXVariant> items;
  for (const char* p : Parts) {
    items.push_back(p ? TKLXVariant(TBytes(p, p + std::strlen(p))) : TKLXVariant::Null());
  }
  return TKLXArray::OfVector(std::move(items));
}

std::string Text(const TKLXVariant& Block) {
  const TBytes& b = Block.AsBytes();
  return std::string(b.begin(), b.end());
}

// One chunk version of a new file under the file system "/" (four bytes a chunk), sent in one
// packet, the last unless Last is false; returns the version id (-1 when not the last).
std::int64_t SaveChunks(TBackEnd& BackEnd, const std::string& Name, const TKLXVariant& Blocks, const TStringList& Hashes,
                        std::int64_t& FileId, bool Last = true) {
  const TStringList path = {"/", "data", Name};
  TIdList pathIds, deleted;
  std::int64_t version = 0, order = 0, used = 0;
  std::vector<std::int64_t> offsets;
  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < Hashes.size(); ++i) {
    offsets.push_back(static_cast<std::int64_t>(i) * 4);
    sizes.push_back(4);
  }
  BackEnd.DynamicSave(FileId, 0, TFileSystemType::fstWin32, FileId ? nullptr : &path, 0, 0, 1700000000, 0x20, -100,
                      Blocks, &Hashes, offsets, sizes, "", 4 * static_cast<std::int64_t>(Hashes.size()), Last, pathIds,
                      FileId, version, order, deleted, used);
  return version;
}

class PeerTest : public ::testing::Test {
 protected:
  PeerTest()
      : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml"), FServer(FLibrary), FStore(FServer, "bob", PASSWORD_HASH) {
    FFacade = ConnectTestFacade(FServer.Port());
    FBackEnd = std::make_unique<TBackEnd>(*FFacade, FLibrary);
    // The account's procedures are served to a logged-in connection only.
    FBackEnd->TryLogin("bob", PASSWORD_HASH)->ErrorCheck();
  }
  ~PeerTest() override { FFacade->Disconnect(); }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
  TPeerKLXServer FServer;
  TPeerStore FStore;
  std::unique_ptr<TCommFacade> FFacade;
  std::unique_ptr<TBackEnd> FBackEnd;
};

TEST_F(PeerTest, LoginBelongsToTheConnection) {
  // A second connection beside the fixture's logged-in one.
  const auto facade = ConnectTestFacade(FServer.Port());
  TBackEnd backEnd(*facade, FLibrary);
  EXPECT_THROW(backEnd.CreateBackupSet("before login"), EKLXException);
  const auto refused = backEnd.TryLogin("bob", "00000000000000000000000000000000");
  EXPECT_EQ(refused->GetCode(), 7);
  EXPECT_EQ(refused->GetStatus(), "denied");
  EXPECT_EQ(backEnd.TryLogin("nobody", PASSWORD_HASH)->GetCode(), 7);
  EXPECT_EQ(backEnd.TryLogin("bob", PASSWORD_HASH)->GetCode(), 0);
  EXPECT_EQ(backEnd.TryLogin("bob", PASSWORD_HASH)->GetCode(), 6);
  EXPECT_GT(backEnd.CreateBackupSet("after login"), 0);
  backEnd.Logout();
  EXPECT_THROW(backEnd.CreateBackupSet("after logout"), EKLXException);
  // The fixture's connection is still logged in.
  EXPECT_GT(FBackEnd->CreateBackupSet("other connection"), 0);
  facade->Disconnect();
}

TEST_F(PeerTest, AccountStatesAnswerTheirCodes) {
  FStore.AddAccount({"carl", PASSWORD_HASH, 8, "disabled", "account disabled"});
  FStore.AddAccount({"dora", PASSWORD_HASH, 42, "locked", "try later"});
  const auto facade = ConnectTestFacade(FServer.Port());
  TBackEnd backEnd(*facade, FLibrary);
  const auto disabled = backEnd.TryLogin("carl", PASSWORD_HASH);
  EXPECT_EQ(disabled->GetCode(), 8);
  EXPECT_EQ(disabled->GetMess(), "account disabled");
  const auto locked = backEnd.TryLogin("dora", PASSWORD_HASH);
  EXPECT_EQ(locked->GetCode(), 42);
  EXPECT_EQ(locked->GetStatus() + " " + locked->GetMess(), "locked try later");
  EXPECT_THROW(backEnd.CreateBackupSet("refused"), EKLXException) << "a refused login logs nobody in";
  facade->Disconnect();
}

TEST_F(PeerTest, ChunkVersionsDeduplicateAndRestore) {
  TBlockHashArray requested(3), available(0);
  for (const std::string& h : {CHUNK_1, CHUNK_2}) requested.Add(std::string_view(h));
  FBackEnd->Lookup(1048576, "", &requested, &available);
  EXPECT_EQ(available.GetCount(), 0);

  std::int64_t file1 = 0, file2 = 0;
  const std::int64_t v1 = SaveChunks(*FBackEnd, "a.iso", Blocks({"AAAA", "BBBB"}), {CHUNK_1, CHUNK_2}, file1);
  EXPECT_GT(v1, 0);
  EXPECT_GT(file1, 0);
  TBlockHashArray again(0);
  FBackEnd->Lookup(1048576, "", &requested, &again);
  EXPECT_EQ(again.GetCount(), 2);
  // The second file sends only the chunk the server lacks.
  const std::int64_t v2 = SaveChunks(*FBackEnd, "b.iso", Blocks({nullptr, "CCCC"}), {CHUNK_2, CHUNK_3}, file2);
  EXPECT_EQ(FStore.ChunkCount(), 3u);
  EXPECT_NE(file1, file2);

  TQNChunkType chunker = TQNChunkType::NULL_CHUNK;
  TKLXVariant blocks;
  EXPECT_TRUE(FBackEnd->Restore(v2, 4, chunker, blocks));
  EXPECT_EQ(chunker, TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH);
  ASSERT_EQ(blocks.AsArray().Count(), 1u);
  EXPECT_EQ(Text(blocks.AsArray()[0]), "BBBB");
  EXPECT_FALSE(FBackEnd->ReceiveData(4, blocks));
  EXPECT_EQ(Text(blocks.AsArray()[0]), "CCCC");
}

TEST_F(PeerTest, FixedBlockVersion) {
  // A whole block of 65536 bytes, then the short last block; hashes are the blocks' MD5.
  const std::string full(65536, 'x');
  const TStringList path = {"/", "doc.txt"}, hashes = {QuickMD5(full.data(), full.size()), QuickMD5("yy", 2)};
  TKLXVariant newId;
  TIdList pathIds, deleted;
  std::int64_t version = 0, order = 0, used = 0;
  FBackEnd->SaveNewFileEx(0, TFileSystemType::fstWin32, newId, &path, pathIds, 0, 0, 1700000000, 0, 65536,
                          Blocks({full.c_str(), "yy"}), &hashes, "", 65538, version, order, deleted, used);
  ASSERT_EQ(pathIds.size(), 2u);
  EXPECT_GT(version, 0);
  EXPECT_EQ(order, 1);
  TBlockHashBuffer buffer(1);
  int blockSize = 0;
  EXPECT_FALSE(FBackEnd->PrepareFirst(version, blockSize, &buffer));
  EXPECT_EQ(blockSize, 65536);
  EXPECT_EQ(buffer.GetCount(), 2);
  TBlockHashArray wanted(1);
  wanted.Add(std::string_view(hashes[1]));
  TKLXVariant blocks;
  EXPECT_EQ(FBackEnd->GetDataByHashes(1000, version, "", &wanted, blockSize, blocks), 1);
  EXPECT_EQ(Text(blocks.AsArray()[0]), "yy");
  // A second version of the same file.
  const std::string other(65536, 'z');
  const TStringList first = {QuickMD5(other.data(), other.size())};
  FBackEnd->SaveEx(pathIds.back(), 0, 0, 1700000100, 0, 65536, Blocks({other.c_str()}), &first, "", -1, version, order,
                   deleted, used);
  EXPECT_EQ(version, -1);
  const TStringList last = {QuickMD5("ww", 2)};
  FBackEnd->SendData("", Blocks({"ww"}), &last, 65538, version, order, deleted, used);
  EXPECT_EQ(order, 2);
}

TEST_F(PeerTest, CatalogInPagesThenHashMatch) {
  const std::int64_t set = FBackEnd->CreateBackupSet("descriptor");
  std::int64_t file = 0;
  SaveChunks(*FBackEnd, "a.iso", Blocks({"AAAA"}), {CHUNK_1}, file);
  TIdList deleted;
  FBackEnd->AddToBackupSet(set, file, true, deleted);

  const TCatalogListing all = ReadCatalog(*FBackEnd, 2);
  EXPECT_EQ(all.LastCode, TBackEnd::GCP_OK_EOF);
  EXPECT_EQ(all.Pages, 4) << "seven records, two a page";
  ASSERT_EQ(all.FileSystems.size(), 1u);
  EXPECT_EQ(all.FileSystems[0].FileSystemType, 1);
  // The path begins under the file system: the drive "/", then "data".
  ASSERT_EQ(all.Directories.size(), 2u);
  EXPECT_EQ(all.Directories[0].Name, "/");
  EXPECT_EQ(all.Directories[0].Parent, all.FileSystems[0].Id);
  EXPECT_EQ(all.Directories[1].Name, "data");
  ASSERT_EQ(all.Files.size(), 1u);
  EXPECT_EQ(all.Files[0].Directory, all.Directories[1].Id);
  ASSERT_EQ(all.Versions.size(), 1u);
  EXPECT_EQ(all.Versions[0].ChunkerId, -100);
  EXPECT_EQ(all.Versions[0].LastWriteDate, 1700000000);
  EXPECT_EQ(all.Versions[0].CreationDate, 0);
  ASSERT_EQ(all.BackupSets.size(), 1u);
  EXPECT_EQ(all.BackupSets[0].Name, "descriptor");
  ASSERT_EQ(all.BackupSetEntries.size(), 1u);
  EXPECT_TRUE(all.BackupSetEntries[0].Encrypted);
  // The server's own page size, below what the client asks for, makes pages of one record.
  FStore.SetCatalogPageSize(1);
  EXPECT_EQ(ReadCatalog(*FBackEnd, 3).Pages, 7);
  // Past the last page there is nothing to continue.
  TFileSystemRecs fs;
  TDirectoryRecs dirs;
  TFileRecs files;
  TVersionRecs versions;
  TBackupSetRecs sets;
  TBackupSetEntryRecs entries;
  EXPECT_THROW(FBackEnd->GetCatalogPartEx(TKLXVariant(), true, 2, fs, dirs, files, versions, sets, entries), EKLXSysError);

  const TKLXVariant hash = FBackEnd->Logout();
  EXPECT_EQ(hash.AsInteger(), FStore.CatalogHash());
  // The next session offers the hash it kept.
  FBackEnd->TryLogin("bob", PASSWORD_HASH)->ErrorCheck();
  EXPECT_EQ(FBackEnd->GetCatalogPartEx(hash, false, 2, fs, dirs, files, versions, sets, entries), TBackEnd::GCP_HASH_MATCH);
  EXPECT_TRUE(versions.empty());
}

TEST_F(PeerTest, BatchSessionsEventsAndDownload) {
  const auto session = FBackEnd->BatchSessionOpen("", 7, TBackupTarget::RemoteOnly, TBatchSessionAction::Backup,
                                                  TBatchStatus::RUNNING);
  ASSERT_NE(session->GetResult(), nullptr);
  const std::string id = session->GetResult()->Id;
  EXPECT_EQ(session->GetResult()->BackupSetId, 7);
  EXPECT_EQ(FBackEnd->BatchSessionSetStatus(id, TBatchStatus::COMPLETED_WARNING)->GetCode(), 0);
  EXPECT_EQ(FStore.SessionStatuses().at(id), "completed_warning");
  EXPECT_EQ(FBackEnd->BatchSessionSetStatus("nope", TBatchStatus::COMPLETED)->GetCode(), 4);

  TBackEnd::TEvent event;
  event.SessionId = id;
  event.Severity = 30000;
  event.MsgStr = "low disk";
  EXPECT_EQ(FBackEnd->Notify({event, event})->GetCode(), 0);
  ASSERT_EQ(FStore.Events().size(), 2u);
  EXPECT_NE(FStore.Events()[0].find("\"warn\""), std::string::npos);

  const std::string content(2621440, 'd');
  FStore.AddFile("https://updates.invalid/setup", content);
  std::string received;
  TKLXVariant data;
  for (int calls = 0; calls < 10; ++calls) {
    const auto part = FBackEnd->GetFile("https://updates.invalid/setup", data);
    ASSERT_EQ(part->GetCode(), 0);
    received += Text(data);
    if (part->GetResult()->Eof) break;
  }
  EXPECT_EQ(received, content);

  FStore.SetUpdateInfo(R"({"code":0,"result":{"version":"2.7.0.0","date":"2027-01-02","url":"https://updates.invalid/setup",)"
                       R"("notes":"","channel":"final","urgency":"low"}})");
  const auto update = FBackEnd->GetUpdateInfo();
  ASSERT_NE(update->GetResult(), nullptr);
  EXPECT_EQ(update->GetResult()->Urgency, TUpdateUrgency::LOW);
}


// What a connection has begun is its own: a chunk version in progress is never seen by anyone
// and goes with its connection, a restore or a listing cannot be continued on another connection,
// while what was stored is the account's and every connection of it sees it.
TEST_F(PeerTest, TransfersBelongToTheirConnection) {
  auto facade = ConnectTestFacade(FServer.Port());
  TBackEnd other(*facade, FLibrary);
  other.TryLogin("bob", PASSWORD_HASH)->ErrorCheck();
  std::int64_t file = 0;
  EXPECT_EQ(SaveChunks(other, "big.iso", Blocks({"AAAA"}), {CHUNK_1}, file, false), -1);
  EXPECT_EQ(FStore.PendingCount(), 1u);
  EXPECT_TRUE(FStore.Versions().empty());
  // The chunk itself is stored: the fixture's connection finds it.
  TBlockHashArray requested(1), available(0);
  requested.Add(std::string_view(CHUNK_1));
  FBackEnd->Lookup(1048576, "", &requested, &available);
  EXPECT_EQ(available.GetCount(), 1);

  std::int64_t done = 0;
  const std::int64_t version = SaveChunks(*FBackEnd, "done.iso", Blocks({"BBBB", "CCCC"}), {CHUNK_2, CHUNK_3}, done);
  EXPECT_EQ(ReadCatalog(other, 100).Versions.size(), 1u) << "the other connection sees the version";
  TQNChunkType chunker = TQNChunkType::NULL_CHUNK;
  TKLXVariant blocks;
  EXPECT_TRUE(other.Restore(version, 4, chunker, blocks));
  EXPECT_THROW(FBackEnd->ReceiveData(100, blocks), EKLXSysError) << "the restore runs on the other connection";
  EXPECT_FALSE(other.ReceiveData(100, blocks));
  EXPECT_EQ(Text(blocks.AsArray()[0]), "CCCC");

  // Once the connection is gone, so is its version in progress.
  const int ended = FServer.EndedCount();
  facade->Disconnect();
  for (int i = 0; i < 3000 && FServer.EndedCount() == ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(FStore.PendingCount(), 0u);
  ASSERT_EQ(FStore.Versions().size(), 1u);
  EXPECT_EQ(FStore.Versions()[0].Id, version);
}

// Every account has its own catalog and chunks; a fresh store's catalog hash is its own too, so
// that a cache made against another store does not match.
TEST_F(PeerTest, AccountsKeepTheirOwnStores) {
  FStore.AddAccount({"ann", PASSWORD_HASH, 0, "ok", ""});
  std::int64_t file = 0;
  SaveChunks(*FBackEnd, "a.iso", Blocks({"AAAA"}), {CHUNK_1}, file);
  FBackEnd->CreateBackupSet("bob's");
  auto facade = ConnectTestFacade(FServer.Port());
  TBackEnd ann(*facade, FLibrary);
  ann.TryLogin("ann", PASSWORD_HASH)->ErrorCheck();
  TBlockHashArray requested(1), available(0);
  requested.Add(std::string_view(CHUNK_1));
  ann.Lookup(1048576, "", &requested, &available);
  EXPECT_EQ(available.GetCount(), 0);
  const TCatalogListing listing = ReadCatalog(ann, 100);
  EXPECT_TRUE(listing.Versions.empty() && listing.Files.empty() && listing.BackupSets.empty());
  ann.CreateBackupSet("ann's");
  EXPECT_EQ(FStore.BackupSets().size(), 1u);
  facade->Disconnect();

  TPeerKLXServer server(FLibrary);
  TPeerStore fresh(server, "bob", PASSWORD_HASH);
  EXPECT_NE(fresh.CatalogHash(), FStore.CatalogHash());
}

// The batch-session answers a server gives: a session reopens for its own account only, its
// status and events are accepted for it alone, and past the event limit events are refused.
TEST_F(PeerTest, BatchSessionsBelongToTheirAccount) {
  FStore.AddAccount({"ann", PASSWORD_HASH, 0, "ok", ""});
  FStore.SetEventLimit(2);
  const std::string id = FBackEnd->BatchSessionOpen("", 0, TBackupTarget::RemoteOnly, TBatchSessionAction::Backup,
                                                    TBatchStatus::RUNNING)->GetResult()->Id;
  auto facade = ConnectTestFacade(FServer.Port());
  TBackEnd ann(*facade, FLibrary);
  ann.TryLogin("ann", PASSWORD_HASH)->ErrorCheck();
  TBackEnd::TEvent event;
  event.SessionId = id;
  event.Severity = 40000;
  event.MsgStr = "failed";
  const auto open = [](TBackEnd& B, const std::string& Id) {
    return B.BatchSessionOpen(Id, 0, TBackupTarget::RemoteOnly, TBatchSessionAction::Backup, TBatchStatus::RUNNING)
        ->GetCode();
  };
  const struct {
    const char* Name;
    std::function<int()> Call;
    int Code;
  } rows[] = {
      {"reopen own session", [&] { return open(*FBackEnd, id); }, 0},
      {"reopen another account's", [&] { return open(ann, id); }, 5},
      {"reopen an unknown one", [&] { return open(*FBackEnd, "none"); }, 5},
      {"status of another account's", [&] { return static_cast<int>(ann.BatchSessionSetStatus(id, TBatchStatus::COMPLETED)->GetCode()); }, 4},
      {"events of another account's", [&] { return static_cast<int>(ann.Notify({event})->GetCode()); }, 4},
      {"two events", [&] { return static_cast<int>(FBackEnd->Notify({event, event})->GetCode()); }, 0},
      {"a third event", [&] { return static_cast<int>(FBackEnd->Notify({event})->GetCode()); }, 8},
  };
  for (const auto& row : rows) EXPECT_EQ(row.Call(), row.Code) << row.Name;
  EXPECT_EQ(FStore.Events().size(), 2u);
  EXPECT_EQ(FStore.SessionStatuses().at(id), "running");
  facade->Disconnect();
}

TEST(PeerAccounts, AccountsFile) {
  const std::vector<TPeerAccount> accounts = ParsePeerAccounts(
      "# user password state\n"
      "\n"
      "bob  plain:password\n"
      "carl md5:5f4dcc3b5aa765d61d8327deb882cf99 disabled\n"
      "eve  plain:x elsewhere\n"
      "dora plain:y 42\n");
  const std::vector<std::tuple<std::string, std::string, int>> expected = {
      {"bob", PASSWORD_HASH, 0}, {"carl", PASSWORD_HASH, 8}, {"eve", QuickMD5("x", 1), 6}, {"dora", QuickMD5("y", 1), 42}};
  ASSERT_EQ(accounts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::tie(accounts[i].User, accounts[i].PasswordHash, accounts[i].Code), expected[i]) << i;
  }
  for (const char* text : {"bob\n", "bob password\n", "bob md5:5F4D\n", "bob plain:\n", "bob plain:x asleep\n",
                           "bob plain:x 0\n", "bob plain:x active more\n", "bob plain:x\nbob plain:y\n"}) {
    EXPECT_THROW(ParsePeerAccounts(text), std::runtime_error) << text;
  }
}

// A store in a folder, as the peer program keeps it.
class PeerFolderTest : public ::testing::Test {
 protected:
  PeerFolderTest() : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml") {}

  // A peer on the folder, with a logged-in connection.
  struct TPeer {
    TPeer(const TKLXLibrary& Library, const std::string& Folder)
        : Server(Library), Store(Server, {{"bob", PASSWORD_HASH, 0, "ok", ""}}, Folder), Facade(ConnectTestFacade(Server.Port())),
          BackEnd(*Facade, Library) {
      BackEnd.TryLogin("bob", PASSWORD_HASH)->ErrorCheck();
    }
    ~TPeer() { Facade->Disconnect(); }
    TPeerKLXServer Server;
    TPeerStore Store;
    std::unique_ptr<TCommFacade> Facade;
    TBackEnd BackEnd;
  };
  std::string Journal() const { return FFolder / "store/journal"; }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
};

// Everything the peer acknowledged comes back when it starts again on its folder: entries,
// versions, backup sets and their entries, chunks and blocks, and the catalog hash, so that a
// client's cache still matches; what it had not finished (a version in progress) does not.
TEST_F(PeerFolderTest, ReloadGivesBackWhatWasAcknowledged) {
  std::vector<TPeerStore::TVersion> versions;
  std::vector<TPeerStore::TEntry> entries;
  std::map<std::int64_t, std::string> sets;
  std::int32_t hash = 0;
  std::int64_t restorable = 0;
  {
    TPeer peer(FLibrary, FFolder / "store");
    TBackEnd& b = peer.BackEnd;
    const std::int64_t set = b.CreateBackupSet("descriptor");
    b.RenameBackupSet(set, "renamed");
    b.DeleteBackupSet(b.CreateBackupSet("gone"));
    std::int64_t file = 0, other = 0, unfinished = 0;
    restorable = SaveChunks(b, "a.iso", Blocks({"AAAA", "BBBB"}), {CHUNK_1, CHUNK_2}, file);
    SaveChunks(b, "b.iso", Blocks({"CCCC"}), {CHUNK_3}, other);
    TIdList deleted;
    b.AddToBackupSet(set, file, true, deleted);
    b.AddToBackupSet(set, other, false, deleted);
    TDeletedEntryRecs removed;
    std::int64_t used = 0;
    b.Delete(other, removed, used);
    ASSERT_EQ(removed.size(), 1u);
    b.Rename(file, "c.iso");
    const std::string block(100, 'x');
    const TStringList path = {"/", "doc.txt"}, hashes = {QuickMD5(block.data(), block.size())};
    TKLXVariant newId;
    TIdList pathIds;
    std::int64_t version = 0, order = 0;
    b.SaveNewFileEx(0, TFileSystemType::fstWin32, newId, &path, pathIds, 0, 0, 1700000000, 0, 65536,
                    Blocks({block.c_str()}), &hashes, "", 100, version, order, deleted, used);
    SaveChunks(b, "unfinished.iso", Blocks({"DDDD"}), {"44444444444444444444444444444444"}, unfinished, false);
    versions = peer.Store.Versions();
    entries = peer.Store.Entries();
    sets = peer.Store.BackupSets();
    hash = peer.Store.CatalogHash();
    ASSERT_EQ(versions.size(), 2u);
  }
  std::map<std::int64_t, std::string> later;
  {
    TPeer peer(FLibrary, FFolder / "store");
    EXPECT_EQ(peer.Store.Versions(), versions);
    EXPECT_EQ(peer.Store.Entries(), entries);
    EXPECT_EQ(peer.Store.BackupSets(), sets);
    EXPECT_EQ(peer.Store.CatalogHash(), hash);
    EXPECT_EQ(peer.Store.ChunkCount(), 5u) << "four chunks and a block";
    const TCatalogListing listing = ReadCatalog(peer.BackEnd, 100);
    ASSERT_EQ(listing.BackupSetEntries.size(), 1u);
    EXPECT_TRUE(listing.BackupSetEntries[0].Encrypted);
    TFileSystemRecs fs;
    TDirectoryRecs dirs;
    TFileRecs files;
    TVersionRecs versionRecs;
    TBackupSetRecs setRecs;
    TBackupSetEntryRecs entryRecs;
    EXPECT_EQ(peer.BackEnd.GetCatalogPartEx(hash, false, 100, fs, dirs, files, versionRecs, setRecs, entryRecs),
              TBackEnd::GCP_HASH_MATCH);
    TQNChunkType chunker = TQNChunkType::NULL_CHUNK;
    TKLXVariant blocks;
    EXPECT_FALSE(peer.BackEnd.Restore(restorable, 100, chunker, blocks));
    ASSERT_EQ(blocks.AsArray().Count(), 2u);
    EXPECT_EQ(Text(blocks.AsArray()[0]) + Text(blocks.AsArray()[1]), "AAAABBBB");
    // And what changes after the reload is kept as well.
    peer.BackEnd.CreateBackupSet("later");
    later = peer.Store.BackupSets();
}
  TPeer again(FLibrary, FFolder / "store");
  EXPECT_EQ(again.Store.BackupSets(), later);
}

// The journal as a kill leaves it (its last write cut short anywhere) loads without the cut
// record, which is removed; damage before the last record refuses the folder rather than drop
// what follows it.
TEST_F(PeerFolderTest, TornEndIsCutDamageIsRefused) {
  {
    TPeer peer(FLibrary, FFolder / "store");
    peer.BackEnd.CreateBackupSet("one");
    peer.BackEnd.CreateBackupSet("two");
  }
  const std::string whole = QNTests::ReadFile(Journal());
  std::string damaged = whole;
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  const struct {
    const char* Name;
    std::string Bytes;
    int Sets;  // -1: refused
  } rows[] = {
      {"as written", whole, 2},
      {"a frame cut short", whole + std::string("\x10\x00", 2), 2},
      {"a record cut short", whole + std::string("\x40\0\0\0\0\0\0\0abc", 11), 2},
      {"the last record cut short", whole.substr(0, whole.size() - 3), 1},
      {"the first record damaged", damaged, -1},
  };
  for (const auto& row : rows) {
    QNTests::WriteFile(Journal(), row.Bytes);
    TPeerKLXServer server(FLibrary);
    if (row.Sets < 0) {
      EXPECT_THROW(TPeerStore(server, {{"bob", PASSWORD_HASH, 0, "ok", ""}}, FFolder / "store"), std::runtime_error) << row.Name;
      continue;
    }
    TPeerStore store(server, {{"bob", PASSWORD_HASH, 0, "ok", ""}}, FFolder / "store");
    EXPECT_EQ(store.BackupSets().size(), static_cast<std::size_t>(row.Sets)) << row.Name;
    EXPECT_TRUE(whole.starts_with(QNTests::ReadFile(Journal()))) << row.Name << ": the cut is removed";
  }
}

}  // namespace
