// The batch planner against a real temporary tree and a catalog built in memory (an account
// working offline): which actions a backup, a restore in place, a restore to another folder and
// a purge plan for each state of a file or folder, the checks of the modes, the restore-to
// paths (which never leave the target), the exclusion map, the purge selection and the folder
// sync state.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BackupTestSupport.h"
#include "Common/TTestFolder.h"
#include "QNCore/UAccount.h"
#include "QNCore/UBatch.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UProfile.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"
#include "TreeTestSupport.h"

using namespace QNCore;
using Nature = TBatchHelper::TEntryBackupSetNature;

namespace {

constexpr std::int64_t T0 = 1'600'000'000;  // Unix seconds of every "unchanged" file

QNUtils::TDateTime UnixTime(std::int64_t Seconds) { return QNUtils::UnixMSecsToDateTime(Seconds * 1000); }

// The diary lines a plan reports.
class TCaptureAppender final : public QNLogHelper::IAppender {
 public:
  void Append(QNLogHelper::TSeverity Severity, const std::string& Message, std::int32_t, bool) override {
    Lines.push_back(std::to_string(Severity) + " " + Message);
  }
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}
  std::vector<std::string> Lines;
};

// Holds an exclusive lock on a file, as a database server holds its files.
class TLockedFile {
 public:
  explicit TLockedFile(const std::string& Path) : FFd(open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(flock(FFd, LOCK_EX), 0) << Path;
  }
  ~TLockedFile() { close(FFd); }
  TLockedFile(const TLockedFile&) = delete;
  TLockedFile& operator=(const TLockedFile&) = delete;

 private:
  int FFd;
};

class BatchPlanningTest : public ::testing::Test {
 protected:
  BatchPlanningTest() {
    TProfileValues values;
    values.UTFMD5HexPassPhrase = QNCoreTest::SECRET_LEVEL1;
    FAccount = std::make_unique<TAccount>(nullptr, "bob", "", std::make_shared<TProfile>(values),
                                          TCacheStrategy::csRead);
    FCatalog = std::make_unique<TCatalog>(*FAccount, nullptr);
    FDrive = FCatalog->NewDirectory(FCatalog->Win32FileSystem(), NextId(), "/");
    FSet = FCatalog->AddBackupSet(NextId(), "Documents");
    FHelper = std::make_unique<TBatchHelper>();
    FHelper->Context()->GetAppender()->RegisterAppender(FDiary);
  }

  std::int64_t NextId() { return ++FLastId; }
  std::string Root() const { return FFolder.Path(); }
  std::string Path(const std::string& Relative) const { return FFolder / Relative; }

  // The catalog folder of a local path, its missing folders made.
  TDirectory* CatDir(const std::string& AbsolutePath) {
    TEntry* current = FDrive;
    for (const auto& part : std::filesystem::path(AbsolutePath).relative_path()) {
      TEntry* child = current->FindChildNoCase(part.string());
      current = child ? child : FCatalog->NewDirectory(*current, NextId(), part.string());
    }
    return dynamic_cast<TDirectory*>(current);
  }
  TVersion* AddVersion(TFile* File, std::int64_t Order, std::int64_t Size, std::int64_t Written,
                       const std::string& Hash = "") {
    TVersionRec rec;
    rec.Id = NextId();
    rec.File_ = File->Id();
    rec.Size = Size;
    rec.Order = Order;
    rec.LastWriteDate = rec.CreationDate = rec.LastAccessDate = Written;
    rec.ChunkerId = 4194304;  // FIXED_4M_MD5
    rec.UTF3MD5HexPassPhrase = Hash;
    return FCatalog->NewVersion(*File, rec);
  }
  // A catalog file under the test folder with one version.
  TFile* CatFile(const std::string& Relative, std::int64_t Size, std::int64_t Written, const std::string& Hash = "") {
    const std::filesystem::path path(Path(Relative));
    TFile* file = FCatalog->NewFile(*CatDir(path.parent_path().string()), NextId(), path.filename().string(), 5);
    AddVersion(file, 1, Size, Written, Hash);
    return file;
  }
  // A local file with that content, written at Written.
  std::string Local(const std::string& Relative, const std::string& Content, std::int64_t Written = T0) {
    const std::string path = FFolder.Write(Relative, Content);
    QNCoreTest::SetTimes(path, UnixTime(Written));
    return path;
  }
  // Both sides the same.
  TFile* Same(const std::string& Relative, const std::string& Content = "same") {
    Local(Relative, Content);
    return CatFile(Relative, static_cast<std::int64_t>(Content.size()), T0);
  }

