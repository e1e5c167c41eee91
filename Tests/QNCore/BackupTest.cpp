// The engine base and the factory: packet budget, refusal of a budget below the minimum block
// size, the file's status and free space, progress and the stop request of the creating thread,
// the engine chosen by chunk type; and the catalog's file and version shapes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <stop_token>
#include <thread>

#include "Common/TTestFolder.h"
#include "QNCore/UAccount.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackup.h"
#include "QNCore/UBackupDynamic.h"
#include "QNCore/UBackupFixedLegacy.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;

namespace {

const char* const SECRET_LEVEL1 = "5EBE2294ECD0E0F08EAB7690D2A6EE69";  // MD5("secret")
const char* const SECRET_LEVEL3 = "09C510DF26465AEE2F81E716DF44A3B7";

// The base alone: DoBackup only notes that it ran.
class TProbeBackup final : public TCustomBackup {
 public:
  using TCustomBackup::TCustomBackup;
  using TCustomBackup::FireProgress;
  bool Ran = false;
  std::int64_t OnDiskFileSize() const { return FOnDiskFileSize; }

 protected:
  void DoBackup() override { Ran = true; }
};

// A connection of a session that never connects: the base only reads its buffer size and
// reports progress through the session.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    UseSettings({});
    FSession.SetOnProgressEvent([this](void*, TFileOperation Operation, std::int64_t Position, std::int64_t Size) {
      FReports.push_back({Operation, Position, Size});
    });
  }
  ~BackupTest() override { TEnvironment::LoadFrom([](std::string_view) { return std::string(); }); }
  // The Advanced settings Values (the others at their defaults), and a connection built on them.
  void UseSettings(std::map<std::string, std::string> Values) {
    TEnvironment::LoadFrom([Values](std::string_view Name) {
      const auto it = Values.find(std::string(Name));
      return it == Values.end() ? std::string() : it->second;
    });
    FConnection = std::make_unique<TConnection>(FSession);
  }
  std::string File(std::int64_t Size) {
    const std::string path = QNTests::WriteFile(FFolder / "file.bin", std::string(static_cast<std::size_t>(Size), 'x'));
    const timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  struct TReport {
    TFileOperation Operation;
    std::int64_t Position, EstimatedSize;
  };
  QNTests::TTestFolder FFolder;
  TActiveVyr FSession;
  std::unique_ptr<TConnection> FConnection;
  std::vector<TReport> FReports;
};

TEST_F(BackupTest, PacketBudgetIsNineTenthsRoundedHalfToEven) {
  const struct {
    int MaxOutBufferSize, Budget;
  } rows[] = {
      {10485760, 9437184},  // exactly 9437184
      {10485765, 9437188},  // 9437188.5: the even neighbour below
      {10485775, 9437198},  // 9437197.5: the even neighbour above
      {10485761, 9437185},  // 9437184.9
      {10240, 9216},        // both bounds meet
      {5000, 3976},         // M - 1024 is the smaller
  };
  for (const auto& row : rows)
    EXPECT_EQ(TCustomBackup::ComputeMaxPacketSize(row.MaxOutBufferSize), row.Budget) << row.MaxOutBufferSize;
}

TEST_F(BackupTest, BudgetBelowTheMinimumBlockSizeRefusesTheEngine) {
  // MaxOutBufferSize is never below 10485760, whose budget is 9437184.
  UseSettings({{"MaxOutBufferSize", "1000"}, {"MinBlockSize", "9437184"}});
  EXPECT_EQ(TProbeBackup(*FConnection, File(1), "", 10).MaxPacketSize(), 9437184);
  UseSettings({{"MinBlockSize", "9437185"}});
  try {
    TProbeBackup probe(*FConnection, File(1), "", 10);
    ADD_FAILURE() << "created";
  } catch (const EBackup& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsg("PacketTooSmall"));
  }
}

TEST_F(BackupTest, BackupTakesTheFileStatusAfterTheSpaceCheck) {
  const std::string path = File(1000);
  QNUtils::TStatData stat;
  ASSERT_TRUE(QNUtils::TWin32File::Stat(path, stat));

  TProbeBackup refused(*FConnection, path, "", 999);
  EXPECT_THROW(refused.Backup(), EBbackupNotEnoughSpace);
  EXPECT_FALSE(refused.Ran);

  TProbeBackup plain(*FConnection, path, "", 1000);
  plain.Backup();
  EXPECT_TRUE(plain.Ran);
  EXPECT_EQ(plain.OnDiskFileSize(), 1000);
  EXPECT_EQ(plain.NewVersion().Size, 0);
  EXPECT_EQ(plain.NewVersion().LastWriteDate, 1700000000);
  EXPECT_EQ(plain.NewVersion().LastAccessDate, 1600000000);
  EXPECT_EQ(plain.NewVersion().Win32Attributes, stat.FileAttributes);
  EXPECT_EQ(plain.NewVersion().UTF3MD5HexPassPhrase, "") << "no pass phrase, no verifier";

  TProbeBackup encrypted(*FConnection, path, SECRET_LEVEL1, 1000);
  EXPECT_EQ(encrypted.NewVersion().UTF3MD5HexPassPhrase, SECRET_LEVEL3);

  TProbeBackup missing(*FConnection, FFolder / "missing.bin", "", 1000);
  try {
    missing.Backup();
    ADD_FAILURE() << "no error";
  } catch (const EBackup& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("FileStatError", FFolder / "missing.bin"));
  }
  EXPECT_FALSE(missing.Ran);
}

