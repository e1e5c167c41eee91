// Every procedure of the back-end client called once against the test peer over the shipped
// library description: what travels (checked on the peer's side), what comes back, and the
// argument checks that send nothing.
#include <gtest/gtest.h>

#include <functional>

#include "Common/TTestFolder.h"
#include "Peer/UPeerClient.h"
#include "Peer/UPeerKLX.h"
#include "QNCore/UBackEnd.h"
#include "QNCore/UError.h"
#include "QNUtils/UEnvInfo.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;
using QNUtils::ResMsg;

namespace {

const char* const HASH_A = "0123456789ABCDEF0123456789ABCDEF";
const char* const HASH_B = "FEDCBA9876543210FEDCBA9876543210";

TKLXVariant Ids(std::vector<std::int64_t> Values) {
  std::vector<TKLXVariant> items(Values.begin(), Values.end());
  return TKLXArray::OfVector(std::move(items));
}
TKLXVariant Texts(std::vector<std::string> Values) {
  std::vector<TKLXVariant> items(Values.begin(), Values.end());
  return TKLXArray::OfVector(std::move(items));
}
// A two-dimensional array, rows by columns.
TKLXVariant Table(const std::vector<std::vector<TKLXVariant>>& Rows, int Columns) {
  TKLXArray array({{0, static_cast<std::int32_t>(Rows.size()) - 1}, {0, Columns - 1}});
  for (std::size_t r = 0; r < Rows.size(); ++r)
    for (int c = 0; c < Columns && c < static_cast<int>(Rows[r].size()); ++c)
      array.SetAt({static_cast<std::int32_t>(r), c}, Rows[r][static_cast<std::size_t>(c)]);
  return array;
}
TKLXVariant Blocks(std::initializer_list<std::string> Parts) {
  std::vector<TKLXVariant> items;
  for (const std::string& p : Parts) items.emplace_back(TBytes(p.begin(), p.end()));
  return TKLXArray::OfVector(std::move(items));
}
std::vector<std::string> TextsOf(const TKLXVariant& Value) {
  std::vector<std::string> texts;
  for (const TKLXVariant& v : Value.AsArray()) texts.push_back(v.IsNull() ? "<null>" : v.AsString());
  return texts;
}

class BackEndTest : public ::testing::Test {
 protected:
  BackEndTest() : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml"), FPeer(FLibrary) {
    FFacade = ConnectTestFacade(FPeer.Port());
    FBackEnd = std::make_unique<TBackEnd>(*FFacade, FLibrary,
                                          TClientInfo{"QNClient", "x86_64", "/opt", "2.6", "pc1", "Linux", "bob"});
  }
  ~BackEndTest() override { FFacade->Disconnect(); }

  // Answers Procedure with fixed outputs: Outputs[i] is stored into argument i.
  void Answer(const std::string& Procedure, std::map<int, TKLXVariant> Outputs, TKLXVariant Result = TKLXVariant()) {
    FPeer.Handle(Procedure, [Outputs, Result](TKLXVariants& A) {
      for (const auto& [index, value] : Outputs) A[static_cast<std::size_t>(index)] = value;
      return Result;
    });
  }
  TKLXVariants Sent(const std::string& Procedure) const { return FPeer.LastArguments(Procedure); }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
  TPeerKLXServer FPeer;
  std::unique_ptr<TCommFacade> FFacade;
  std::unique_ptr<TBackEnd> FBackEnd;
};

TEST_F(BackEndTest, AccountProcedures) {
  Answer("Logout", {}, TKLXVariant(12345));
  EXPECT_EQ(FBackEnd->Logout().AsInteger(), 12345);

  Answer("IsPassPhraseUniform", {}, true);
  EXPECT_TRUE(FBackEnd->IsPassPhraseUniform("H3"));
  EXPECT_EQ(Sent("IsPassPhraseUniform")[0].AsString(), "H3");

  Answer("SetPassword", {});
  FBackEnd->SetPassword("PW");
  EXPECT_EQ(Sent("SetPassword")[0].AsString(), "PW");

  Answer("GetAccountInfo", {{0, "Ann"}, {1, "Lee"}, {2, "a@b.c"}, {3, TKLXVariant::Null()}, {4, std::int64_t{1} << 40},
                            {5, 500}, {6, std::int16_t{7}}});
  std::string first, last, mail;
  QNUtils::TDateTime expiration(5);
  std::int64_t total = 0, used = 0;
  int count = 0;
  FBackEnd->GetAccountInfo(first, last, mail, expiration, total, used, count);
  EXPECT_EQ(first + "|" + last + "|" + mail, "Ann|Lee|a@b.c");
  EXPECT_EQ(expiration.Value, 0);
  EXPECT_EQ(total, std::int64_t{1} << 40);
  EXPECT_EQ(used, 500);
  EXPECT_EQ(count, 7);
  Answer("GetAccountInfo", {{0, ""}, {1, ""}, {2, ""}, {3, QNUtils::TDateTime(46000.5)}, {4, 0}, {5, 0}, {6, std::int16_t{1}}});
  FBackEnd->GetAccountInfo(first, last, mail, expiration, total, used, count);
  EXPECT_EQ(expiration.Value, 46000.5);

  Answer("SetAccountInfo", {});
  FBackEnd->SetAccountInfo(TKLXVariant::Null(), "Lee", TKLXVariant(), 5);
  const TKLXVariants sent = Sent("SetAccountInfo");
  EXPECT_TRUE(sent[0].IsEmpty());
  EXPECT_EQ(sent[1].AsString(), "Lee");
  EXPECT_TRUE(sent[2].IsEmpty());
  EXPECT_EQ(sent[3].AsInteger(), 5);

  Answer("SetMaxVersionCount", {{2, Ids({7, 8})}, {3, 99}});
  TIdList deleted;
  TKLXVariant usedSpace;
  FBackEnd->SetMaxVersionCount(10, 3, deleted, usedSpace);
  EXPECT_EQ(deleted, (TIdList{7, 8}));
  EXPECT_EQ(usedSpace.AsInt64(), 99);
  EXPECT_EQ(Sent("SetMaxVersionCount")[1].AsInteger(), 3);
}