  // "action path[@order][ -> target]", paths shown from the test folder ("~").
  std::string Rel(const std::string& Path) const {
    return Path.rfind(Root(), 0) == 0 ? "~" + Path.substr(Root().size()) : Path;
  }
  std::string Describe(const TBatchElement& Element) const {
    std::string text(EnumName(Element.Action));
    std::string path = Element.LocalPath;
    if (path.empty() && Element.RemoteFile) path = Element.RemoteFile->Get_Path();
    if (path.empty() && Element.RemoteDir) path = Element.RemoteDir->Get_Path();
    text += " " + Rel(path);
    if (Element.RemoteVersion) text += "@" + std::to_string(Element.RemoteVersion->Order());
    if (!Element.DestPath.empty() && Element.DestPath != Element.LocalPath) text += " -> " + Rel(Element.DestPath);
    return text;
  }

  // A plan on a cleared planner, as the engine makes one.
  std::vector<std::string> Plan(TBatchMode Mode, double PurgeBefore = -1, std::vector<TEntry*> Entries = {},
                                const std::string& Target = "", double RestoreUntil = -1) {
    FHelper->Clear();
    FHelper->SetBackupSet(FSet);
    FHelper->Entries() = std::move(Entries);
    FHelper->SetTargetDir(Target);
    FHelper->SetRestoreVersionsUntil(QNUtils::TDateTime(RestoreUntil));
    FHelper->SetPurgeDeletedVersionsBefore(QNUtils::TDateTime(PurgeBefore));
    FHelper->ShellHelper()->SetPatternFilters("*.tmp");
    FActions->Clear();
    FHelper->Reset(FActions, Mode);
    std::vector<std::string> lines;
    for (bool more = FActions->First() && FActions->MoveNext(); more; more = FActions->MoveNext())
      lines.push_back(Describe(FActions->GetCurrent()));
    return lines;
  }

  QNTests::TTestFolder FFolder;
  std::unique_ptr<TAccount> FAccount;
  std::unique_ptr<TCatalog> FCatalog;
  TDirectory* FDrive = nullptr;
  TBackupSet* FSet = nullptr;
  std::int64_t FLastId = 0;
  std::unique_ptr<TBatchHelper> FHelper;
  std::shared_ptr<TCaptureAppender> FDiary = std::make_shared<TCaptureAppender>();
  std::shared_ptr<TBatchActions> FActions = std::make_shared<TBatchActions>();
};

using enum TBatchModeElt;
using Lines = std::vector<std::string>;

// The shell lists sub-folders in the order the file system gives them: what the local side adds
// is compared without order.
Lines Sorted(Lines Plan) {
  std::sort(Plan.begin(), Plan.end());
  return Plan;
}

// The tree every table below plans: one file or folder per state.
class BatchPlanningStates : public BatchPlanningTest {
 protected:
  BatchPlanningStates() {
    FData = CatDir(Path("data"));
    FSet->AppendEntry(*FData, false);
    Same("data/same.txt");
    Local("data/changed.txt", "longer now");
    CatFile("data/changed.txt", 4, T0);
    Local("data/newer.txt", "same", T0 + 3600);
    CatFile("data/newer.txt", 4, T0);
    Local("data/older.txt", "same", T0 - 3600);
    CatFile("data/older.txt", 4, T0);
    CatFile("data/gone.txt", 4, T0);
    Same("data/base.db");
    Same("data/free.db");
    Same("data/cache.tmp");  // filtered out locally
    FSkip = CatDir(Path("data/skip"));
    FSet->AppendEntry(*FSkip, false);  // an exclusion: below the set's folder
    Local("data/skip/a.txt", "changed");
    CatFile("data/skip/a.txt", 1, T0);
    CatFile("data/lost/l1.txt", 1, T0);
    CatFile("data/lost/l2.txt", 1, T0);
    Local("data/new.txt", "new");
    Local("data/new.tmp", "filtered");
    Local("data/skip/new.txt", "new");
    std::filesystem::create_directories(Path("data/empty"));
    Local("data/fresh/f.txt", "new");
    EXPECT_TRUE(FSet->Get_Entries(1)->Get_Excluded());
  }

  TDirectory* FData = nullptr;
  TDirectory* FSkip = nullptr;
};

TEST_F(BatchPlanningStates, BackupPlansChangedAndNewFilesAndLockedDatabases) {
  TLockedFile lock(Path("data/base.db"));
  EXPECT_EQ(Sorted(Plan({bmBackup})), Sorted({
                                  "baBackupNewVersion ~/data/changed.txt",
                                  "baBackupNewVersion ~/data/newer.txt",
                                  "baBackupNewVersion ~/data/base.db",
                                  "baCreateRemoteDir ~/data/empty",
                                  "baBackupNewFile ~/data/fresh/f.txt",
                                  "baBackupNewFile ~/data/new.txt",
                              }));
  EXPECT_TRUE(FDiary->Lines.empty());
  EXPECT_EQ(FActions->GetFileToBackupCount(), 3);
  EXPECT_EQ(FActions->GetNewFileToBackupCount(), 2);
  EXPECT_EQ(FHelper->Context()->GetBatchState()->GetActionCount(), 6);
  // The set's folder joined the entries.
  EXPECT_EQ(FHelper->Entries(), std::vector<TEntry*>{FData});
}

