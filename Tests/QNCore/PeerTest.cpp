// The test peer's in-memory account driven through the back-end client: login, backup sets,
// chunk versions with deduplication, fixed-block versions, paged catalog, restore, batch
// sessions, events and file download.
#include <gtest/gtest.h>

#include <cstring>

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

  // One chunk version of a new file under the file system "/"; returns the version id.
  std::int64_t SaveChunks(const std::string& Name, const TKLXVariant& Blocks, const TStringList& Hashes,
                          std::int64_t& FileId) {
    const TStringList path = {"/", "data", Name};
    TIdList pathIds, deleted;
    std::int64_t version = 0, order = 0, used = 0;
    std::vector<std::int64_t> offsets;
    std::vector<std::uint32_t> sizes;
    for (std::size_t i = 0; i < Hashes.size(); ++i) {
      offsets.push_back(static_cast<std::int64_t>(i) * 4);
      sizes.push_back(4);
    }
    FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 1700000000, 0x20, -100, Blocks, &Hashes, offsets,
                          sizes, "", 4 * static_cast<std::int64_t>(Hashes.size()), true, pathIds, FileId, version,
                          order, deleted, used);
    return version;
  }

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
  const std::int64_t v1 = SaveChunks("a.iso", Blocks({"AAAA", "BBBB"}), {CHUNK_1, CHUNK_2}, file1);
  EXPECT_GT(v1, 0);
  EXPECT_GT(file1, 0);
  TBlockHashArray again(0);
  FBackEnd->Lookup(1048576, "", &requested, &again);
  EXPECT_EQ(again.GetCount(), 2);
  // The second file sends only the chunk the server lacks.
  const std::int64_t v2 = SaveChunks("b.iso", Blocks({nullptr, "CCCC"}), {CHUNK_2, CHUNK_3}, file2);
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
  SaveChunks("a.iso", Blocks({"AAAA"}), {CHUNK_1}, file);
  TIdList deleted;
  FBackEnd->AddToBackupSet(set, file, true, deleted);

  TFileSystemRecs fs, allFs;
  TDirectoryRecs dirs, allDirs;
  TFileRecs files, allFiles;
  TVersionRecs versions, allVersions;
  TBackupSetRecs sets, allSets;
  TBackupSetEntryRecs entries, allEntries;
  int pages = 0;
  int code = FBackEnd->GetCatalogPartEx(TKLXVariant::Null(), false, 2, fs, dirs, files, versions, sets, entries);
  for (;;) {
    ++pages;
    allFs.insert(allFs.end(), fs.begin(), fs.end());
    allDirs.insert(allDirs.end(), dirs.begin(), dirs.end());
    allFiles.insert(allFiles.end(), files.begin(), files.end());
    allVersions.insert(allVersions.end(), versions.begin(), versions.end());
    allSets.insert(allSets.end(), sets.begin(), sets.end());
    allEntries.insert(allEntries.end(), entries.begin(), entries.end());
    if (code != TBackEnd::GCP_OK) break;
    code = FBackEnd->GetCatalogPartEx(TKLXVariant(), true, 2, fs, dirs, files, versions, sets, entries);
  }
  EXPECT_EQ(code, TBackEnd::GCP_OK_EOF);
  EXPECT_EQ(pages, 4) << "seven records, two a page";
  ASSERT_EQ(allFs.size(), 1u);
  EXPECT_EQ(allFs[0].FileSystemType, 1);
  // The path begins under the file system: the drive "/", then "data".
  ASSERT_EQ(allDirs.size(), 2u);
  EXPECT_EQ(allDirs[0].Name, "/");
  EXPECT_EQ(allDirs[0].Parent, allFs[0].Id);
  EXPECT_EQ(allDirs[1].Name, "data");
  ASSERT_EQ(allFiles.size(), 1u);
  EXPECT_EQ(allFiles[0].Directory, allDirs[1].Id);
  ASSERT_EQ(allVersions.size(), 1u);
  EXPECT_EQ(allVersions[0].ChunkerId, -100);
  EXPECT_EQ(allVersions[0].LastWriteDate, 1700000000);
  EXPECT_EQ(allVersions[0].CreationDate, 0);
  ASSERT_EQ(allSets.size(), 1u);
  EXPECT_EQ(allSets[0].Name, "descriptor");
  ASSERT_EQ(allEntries.size(), 1u);
  EXPECT_TRUE(allEntries[0].Encrypted);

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

}  // namespace