TEST_F(BackEndTest, BackupSetsAndEntries) {
  Answer("CreateSaveSet", {}, std::int64_t{77});
  EXPECT_EQ(FBackEnd->CreateBackupSet("My set"), 77);
  EXPECT_EQ(Sent("CreateSaveSet")[0].AsString(), "My set");
  Answer("RenameSaveSet", {});
  FBackEnd->RenameBackupSet(77, "Other");
  EXPECT_EQ(Sent("RenameSaveSet")[0].AsInt64(), 77);
  Answer("DeleteSaveSet", {});
  FBackEnd->DeleteBackupSet(77);
  EXPECT_EQ(Sent("DeleteSaveSet")[0].AsInt64(), 77);

  Answer("Add", {{2, std::int64_t{9}}}, Ids({1, 2, 3}));
  TKLXVariant newId;
  TIdList pathIds;
  const TStringList path = {"/", "home", "f.txt"};
  FBackEnd->Add(0, TFileSystemType::fstWin32, newId, true, &path, pathIds);
  EXPECT_EQ(pathIds, (TIdList{1, 2, 3}));
  EXPECT_EQ(newId.AsInt64(), 9);
  TKLXVariants sent = Sent("Add");
  EXPECT_TRUE(sent[0].IsEmpty()) << "a parent id of 0 travels as empty";
  EXPECT_EQ(sent[1].AsInteger(), 1);
  EXPECT_TRUE(sent[3].AsBool());
  EXPECT_EQ(TextsOf(sent[4]), path);
  Answer("Add", {{2, TKLXVariant::Null()}}, TKLXVariant::Null());
  try {
    FBackEnd->Add(5, TFileSystemType::fstUnknown, newId, false, &path, pathIds);
    FAIL() << "no error for a null answer";
  } catch (const ERuntime& E) {
    EXPECT_EQ(E.Message(), ResMsg("InvalidArray"));
  }
  EXPECT_EQ(Sent("Add")[0].AsInt64(), 5);

  Answer("Delete", {{1, Table({{1, 2}, {3, 4}}, 2)}, {2, 50}});
  TDeletedEntryRecs entries;
  std::int64_t used = 0;
  FBackEnd->Delete(5, entries, used);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].BackupSetId, 3);
  EXPECT_EQ(entries[1].EntryId, 4);
  EXPECT_EQ(used, 50);

  Answer("Rename", {});
  FBackEnd->Rename(5, "new name");
  EXPECT_EQ(Sent("Rename")[1].AsString(), "new name");

  Answer("Move", {{3, std::int64_t{3}}, {4, TKLXVariant::Null()}});
  FBackEnd->Move(5, 0, TFileSystemType::fstUnknown, newId, entries);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(newId.AsInt64(), 3);
  EXPECT_TRUE(Sent("Move")[1].IsEmpty());

  TIdList deleted;
  Answer("AddToSaveSet", {{3, Ids({4})}});
  FBackEnd->AddToBackupSet(1, 2, true, deleted);
  EXPECT_EQ(deleted, (TIdList{4}));
  Answer("AddToBackupSetEx", {{3, TKLXVariant::Null()}});
  FBackEnd->AddToBackupSetEx(1, 2, false, deleted);
  EXPECT_TRUE(deleted.empty());
  EXPECT_FALSE(Sent("AddToBackupSetEx")[2].AsBool());
  Answer("RemoveFromSaveSet", {});
  FBackEnd->RemoveFromBackupSet(1, 2);
  Answer("RemoveFromBackupSetEx", {{2, Ids({6, 7})}});
  FBackEnd->RemoveFromBackupSetEx(1, 2, deleted);
  EXPECT_EQ(deleted, (TIdList{6, 7}));
  Answer("SetSaveSetEntryEncrypted", {});
  FBackEnd->SetBackupSetEntryEncrypted(1, 2, true);
  EXPECT_TRUE(Sent("SetSaveSetEntryEncrypted")[2].AsBool());
}