TEST_F(BatchPlanningStates, AnUnlockedDatabaseWithEqualDateAndSizeIsSynced) {
  const Lines plan = Plan({bmBackup});
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "baBackupNewVersion ~/data/base.db"), 0);
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "baBackupNewVersion ~/data/free.db"), 0);
  TLockedFile lock(Path("data/free.db"));
  EXPECT_TRUE(TBatchHelper::CheckSQLServerFileLocked(Path("data/free.db")));
  const Lines locked = Plan({bmBackup});
  EXPECT_EQ(std::count(locked.begin(), locked.end(), "baBackupNewVersion ~/data/free.db"), 1);
  // Only database and disk-image extensions count.
  Same("data/held.txt");
  TLockedFile other(Path("data/held.txt"));
  EXPECT_FALSE(TBatchHelper::CheckSQLServerFileLocked(Path("data/held.txt")));
  Same("data/IMAGE.VHDX");
  TLockedFile image(Path("data/IMAGE.VHDX"));
  EXPECT_TRUE(TBatchHelper::CheckSQLServerFileLocked(Path("data/IMAGE.VHDX")));
}

TEST_F(BatchPlanningStates, BackupWithoutDateCheckSendsEveryKnownFileAgain) {
  EXPECT_EQ(Sorted(Plan({bmBackup, bmNoCheckDateTime})), Sorted({
                                                     "baBackupNewVersion ~/data/same.txt",
                                                     "baBackupNewVersion ~/data/changed.txt",
                                                     "baBackupNewVersion ~/data/newer.txt",
                                                     "baBackupNewVersion ~/data/older.txt",
                                                     "baBackupNewVersion ~/data/base.db",
                                                     "baBackupNewVersion ~/data/free.db",
                                                     "baCreateRemoteDir ~/data/empty",
                                                     "baBackupNewFile ~/data/fresh/f.txt",
                                                     "baBackupNewFile ~/data/new.txt",
                                                 }));
}

TEST_F(BatchPlanningStates, BackupWithPurgePurgesDeletedAndFilteredFilesThenTheEmptiedFolder) {
  const Lines plan = Plan({bmBackup}, 0.0);
  ASSERT_EQ(plan.size(), 10u);
  // The catalog's side comes in the catalog's order, a folder after its files; then the local side.
  EXPECT_EQ(Lines(plan.begin(), plan.begin() + 7), (Lines{
                                                       "baBackupNewVersion ~/data/changed.txt",
                                                       "baBackupNewVersion ~/data/newer.txt",
                                                       "baPurge ~/data/gone.txt",
                                                       "baPurge ~/data/cache.tmp",
                                                       "baPurge ~/data/lost/l1.txt",
                                                       "baPurge ~/data/lost/l2.txt",
                                                       "baPurge ~/data/lost",
                                                   }));
  EXPECT_EQ(Sorted(Lines(plan.begin() + 7, plan.end())), Sorted({
                                                             "baCreateRemoteDir ~/data/empty",
                                                             "baBackupNewFile ~/data/fresh/f.txt",
                                                             "baBackupNewFile ~/data/new.txt",
                                                         }));
  EXPECT_TRUE(FHelper->BatchMode().Contains(bmPurgeDeletedFiles));
  EXPECT_EQ(FActions->GetFileToPurgeCount(), 5);
}

TEST_F(BatchPlanningStates, APurgeAloneWalksFromTheRoot) {
  // The clean-up of the settings: no set, the file-system root as the one entry.
  FSet = nullptr;
  EXPECT_EQ(Plan({bmPurgeDeletedFiles}, 0.0, {&FCatalog->Win32FileSystem()}),
            (Lines{
                "baPurge ~/data/gone.txt",
                "baPurge ~/data/cache.tmp",
                "baPurge ~/data/lost/l1.txt",
                "baPurge ~/data/lost/l2.txt",
                "baPurge ~/data/lost",
            }));
}

TEST_F(BatchPlanningStates, RestoreInPlaceFetchesMissingAndOlderFilesAndNeverPurges) {
  const Lines expected{
      "baRestore ~/data/older.txt@1",
      "baRestore ~/data/gone.txt@1",
      "baCreateLocalDir ~/data/lost",
      "baRestore ~/data/lost/l1.txt@1",
      "baRestore ~/data/lost/l2.txt@1",
  };
  EXPECT_EQ(Plan({bmRestore}), expected);
  // A purge date given with a restore plans no purge.
  EXPECT_EQ(Plan({bmRestore}, 0.0), expected);
  EXPECT_EQ(Plan({bmRestore, bmPurgeDeletedFiles}, 0.0), expected);
  EXPECT_EQ(FActions->GetFileToPurgeCount(), 0);
  EXPECT_TRUE(FDiary->Lines.empty());
}

