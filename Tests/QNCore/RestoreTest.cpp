// The restore engines against the test peer: versions stored by the real backup engines (a
// fixed-block type, a fixed chunk type, a FastCDC type; with and without pass phrase) come back
// byte for byte, sequentially and by difference against a local copy; versions stored from
// hand-built stored forms read back as the layers say; and what must never happen does not: a
// damaged or substituted chunk, a dropped connection, a stop, a wrong pass phrase, a full set of
// temporary names or a link at the destination never leave a half-written or foreign file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stop_token>

#include "BackupTestSupport.h"
#include "QNCore/UBlockHashUtils.h"
#include "QNCore/UCatalog.h"
#include "QNCore/URestore.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using namespace QNCoreTest;
using QNTestPeer::TPeerFaults;
namespace fs = std::filesystem;

namespace {

const char* const PASS_PHRASE = "correct horse";
constexpr int K64 = 65536;

std::string Level1(const std::string& PassPhrase) { return PassPhrase.empty() ? "" : UTFMD5HexPassPhraseOf(PassPhrase); }
std::string Level3(const std::string& PassPhrase) {
  return PassPhrase.empty() ? "" : NextPassPhraseLevel(NextPassPhraseLevel(Level1(PassPhrase)));
}

// Bytes that do not compress (their stored chunks are raw layers), from a fixed seed.
std::string Noise(std::size_t Size, unsigned Seed) {
  std::mt19937 random(Seed);
  std::string bytes(Size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TBytes Bytes(std::string_view Text) { return TBytes(Text.begin(), Text.end()); }

// Whether the file Path holds Expected; on failure says where they part, not the whole content.
::testing::AssertionResult Holds(const std::string& Path, const std::string& Expected) {
  const std::string actual = QNTests::ReadFile(Path);
  if (actual == Expected) return ::testing::AssertionSuccess();
  const auto differ = std::mismatch(actual.begin(), actual.end(), Expected.begin(), Expected.end());
  return ::testing::AssertionFailure() << Path << " holds " << actual.size() << " bytes, " << Expected.size()
                                       << " expected; first difference at " << (differ.first - actual.begin());
}

std::vector<std::string> TempFilesIn(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder))
    if (entry.path().filename().string().starts_with("__restoring__")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class RestoreTest : public TBackupPeerTest {
 protected:
  RestoreTest() {
    // Fixed blocks of 64 KiB keep the files small: their versions are of type FIXED_64K_MD5.
    TEnvironment::LoadFrom([](std::string_view Name) { return Name == "BlockSize" ? std::to_string(K64) : ""; });
    // The catalog path of a backed-up file is its path on disk, so that it is the diff source.
    FSourceDir = std::make_unique<TDirectory>(nullptr, &FRoot, 1, FFolder / "src");
    OnProgress([this](const TProgress& Progress) {
      if (Progress.Operation == TFileOperation::foRestore && FOnRestoreProgress) FOnRestoreProgress();
    });
  }
  ~RestoreTest() override { TEnvironment::LoadFrom([](std::string_view) { return std::string(); }); }

  std::string Source(const std::string& Name) const { return FFolder / ("src/" + Name); }

  // Backs up the file src/Name with the engine of Type: a new file, or a new version of the one
  // backed up under that name before.
  const TVersion& BackUp(TQNChunkType Type, const std::string& Name, const std::string& PassPhrase) {
    const std::unique_ptr<TCustomBackup> engine =
        TBackupFactory::CreateBackupObject(Type, *FConnection, Source(Name), Level1(PassPhrase), std::int64_t{1} << 40);
    TNewFile newFile;
    TFile*& file = FFiles[Name];
    if (file) {
      engine->SetCatalogFile(file);
    } else {
      newFile.FileSystemType = TFileSystemType::fstWin32;
      newFile.PathStrings = {"/", "src", Name};
      engine->SetNewFile(&newFile);
    }
    engine->Backup();
    if (!file) {
      FOwnedFiles.push_back(std::make_unique<TFile>(nullptr, FSourceDir.get(), newFile.PathIds.back(), Name, 10));
      file = FOwnedFiles.back().get();
    }
    return AddVersion(file, engine->NewVersion());
  }
  const TVersion& AddVersion(TFile* File, const TVersionRec& V) {
    FVersions.push_back(std::make_unique<TVersion>(nullptr, File, V.Id, V.CreationDate, V.LastAccessDate,
                                                   V.LastWriteDate, TQNChunkTypeHelper::FromTypeId(V.ChunkerId), V.Size,
                                                   V.Order, V.Win32Attributes, V.UTF3MD5HexPassPhrase));
    return *FVersions.back();
  }
  // Stored hashes of a version, in file order.
  std::vector<std::string> StoredHashes(std::int64_t VersionId) const {
    for (const auto& v : FStore.Versions())
      if (v.Id == VersionId) return v.Hashes;
    ADD_FAILURE() << "no version " << VersionId;
    return {};
  }

  // Called on the restoring thread at each foRestore report.
  std::function<void()> FOnRestoreProgress;
  TEntry FRoot{nullptr, nullptr, 0};
  std::unique_ptr<TDirectory> FSourceDir;
  std::map<std::string, TFile*> FFiles;
  std::vector<std::unique_ptr<TFile>> FOwnedFiles;
  std::vector<std::unique_ptr<TVersion>> FVersions;
};

TEST(RestoreNames, TemporaryNamesInOrder) {
  const std::pair<int, const char*> rows[] = {
      {0, "__restoring__.$$$"}, {1, "__restoring__.$$1"}, {9, "__restoring__.$$9"},   {10, "__restoring__.$10"},
      {99, "__restoring__.$99"}, {100, "__restoring__.100"}, {999, "__restoring__.999"},
  };
  for (const auto& [index, name] : rows) EXPECT_EQ(TCustomRestore::TempFileName(index), name) << index;
  EXPECT_THROW(TCustomRestore::TempFileName(1000), QNUtils::EAssertionFailed);
}

TEST(RestoreNames, DestinationNames) {
  const std::pair<std::string, const char*> valid[] = {
      {"/t/a/b.txt", "/t/a/b.txt"},
      {std::string("/t/a\0b", 6), "/t/a_b"},  // a NUL would cut the name short
      {"/t/a:b?c*\"d|e", "/t/a:b?c*\"d|e"},   // legal in a Linux name: restored as they are
      {"/t/..b/c..", "/t/..b/c.."},
      {"rel/x", "rel/x"},
  };
  for (const auto& [name, expected] : valid) EXPECT_EQ(TCustomRestore::ValidDestFileName(name), expected) << name;
  for (const char* name : {"/t/../etc/passwd", "../x", "/t/x/..", "/t/x/", "/t/.", ""})
    EXPECT_THROW(TCustomRestore::ValidDestFileName(name), QNUtils::Exception) << name;
}

// Every kind of version each engine stores comes back byte for byte, with its dates and its
// read-only attribute: a new file (two equal 64 KiB stretches in it), the same file unchanged,
// the file changed in two places, an empty file, and a file whose chunks the server all holds.
// Fixed-block versions also by difference from the file on disk, which then holds the last
// version: only the blocks that differ are fetched.
TEST_F(RestoreTest, EveryVersionComesBackByteForByte) {
  const std::string twin = Noise(K64, 7);
  std::string original = Noise(5 * K64 + 100, 1) + twin + twin + Noise(12 * K64 + 321, 2);
  std::string changed = original;
  changed.replace(3 * K64 + 10, 3, "XYZ");
  changed.replace(15 * K64 + 5, 3, "XYZ");
  const std::string files[] = {original, original, changed, "", original};
  const char* const names[] = {"a", "a", "a", "empty", "copy"};
  for (const TQNChunkType type :
       {TQNChunkType::FIXED_64K_MD5, TQNChunkType::FIXED_64K_XXHASH, TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH}) {
    for (const std::string passPhrase : {"", PASS_PHRASE}) {
      const std::string tag = TQNChunkTypeHelper::ToString(type) + (passPhrase.empty() ? "" : " encrypted");
      SCOPED_TRACE(tag);
      FFiles.clear();
      std::vector<const TVersion*> versions;
      for (int i = 0; i < 5; ++i) {
        ::chmod(Source(names[i]).c_str(), 0644);
        const std::string path = QNTests::WriteFile(Source(names[i]), files[i]);
        ::chmod(path.c_str(), i == 4 ? 0444 : 0644);
        versions.push_back(&BackUp(type, names[i], passPhrase));
      }
      // Sequential: without pfDiffRestore (protocol 6) no local file is read.
      SetProtocol(6);
      for (int i = 0; i < 5; ++i) {
        const std::string dest = FFolder / ("out/" + tag + "/" + std::to_string(i) + names[i]);
        Restore(*FConnection, *versions[i], dest, Level1(passPhrase), TDeleteMode::dmDelete);
        EXPECT_TRUE(Holds(dest, files[i])) << "version " << i;
        struct stat info {};
        ASSERT_EQ(::stat(dest.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, versions[i]->GetLastWriteDate()) << "version " << i;
        EXPECT_EQ((info.st_mode & 0222) == 0, i == 4) << "version " << i << ": the read-only attribute";
        EXPECT_EQ(TempFilesIn(FFolder / ("out/" + tag)), std::vector<std::string>());
      }
      SetProtocol(8);
      if (!TQNChunkTypeHelper::IsLegacy(type)) continue;
      // By difference: the first version from the file on disk, which holds the third.
      const int fetchedBefore = Calls("GetDataByHashes");
      const std::string dest = FFolder / ("out/" + tag + "/diff");
      Restore(*FConnection, *versions[0], dest, Level1(passPhrase), TDeleteMode::dmDelete);
      EXPECT_TRUE(Holds(dest, original));
      EXPECT_EQ(Calls("GetDataByHashes"), fetchedBefore + 1);
      EXPECT_EQ(FServer.LastArguments("GetDataByHashes")[3].AsArray().Count(), 2u) << "the two changed blocks";
      EXPECT_EQ(FServer.LastArguments("GetDataByHashes")[0].AsInteger(), 9437184) << "0.9 * 10485760, half to even";
      // And from the destination itself when the file on disk is gone: the whole copy matches.
      fs::remove(Source("a"));
      Restore(*FConnection, *versions[2], dest, Level1(passPhrase), TDeleteMode::dmDelete);
      EXPECT_TRUE(Holds(dest, changed));
      EXPECT_EQ(FServer.LastArguments("GetDataByHashes")[3].AsArray().Count(), 2u);
      // From an unchanged copy nothing is fetched.
      const int fetched = Calls("GetDataByHashes");
      Restore(*FConnection, *versions[2], dest, Level1(passPhrase), TDeleteMode::dmDelete);
      EXPECT_TRUE(Holds(dest, changed));
      EXPECT_EQ(Calls("GetDataByHashes"), fetched);
    }
  }
}

// Stored forms built by hand from the layer table: a raw layer (01 00 + data) and a zlib layer
// (00 01 + a zlib stream of a raw layer, here one stored deflate block) make "Hello, world"; a
// block of "abc" under its MD5 makes "abc"; an encrypted empty file is one empty entry.
TEST_F(RestoreTest, HandBuiltStoredForms) {
  const TBytes raw = {0x01, 0x00, 'H', 'e', 'l', 'l', 'o', ',', ' '};
  const TBytes zlib = {0x00, 0x01,                                  // zlib layer
                       0x78, 0x01,                                  // zlib header, no dictionary
                       0x01, 0x07, 0x00, 0xF8, 0xFF,                // last stored block of 7 bytes
                       0x01, 0x00, 'w', 'o', 'r', 'l', 'd',         // the raw layer inside
                       0x06, 0xAF, 0x02, 0x2A};                     // Adler-32 of those 7 bytes
  auto saveChunks = [&](const std::string& Name, const TBytes& Second) {
    TKLXVariant blocks = TKLXArray::OfVector({TKLXVariant(raw), TKLXVariant(Second)});
    const TStringList hashes = {PlainXxh3Id(Bytes("Hello, ")), PlainXxh3Id(Bytes("world"))};
    const TStringList path = {"/", "hand", Name};
    TIdList pathIds, deleted;
    std::int64_t fileId = 0, versionId = 0, order = 0, used = 0;
    FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 1600000000, 0, -1, blocks, &hashes, {0, 7},
                          {7, 5}, "", 12, true, pathIds, fileId, versionId, order, deleted, used);
    FOwnedFiles.push_back(std::make_unique<TFile>(nullptr, &FRoot, fileId, Name, 10));
    return &AddVersion(FOwnedFiles.back().get(), {versionId, fileId, 12, order, 0, "", 0, 0, 1600000000, -1});
  };
  const TVersion* hello = saveChunks("hello", zlib);
  Restore(*FConnection, *hello, FFolder / "hello", "", TDeleteMode::dmDelete);
  EXPECT_TRUE(Holds(FFolder / "hello", "Hello, world"));

  // A well-formed layer that is not the chunk the version lists: its id gives it away.
  FStore.ReplaceStoredBlock(PlainXxh3Id(Bytes("world")), {0x01, 0x00, 'W', 'O', 'R', 'L', 'D'});
  QNTests::WriteFile(FFolder / "hello", "before");
  try {
    Restore(*FConnection, *hello, FFolder / "hello", "", TDeleteMode::dmDelete);
    ADD_FAILURE() << "a substituted chunk was restored";
  } catch (const QNUtils::Exception& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("RestoreDataDamaged", FFolder / "hello", 7,
                                              "the chunk is not the one the version lists"));
  }
  EXPECT_TRUE(Holds(FFolder / "hello", "before"));

  auto saveBlock = [&](const std::string& Name, const TBytes& Block, const std::string& Hash, const std::string& PassPhrase) {
    TKLXVariant blocks = TKLXArray::OfVector({TKLXVariant(Block)});
    const TStringList hashes = {Hash};
    const TStringList path = {"/", "hand", Name};
    TKLXVariant newFileSystem;
    TIdList pathIds, deleted;
    std::int64_t versionId = 0, order = 0, used = 0;
    const auto size = static_cast<std::int64_t>(Block.size());
    FBackEnd->SaveNewFileEx(0, TFileSystemType::fstWin32, newFileSystem, &path, pathIds, 0, 0, 1600000000, 0, K64,
                            blocks, &hashes, Level3(PassPhrase), size, versionId, order, deleted, used);
    FOwnedFiles.push_back(std::make_unique<TFile>(nullptr, &FRoot, pathIds.back(), Name, 10));
    return &AddVersion(FOwnedFiles.back().get(), {versionId, pathIds.back(), size, order, 0, Level3(PassPhrase), 0, 0,
                                                  1600000000, K64});
  };
  const TVersion* abc = saveBlock("abc", Bytes("abc"), "900150983CD24FB0D6963F7D28E17F72", "");
  Restore(*FConnection, *abc, FFolder / "abc", "", TDeleteMode::dmDelete);
  EXPECT_TRUE(Holds(FFolder / "abc", "abc"));
  EXPECT_EQ(FServer.LastArguments("Restore")[1].AsInteger(), 9437184) << "0.9 * 10485760, half to even";
  // A server without block hashes (protocol 2) lists nothing to check against: restored as sent.
  SetProtocol(2);
  const int listings = Calls("PrepareFirst");
  Restore(*FConnection, *abc, FFolder / "abc2", "", TDeleteMode::dmDelete);
  EXPECT_TRUE(Holds(FFolder / "abc2", "abc"));
  EXPECT_EQ(Calls("PrepareFirst"), listings);
  SetProtocol(8);

  // The end entry of an encrypted file holds no bytes at all, not a triple-DES form of none.
  TMd5Hash key, empty;
  WideStrHexToMD5(NextPassPhraseLevel(Level1(PASS_PHRASE)), key);
  WideStrHexToMD5("D41D8CD98F00B204E9800998ECF8427E", empty);
  for (int i = 0; i < 16; ++i) empty.Bytes[i] ^= key.Bytes[i];
  const TVersion* nothing = saveBlock("nothing", {}, MD5HashToAnsiHex(empty), PASS_PHRASE);
  QNTests::WriteFile(FFolder / "nothing", "old content");
  Restore(*FConnection, *nothing, FFolder / "nothing", Level1(PASS_PHRASE), TDeleteMode::dmDelete);
  EXPECT_TRUE(fs::exists(FFolder / "nothing"));
  EXPECT_TRUE(Holds(FFolder / "nothing", ""));
}

// A chunk or block damaged in the peer's store, or swapped for another of the version's, fails
// the restore with an error that names the file; the destination keeps its old content.
TEST_F(RestoreTest, DamagedOrSubstitutedDataFailTheRestore) {
  struct TRow {
    const char* Name;
    TQNChunkType Type;
    const char* PassPhrase;
    std::uint8_t Protocol;  // 8: a fixed-block version restores by difference
    bool Swap;              // chunks 1 and 2 swapped instead of a byte flipped in chunk 2
  } rows[] = {
      {"raw chunk", TQNChunkType::FIXED_64K_XXHASH, "", 8, false},
      {"encrypted chunk", TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH, PASS_PHRASE, 8, false},
      {"swapped chunks", TQNChunkType::FIXED_64K_XXHASH, PASS_PHRASE, 8, true},
      {"plain block", TQNChunkType::FIXED_64K_MD5, "", 6, false},
      {"encrypted block, fetched by difference", TQNChunkType::FIXED_64K_MD5, PASS_PHRASE, 8, false},
      {"swapped blocks", TQNChunkType::FIXED_64K_MD5, "", 6, true},
  };
  int n = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string name = "f" + std::to_string(n++);
    const std::string content = Noise(100 * K64 + 17, static_cast<unsigned>(n));
    QNTests::WriteFile(Source(name), content);
    const TVersion& version = BackUp(row.Type, name, row.PassPhrase);
    const std::vector<std::string> hashes = StoredHashes(version.Id());
    ASSERT_GE(hashes.size(), 3u);
    TBytes second = FStore.StoredBlock(hashes[1]).value();
    if (row.Swap) {
      FStore.ReplaceStoredBlock(hashes[1], FStore.StoredBlock(hashes[2]).value());
      FStore.ReplaceStoredBlock(hashes[2], second);
    } else {
      second[second.size() / 2] ^= 0x20;
      FStore.ReplaceStoredBlock(hashes[1], second);
    }
    // The file on disk differs in every block, so that a diff restore fetches them all.
    QNTests::WriteFile(Source(name), Noise(content.size(), 1000));
    const std::string dest = FFolder / ("out/" + name);
    QNTests::WriteFile(dest, "old content");
    SetProtocol(row.Protocol);
    try {
      Restore(*FConnection, version, dest, Level1(row.PassPhrase), TDeleteMode::dmDelete);
      ADD_FAILURE() << "damaged data were restored";
    } catch (const QNUtils::Exception& E) {
      EXPECT_NE(E.Message().find("\"" + dest + "\""), std::string::npos) << E.Message();
    }
    EXPECT_TRUE(Holds(dest, "old content"));
    EXPECT_EQ(TempFilesIn(FFolder / "out"), std::vector<std::string>());
  }
}

// A transfer of several replies interrupted: a stop request of the restoring thread cancels it on
// the server and aborts; the peer dropping the connection gives the transport's error. Either
// way the destination is as it was and the temporary file is gone.
TEST_F(RestoreTest, InterruptedTransferLeavesTheDestination) {
  QNTests::WriteFile(Source("big"), Noise(12 * 1048576 + 5, 3));
  const TVersion& version = BackUp(TQNChunkType::FIXED_1M_XXHASH, "big", "");
  const std::string dest = FFolder / "out/big";
  QNTests::WriteFile(dest, "old content");
  {
    std::stop_source stop;
    const TInterruptibleThredHelper::TRegistration registration(stop.get_token());
    FOnRestoreProgress = [&] { stop.request_stop(); };
    const int cancels = FStore.CancelCount();
    EXPECT_THROW(Restore(*FConnection, version, dest, "", TDeleteMode::dmDelete), QNUtils::EAbort);
    EXPECT_EQ(FStore.CancelCount(), cancels + 1);
    FOnRestoreProgress = nullptr;
  }
  EXPECT_TRUE(Holds(dest, "old content"));
  EXPECT_EQ(TempFilesIn(FFolder / "out"), std::vector<std::string>());

  TPeerFaults faults;
  faults.CloseAtCall = static_cast<int>(FServer.CallLog().size()) + 3;  // PrepareFirst, Restore, then ReceiveData
  FServer.SetFaults(faults);
  EXPECT_THROW(Restore(*FConnection, version, dest, "", TDeleteMode::dmDelete), QNUtils::Exception);
  EXPECT_EQ(FServer.CallLog().back(), "ReceiveData");
  EXPECT_TRUE(Holds(dest, "old content"));
  EXPECT_EQ(TempFilesIn(FFolder / "out"), std::vector<std::string>());
}

// The id listing of a chunk version is asked for only to check the data: a server that refuses it
// still gets its restore, unchecked. The block listing of a fixed-block version is what every
// backup reads, so its refusal stays an error.
TEST_F(RestoreTest, RefusedIdListingOfAChunkVersionRestoresUnchecked) {
  const std::string content = Noise(3 * K64 + 17, 5);
  QNTests::WriteFile(Source("chunks"), content);
  QNTests::WriteFile(Source("blocks"), content);
  const TVersion& chunks = BackUp(TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH, "chunks", "");
  const TVersion& blocks = BackUp(TQNChunkType::FIXED_64K_MD5, "blocks", "");
  TPeerFaults faults;
  faults.Exceptions["PrepareFirst"] = {"EKLXException", "not for this version"};
  FServer.SetFaults(faults);
  const std::string dest = FFolder / "out/chunks";
  Restore(*FConnection, chunks, dest, "", TDeleteMode::dmDelete);
  EXPECT_TRUE(Holds(dest, content));
  EXPECT_THROW(Restore(*FConnection, blocks, FFolder / "out/blocks", "", TDeleteMode::dmDelete), EKLXError);
  EXPECT_FALSE(fs::exists(FFolder / "out/blocks"));
}

// A wrong or missing pass phrase fails before anything is created or asked of the server.
TEST_F(RestoreTest, WrongPassPhraseFailsFirst) {
  for (const TQNChunkType type : {TQNChunkType::FIXED_64K_MD5, TQNChunkType::FIXED_64K_XXHASH}) {
    const std::string name = TQNChunkTypeHelper::ToString(type);
    QNTests::WriteFile(Source(name), Noise(3 * K64, 5));
    const TVersion& version = BackUp(type, name, PASS_PHRASE);
    const std::size_t calls = FServer.CallLog().size();
    for (const char* passPhrase : {"horse correct", ""}) {
      const std::string dest = FFolder / ("out/" + name + "/file");
      try {
        Restore(*FConnection, version, dest, Level1(passPhrase), TDeleteMode::dmDelete);
        ADD_FAILURE() << name << " restored with the pass phrase \"" << passPhrase << "\"";
      } catch (const QNUtils::Exception& E) {
        EXPECT_EQ(E.Message(), QNUtils::ResMsg("PassPhraseIncompatible"));
      }
      EXPECT_FALSE(fs::exists(FFolder / ("out/" + name))) << "not even the folder";
    }
    EXPECT_EQ(FServer.CallLog().size(), calls);
  }
}

// The temporary file takes the first free name; names held by anything, a link to nowhere
// included, are passed by; with all 1000 taken nothing is asked and the destination stays.
TEST_F(RestoreTest, TemporaryNames) {
  QNTests::WriteFile(Source("f"), Noise(2 * K64, 6));
  const TVersion& version = BackUp(TQNChunkType::FIXED_64K_XXHASH, "f", "");
  const std::string out = FFolder / "out";
  fs::create_directories(out);
  fs::create_symlink(FFolder / "nowhere", out + "/" + TCustomRestore::TempFileName(0));
  QNTests::WriteFile(out + "/" + TCustomRestore::TempFileName(1), "taken");
  std::vector<std::string> during;
  FOnRestoreProgress = [&] {
    if (during.empty()) during = TempFilesIn(out);
  };
  Restore(*FConnection, version, out + "/f", "", TDeleteMode::dmDelete);
  EXPECT_EQ(during, (std::vector<std::string>{"__restoring__.$$$", "__restoring__.$$1", "__restoring__.$$2"}));
  EXPECT_EQ(TempFilesIn(out), (std::vector<std::string>{"__restoring__.$$$", "__restoring__.$$1"}));
  EXPECT_FALSE(fs::exists(FFolder / "nowhere"));

  for (int i = 2; i < TCustomRestore::TEMP_NAME_COUNT; ++i) QNTests::WriteFile(out + "/" + TCustomRestore::TempFileName(i), "");
  QNTests::WriteFile(out + "/f", "old content");
  FOnRestoreProgress = nullptr;
  const int restores = Calls("Restore");
  try {
    Restore(*FConnection, version, out + "/f", "", TDeleteMode::dmDelete);
    ADD_FAILURE() << "restored without a temporary file";
  } catch (const QNUtils::Exception& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("CantCreateTempFile", out + "/"));
  }
  EXPECT_EQ(Calls("Restore"), restores);
  EXPECT_TRUE(Holds(out + "/f", "old content"));
}