TEST_F(BackEndTest, TwoDimensionalArraysAreCheckedForTheirColumns) {
  Answer("Delete", {{1, Table({{1}, {3}}, 1)}, {2, 50}});
  TDeletedEntryRecs entries;
  std::int64_t used = 0;
  EXPECT_THROW(FBackEnd->Delete(5, entries, used), ERuntime);
  Answer("Delete", {{1, Ids({1, 2})}, {2, 50}});
  EXPECT_THROW(FBackEnd->Delete(5, entries, used), ERuntime);
  // The connection stays usable: the whole answer was read.
  Answer("Delete", {{1, Table({}, 2)}, {2, 0}});
  FBackEnd->Delete(5, entries, used);
  EXPECT_TRUE(entries.empty());
}

TEST_F(BackEndTest, LegacyFixedBlockTransfer) {
  TBlockHashBuffer buffer(1);
  int blockSize = 0;
  Answer("PrepareFirst", {{1, 65536}, {2, Texts({HASH_A, HASH_B})}}, true);
  EXPECT_TRUE(FBackEnd->PrepareFirst(5, blockSize, &buffer));
  EXPECT_EQ(blockSize, 65536);
  EXPECT_EQ(buffer.GetCount(), 2);
  Answer("PrepareNext", {{0, TKLXVariant::Null()}}, false);
  EXPECT_FALSE(FBackEnd->PrepareNext(&buffer));
  EXPECT_EQ(buffer.GetCount(), 2);
  Answer("PrepareNext", {{0, Texts({"not a hash"})}}, false);
  EXPECT_THROW(FBackEnd->PrepareNext(&buffer), ERuntime);

  const TStringList hashes = {HASH_A, ""};
  std::int64_t version = 0, order = 0, used = 0;
  TIdList deleted = {99};
  Answer("SendData", {{3, 1}, {4, 2}, {5, 3}, {6, 4}});
  FBackEnd->SendData("", Blocks({"abc", "def"}), &hashes, -1, version, order, deleted, used);
  EXPECT_EQ(version, -1);
  EXPECT_EQ(order, -1);
  EXPECT_EQ(used, -1);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(Sent("SendData")[2].IsEmpty()) << "a non-final size travels as empty";
  FBackEnd->SendData("PP", Blocks({"abc"}), &hashes, 6, version, order, deleted, used);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(order, 2);
  EXPECT_EQ(deleted, (TIdList{3}));
  EXPECT_EQ(used, 4);
  EXPECT_EQ(Sent("SendData")[2].AsInt64(), 6);

  Answer("SaveEx", {{10, 11}, {11, 12}, {12, TKLXVariant::Null()}, {13, 14}});
  FBackEnd->SaveEx(7, 0, 1600000000, 1600000001, 0x20, 65536, Blocks({"x"}), &hashes, "", 1, version, order, deleted,
                   used);
  TKLXVariants sent = Sent("SaveEx");
  EXPECT_TRUE(sent[1].IsNull()) << "a creation time of 0 travels as null";
  EXPECT_EQ(sent[2].AsInt64(), 1600000000000);
  EXPECT_EQ(sent[3].AsInt64(), 1600000001000);
  EXPECT_EQ(sent[4].AsInt64(), 0x20);
  EXPECT_EQ(TextsOf(sent[7]), (std::vector<std::string>{HASH_A, "<null>"})) << "empty hashes travel as null";
  EXPECT_TRUE(sent[8].IsEmpty()) << "an empty pass-phrase hash travels as empty";
  EXPECT_EQ(version, 11);
  EXPECT_TRUE(deleted.empty());

  Answer("SaveNewFileEx", {{2, std::int64_t{40}}, {13, 21}, {14, 22}, {15, 23}, {16, 24}}, Ids({40, 41}));
  TKLXVariant newId;
  TIdList pathIds;
  const TStringList path = {"/", "f"};
  FBackEnd->SaveNewFileEx(0, TFileSystemType::fstWin32, newId, &path, pathIds, 1, 2, 3, 0, 65536, Blocks({"y"}), &hashes,
                          "PP", -1, version, order, deleted, used);
  EXPECT_EQ(pathIds, (TIdList{40, 41}));
  EXPECT_EQ(newId.AsInt64(), 40);
  EXPECT_EQ(version, -1) << "a non-final packet";
  EXPECT_EQ(Sent("SaveNewFileEx")[11].AsString(), "PP");

  Answer("Restore", {{2, std::uint32_t{4294967196u}}, {3, Blocks({"chunk"})}}, true);
  TQNChunkType chunker = TQNChunkType::NULL_CHUNK;
  TKLXVariant blocks;
  EXPECT_TRUE(FBackEnd->Restore(5, 1000, chunker, blocks));
  EXPECT_EQ(chunker, TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH) << "-100 as an unsigned 32-bit value";
  EXPECT_EQ(blocks.AsArray().Count(), 1u);
  Answer("Restore", {{2, std::uint32_t{65536}}, {3, TKLXVariant::Null()}}, false);
  EXPECT_FALSE(FBackEnd->Restore(5, 1000, chunker, blocks));
  EXPECT_EQ(chunker, TQNChunkType::FIXED_64K_MD5);

  Answer("ReceiveData", {{1, Blocks({"a", "b"})}}, false);
  EXPECT_FALSE(FBackEnd->ReceiveData(1000, blocks));
  EXPECT_EQ(blocks.AsArray().Count(), 2u);
  Answer("Cancel", {});
  FBackEnd->Cancel();
  EXPECT_EQ(FPeer.CallLog().back(), "Cancel");
}