TEST_F(BatchPlanningStates, RestoreInPlaceWithoutDateCheckOverwritesEveryFile) {
  const Lines plan = Plan({bmRestore, bmNoCheckDateTime});
  EXPECT_EQ(plan.size(), 11u);
  EXPECT_EQ(plan.front(), "baRestore ~/data/same.txt@1");
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "baRestore ~/data/newer.txt@1"), 1);
}

TEST_F(BatchPlanningStates, RestoreToASelectedFolderLandsUnderTheTarget) {
  const std::string target = Path("target");
  // A target file that already has the version's date is left alone. No purge either, although
  // files are missing locally.
  Local("target/data/older.txt", "xxxx", T0);
  EXPECT_EQ(Plan({bmRestore, bmRestoreTo}, 0.0, {FData}, target),
            (Lines{
                "baRestoreCopyTo ~/data/same.txt@1 -> ~/target/data/same.txt",
                "baRestore ~/data/changed.txt@1 -> ~/target/data/changed.txt",
                "baRestore ~/data/newer.txt@1 -> ~/target/data/newer.txt",
                "baRestore ~/data/gone.txt@1 -> ~/target/data/gone.txt",
                "baRestoreCopyTo ~/data/base.db@1 -> ~/target/data/base.db",
                "baRestoreCopyTo ~/data/free.db@1 -> ~/target/data/free.db",
                "baRestoreCopyTo ~/data/cache.tmp@1 -> ~/target/data/cache.tmp",
                "baCreateLocalDir ~/data/lost -> ~/target/data/lost",
                "baRestore ~/data/lost/l1.txt@1 -> ~/target/data/lost/l1.txt",
                "baRestore ~/data/lost/l2.txt@1 -> ~/target/data/lost/l2.txt",
            }));
  EXPECT_EQ(FHelper->TargetDir(), target + "/");
}

TEST_F(BatchPlanningStates, RestoreToADriveLevelSelectionKeepsTheWholePath) {
  const std::string target = Path("target") + "/";
  const Lines plan = Plan({bmRestore, bmRestoreTo, bmNoCheckDateTime}, -1, {FDrive}, target);
  const std::string inside = "~/target" + Root();  // the test folder's own path below the target
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.front(), "baCreateLocalDir / -> ~/target/");
  EXPECT_NE(std::find(plan.begin(), plan.end(), "baRestore ~/data/same.txt@1 -> " + inside + "/data/same.txt"),
            plan.end());
  // Another system's drive keeps its name as a folder.
  EXPECT_EQ(FHelper->TranslateRestorePath("C:/Data/a.txt"), target + "C_/Data/a.txt");
  EXPECT_THROW(FHelper->TranslateRestorePath("Data/a.txt"), QNUtils::EAssertionFailed);
  EXPECT_THROW(FHelper->TranslateRestorePath("/Data/../../a.txt"), QNUtils::EAssertionFailed);
}

TEST_F(BatchPlanningStates, RestorePathsNeverLeaveTheTarget) {
  const std::string target = Path("target") + "/";
  Plan({bmRestore, bmRestoreTo}, -1, {FData}, target);
  // The selected folder's parent is stripped; anything that is not below it is refused.
  EXPECT_EQ(FHelper->TranslateRestorePath(Path("data/x/y.txt")), target + "data/x/y.txt");
  EXPECT_THROW(FHelper->TranslateRestorePath("/etc/passwd"), QNUtils::EAssertionFailed);
  EXPECT_THROW(FHelper->TranslateRestorePath(Path("data/../../../etc/passwd")), QNUtils::EAssertionFailed);
  // A catalog name that the loader would have refused still cannot lead out of the target.
  TDirectory* up = FCatalog->NewDirectory(*FData, NextId(), "..");
  FCatalog->NewFile(*up, NextId(), "escaped", 5);
  EXPECT_THROW(Plan({bmRestore, bmRestoreTo}, -1, {FData}, target), QNUtils::EAssertionFailed);
  EXPECT_FALSE(std::filesystem::exists(Path("escaped")));
  // Without restore-to nothing is translated.
  Plan({bmRestore}, -1, {FSkip});
  EXPECT_EQ(FHelper->TranslateRestorePath("/etc/passwd"), "/etc/passwd");
}

