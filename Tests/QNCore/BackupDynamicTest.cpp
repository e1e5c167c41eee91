// The chunk engine against the test peer: new, unchanged and changed files, an empty file, chunks
// the server holds, identical chunks of one group, the packet budget, files that change while
// they are read, free space, stops and sender errors. What the peer stored is decoded and hashed
// again (BackupTestSupport.h).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stop_token>

#include "ChunkerTestUtils.h"
#include "CommLib/UStreamEx.h"
#include "Platform/Socket/UBlockSocket.h"
#include "QNCore/UBackupDynamic.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UError.h"
#include "QNUtils/UMessages.h"
#include "BackupTestSupport.h"

using namespace QNCore;
using namespace QNCoreTest;
using QNTestPeer::TPeerFaults;

namespace {

constexpr std::int64_t PLENTY = std::int64_t{1} << 40;
constexpr int MIB = 1048576;

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

// Bytes that compress well: a line repeated with a counter.
TBytes Compressible(std::size_t Size) {
  TBytes out;
  for (int line = 0; out.size() < Size; ++line) {
    const std::string text = "line " + std::to_string(line % 1000) + " of a log that repeats itself\n";
    out.insert(out.end(), text.begin(), text.end());
  }
  out.resize(Size);
  return out;
}

void Overwrite(const std::string& Path, std::uint64_t Offset, const TBytes& Bytes) {
  std::fstream file(Path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(Offset));
  file.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

class BackupDynamicTest : public TBackupPeerTest {
 protected:
  TVersionRec BackupNew(const std::string& Path, TQNChunkType Type, const std::string& Level1, TNewFile& NewFile,
                        std::int64_t FreeSpace = PLENTY) {
    TBackupDynamic engine(Type, *FConnection, Path, Level1, FreeSpace);
    engine.SetNewFile(&NewFile);
    engine.Backup();
    return engine.NewVersion();
  }
  TVersionRec BackupExisting(const std::string& Path, TQNChunkType Type, const std::string& Level1, TFile& File) {
    TBackupDynamic engine(Type, *FConnection, Path, Level1, PLENTY);
    engine.SetCatalogFile(&File);
    engine.Backup();
    return engine.NewVersion();
  }
  // Nothing half-stored: no version, nothing pending, and the engine told the server.
  void ExpectNothingStored(const std::string& Row) {
    EXPECT_TRUE(FStore.Versions().empty()) << Row;
    EXPECT_EQ(FStore.PendingCount(), 0u) << Row;
    EXPECT_GE(FStore.CancelCount(), 1) << Row;
  }
};

TEST_F(BackupDynamicTest, NewThenUnchangedThenChangedFileStoresEveryVersionWhole) {
  struct TRow {
    const char* Name;
    TQNChunkType Type;
    const char* Level1;
    TBytes Content;
    bool Fixed;
  };
  const TRow rows[] = {
      {"fastcdc.bin", TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH, "", PseudoRandomBytes(1, 5 * MIB + 321), false},
      {"fastcdc-secret.bin", TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH, SECRET_LEVEL1, PseudoRandomBytes(2, 3 * MIB), false},
      {"fixed.bin", TQNChunkType::FIXED_64K_XXHASH, "", PseudoRandomBytes(3, MIB + 123), true},
      {"fixed-secret.log", TQNChunkType::FIXED_1M_XXHASH, SECRET_LEVEL1, Compressible(3 * MIB + 5), true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TBytes content = row.Content;
    const std::string path = MakeFile(row.Name, content);
    TNewFile newFile = NewFileRecord(row.Name);
    const TVersionRec first = BackupNew(path, row.Type, row.Level1, newFile);
    EXPECT_EQ(first.Size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(first.ChunkerId, TQNChunkTypeHelper::GetTypeId(row.Type));
    EXPECT_EQ(first.UTF3MD5HexPassPhrase, *row.Level1 ? SECRET_LEVEL3 : "");
    EXPECT_EQ(first.LastWriteDate, 1700000000);
    EXPECT_TRUE(newFile.Filled);
    ASSERT_EQ(newFile.PathIds.size(), 3u);
    const auto stored = StoredVersion(first.Id);
    EXPECT_EQ(stored.File, newFile.PathIds.back());
    EXPECT_EQ(stored.PassPhraseHash, first.UTF3MD5HexPassPhrase);
    EXPECT_EQ(stored.Order, first.Order);
    EXPECT_TRUE(StoredContent(stored, row.Level1) == content);
    if (std::string(row.Name).ends_with(".log")) {
      std::size_t storedBytes = 0;
      for (const std::string& id : stored.Hashes) storedBytes += FStore.StoredBlock(id).value_or(TBytes()).size();
      EXPECT_LT(storedBytes, content.size() / 2) << "compressible chunks go compressed, then encrypted";
    }

    // Unchanged: every chunk is found, none travels with data.
    TFile file(nullptr, nullptr, newFile.PathIds.back(), row.Name, 10);
    std::size_t received = FStore.ChunksReceived();
    const TVersionRec second = BackupExisting(path, row.Type, row.Level1, file);
    EXPECT_EQ(FStore.ChunksReceived(), received);
    EXPECT_EQ(second.Size, first.Size);
    EXPECT_EQ(second.Order, first.Order + 1);
    EXPECT_TRUE(StoredContent(StoredVersion(second.Id), row.Level1) == content);

    // Changed in a few bytes: only the chunks whose ids are new travel.
    for (std::size_t i = 0; i < 3; ++i) content[content.size() / 2 + i] ^= 0x5A;
    MakeFile(row.Name, content);
    received = FStore.ChunksReceived();
    const TVersionRec third = BackupExisting(path, row.Type, row.Level1, file);
    const auto changed = StoredVersion(third.Id);
    EXPECT_TRUE(StoredContent(changed, row.Level1) == content);
    const std::set<std::string> before(stored.Hashes.begin(), stored.Hashes.end());
    std::set<std::string> fresh;
    for (const std::string& id : changed.Hashes)
      if (!before.count(id)) fresh.insert(id);
    EXPECT_EQ(FStore.ChunksReceived() - received, fresh.size());
    EXPECT_GE(fresh.size(), 1u);
    if (row.Fixed) {
      EXPECT_EQ(fresh.size(), 1u);
    }
    EXPECT_LT(fresh.size(), changed.Hashes.size());
  }
}

TEST_F(BackupDynamicTest, PacketOfASmallFileIsTheHandWorkedOne) {
  const TBytes content = Text("hello world");
  const std::string path = MakeFile("hello.txt", content);
  TNewFile newFile = NewFileRecord("hello.txt");
  const TVersionRec version = BackupNew(path, TQNChunkType::FIXED_64K_XXHASH, "", newFile);

  const std::vector<std::string> calls = FServer.CallLog();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "Lookup");
  EXPECT_EQ(calls.back(), "DynamicSave");
  const std::string id = PlainXxh3Id(content);
  const TKLXVariants lookup = FServer.LastArguments("Lookup");
  EXPECT_EQ(static_cast<std::int32_t>(lookup[0].AsInt64()), -1) << "the type id goes as block size";
  EXPECT_EQ(lookup[1].AsString(), "");
  ASSERT_EQ(lookup[2].AsArray().Count(), 1u);
  EXPECT_EQ(lookup[2].AsArray()[0].AsString(), id);

  const TKLXVariants a = FServer.LastArguments("DynamicSave");
  EXPECT_EQ(a[0].AsInt64(), 0) << "a new file has no id yet";
  EXPECT_EQ(a[1].AsInt64(), 0);
  EXPECT_EQ(a[2].AsInteger(), 1) << "fstWin32";
  ASSERT_EQ(a[3].AsArray().Count(), 3u);
  EXPECT_EQ(a[3].AsArray()[2].AsString(), "hello.txt");
  EXPECT_EQ(a[5].AsInt64(), 1699999940000) << "last access, ms";
  EXPECT_EQ(a[6].AsInt64(), 1700000000000) << "last write, ms";
  EXPECT_EQ(a[8].AsInteger(), -1);
  // 01 00, then the data: zlib would not be shorter, and there is no pass phrase.
  const TBytes stored = {0x01, 0x00, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  ASSERT_EQ(a[9].AsArray().Count(), 1u);
  EXPECT_TRUE(a[9].AsArray()[0].AsBytes() == stored);
  EXPECT_EQ(a[10].AsArray()[0].AsString(), id);
  EXPECT_EQ(a[11].AsArray()[0].AsInt64(), 0);
  EXPECT_EQ(a[12].AsArray()[0].AsInt64(), 11);
  EXPECT_EQ(a[13].AsString(), "");
  EXPECT_EQ(a[14].AsInt64(), 11);
  EXPECT_TRUE(a[15].AsBool());
  EXPECT_EQ(a[18].AsInt64(), 0) << "the version id sent is the engine's current one";

  EXPECT_EQ(version.Size, 11);
  EXPECT_EQ(Progress(), (std::vector<TProgress>{{TFileOperation::foLookup, 0, 11},
                                                {TFileOperation::foBackup, 11, 11},
                                                {TFileOperation::foBackup, 11, 11}}));
  EXPECT_EQ(FStore.CancelCount(), 0);
}

TEST_F(BackupDynamicTest, EmptyFileIsOneLastCallWithoutChunks) {
  for (const char* level1 : {"", SECRET_LEVEL1}) {
    SCOPED_TRACE(level1);
    const std::string name = std::string("empty") + (*level1 ? "-secret" : "");
    const std::string path = MakeFile(name, {});
    TNewFile newFile = NewFileRecord(name);
    const int lookups = Calls("Lookup"), saves = Calls("DynamicSave");
    const TVersionRec version = BackupNew(path, TQNChunkType::DYNAMIC_FCDC_4M_1_XXHASH, level1, newFile);
    EXPECT_EQ(Calls("Lookup"), lookups) << "no group, no lookup";
    EXPECT_EQ(Calls("DynamicSave"), saves + 1);
    const TKLXVariants a = FServer.LastArguments("DynamicSave");
    EXPECT_EQ(a[9].AsArray().Count(), 0u);
    EXPECT_EQ(a[14].AsInt64(), 0);
    EXPECT_TRUE(a[15].AsBool());
    EXPECT_EQ(version.Size, 0);
    EXPECT_TRUE(newFile.Filled);
    const auto stored = StoredVersion(version.Id);
    EXPECT_TRUE(stored.Hashes.empty());
    EXPECT_EQ(stored.PassPhraseHash, *level1 ? SECRET_LEVEL3 : "");
  }
  // Only the last packet may be empty.
  const TStringList none, path = {"/", "x"};
  TIdList ids;
  std::int64_t a = 0, b = 0, c = 0, d = 0;
  EXPECT_THROW(FBackEnd->DynamicSave(0, 0, TFileSystemType::fstWin32, &path, 0, 0, 0, 0, -100, TKLXArray::OfVector({}),
                                     &none, {}, {}, "", 0, false, ids, a, b, c, ids, d),
               EIllegalArgument);
}

TEST_F(BackupDynamicTest, IdenticalChunksOfOneGroupBothTravelAndHeldChunksTravelWithoutData) {
  const TBytes a = PseudoRandomBytes(10, 65536), b = PseudoRandomBytes(11, 65536);
  TBytes aab = a;
  aab.insert(aab.end(), a.begin(), a.end());
  aab.insert(aab.end(), b.begin(), b.end());
  TNewFile first = NewFileRecord("aab.bin");
  BackupNew(MakeFile("aab.bin", aab), TQNChunkType::FIXED_64K_XXHASH, "", first);
  EXPECT_EQ(FStore.ChunksReceived(), 3u) << "the server lacked both copies when the group was looked up";
  const TKLXVariants sent = FServer.LastArguments("DynamicSave");
  EXPECT_EQ(sent[10].AsArray()[0].AsString(), sent[10].AsArray()[1].AsString());

  // A new file made only of chunks the server holds: ids, offsets and sizes travel, no data.
  TBytes ba = b;
  ba.insert(ba.end(), a.begin(), a.end());
  TNewFile second = NewFileRecord("ba.bin");
  const TVersionRec version = BackupNew(MakeFile("ba.bin", ba), TQNChunkType::FIXED_64K_XXHASH, "", second);
  EXPECT_EQ(FStore.ChunksReceived(), 3u);
  const TKLXVariants held = FServer.LastArguments("DynamicSave");
  ASSERT_EQ(held[9].AsArray().Count(), 2u);
  EXPECT_TRUE(held[9].AsArray()[0].IsNull() && held[9].AsArray()[1].IsNull());
  EXPECT_EQ(held[11].AsArray()[1].AsInt64(), 65536);
  EXPECT_EQ(version.Size, 131072);
  EXPECT_TRUE(StoredContent(StoredVersion(version.Id), "") == ba);
}

TEST_F(BackupDynamicTest, PacketsHoldWhatFitsInTheBudget) {
  // 12 incompressible chunks of 1 MiB: each counts 2 + 1048576 + 16 + 128 = 1048722 bytes, and
  // the ninth would bring the queue to 9438498 >= 9437184, so the packets hold 8 and 4 chunks.
  const TBytes content = PseudoRandomBytes(20, 12 * MIB);
  TNewFile newFile = NewFileRecord("twelve.bin");
  BackupNew(MakeFile("twelve.bin", content), TQNChunkType::FIXED_1M_XXHASH, "", newFile);
  EXPECT_EQ(Calls("DynamicSave"), 2);
  EXPECT_EQ(FServer.LastArguments("DynamicSave")[9].AsArray().Count(), 4u);
  const std::int64_t size = 12 * MIB;
  EXPECT_EQ(Progress(), (std::vector<TProgress>{{TFileOperation::foLookup, 0, size},
                                                {TFileOperation::foBackup, 8 * MIB, size},
                                                {TFileOperation::foBackup, size, size},
                                                {TFileOperation::foBackup, size, size}}));
  EXPECT_TRUE(StoredContent(FStore.Versions().at(0), "") == content);
}

TEST_F(BackupDynamicTest, FileChangedWhileReadFailsUnlessTheChunkWasKept) {
  // 150 chunks of 64 KiB: the first 144 (9437184 bytes, the budget) keep their data when cut,
  // the others are read again after the lookup, which is when the file changes here.
  struct TRow {
    const char* Name;
    std::function<void(const std::string&)> Change;
    const char* Error;  // null: the backup succeeds
  };
  const TRow rows[] = {
      {"kept chunk overwritten", [](const std::string& P) { Overwrite(P, 143 * 65536, Text("changed")); }, nullptr},
      {"re-read chunk overwritten", [](const std::string& P) { Overwrite(P, 144 * 65536, Text("changed")); },
       "ChunkIdMismatch"},
      {"file shortened", [](const std::string& P) { truncate(P.c_str(), 100 * 65536); }, "Invalid chunk size readed"},
  };
  int n = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // Each row its own data: chunks the server holds are never read again.
    const TBytes content = PseudoRandomBytes(30 + ++n, 150 * 65536);
    const std::string name = "changing" + std::to_string(n) + ".bin";
    const std::string path = MakeFile(name, content);
    OnProgress([&](const TProgress& P) {
      if (P.Operation == TFileOperation::foLookup) row.Change(path);
    });
    TNewFile newFile = NewFileRecord(name);
    const auto versions = FStore.Versions().size();
    if (!row.Error) {
      const TVersionRec version = BackupNew(path, TQNChunkType::FIXED_64K_XXHASH, "", newFile);
      EXPECT_TRUE(StoredContent(StoredVersion(version.Id), "") == content) << "kept chunks go as they were cut";
    } else {
      try {
        BackupNew(path, TQNChunkType::FIXED_64K_XXHASH, "", newFile);
        ADD_FAILURE() << "no error";
      } catch (const QNUtils::Exception& E) {
        const std::string expected =
            std::string(row.Error) == "ChunkIdMismatch" ? QNUtils::ResMsgFmt("ChunkIdMismatch", 144 * 65536) : row.Error;
        EXPECT_NE(E.Message().find(expected), std::string::npos) << E.Message();
      }
      EXPECT_EQ(FStore.Versions().size(), versions) << "no version";
      EXPECT_EQ(FStore.PendingCount(), 0u);
    }
    OnProgress(nullptr);
  }
}

TEST_F(BackupDynamicTest, NotEnoughSpaceFailsBeforeAnythingIsSent) {
  const TBytes content = PseudoRandomBytes(40, 100000);
  const std::string path = MakeFile("big.bin", content);
  TNewFile refused = NewFileRecord("big.bin");
  try {
    BackupNew(path, TQNChunkType::FIXED_64K_XXHASH, "", refused, 99999);
    ADD_FAILURE() << "no error";
  } catch (const EBbackupNotEnoughSpace& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsg("NotEnoughSpace"));
  }
  EXPECT_EQ(Calls("Lookup") + Calls("DynamicSave"), 0);
  EXPECT_FALSE(refused.Filled);
  TNewFile exact = NewFileRecord("big.bin");
  EXPECT_EQ(BackupNew(path, TQNChunkType::FIXED_64K_XXHASH, "", exact, 100000).Size, 100000);
}

TEST_F(BackupDynamicTest, StopLeavesByTheSilentAbortAndCancelsTheVersion) {
  struct TRow {
    const char* Name;
    TFileOperation StopAt;
    int Saves;  // DynamicSave calls made
  };
  const TRow rows[] = {{"while looking up", TFileOperation::foLookup, 0},
                       {"while sending", TFileOperation::foBackup, 1}};
  const TBytes content = PseudoRandomBytes(50, 12 * MIB);  // two packets
  const std::string path = MakeFile("stopped.bin", content);
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::stop_source stop;
    TInterruptibleThredHelper::TRegistration registration(stop.get_token());
    OnProgress([&](const TProgress& P) {
      if (P.Operation == row.StopAt) stop.request_stop();
    });
    const int saves = Calls("DynamicSave"), cancels = FStore.CancelCount();
    TNewFile newFile = NewFileRecord("stopped.bin");
    EXPECT_THROW(BackupNew(path, TQNChunkType::FIXED_1M_XXHASH, "", newFile), QNUtils::EAbort);
    EXPECT_EQ(Calls("DynamicSave") - saves, row.Saves);
    EXPECT_EQ(FStore.CancelCount() - cancels, 1);
    ExpectNothingStored(row.Name);
    OnProgress(nullptr);
  }
}

TEST_F(BackupDynamicTest, SenderErrorsReachTheEngineAsRaised) {
  const TBytes content = PseudoRandomBytes(60, 12 * MIB);
  const std::string path = MakeFile("failing.bin", content);
  {
    TPeerFaults faults;
    faults.Exceptions["DynamicSave"] = {"EKLXDeprecated", "not on this server"};
    FServer.SetFaults(faults);
    TNewFile newFile = NewFileRecord("failing.bin");
    try {
      BackupNew(path, TQNChunkType::FIXED_1M_XXHASH, "", newFile);
      ADD_FAILURE() << "no error";
    } catch (const EKLXDeprecated& E) {
      EXPECT_EQ(E.Message(), "not on this server");
    }
    ExpectNothingStored("server error");
    FServer.SetFaults({});
  }
  {
    // The peer drops the connection when the first packet arrives.
    TPeerFaults faults;
    faults.CloseAtCall = static_cast<int>(FServer.CallLog().size()) + 2;
    FServer.SetFaults(faults);
    TNewFile newFile = NewFileRecord("failing.bin");
    try {
      BackupNew(path, TQNChunkType::FIXED_1M_XXHASH, "", newFile);
      ADD_FAILURE() << "no error";
    } catch (const EIOException& E) {
      SUCCEED() << E.ClassName() << ": " << E.Message();
    } catch (const QNPlatform::ESynapseError& E) {
      SUCCEED() << E.ClassName() << ": " << E.Message();
    }
    EXPECT_TRUE(FStore.Versions().empty());
    EXPECT_FALSE(FFacade->Connected());
  }
}

}  // namespace
