// The legacy fixed-block engine against the test peer: what it sends for new, unchanged, changed
// and empty files, with and without pass phrase, checked packet by packet and against the blocks
// the peer stored (decrypted and hashed again); the optimisations and their 5% rules; the byte
// form of an encrypted entry against a vector worked out by hand; and its failures (sender
// errors keep their class, a stop cancels the version, a file that changes is refused).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <stop_token>

#include "BackupTestSupport.h"
#include "QNCore/UBackupFixedLegacy.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;

namespace {

const char* const PASS_PHRASE = "correct horse";
constexpr int K64 = 65536;
constexpr int M4 = 4194304;

// Block I of a test file: its number in the first bytes, then Fill, so that every block differs.
std::string Block(int I, int Size = K64, char Fill = 'a') {
  std::string block(static_cast<std::size_t>(Size), Fill);
  const std::string number = std::to_string(I) + ":";
  block.replace(0, std::min(number.size(), block.size()), number.substr(0, block.size()));
  return block;
}

std::string Blocks(int Count, int Size = K64, char Fill = 'a') {
  std::string content;
  for (int i = 0; i < Count; ++i) content += Block(i, Size, Fill);
  return content;
}

std::string Level1(const std::string& PassPhrase) { return PassPhrase.empty() ? "" : UTFMD5HexPassPhraseOf(PassPhrase); }

// The block hash worked out from its definition: the MD5 of the bytes, XORed with the level-2
// bytes under a pass phrase.
std::string KeyedMd5(std::string_view Bytes, const std::string& PassPhrase) {
  TMd5Hash hash;
  QuickMD5(Bytes.data(), Bytes.size(), hash);
  if (!PassPhrase.empty()) {
    TMd5Hash level2;
    WideStrHexToMD5(NextPassPhraseLevel(Level1(PassPhrase)), level2);
    for (int i = 0; i < 16; ++i) hash.Bytes[i] ^= level2.Bytes[i];
  }
  return MD5HashToAnsiHex(hash);
}

using TPacket = TPeerStore::TLegacyPacket;
// Procedure, data, lookup and incremental entries, size.
TPacket Packet(const char* Procedure, int Data, int Lookup, int Incremental, std::int64_t Size) {
  return {Procedure, Data, Lookup, Incremental, Size};
}
std::string Describe(const std::vector<TPacket>& Packets) {
  std::string text;
  for (const TPacket& p : Packets)
    text += p.Procedure + "(" + std::to_string(p.DataEntries) + " data, " + std::to_string(p.LookupEntries) + " held, " +
            std::to_string(p.IncrementalEntries) + " same, size " + std::to_string(p.Size) + ") ";
  return text;
}

class BackupFixedLegacyTest : public QNCoreTest::TBackupPeerTest {
 protected:
  BackupFixedLegacyTest() { SetSettings({{"BlockSize", std::to_string(K64)}}); }
  ~BackupFixedLegacyTest() override { TEnvironment::LoadFrom([](std::string_view) { return std::string(); }); }

  static void SetSettings(std::map<std::string, std::string> Values) {
    TEnvironment::LoadFrom([Values](std::string_view Name) {
      const auto it = Values.find(std::string(Name));
      return it == Values.end() ? std::string() : it->second;
    });
  }
  // Handler runs on the engine's thread with the operation of each progress report.
  void OnOperation(std::function<void(TFileOperation)> Handler) {
    OnProgress([Handler](const QNCoreTest::TProgress& P) { Handler(P.Operation); });
  }

  std::string Write(const std::string& Name, std::string_view Content) { return FFolder.Write(Name, Content); }