TEST_F(BatchPlanningTest, RestoreToASelectedFileOrVersion) {
  TFile* file = CatFile("data/docs/a.txt", 3, T0);
  TVersion* old = AddVersion(file, 0, 2, T0 - 86400);
  const std::string target = Path("R") + "/";
  EXPECT_EQ(Plan({bmRestore, bmRestoreTo}, -1, {file}, target), (Lines{"baRestore ~/data/docs/a.txt@1 -> ~/R/a.txt"}));
  EXPECT_EQ(Plan({bmRestore, bmRestoreTo}, -1, {old}, target), (Lines{"baRestore ~/data/docs/a.txt@0 -> ~/R/a.txt"}));
  // A restore point picks the version of that time.
  EXPECT_EQ(Plan({bmRestore, bmRestoreTo}, -1, {file}, target, UnixTime(T0 - 3600).Value),
            (Lines{"baRestore ~/data/docs/a.txt@0 -> ~/R/a.txt"}));
  EXPECT_TRUE(FHelper->BatchMode().Contains(bmRestoreUntil));
  // The selected folder itself lands in the target.
  EXPECT_EQ(Plan({bmRestore, bmRestoreTo}, -1, {file->Parent()}, target),
            (Lines{"baCreateLocalDir ~/data/docs -> ~/R/docs", "baRestore ~/data/docs/a.txt@1 -> ~/R/docs/a.txt"}));
}

TEST_F(BatchPlanningTest, InvalidModesRaiseBeforeAnyAction) {
  TDirectory* data = CatDir(Path("data"));
  FSet->AppendEntry(*data, false);
  Local("data/new.txt", "new");
  const struct {
    const char* Name;
    TBatchMode Mode;
    double Purge, Until;
    std::vector<TEntry*> Entries;
    std::string Target;
    bool WithSet;
  } rows[] = {
      {"no backup, purge or restore", {bmNoCheckDateTime}, -1, -1, {}, "", true},
      {"backup with restore point", {bmBackup, bmRestoreUntil}, -1, -1, {}, "", true},
      {"restore point without date", {bmRestore, bmRestoreUntil}, -1, -1, {}, "", true},
      {"purge without date", {bmPurgeDeletedFiles}, -1, -1, {}, "", true},
      {"backup of entries", {bmBackup}, -1, -1, {data}, "", true},
      {"backup without set", {bmBackup}, -1, -1, {}, "", false},
      {"restore-to without target", {bmRestore, bmRestoreTo}, -1, -1, {}, "", true},
  };
  for (const auto& row : rows) {
    FHelper->Clear();
    if (row.WithSet) FHelper->SetBackupSet(FSet);
    FHelper->Entries() = row.Entries;
    FHelper->SetTargetDir(row.Target);
    FHelper->SetRestoreVersionsUntil(QNUtils::TDateTime(row.Until));
    FHelper->SetPurgeDeletedVersionsBefore(QNUtils::TDateTime(row.Purge));
    FActions->Clear();
    try {
      FHelper->Reset(FActions, row.Mode);
      ADD_FAILURE() << row.Name << ": no exception";
    } catch (const QNUtils::Exception& E) {
      EXPECT_EQ(E.Message(), QNUtils::ResMsg("IllegalArgument")) << row.Name;
    }
    EXPECT_EQ(FActions->GetTotalCount(), 0) << row.Name;
  }
  // The list is bound only while planning runs: a null one is refused.
  EXPECT_THROW(FHelper->Reset(std::shared_ptr<IBatchActions>(), {bmBackup}), QNUtils::EAssertionFailed);
}

TEST_F(BatchPlanningTest, DatesAndPurgeMode) {
  TBatchHelper helper;
  EXPECT_EQ(helper.PurgeDeletedVersionsBefore().Value, -1.0) << "no purge until a date is set";
  EXPECT_EQ(helper.RestoreVersionsUntil().Value, 0.0);
  EXPECT_FALSE(helper.BatchMode().Contains(bmPurgeDeletedFiles));
  helper.SetPurgeDeletedVersionsBefore(QNUtils::TDateTime(0.0));
  EXPECT_TRUE(helper.BatchMode().Contains(bmPurgeDeletedFiles));
  helper.SetPurgeDeletedVersionsBefore(QNUtils::TDateTime(-5.0));
  EXPECT_EQ(helper.PurgeDeletedVersionsBefore().Value, -1.0);
  EXPECT_FALSE(helper.BatchMode().Contains(bmPurgeDeletedFiles));
  helper.SetTargetDir("/r");
  EXPECT_EQ(helper.TargetDir(), "/r/");
  helper.SetTargetDir("");
  EXPECT_EQ(helper.TargetDir(), "");
  helper.SetRestoreVersionsUntil(QNUtils::TDateTime(3.0));
  helper.Clear();
  EXPECT_EQ(helper.RestoreVersionsUntil().Value, -1.0);
  EXPECT_EQ(helper.PurgeDeletedVersionsBefore().Value, -1.0);
  EXPECT_EQ(helper.BatchMode(), TBatchMode{});
}