// Finalisation replaces a link at the destination instead of writing through it; a name that
// climbs out of its folder is refused before anything is created; an existing destination
// stops a restore that would recycle it.
TEST_F(RestoreTest, DestinationIsReplacedNeverFollowed) {
  QNTests::WriteFile(Source("f"), "the version's bytes");
  const TVersion& version = BackUp(TQNChunkType::FIXED_64K_MD5, "f", "");
  const std::string out = FFolder / "out";
  QNTests::WriteFile(FFolder / "victim", "victim");
  fs::create_directories(out);
  fs::create_symlink(FFolder / "victim", out + "/f");
  Restore(*FConnection, version, out + "/f", "", TDeleteMode::dmDelete);
  EXPECT_FALSE(fs::is_symlink(out + "/f"));
  EXPECT_TRUE(Holds(out + "/f", "the version's bytes"));
  EXPECT_TRUE(Holds(FFolder / "victim", "victim"));

  EXPECT_THROW(Restore(*FConnection, version, out + "/new/../../escaped", "", TDeleteMode::dmDelete), QNUtils::Exception);
  EXPECT_FALSE(fs::exists(out + "/new"));
  // The folder is made from the name the file gets: a NUL in it is no end of the folder's name.
  Restore(*FConnection, version, out + std::string("/a\0b/f", 6), "", TDeleteMode::dmDelete);
  EXPECT_TRUE(Holds(out + "/a_b/f", "the version's bytes"));
  EXPECT_FALSE(fs::exists(out + "/a"));

  QNTests::WriteFile(out + "/kept", "kept");
  EXPECT_THROW(Restore(*FConnection, version, out + "/kept", "", TDeleteMode::dmRecyclexxx), QNUtils::EAssertionFailed);
  EXPECT_TRUE(Holds(out + "/kept", "kept"));
  EXPECT_EQ(TempFilesIn(out), std::vector<std::string>());
  Restore(*FConnection, version, out + "/fresh", "", TDeleteMode::dmRecyclexxx);
  EXPECT_TRUE(Holds(out + "/fresh", "the version's bytes"));
}

}  // namespace