TEST_F(BackEndTest, ChunkProcedures) {
  TBlockHashArray requested(2), available(0);
  requested.Add(std::string_view(HASH_A));
  requested.Add(std::string_view(HASH_B));
  Answer("Lookup", {{3, Texts({HASH_B})}});
  FBackEnd->Lookup(1048576, "", &requested, &available);
  EXPECT_EQ(available.GetCount(), 1);
  EXPECT_EQ(MD5HashToAnsiHex(available.GetItem(0).MD5), HASH_B);
  TKLXVariants sent = Sent("Lookup");
  EXPECT_TRUE(sent[1].IsEmpty());
  EXPECT_EQ(TextsOf(sent[2]), (std::vector<std::string>{HASH_A, HASH_B}));

  Answer("GetDataByHashes", {{4, 65536}, {5, Blocks({"z"})}}, 3);
  int blockSize = 0;
  TKLXVariant blocks;
  EXPECT_EQ(FBackEnd->GetDataByHashes(1000, 5, "", &requested, blockSize, blocks), 3);
  EXPECT_EQ(blockSize, 65536);
  EXPECT_TRUE(Sent("GetDataByHashes")[2].IsEmpty());

  const TStringList hashes = {HASH_A, ""};
  const TStringList path = {"/", "big.iso"};
  TIdList pathIds = {1}, deleted = {5};
  std::int64_t newFileId = 0, version = 33, order = 0, used = 0;
  Answer("DynamicSave", {{16, TKLXVariant::Null()}, {17, Ids({10, 11})}, {18, 34}, {19, 2}, {20, Ids({30})}, {21, 500}});
  FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 1700000000, 0x20, -100, Blocks({"c1", "c2"}),
                        &hashes, {0, 2}, {2, 2}, "PP", 4, false, pathIds, newFileId, version, order, deleted, used);
  EXPECT_EQ(pathIds, (TIdList{10, 11}));
  EXPECT_EQ(newFileId, 0) << "a null new file id gives 0";
  EXPECT_EQ(version, -1);
  EXPECT_EQ(order, -1);
  EXPECT_EQ(used, -1);
  EXPECT_TRUE(deleted.empty());
  sent = Sent("DynamicSave");
  ASSERT_EQ(sent.size(), 22u);
  EXPECT_TRUE(sent[0].IsEmpty());
  EXPECT_TRUE(sent[1].IsEmpty());
  EXPECT_TRUE(sent[4].IsNull());
  EXPECT_EQ(sent[6].AsInt64(), 1700000000000);
  EXPECT_EQ(sent[8].AsInteger(), -100);
  EXPECT_EQ(TextsOf(sent[10]), (std::vector<std::string>{HASH_A, "<null>"}));
  EXPECT_EQ(sent[11].AsArray()[1].AsInt64(), 2);
  EXPECT_EQ(sent[12].AsArray()[0].AsInt64(), 2);
  EXPECT_EQ(sent[13].AsString(), "PP");
  EXPECT_EQ(sent[14].AsInt64(), 4);
  EXPECT_FALSE(sent[15].AsBool());
  EXPECT_EQ(sent[18].AsInt64(), 33) << "the current version id is sent";

  Answer("DynamicSave", {{16, std::int64_t{12}}, {17, TKLXVariant::Null()}, {18, 34}, {19, 2}, {20, Ids({30})}, {21, 500}});
  FBackEnd->DynamicSave(12, 11, TFileSystemType::fstWin32, nullptr, 5, 6, 7, 0, -100, Blocks({"c3"}), &hashes, {4}, {2},
                        "", 6, true, pathIds, newFileId, version, order, deleted, used);
  EXPECT_EQ(pathIds, (TIdList{10, 11})) << "a null path-id answer leaves the ids";
  EXPECT_EQ(newFileId, 12);
  EXPECT_EQ(version, 34);
  EXPECT_EQ(order, 2);
  EXPECT_EQ(deleted, (TIdList{30}));
  EXPECT_EQ(used, 500);
  EXPECT_TRUE(Sent("DynamicSave")[3].IsEmpty()) << "no path list travels as empty";
}