TEST_F(BatchPlanningTest, PurgeSelectionByDate) {
  TFile* file = CatFile("f.txt", 1, T0);  // order 1, written at T0
  TVersion* newer = AddVersion(file, 2, 1, T0 + 86400);
  TVersion* older = file->OldestVersion();
  TFile* empty = FCatalog->NewFile(*CatDir(Root()), NextId(), "empty.txt", 5);
  const struct {
    double Before;
    bool Older, Newer;
    int Count, EmptyCount;
  } rows[] = {
      {-1, false, false, 0, 0},                             // no purge
      {0, true, true, 2, 1},                                // everything
      {UnixTime(T0 + 3600).Value, true, false, 1, 1},       // what was written before the date
      {UnixTime(T0).Value, false, false, 0, 1},             // not the version written at it
  };
  for (const auto& row : rows) {
    FHelper->SetPurgeDeletedVersionsBefore(QNUtils::TDateTime(row.Before));
    EXPECT_EQ(FHelper->IsVersionPurgeable(older), row.Older) << row.Before;
    EXPECT_EQ(FHelper->IsVersionPurgeable(newer), row.Newer) << row.Before;
    EXPECT_EQ(FHelper->VersionToPurgeCount(file), row.Count) << row.Before;
    EXPECT_EQ(FHelper->VersionToPurgeCount(empty), row.EmptyCount) << row.Before;
  }
  // A deleted file with one old version of two: that version alone goes, the file stays.
  EXPECT_EQ(Plan({bmPurgeDeletedFiles}, UnixTime(T0 + 3600).Value, {file}), (Lines{"baPurge ~/f.txt@1"}));
  newer->SetDeleted(true);
  EXPECT_EQ(Plan({bmPurgeDeletedFiles}, UnixTime(T0 + 3600).Value, {file}), (Lines{"baPurge ~/f.txt"}));
}

TEST_F(BatchPlanningTest, AMissingFolderWithAVersionToKeepIsNotPurged) {
  TDirectory* lost = CatDir(Path("lost"));
  CatFile("lost/old.txt", 1, T0);
  TFile* kept = CatFile("lost/sub/kept.txt", 1, T0);
  AddVersion(kept, 2, 1, T0 + 86400);
  EXPECT_EQ(Plan({bmPurgeDeletedFiles}, UnixTime(T0 + 3600).Value, {lost}),
            (Lines{"baPurge ~/lost/old.txt", "baPurge ~/lost/sub/kept.txt@1"}));
}

TEST_F(BatchPlanningTest, EncryptionStateChangeSendsTheFileAgain) {
  TDirectory* data = CatDir(Path("data"));
  FSet->AppendEntry(*data, true);
  Same("data/plain.txt");  // stored without pass phrase, the set now encrypts
  Local("data/secret.txt", "same");
  CatFile("data/secret.txt", 4, T0, QNCoreTest::SECRET_LEVEL3);
  Local("data/foreign.txt", "same");
  CatFile("data/foreign.txt", 4, T0, "0123456789ABCDEF0123456789ABCDEF");  // another pass phrase
  EXPECT_EQ(Plan({bmBackup}), (Lines{"baBackupNewVersion ~/data/plain.txt", "baBackupNewVersion ~/data/foreign.txt"}));
  FActions->First();
  FActions->MoveNext();
  EXPECT_TRUE(FActions->GetCurrent().Encrypted);
  // A set without encryption wants the encrypted copies sent again in the clear.
  FSet = FCatalog->AddBackupSet(NextId(), "Plain");
  FSet->AppendEntry(*data, false);
  EXPECT_EQ(Plan({bmBackup}), (Lines{"baBackupNewVersion ~/data/secret.txt", "baBackupNewVersion ~/data/foreign.txt"}));
}

TEST_F(BatchPlanningTest, NewSubFolders) {
  TDirectory* data = CatDir(Path("data"));
  FSet->AppendEntry(*data, false);
  std::filesystem::create_directories(Path("data/only/empty"));
  Local("data/withfile/deep/f.txt", "x");
  // The deepest empty folder is made; a folder with files comes with its first file.
  EXPECT_EQ(Sorted(Plan({bmBackup})), Sorted({
                                  "baCreateRemoteDir ~/data/only/empty",
                                  "baBackupNewFile ~/data/withfile/deep/f.txt",
                              }));
}