TEST_F(BackupTest, ProgressAbortsOnceTheCreatingThreadIsAskedToStop) {
  std::stop_source stop;
  std::unique_ptr<TProbeBackup> probe;
  {
    TInterruptibleThredHelper::TRegistration registration(stop.get_token());
    EXPECT_FALSE(TInterruptibleThredHelper::CurrentThread().IsTerminated());
    probe = std::make_unique<TProbeBackup>(*FConnection, File(10), "", 10);
  }
  probe->Backup();
  probe->FireProgress(TFileOperation::foLookup);
  ASSERT_EQ(FReports.size(), 1u);
  EXPECT_EQ(FReports[0].Operation, TFileOperation::foLookup);
  EXPECT_EQ(FReports[0].EstimatedSize, 10);

  stop.request_stop();
  EXPECT_FALSE(TInterruptibleThredHelper::CurrentThread().IsTerminated()) << "the registration has ended";
  // The engine keeps its creator's request, whichever of its threads reports.
  std::exception_ptr raised;
  std::thread([&] {
    try {
      probe->FireProgress(TFileOperation::foBackup);
    } catch (...) {
      raised = std::current_exception();
    }
  }).join();
  EXPECT_THROW(std::rethrow_exception(raised), QNUtils::EAbort);
  EXPECT_EQ(FReports.size(), 2u) << "the report goes out before the abort";
}

TEST_F(BackupTest, RegistrationsNest) {
  std::stop_source outer, inner;
  TInterruptibleThredHelper::TRegistration a(outer.get_token());
  {
    TInterruptibleThredHelper::TRegistration b(inner.get_token());
    inner.request_stop();
    EXPECT_TRUE(TInterruptibleThredHelper::CurrentThread().IsTerminated());
  }
  EXPECT_FALSE(TInterruptibleThredHelper::CurrentThread().IsTerminated());
  outer.request_stop();
  EXPECT_TRUE(TInterruptibleThredHelper::CurrentThread().IsTerminated());
}

TEST_F(BackupTest, FactoryChoosesTheEngineByTheCatalogPathsChunkType) {
  TProfileValues values;
  values.ChunkerTypeFilters = "*.iso=FIXED_1M_XXHASH|*.raw=NULL_CHUNK|*.db=FIXED_64K_MD5";
  // An account working offline: only its profile counts here.
  const TAccount account(nullptr, "bob", "", std::make_shared<TProfile>(values), TCacheStrategy::csRead);
  const struct {
    const char* Path;
    bool Legacy;
    int ChunkerId;  // of the chunk engine's version
  } rows[] = {
      {"/data/notes.txt", true, 0},     // the default row "*"
      {"/data/a.zip", false, -102},     // an archive row
      {"/data/REPORT.ZIP", false, -102},
      {"/data/disk.iso", false, -2},    // a profile row
      {"/data/image.raw", true, 0},     // NULL_CHUNK is marked legacy
      {"/data/base.db", true, 0},
  };
  const std::string translated = File(10);  // the snapshot's name does not count
  for (const auto& row : rows) {
    const auto engine = TBackupFactory::CreateBackupObject(account, *FConnection, row.Path, translated, "", 10);
    ASSERT_TRUE(engine) << row.Path;
    if (row.Legacy) {
      EXPECT_TRUE(dynamic_cast<TBackupFixedLegacy*>(engine.get())) << row.Path;
    } else {
      ASSERT_TRUE(dynamic_cast<TBackupDynamic*>(engine.get())) << row.Path;
      EXPECT_EQ(engine->NewVersion().ChunkerId, row.ChunkerId) << row.Path;
    }
  }
}

TEST_F(BackupTest, ChunkEngineRefusesLegacyTypes) {
  for (const TQNChunkType type : {TQNChunkType::NULL_CHUNK, TQNChunkType::FIXED_64K_MD5, TQNChunkType::FIXED_4M_MD5})
    EXPECT_THROW(TBackupDynamic(type, *FConnection, File(1), "", 10), QNUtils::EAssertionFailed)
        << TQNChunkTypeHelper::ToString(type);
}

TEST(CatalogShapes, LatestAndOldestAreTheLiveVersionsByOrder) {
  TFile file(nullptr, nullptr, 7, "a.txt", 3);
  TVersion v1(nullptr, &file, 11, 0, 0, 100, TQNChunkType::FIXED_4M_MD5, 10, 1, 0x20, "");
  TVersion v3(nullptr, &file, 13, 0, 0, 300, TQNChunkType::FIXED_4M_MD5, 30, 3, 0x20, SECRET_LEVEL3);
  TVersion v3b(nullptr, &file, 14, 0, 0, 301, TQNChunkType::FIXED_4M_MD5, 31, 3, 0x20, "");
  TVersion v2(nullptr, &file, 12, 0, 0, 200, TQNChunkType::FIXED_4M_MD5, 20, 2, 0x20, "");
  EXPECT_EQ(file.LatestVersion(), &v3) << "the first of equal orders";
  EXPECT_EQ(file.OldestVersion(), &v1);
  EXPECT_EQ(file.VersionsCount(), 4);
  EXPECT_TRUE(v3.Encrypted());
  EXPECT_FALSE(v1.Encrypted());
  EXPECT_EQ(v3.File(), &file);
  v3.SetDeleted(true);
  v1.SetDeleted(true);
  EXPECT_EQ(file.LatestVersion(), &v3b);
  EXPECT_EQ(file.OldestVersion(), &v2);
  EXPECT_EQ(file.VersionsCount(), 2);
  EXPECT_EQ(file.ValidChildrenCount(), 2);
  EXPECT_EQ(file.ChildrenCount(), 4);
  TFile empty(nullptr, nullptr, 8, "b.txt", 3);
  EXPECT_EQ(empty.LatestVersion(), nullptr);
  EXPECT_EQ(empty.OldestVersion(), nullptr);
}

}  // namespace