TEST_F(BackEndTest, CatalogPage) {
  const TKLXVariant ms1500 = std::int64_t{1500000};
  Answer("GetCatalogPartEx",
         {{3, Table({{1, 1}}, 2)},
          {4, Table({{10, 0}, {11, 10}}, 2)},
          {5, Texts({"/", "home"})},
          {6, Table({{20, 11}, {21, 11}, {22, 11}}, 2)},
          {7, TKLXArray::OfVector({std::int16_t{3}, std::int16_t{4}})},
          {8, Texts({"a.txt", "b.txt"})},
          {9, Table({{30, 20, 100, 1}}, 4)},
          {10, TKLXArray::OfVector({std::uint32_t{0x20}})},
          {11, Texts({""})},
          {12, Table({{TKLXVariant::Null(), std::int64_t{2500}, ms1500}}, 3)},
          {13, TKLXArray::OfVector({std::uint32_t{4294967196u}})},
          {14, Ids({7})},
          {15, Texts({"set descriptor"})},
          {16, Table({{7, 20}}, 2)},
          {17, TKLXArray::OfVector({true})}},
         TKLXVariant(TBackEnd::GCP_OK_EOF));
  TFileSystemRecs fileSystems;
  TDirectoryRecs directories;
  TFileRecs files;
  TVersionRecs versions;
  TBackupSetRecs sets;
  TBackupSetEntryRecs entries;
  EXPECT_EQ(FBackEnd->GetCatalogPartEx(TKLXVariant::Null(), false, 65536, fileSystems, directories, files, versions,
                                       sets, entries),
            TBackEnd::GCP_OK_EOF);
  ASSERT_EQ(fileSystems.size(), 1u);
  ASSERT_EQ(directories.size(), 2u);
  EXPECT_EQ(directories[1].Parent, 10);
  EXPECT_EQ(directories[1].Name, "home");
  ASSERT_EQ(files.size(), 2u) << "as many records as the shortest array allows";
  EXPECT_EQ(files[1].MaxVersionCount, 4);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].Size, 100);
  EXPECT_EQ(versions[0].CreationDate, 0) << "a null creation time";
  EXPECT_EQ(versions[0].LastAccessDate, 2) << "2500 ms rounds half to even";
  EXPECT_EQ(versions[0].LastWriteDate, 1500);
  EXPECT_EQ(versions[0].ChunkerId, -100);
  EXPECT_EQ(versions[0].Win32Attributes, 0x20u);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Name, "set descriptor");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Encrypted);
  TKLXVariants sent = Sent("GetCatalogPartEx");
  EXPECT_TRUE(sent[0].IsEmpty()) << "a null hash travels as empty";
  EXPECT_EQ(sent[2].AsInteger(), 65536);

  // A null directory-name array: no directories even though their ids came.
  Answer("GetCatalogPartEx", {{4, Table({{10, 0}}, 2)}, {5, TKLXVariant::Null()}}, TKLXVariant(TBackEnd::GCP_OK));
  EXPECT_EQ(FBackEnd->GetCatalogPartEx(123, true, 10, fileSystems, directories, files, versions, sets, entries),
            TBackEnd::GCP_OK);
  EXPECT_TRUE(directories.empty());
  EXPECT_TRUE(fileSystems.empty());
  EXPECT_EQ(Sent("GetCatalogPartEx")[0].AsInteger(), 123);

  // Too few columns in the version table is refused before it is read.
  Answer("GetCatalogPartEx",
         {{9, Table({{30, 20, 100}}, 3)}, {10, TKLXArray::OfVector({std::uint32_t{0}})}, {11, Texts({""})},
          {12, Table({{1, 2, 3}}, 3)}, {13, TKLXArray::OfVector({std::int32_t{1}})}},
         TKLXVariant(TBackEnd::GCP_OK));
  EXPECT_THROW(FBackEnd->GetCatalogPartEx(1, true, 10, fileSystems, directories, files, versions, sets, entries), ERuntime);

  // A chunker-id list shorter than the other version arrays delivers fewer versions, never
  // reads past its end.
  Answer("GetCatalogPartEx",
         {{9, Table({{30, 20, 100, 1}, {31, 20, 5, 2}}, 4)},
          {10, TKLXArray::OfVector({std::uint32_t{0}, std::uint32_t{0}})},
          {11, Texts({"", ""})},
          {12, Table({{1000, 2000, 3000}, {1000, 2000, 3000}}, 3)},
          {13, TKLXArray::OfVector({std::int32_t{-100}})}},
         TKLXVariant(TBackEnd::GCP_OK));
  EXPECT_EQ(FBackEnd->GetCatalogPartEx(1, true, 10, fileSystems, directories, files, versions, sets, entries),
            TBackEnd::GCP_OK);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].Id, 30);
  EXPECT_EQ(versions[0].ChunkerId, -100);

  Answer("GetCatalogPartEx", {}, TKLXVariant(TBackEnd::GCP_HASH_MATCH));
  EXPECT_EQ(FBackEnd->GetCatalogPartEx(5, false, 10, fileSystems, directories, files, versions, sets, entries),
            TBackEnd::GCP_HASH_MATCH);
  EXPECT_THROW(FBackEnd->GetCatalogPartEx(5, true, 10, fileSystems, directories, files, versions, sets, entries),
               QNUtils::EAssertionFailed);

  Answer("GetCatalogPart", {{9, Table({{31, 20, 5, 2}}, 4)}, {10, TKLXArray::OfVector({std::uint32_t{0}})},
                            {11, Texts({"H"})}, {12, Table({{1000, 2000, 3000}}, 3)}},
         TKLXVariant(TBackEnd::GCP_OK_EOF));
  EXPECT_EQ(FBackEnd->GetCatalogPart(5, false, 10, fileSystems, directories, files, versions, sets, entries),
            TBackEnd::GCP_OK_EOF);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].ChunkerId, 0);
  EXPECT_EQ(versions[0].UTF3MD5HexPassPhrase, "H");
}