TEST_F(BatchPlanningTest, UnreachableRootsAreReportedAndSkipped) {
  TDirectory* data = CatDir(Path("data"));
  TDirectory* missing = CatDir(Path("missing"));
  FSet->AppendEntry(*missing, false);
  FSet->AppendEntry(*data, false);
  CatFile("missing/m.txt", 1, T0);
  Local("data/new.txt", "x");
  EXPECT_EQ(Plan({bmBackup}, 0.0), (Lines{"baBackupNewFile ~/data/new.txt"}));
  const std::string user = QNUtils::GetUserName();
  EXPECT_EQ(FDiary->Lines, (Lines{"40000 " + QNUtils::ResMsgFmt("Batch.EntryUnreachable", Path("missing"), user)}));
  EXPECT_EQ(FHelper->Context()->GetBatchState()->GetErrorCount(), 1);

  // A drive of another system cannot be reached here: its deleted files are not purged, and it
  // is not restored in place.
  TDirectory* other = FCatalog->NewDirectory(FCatalog->Win32FileSystem(), NextId(), "C:");
  TDirectory* docs = FCatalog->NewDirectory(*other, NextId(), "Docs");
  TFile* doc = FCatalog->NewFile(*docs, NextId(), "d.txt", 5);
  AddVersion(doc, 1, 1, T0);
  FDiary->Lines.clear();
  FSet = nullptr;
  EXPECT_EQ(Plan({bmPurgeDeletedFiles}, 0.0, {&FCatalog->Win32FileSystem()}),
            (Lines{"baPurge ~/missing/m.txt", "baPurge ~/missing"}));
  EXPECT_EQ(FDiary->Lines, (Lines{"30000 " + QNUtils::ResMsgFmt("Batch.PurgeDisabled", "C:")}));
  EXPECT_EQ(FHelper->Context()->GetBatchState()->GetWarningCount(), 1);
  FDiary->Lines.clear();
  EXPECT_EQ(Plan({bmRestore}, -1, {docs}), Lines{});
  EXPECT_EQ(FDiary->Lines,
            (Lines{"40000 " + QNUtils::ResMsgFmt("Batch.RestoreEntryUnreachable", "C:/Docs", "C:", user)}));
  // Restored elsewhere, it lands under the target.
  EXPECT_EQ(Plan({bmRestore, bmRestoreTo}, -1, {other}, Path("R")),
            (Lines{"baCreateLocalDir C: -> ~/R/C_", "baCreateLocalDir C:/Docs -> ~/R/C_/Docs",
                   "baRestore C:/Docs/d.txt@1 -> ~/R/C_/Docs/d.txt"}));
}

TEST_F(BatchPlanningTest, AnEncryptedSetWithoutPassPhraseIsWarnedAbout) {
  TProfileValues values;  // no pass phrase
  TAccount account(nullptr, "bob", "", std::make_shared<TProfile>(values), TCacheStrategy::csRead);
  TCatalog catalog(account, nullptr);
  std::int64_t id = 0;
  TEntry* current = catalog.NewDirectory(catalog.Win32FileSystem(), ++id, "/");
  for (const auto& part : std::filesystem::path(Path("plain")).relative_path())
    current = catalog.NewDirectory(*current, ++id, part.string());
  TBackupSet* set = catalog.AddBackupSet(++id, "Plain");
  set->AppendEntry(*current, true);
  Local("plain/new.txt", "x");
  FHelper->SetBackupSet(set);
  FHelper->Reset(FActions, {bmBackup});
  EXPECT_EQ(FDiary->Lines, (Lines{"30000 " + QNUtils::ResMsgFmt("Batch.NoPassphrase", Path("plain"))}));
  ASSERT_EQ(FActions->GetTotalCount(), 1);
  EXPECT_EQ(FActions->GetNewFileToBackupCount(), 1);
}

TEST_F(BatchPlanningTest, ExclusionMapNatures) {
  TDirectory* data = CatDir(Path("data"));
  TDirectory* skip = CatDir(Path("data/skip"));
  TDirectory* deep = CatDir(Path("data/skip/deep"));
  TFile* single = CatFile("other/single.txt", 1, T0);
  TDirectory* outside = CatDir(Path("outside"));
  FSet->AppendEntry(*data, false);
  FSet->AppendEntry(*skip, false);
  FSet->AppendEntry(*single, false);
  TBackupSetEntry& dropped = FSet->AppendEntry(*outside, false);
  dropped.SetDeleted();
  FHelper->SetBackupSet(FSet);
  FHelper->FillExcludedEntriesFromCurrentBackupSet();
  const struct {
    const char* Name;
    const TEntry* Entry;
    bool Recurse;
    Nature Expected;
  } rows[] = {
      {"set folder", data, false, Nature::ebsnIn},
      {"exclusion", skip, false, Nature::ebsnExcluded},
      {"below the exclusion", deep, false, Nature::ebsnNone},
      {"below the exclusion, recursive", deep, true, Nature::ebsnExcluded},
      {"set file", single, false, Nature::ebsnIn},
      {"ancestor of set entries", single->Parent(), false, Nature::ebsnParent},
      {"the drive", FDrive, true, Nature::ebsnParent},
      {"the root", &FCatalog->Win32FileSystem(), false, Nature::ebsnParent},
      {"deleted set entry", outside, true, Nature::ebsnNone},
      {"null", nullptr, false, Nature::ebsnParent},
  };
  for (const auto& row : rows)
    EXPECT_EQ(FHelper->GetEntryBackupSetNature(row.Entry, row.Recurse), row.Expected) << row.Name;
  EXPECT_TRUE(FHelper->IsEntryExcluded(skip));
  EXPECT_FALSE(FHelper->IsEntryExcluded(deep)) << "only a direct mark";
  FHelper->SetBackupSet(nullptr);
  FHelper->FillExcludedEntriesFromCurrentBackupSet();
  EXPECT_EQ(FHelper->GetEntryBackupSetNature(data, true), Nature::ebsnNone);
}