  // Backs Name up: a new file, or a new version of Known. The catalog's entries for the result
  // are kept in the fixture; the file is returned.
  TFile* BackUp(const std::string& Name, const std::string& PassPhrase, TFile* Known = nullptr,
                std::int64_t FreeSpace = std::int64_t{1} << 40) {
    TBackupFixedLegacy engine(*FConnection, FFolder / Name, Level1(PassPhrase), FreeSpace);
    TNewFile newFile = NewFileRecord(Name);
    if (Known) {
      engine.SetCatalogFile(Known);
    } else {
      engine.SetNewFile(&newFile);
    }
    engine.Backup();
    TFile* file = Known;
    if (!file) {
      EXPECT_TRUE(newFile.Filled);
      FFiles.push_back(std::make_unique<TFile>(nullptr, nullptr, newFile.PathIds.back(), Name, 10));
      file = FFiles.back().get();
    }
    const TVersionRec& v = engine.NewVersion();
    FLastVersion = v;
    FVersions.push_back(std::make_unique<TVersion>(nullptr, file, v.Id, v.CreationDate, v.LastAccessDate,
                                                   v.LastWriteDate, TQNChunkTypeHelper::FromTypeId(v.ChunkerId), v.Size,
                                                   v.Order, v.Win32Attributes, v.UTF3MD5HexPassPhrase));
    return file;
  }

  // The bytes of the version as the peer stored them, each block decrypted under the pass phrase
  // and checked against its hash.
  std::string StoredContent(std::int64_t VersionId, const std::string& PassPhrase) {
    for (const auto& v : FStore.Versions()) {
      if (v.Id != VersionId) continue;
      std::string content;
      for (const std::string& hash : v.Hashes) {
        const auto stored = FStore.StoredBlock(hash);
        if (!stored) {
          ADD_FAILURE() << "block " << hash << " is not stored";
          return content;
        }
        std::string plain(stored->size(), '\0');
        if (PassPhrase.empty()) {
          plain.assign(stored->begin(), stored->end());
        } else if (!stored->empty()) {
          plain.resize(DES_Decrypt(stored->data(), plain.data(), stored->size(), Level1(PassPhrase)));
        } else {
          plain.clear();
        }
        EXPECT_EQ(KeyedMd5(plain, PassPhrase), hash) << "block " << content.size() / K64;
        content += plain;
      }
      return content;
    }
    ADD_FAILURE() << "no version " << VersionId;
    return {};
  }

  std::vector<TPacket> PacketsSince(std::size_t Count) const {
    const auto all = FStore.LegacyPackets();
    return std::vector<TPacket>(all.begin() + static_cast<std::ptrdiff_t>(Count), all.end());
  }
  void ExpectPackets(std::size_t Since, const std::vector<TPacket>& Expected) const {
    const auto packets = PacketsSince(Since);
    bool same = packets.size() == Expected.size();
    for (std::size_t i = 0; same && i < packets.size(); ++i) {
      const TPacket &a = packets[i], &b = Expected[i];
      same = a.Procedure == b.Procedure && a.DataEntries == b.DataEntries && a.LookupEntries == b.LookupEntries &&
             a.IncrementalEntries == b.IncrementalEntries && a.Size == b.Size;
    }
    EXPECT_TRUE(same) << "sent: " << Describe(packets) << "\nexpected: " << Describe(Expected);
  }