TEST_F(BackEndTest, TheLoginDescribesThisProcessFromItsEnvironmentInfo) {
  using QNUtils::TEnvInfo;
  TBackEnd backEnd(*FFacade, FLibrary);
  const std::string expected = TBackEnd::ClientInfoText({TEnvInfo::Application(), TEnvInfo::Architecture(),
                                                         TEnvInfo::Path(), TEnvInfo::Version(), TEnvInfo::Host(),
                                                         TEnvInfo::OS(), TEnvInfo::User()});
  EXPECT_EQ(backEnd.GetClientInfo(), expected);
  EXPECT_EQ(expected.rfind(R"({"application":"TestQNCore","architecture":")", 0), 0u) << expected;
  Answer("TryLogin", {{1, std::string(R"({"code":0})")}});
  backEnd.TryLogin("bob", "5F4DCC3B5AA765D61D8327DEB882CF99");
  EXPECT_EQ(Sent("TryLogin")[0].AsString(),
            R"({"authorization":"login","login":"bob","password":"5F4DCC3B5AA765D61D8327DEB882CF99","client":)" +
                expected + "}");
  Answer("GetUpdateInfo", {{1, std::string(R"({"code":0})")}});
  backEnd.GetUpdateInfo();
  EXPECT_EQ(Sent("GetUpdateInfo")[0].AsString(), R"({"client":)" + expected + R"(,"channel":"final"})");
}

TEST_F(BackEndTest, JsonProcedures) {
  std::string request;
  FPeer.Handle("TryLogin", [&request](TKLXVariants& A) {
    request = A[0].AsString();
    A[1] = std::string(R"({"code":0,"status":"ok"})");
    return TKLXVariant();
  });
  const auto login = FBackEnd->TryLogin("bob", "5F4DCC3B5AA765D61D8327DEB882CF99");
  EXPECT_EQ(login->GetCode(), 0);
  EXPECT_EQ(login->GetStatus(), "ok");
  EXPECT_EQ(request, TBackEnd::TryLoginRequest("bob", "5F4DCC3B5AA765D61D8327DEB882CF99", FBackEnd->GetClientInfo()));

  Answer("BatchSessionOpen",
         {{1, std::string(R"({"code":0,"result":{"id":"S9","save_set_id":"4","repository":"cloud","action":"backup"}})")}});
  const auto session = FBackEnd->BatchSessionOpen("", 4, TBackupTarget::RemoteOnly, TBatchSessionAction::Backup,
                                                  TBatchStatus::RUNNING);
  ASSERT_NE(session->GetResult(), nullptr);
  EXPECT_EQ(session->GetResult()->Id, "S9");
  EXPECT_EQ(Sent("BatchSessionOpen")[0].AsString(),
            R"({"id":"","save_set_id":4,"action":"backup","repository":"cloud","status":"running"})");

  Answer("BatchSessionSetStatus", {{1, std::string(R"({"code":256,"status":"gone","message":"no session"})")}});
  const auto status = FBackEnd->BatchSessionSetStatus("S9", TBatchStatus::COMPLETED);
  EXPECT_EQ(status->GetCode(), 256);
  EXPECT_THROW(status->ErrorCheck(), EKLXSysError);

  Answer("Notify", {{1, std::string(R"({"code":0})")}});
  EXPECT_EQ(FBackEnd->Notify({})->GetCode(), 0);
  EXPECT_EQ(Sent("Notify")[0].AsString(), "[]");

  Answer("GetFile", {{1, std::string(R"({"code":0,"result":{"eof":false,"content_length":10,"chunk_length":3}})")},
                     {2, TBytes{1, 2, 3}}});
  TKLXVariant data;
  const auto file = FBackEnd->GetFile("u", data);
  ASSERT_NE(file->GetResult(), nullptr);
  EXPECT_EQ(file->GetResult()->ChunkLength, 3);
  EXPECT_EQ(data.AsBytes(), (TBytes{1, 2, 3}));

  Answer("GetUpdateInfo", {{1, std::string(R"({"code":0,"result":{"version":"2.7","date":"d","url":"u","notes":"",)"
                                           R"("channel":"final","urgency":"critical"}})")}});
  const auto update = FBackEnd->GetUpdateInfo();
  EXPECT_EQ(update->GetResult()->Urgency, TUpdateUrgency::CRITICAL);
  EXPECT_EQ(Sent("GetUpdateInfo")[0].AsString(), TBackEnd::GetUpdateInfoRequest(FBackEnd->GetClientInfo()));

  Answer("TryLogin", {{1, std::string("not json")}});
  EXPECT_THROW(FBackEnd->TryLogin("bob", "x"), EJSONError);
  EXPECT_TRUE(FFacade->Connected());
}

TEST_F(BackEndTest, ArgumentChecksSendNothing) {
  const TStringList path = {"/"}, empty;
  TKLXVariant v, blocks = Blocks({"x"}), none;
  TIdList ids;
  TDeletedEntryRecs entries;
  std::int64_t n = 0, a = 0, b = 0, c = 0;
  int i = 0;
  TQNChunkType chunker;
  TBlockHashBuffer buffer(1);
  TBlockHashArray full(1), hashes(1);
  full.Add(std::string_view(HASH_A));
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"IsPassPhraseUniform empty", [&] { FBackEnd->IsPassPhraseUniform(""); }},
      {"SetPassword empty", [&] { FBackEnd->SetPassword(""); }},
      {"SetAccountInfo nothing given", [&] { FBackEnd->SetAccountInfo(TKLXVariant::Null(), TKLXVariant(), "", TKLXVariant()); }},
      {"SetAccountInfo count 0", [&] { FBackEnd->SetAccountInfo("A", TKLXVariant(), TKLXVariant(), 0); }},
      {"SetAccountInfo count not a number", [&] { FBackEnd->SetAccountInfo("A", TKLXVariant(), TKLXVariant(), TBytes{1}); }},
      {"SetAccountInfo count too large", [&] { FBackEnd->SetAccountInfo("A", TKLXVariant(), TKLXVariant(), 40000); }},
      {"SetAccountInfo name not a text", [&] { FBackEnd->SetAccountInfo(5, TKLXVariant(), TKLXVariant(), TKLXVariant()); }},
      {"SetMaxVersionCount entry 0", [&] { FBackEnd->SetMaxVersionCount(0, 3, ids, v); }},
      {"SetMaxVersionCount value 0", [&] { FBackEnd->SetMaxVersionCount(1, 0, ids, v); }},
      {"RenameBackupSet id 0", [&] { FBackEnd->RenameBackupSet(0, "n"); }},
      {"RenameBackupSet no name", [&] { FBackEnd->RenameBackupSet(1, ""); }},
      {"CreateBackupSet no name", [&] { FBackEnd->CreateBackupSet(""); }},
      {"DeleteBackupSet 0", [&] { FBackEnd->DeleteBackupSet(0); }},
      {"Add negative parent", [&] { FBackEnd->Add(-1, TFileSystemType::fstWin32, v, true, &path, ids); }},
      {"Add bad type", [&] { FBackEnd->Add(0, static_cast<TFileSystemType>(2), v, true, &path, ids); }},
      {"Add empty path", [&] { FBackEnd->Add(0, TFileSystemType::fstWin32, v, true, &empty, ids); }},
      {"Add no path", [&] { FBackEnd->Add(0, TFileSystemType::fstWin32, v, true, nullptr, ids); }},
      {"Delete 0", [&] { FBackEnd->Delete(0, entries, n); }},
      {"Rename no name", [&] { FBackEnd->Rename(1, ""); }},
      {"Move id 0", [&] { FBackEnd->Move(0, 0, TFileSystemType::fstWin32, v, entries); }},
      {"Move negative parent", [&] { FBackEnd->Move(1, -1, TFileSystemType::fstWin32, v, entries); }},
      {"AddToBackupSet set 0", [&] { FBackEnd->AddToBackupSet(0, 1, true, ids); }},
      {"AddToBackupSetEx entry 0", [&] { FBackEnd->AddToBackupSetEx(1, 0, true, ids); }},
      {"RemoveFromBackupSet 0", [&] { FBackEnd->RemoveFromBackupSet(1, 0); }},
      {"RemoveFromBackupSetEx 0", [&] { FBackEnd->RemoveFromBackupSetEx(0, 1, ids); }},
      {"SetBackupSetEntryEncrypted 0", [&] { FBackEnd->SetBackupSetEntryEncrypted(0, 1, true); }},
      {"PrepareFirst version 0", [&] { FBackEnd->PrepareFirst(0, i, &buffer); }},
      {"PrepareFirst no hashes", [&] { FBackEnd->PrepareFirst(1, i, nullptr); }},
      {"PrepareNext no hashes", [&] { FBackEnd->PrepareNext(nullptr); }},
      {"SendData no blocks", [&] { FBackEnd->SendData("", none, &path, 1, a, b, ids, c); }},
      {"SendData empty blocks", [&] { FBackEnd->SendData("", TKLXArray::OfVector({}), &path, 1, a, b, ids, c); }},
      {"SendData no hashes", [&] { FBackEnd->SendData("", blocks, nullptr, 1, a, b, ids, c); }},
      {"SaveEx file 0", [&] { FBackEnd->SaveEx(0, 0, 0, 0, 0, 1, blocks, &path, "", 1, a, b, ids, c); }},
      {"SaveEx block size 0", [&] { FBackEnd->SaveEx(1, 0, 0, 0, 0, 0, blocks, &path, "", 1, a, b, ids, c); }},
      {"SaveNewFileEx empty path",
       [&] { FBackEnd->SaveNewFileEx(0, TFileSystemType::fstWin32, v, &empty, ids, 0, 0, 0, 0, 1, blocks, &path, "", 1, a, b, ids, c); }},
      {"Restore version 0", [&] { FBackEnd->Restore(0, 1, chunker, v); }},
      {"Restore max size 0", [&] { FBackEnd->Restore(1, 0, chunker, v); }},
      {"ReceiveData max size 0", [&] { FBackEnd->ReceiveData(0, v); }},
      {"Lookup no requested", [&] { FBackEnd->Lookup(1, "", nullptr, &hashes); }},
      {"Lookup available not empty", [&] { FBackEnd->Lookup(1, "", &hashes, &full); }},
      {"GetDataByHashes reserved", [&] { FBackEnd->GetDataByHashes(1, 1, "x", &hashes, i, v); }},
      {"GetDataByHashes version 0", [&] { FBackEnd->GetDataByHashes(1, 0, "", &hashes, i, v); }},
      {"DynamicSave type id 0",
       [&] { FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 0, 0, 0, blocks, &path, {0}, {1}, "", 1, true, ids, a, b, c, ids, n); }},
      {"DynamicSave fixed type id",
       [&] { FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 0, 0, 65536, blocks, &path, {0}, {1}, "", 1, true, ids, a, b, c, ids, n); }},
      {"DynamicSave no blocks",
       [&] { FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 0, 0, -100, none, &path, {0}, {1}, "", 1, true, ids, a, b, c, ids, n); }},
      {"Rename id 0", [&] { FBackEnd->Rename(0, "n"); }},
      {"Move bad type", [&] { FBackEnd->Move(1, 0, static_cast<TFileSystemType>(2), v, entries); }},
      {"SaveEx no blocks", [&] { FBackEnd->SaveEx(1, 0, 0, 0, 0, 1, none, &path, "", 1, a, b, ids, c); }},
      {"SaveEx no hashes", [&] { FBackEnd->SaveEx(1, 0, 0, 0, 0, 1, blocks, nullptr, "", 1, a, b, ids, c); }},
      {"SaveNewFileEx negative parent",
       [&] { FBackEnd->SaveNewFileEx(-1, TFileSystemType::fstWin32, v, &path, ids, 0, 0, 0, 0, 1, blocks, &path, "", 1, a, b, ids, c); }},
      {"SaveNewFileEx bad type",
       [&] { FBackEnd->SaveNewFileEx(0, static_cast<TFileSystemType>(2), v, &path, ids, 0, 0, 0, 0, 1, blocks, &path, "", 1, a, b, ids, c); }},
      {"SaveNewFileEx block size 0",
       [&] { FBackEnd->SaveNewFileEx(0, TFileSystemType::fstWin32, v, &path, ids, 0, 0, 0, 0, 0, blocks, &path, "", 1, a, b, ids, c); }},
      {"SaveNewFileEx no hashes",
       [&] { FBackEnd->SaveNewFileEx(0, TFileSystemType::fstWin32, v, &path, ids, 0, 0, 0, 0, 1, blocks, nullptr, "", 1, a, b, ids, c); }},
      {"Lookup no available", [&] { FBackEnd->Lookup(1, "", &hashes, nullptr); }},
      {"GetDataByHashes no requested", [&] { FBackEnd->GetDataByHashes(1, 1, "", nullptr, i, v); }},
      {"DynamicSave negative parent",
       [&] { FBackEnd->DynamicSave(0, -1, TFileSystemType::fstWin32, &path, 0, 0, 0, 0, -100, blocks, &path, {0}, {1}, "", 1, true, ids, a, b, c, ids, n); }},
      {"DynamicSave bad type",
       [&] { FBackEnd->DynamicSave(0, 0, static_cast<TFileSystemType>(2), &path, 0, 0, 0, 0, -100, blocks, &path, {0}, {1}, "", 1, true, ids, a, b, c, ids, n); }},
      {"DynamicSave no hashes",
       [&] { FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 0, 0, -100, blocks, nullptr, {0}, {1}, "", 1, true, ids, a, b, c, ids, n); }},
      {"TryLogin no user", [&] { FBackEnd->TryLogin("", "x"); }},
      {"TryLogin no password", [&] { FBackEnd->TryLogin("bob", ""); }},
  };
  const std::size_t before = FPeer.CallLog().size();
  for (const auto& [name, call] : rows) {
    try {
      call();
      ADD_FAILURE() << name << ": accepted";
    } catch (const EIllegalArgument& E) {
      EXPECT_EQ(E.Message(), ResMsg("IllegalArgument")) << name;
    }
  }
  EXPECT_EQ(FPeer.CallLog().size(), before);
}

TEST_F(BackEndTest, ProcedureMissingFromTheDescriptionIsAKLXError) {
  TKLXXMLLibrary small(TKLXXMLLibrary::TFromText(),
                       R"(<library guid="{1FEE911D-7F0B-4F0A-A434-BDE548DC5B59}" major-version="1" minor-version="0">
                            <procedure name="Cancel"><argument type="string"/></procedure></library>)");
  TBackEnd other(*FFacade, small);
  EXPECT_THROW(other.Logout(), EKLXSysError);
  EXPECT_THROW(other.Cancel(), EKLXSysError);
}

}  // namespace