TEST_F(BatchPlanningTest, StatusOfOneFileUsesTheFolderCache) {
  TFile* same = Same("data/a.txt");
  Local("data/b.txt", "same", T0 + 3600);
  TFile* newer = CatFile("data/b.txt", 4, T0);
  TFile* gone = CatFile("data/c.txt", 4, T0);
  std::filesystem::create_directories(Path("data/d.txt"));
  TFile* folder = CatFile("data/d.txt", 4, T0);
  QNShellHelper::IShellFilePtr local;
  EXPECT_EQ(FHelper->Status(same, local), FileStatus::fsFileSynced);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Get_Path(), Path("data/a.txt"));
  EXPECT_EQ(FHelper->Status(newer, local), FileStatus::fsFileNewerLocal);
  EXPECT_EQ(FHelper->Status(gone, local), FileStatus::fsFileMissingLocal);
  EXPECT_FALSE(local);
  EXPECT_EQ(FHelper->Status(folder, local), FileStatus::fsUnknown);
  // The cached folder stands until the cache is reset, even when the shell view is read again.
  Local("data/c.txt", "same");
  FHelper->ShellHelper()->Refresh();
  EXPECT_EQ(FHelper->Status(gone, local), FileStatus::fsFileMissingLocal);
  FHelper->ResetCache();
  EXPECT_EQ(FHelper->Status(gone, local), FileStatus::fsFileSynced);
}

TEST_F(BatchPlanningTest, FolderSyncState) {
  TDirectory* data = CatDir(Path("data"));
  Same("data/a.txt");
  Local("data/b.txt", "same", T0 + 3600);
  CatFile("data/b.txt", 4, T0);
  EXPECT_EQ(FHelper->IsDirSynced(data, false), TRemoteFolderSyncState::NotSynced);

  TDirectory* synced = CatDir(Path("synced"));
  Same("synced/a.txt");
  Same("synced/sub/b.txt");
  FHelper->ShellHelper()->Refresh();
  EXPECT_EQ(FHelper->IsDirSynced(synced, false), TRemoteFolderSyncState::Synced);
  EXPECT_EQ(FHelper->IsDirSynced(synced, true), TRemoteFolderSyncState::Synced);
  // A changed file below only counts when walking down.
  Local("synced/sub/b.txt", "changed");
  FHelper->ShellHelper()->Refresh();
  FHelper->ResetCache();
  EXPECT_EQ(FHelper->IsDirSynced(synced, false), TRemoteFolderSyncState::Synced);
  EXPECT_EQ(FHelper->IsDirSynced(synced, true), TRemoteFolderSyncState::NotSynced);
  // An excluded sub-folder passes; an extra local file does not.
  FSet->AppendEntry(*synced, false);
  FSet->AppendEntry(*CatDir(Path("synced/sub")), false);
  FHelper->SetBackupSet(FSet);
  FHelper->FillExcludedEntriesFromCurrentBackupSet();
  EXPECT_EQ(FHelper->IsDirSynced(synced, true), TRemoteFolderSyncState::Synced);
  EXPECT_EQ(FHelper->IsDirSynced(dynamic_cast<TDirectory*>(CatDir(Path("synced/sub"))), true),
            TRemoteFolderSyncState::Excluded);
  Local("synced/extra.txt", "x");
  FHelper->ShellHelper()->Refresh();
  EXPECT_EQ(FHelper->IsDirSynced(synced, true), TRemoteFolderSyncState::NotSynced);
  EXPECT_EQ(FHelper->IsDirSynced(CatDir(Path("nowhere")), false), TRemoteFolderSyncState::NotSynced);
}

TEST_F(BatchPlanningTest, AStopRequestEndsPlanningWithTheActionsSoFar) {
  TDirectory* data = CatDir(Path("data"));
  FSet->AppendEntry(*data, false);
  CatFile("data/a.txt", 1, T0);
  CatFile("data/b.txt", 1, T0);
  std::filesystem::create_directories(Path("data"));
  FHelper->SetBackupSet(FSet);
  FHelper->SetPurgeDeletedVersionsBefore(QNUtils::TDateTime(0.0));
  // Stopped once the first action is planned.
  IBatchContext* context = FHelper->Context().get();
  context->SetOnBatchProgress([context](void*, TBatchProgressCauseSet, const std::shared_ptr<IBatchState>& State) {
    if (State->GetActionCount() > 0) context->Stop(TBatchStatus::CANCELED);
  });
  EXPECT_THROW(FHelper->Reset(FActions, {bmBackup}), QNUtils::EAbort);
  EXPECT_EQ(FActions->GetTotalCount(), 1);
  // The list is no longer bound: Clear leaves it as it is.
  FHelper->Clear();
  EXPECT_EQ(FActions->GetTotalCount(), 1);
}

}  // namespace