  std::vector<std::unique_ptr<TFile>> FFiles;
  std::vector<std::unique_ptr<TVersion>> FVersions;
  TVersionRec FLastVersion;
};

TEST_F(BackupFixedLegacyTest, SizesFollowTheSettings) {
  struct TRow {
    int BlockSize;
    const char* PassPhrase;
    const char* MaxEmpty;
    int Net, PerPacket, EmptyEqual, EmptyPerPacket;
  } rows[] = {
      {M4, "", "", M4, 2, 95325, 4096},
      {M4, PASS_PHRASE, "", 4194320, 2, 95325, 4096},  // 4194320 div 44
      {K64, "", "", K64, 144, 1489, 4096},             // 9437184 div 65536
      {K64, PASS_PHRASE, "0", 65552, 144, 1489, 1},    // no setting can leave a packet without room
  };
  for (const TRow& row : rows) {
    SetSettings({{"BlockSize", std::to_string(row.BlockSize)}, {"MaxEmptyBlocksCount", row.MaxEmpty}});
    const TBackupFixedLegacy engine(*FConnection, FFolder / "f", Level1(row.PassPhrase), 0);
    EXPECT_EQ(engine.FileBlockSize(), row.BlockSize);
    EXPECT_EQ(engine.NewVersion().ChunkerId, row.BlockSize) << "the chunker id is the block size";
    EXPECT_EQ(engine.NetBlockSize(), row.Net) << row.BlockSize;
    EXPECT_EQ(engine.BlocksPerPacket(), row.PerPacket) << row.BlockSize;
    EXPECT_EQ(engine.EmptyBlocksEqualToNormalBlock(), row.EmptyEqual) << row.BlockSize;
    EXPECT_EQ(engine.EmptyBlocksPerPacket(), row.EmptyPerPacket) << row.BlockSize;
  }
  // A block size no fixed-block chunk type has would store versions nothing can read back.
  for (const char* size : {"1000000", "131072", "0"}) {
    SetSettings({{"BlockSize", size}});
    EXPECT_THROW(TBackupFixedLegacy(*FConnection, FFolder / "f", "", 0), EBackup) << size;
  }
}

// A new file, the same file unchanged (no block data at all), then with two blocks changed (only
// those sent), with and without pass phrase; every version the peer stored is the file's bytes.
TEST_F(BackupFixedLegacyTest, NewUnchangedAndChangedFile) {
  for (const std::string passPhrase : {"", PASS_PHRASE}) {
    SCOPED_TRACE(passPhrase);
    const std::string name = "file" + std::to_string(passPhrase.size());
    std::string content = Blocks(150) + "tail of 100 bytes" + std::string(83, 't');
    const auto size = static_cast<std::int64_t>(content.size());
    Write(name, content);
    std::size_t since = FStore.LegacyPackets().size();
    TFile* file = BackUp(name, passPhrase);
    // 144 blocks per packet: 144, then 6 whole blocks and the short one.
    ExpectPackets(since, {Packet("SaveNewFileEx", 144, 0, 0, -1), Packet("SendData", 7, 0, 0, size)});
    EXPECT_EQ(FLastVersion.Size, size);
    EXPECT_EQ(FLastVersion.Order, 1);
    EXPECT_EQ(FLastVersion.ChunkerId, K64);
    EXPECT_EQ(StoredContent(FLastVersion.Id, passPhrase), content);

    since = FStore.LegacyPackets().size();
    BackUp(name, passPhrase, file);
    ExpectPackets(since, {Packet("SaveEx", 0, 0, 151, size)});
    EXPECT_EQ(FLastVersion.Order, 2);
    EXPECT_EQ(StoredContent(FLastVersion.Id, passPhrase), content);

    content.replace(5 * K64 + 100, 4, "XXXX");
    content.replace(100 * K64, 4, "YYYY");
    Write(name, content);
    since = FStore.LegacyPackets().size();
    BackUp(name, passPhrase, file);
    ExpectPackets(since, {Packet("SaveEx", 2, 0, 149, size)});
    EXPECT_EQ(StoredContent(FLastVersion.Id, passPhrase), content);
  }
}

// The end of the file: an empty file is one empty block with the hash of no bytes; a file of
// exactly one block is that block alone, without lookups; an unchanged file of whole blocks ends
// with an empty block, as a packet of markers never goes alone at the end.
TEST_F(BackupFixedLegacyTest, EndOfFile) {
  struct TRow {
    const char* Name;
    std::string Content;
    bool Twice;  // the packets of a second, unchanged backup
    std::vector<TPacket> Packets;
  } rows[] = {
      {"empty", "", false, {Packet("SaveNewFileEx", 1, 0, 0, 0)}},
      {"one", Block(0), false, {Packet("SaveNewFileEx", 1, 0, 0, K64)}},
      {"three", Blocks(3), true, {Packet("SaveEx", 1, 0, 3, 3 * K64)}},
  };
  for (const TRow& row : rows) {
    Write(row.Name, row.Content);
    const int lookups = Calls("Lookup");
    std::size_t since = FStore.LegacyPackets().size();
    TFile* file = BackUp(row.Name, "");
    if (row.Twice) {
      since = FStore.LegacyPackets().size();
      BackUp(row.Name, "", file);
    } else {
      EXPECT_EQ(Calls("Lookup"), lookups) << row.Name << ": a file of one block has no optimisation";
    }
    ExpectPackets(since, row.Packets);
    EXPECT_EQ(StoredContent(FLastVersion.Id, ""), row.Content) << row.Name;
  }
  // The empty block's hash is the MD5 of no bytes, under a pass phrase XORed with the level-2 bytes.
  const TKLXVariants sent = FServer.LastArguments("SaveNewFileEx");
  EXPECT_EQ(sent[10].AsArray()[0].AsString(), QuickMD5(Block(0).data(), K64));
  Write("empty2", "");
  BackUp("empty2", "");
  EXPECT_EQ(FServer.LastArguments("SaveNewFileEx")[10].AsArray()[0].AsString(), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(FServer.LastArguments("SaveNewFileEx")[9].AsArray()[0].AsBytes().size(), 0u);
  BackUp("empty2", PASS_PHRASE);
  EXPECT_EQ(FServer.LastArguments("SaveNewFileEx")[10].AsArray()[0].AsString(), KeyedMd5("", PASS_PHRASE));
  EXPECT_EQ(FServer.LastArguments("SaveNewFileEx")[9].AsArray()[0].AsBytes().size(), 0u)
      << "the empty end block is sent as no bytes, encrypted or not";
}

// Blocks the server holds go as their hash; two equal blocks it does not hold both go with
// their bytes.
TEST_F(BackupFixedLegacyTest, BlocksTheServerHolds) {
  const std::string content = Blocks(10) + "short";
  Write("a", content);
  BackUp("a", "");
  Write("copy", content);
  std::size_t since = FStore.LegacyPackets().size();
  BackUp("copy", "");
  ExpectPackets(since, {Packet("SaveNewFileEx", 0, 11, 0, static_cast<std::int64_t>(content.size()))});
  EXPECT_EQ(StoredContent(FLastVersion.Id, ""), content);

  const std::string twins = Block(7, K64, 'z') + Block(7, K64, 'z') + "end";
  Write("twins", twins);
  since = FStore.LegacyPackets().size();
  BackUp("twins", "");
  ExpectPackets(since, {Packet("SaveNewFileEx", 3, 0, 0, static_cast<std::int64_t>(twins.size()))});
  EXPECT_EQ(StoredContent(FLastVersion.Id, ""), twins);
}

// The default block size of 4 MiB: two blocks per packet, the last call carrying the size.
TEST_F(BackupFixedLegacyTest, FourMegabyteBlocksTwoPerPacket) {
  SetSettings({});
  const std::string content = Blocks(4, M4) + "last";
  const auto size = static_cast<std::int64_t>(content.size());
  Write("big", content);
  for (const std::string passPhrase : {"", PASS_PHRASE}) {
    const std::size_t since = FStore.LegacyPackets().size();
    BackUp("big", passPhrase);
    ExpectPackets(since, {Packet("SaveNewFileEx", 2, 0, 0, -1), Packet("SendData", 2, 0, 0, -1),
                          Packet("SendData", 1, 0, 0, size)});
    EXPECT_EQ(FServer.LastArguments("SendData")[0].AsArray().Count(), 1u);
    EXPECT_EQ(StoredContent(FLastVersion.Id, passPhrase), content);
  }
}

// A 10-byte file under a pass phrase is one entry of 24 bytes: an IV, then under two-key triple
// DES in CBC mode (key: the level-2 bytes) the first 8 bytes and a block holding the last 2
// bytes, zeros, and the count 2.
TEST_F(BackupFixedLegacyTest, EncryptedEntryForm) {
  Write("ten", "0123456789");
  BackUp("ten", PASS_PHRASE);
  const TKLXVariants sent = FServer.LastArguments("SaveNewFileEx");
  const TBytes entry = sent[9].AsArray()[0].AsBytes();
  ASSERT_EQ(entry.size(), 24u);
  EXPECT_EQ(sent[10].AsArray()[0].AsString(), KeyedMd5("0123456789", PASS_PHRASE));
  EXPECT_EQ(sent[11].AsString(), NextPassPhraseLevel(NextPassPhraseLevel(Level1(PASS_PHRASE))));

  TMd5Hash key;
  WideStrHexToMD5(NextPassPhraseLevel(Level1(PASS_PHRASE)), key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_des_ede_cbc(), nullptr, key.Bytes.data(), entry.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::uint8_t plain[16];
  int n = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain, &n, entry.data() + 8, 16), 1);
  ASSERT_EQ(n, 16);
  const std::uint8_t expected[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(plain, expected, 16), 0);
}

// Deduplication stops once 660 or more blocks were looked up and fewer than 5% were found;
// with fewer than 660 it goes on to the end.
TEST_F(BackupFixedLegacyTest, DeduplicationStopsWhenItPaysTooLittle) {
  SetSettings({{"BlockSize", std::to_string(K64)}, {"MaxHashesPerLookup", "10"}});
  struct TRow {
    int Blocks, Lookups;
  } rows[] = {{659, 66}, {800, 66}};  // groups of 10; the 66th brings 660
  for (const TRow& row : rows) {
    const std::string name = "n" + std::to_string(row.Blocks);
    const std::string content = Blocks(row.Blocks, K64, static_cast<char>('a' + row.Blocks % 7));
    Write(name, content);
    const int before = Calls("Lookup");
    BackUp(name, "");
    EXPECT_EQ(Calls("Lookup") - before, row.Lookups) << row.Blocks;
    EXPECT_EQ(StoredContent(FLastVersion.Id, ""), content);
  }
}

// Once deduplication has stopped, the comparison with the previous version stops too when 660
// or more of its hashes came and fewer than 5% matched; with fewer than 660 it goes on.
TEST_F(BackupFixedLegacyTest, IncrementalStopsWhenItPaysTooLittle) {
  // Small slices and pages, so that the rule is applied many times within one file.
  SetSettings({{"BlockSize", std::to_string(K64)}, {"MaxHashesPerLookup", "10"}, {"MaxPacketBuildingTime", "0"}});
  FStore.SetHashPageSize(10);
  for (const int blocks : {300, 800}) {
    const std::string name = "v" + std::to_string(blocks);
    // Fills of their own: no block of one file is held for another.
    Write(name, Blocks(blocks, K64, blocks < 660 ? 'p' : 'P'));
    TFile* file = BackUp(name, "");
    const std::string changed = Blocks(blocks, K64, blocks < 660 ? 'q' : 'Q');
    Write(name, changed);
    const int pages = Calls("PrepareFirst") + Calls("PrepareNext");
    const std::size_t since = FStore.LegacyPackets().size();
    BackUp(name, "", file);
    const int fetched = Calls("PrepareFirst") + Calls("PrepareNext") - pages;
    if (blocks < 660) {
      EXPECT_EQ(fetched, blocks / 10) << "every page of the previous version";
    } else {
      EXPECT_LT(fetched, blocks / 10) << "the comparison stopped";
      EXPECT_GE(fetched, 66);
    }
    for (const TPacket& p : PacketsSince(since)) EXPECT_EQ(p.IncrementalEntries, 0);
    EXPECT_EQ(StoredContent(FLastVersion.Id, ""), changed);
  }
}

// Older servers: without lookups the whole previous listing comes first and nothing is looked
// up; without version block hashes a file with a previous version fails, its transfer cancelled.
TEST_F(BackupFixedLegacyTest, OlderServers) {
  FStore.SetHashPageSize(100);
  const std::string content = Blocks(301);
  Write("old", content);
  TFile* file = BackUp("old", "");

  SetProtocol(4);
  const int lookups = Calls("Lookup");
  const std::size_t since = FStore.LegacyPackets().size();
  BackUp("old", "", file);
  // Whole blocks: the end goes as an empty block.
  ExpectPackets(since, {Packet("SaveEx", 1, 0, 301, static_cast<std::int64_t>(content.size()))});
  EXPECT_EQ(Calls("Lookup"), lookups);
  EXPECT_EQ(Calls("PrepareNext"), 3);

  SetProtocol(2);
  const int cancels = FStore.CancelCount();
  EXPECT_THROW(BackUp("old", "", file), EKLXDeprecated);
  EXPECT_EQ(FStore.CancelCount(), cancels + 1);
}

// An error of the sender reaches the caller as its own class; nothing is stored.
TEST_F(BackupFixedLegacyTest, SenderErrorsKeepTheirClass) {
  Write("f", Blocks(300) + "x");
  {
    TPeerFaults faults;
    faults.Exceptions["SendData"] = {"EKLXDeprecated", "too old"};
    FServer.SetFaults(faults);
    EXPECT_THROW(BackUp("f", ""), EKLXDeprecated);
  }
  {
    TPeerFaults faults;
    faults.CloseAtCall = static_cast<int>(FServer.CallLog().size()) + 3;  // Lookup, SaveNewFileEx, then SendData
    FServer.SetFaults(faults);
    EXPECT_THROW(BackUp("f", ""), EIOException);
  }
  EXPECT_TRUE(FStore.Versions().empty());
}

// A stop request while the blocks are sent leaves by the silent abort and cancels the version
// on the server.
TEST_F(BackupFixedLegacyTest, StopWhileSendingCancelsTheVersion) {
  Write("f", Blocks(300) + "x");
  std::stop_source stop;
  const TInterruptibleThredHelper::TRegistration registration(stop.get_token());
  int packets = 0;
  OnOperation([&](TFileOperation Operation) {
    // The start of the second packet: the first one has gone.
    if (Operation == TFileOperation::foBackup && ++packets == 3) stop.request_stop();
  });
  EXPECT_THROW(BackUp("f", ""), QNUtils::EAbort);
  EXPECT_EQ(FStore.CancelCount(), 1);
  EXPECT_TRUE(FStore.Versions().empty());
  EXPECT_EQ(FStore.LegacyPackets().size(), 1u);
}

// A file that changes after its blocks were hashed and compared, and before they are read to be
// sent, fails with a clear error; nothing is stored under a hash its bytes do not have.
TEST_F(BackupFixedLegacyTest, FileChangingWhileBackedUpFails) {
  struct TRow {
    const char* What;
    std::string Before, After;
  } rows[] = {
      {"a byte of a block", Blocks(3) + "end", Blocks(1) + Block(1, K64, 'c') + Block(2) + "end"},
      {"shorter", Blocks(3) + "end", Blocks(1) + "cut"},
      {"longer", Blocks(3), Blocks(4)},
  };
  for (const TRow& row : rows) {
    const std::string path = Write("moving", row.Before);
    // The lookup comes after the hashes and before the first block is read.
    OnOperation([&](TFileOperation Operation) {
      if (Operation == TFileOperation::foLookup) QNTests::WriteFile(path, row.After);
    });
    try {
      BackUp("moving", "");
      ADD_FAILURE() << row.What << ": no error";
    } catch (const EBackup& E) {
      EXPECT_NE(std::string(E.what()).find("changed while it was backed up"), std::string::npos) << E.what();
    }
    OnProgress(nullptr);
  }
  EXPECT_TRUE(FStore.Versions().empty());
  EXPECT_TRUE(FStore.LegacyPackets().empty());
}

TEST_F(BackupFixedLegacyTest, NotEnoughSpaceSendsNothing) {
  Write("f", Blocks(2));
  EXPECT_THROW(BackUp("f", "", nullptr, 2 * K64 - 1), EBbackupNotEnoughSpace);
  EXPECT_EQ(Calls("Lookup") + Calls("SaveNewFileEx"), 0);
}

}  // namespace
