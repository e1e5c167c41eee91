// The remote runner against the test peer: action lists built by hand, run on a logged-in
// session, checked in the catalog, on disk, on the peer and in the batch's diary and state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "BackupTestSupport.h"
#include "BatchTestSupport.h"
#include "ChunkerTestUtils.h"
#include "Common/TLogWatch.h"
#include "QNCore/UBackup.h"
#include "QNCore/UBatch.h"
#include "QNCore/UCatalog.h"
#include "QNCore/URemoteRunner.h"
#include "QNShellHelper/UShell.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/UDateUtils.h"

namespace QNCoreTest {
namespace {

using QNLogHelper::SEVERITY_ERROR;
using QNLogHelper::SEVERITY_INFORMATION;
using QNLogHelper::SEVERITY_WARNING;
using QNShellHelper::IOpenFileHelperPtr;
using QNShellHelper::IShellFilePtr;
using QNShellHelper::TOpenFileMode;
using QNTestPeer::TPeerFaults;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using TAction = TBatchElementAction;

TBytes Text(const std::string& Value) { return TBytes(Value.begin(), Value.end()); }

std::string ReadText(const std::string& Path) {
  std::ifstream file(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A snapshot mode on a machine whose volumes have no snapshot: every file opens directly, as
// the system helper opens it, and is reported untranslated. NeedSnapshot fails when asked to.
class TNoSnapshotHelper final : public QNShellHelper::IOpenFileHelper {
 public:
  TNoSnapshotHelper(IOpenFileHelperPtr System, bool SnapshotFails)
      : FSystem(std::move(System)), FSnapshotFails(SnapshotFails) {}
  TOpenFileMode Get_OpenFileMode() override { return TOpenFileMode::ofmVSSAlways; }
  IShellFilePtr OpenFile(const IShellFilePtr& File, bool& Translated) override { return FSystem->OpenFile(File, Translated); }
  void PreCheckPath(const std::string&) override {}
  std::string TranslatePath(const std::string& Path, bool& Translated) override {
    Translated = false;
    return Path;
  }
  std::string TranslatePath(const std::string& Path) override { return Path; }
  bool NeedsPreCheck() override { return true; }
  void NeedSnapshot() override {
    ++Snapshots;
    if (FSnapshotFails) throw QNUtils::Exception("no snapshot tool");
  }
  IShellFilePtr OpenPath(const std::string& Path, bool& Translated) override {
    IShellFilePtr file = FSystem->OpenPath(Path, Translated);
    Translated = false;
    return file;
  }
  int Snapshots = 0;

 private:
  IOpenFileHelperPtr FSystem;
  bool FSnapshotFails;
};

class RemoteRunnerTest : public TBackupPeerTest {
 protected:
  RemoteRunnerTest() {
    FContext->GetAppender()->RegisterAppender(FLines);
    FContext->GetBatchState()->SetStatus(TBatchStatus::RUNNING);
    // The transfer engines report from their own threads.
    FContext->SetOnBatchProgress([this](void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State) {
      std::lock_guard guard(FCausesLock);
      FCauses.push_back(Causes);
      if (FOnProgress) FOnProgress(Causes, *State);
    });
  }

  TCatalog& Catalog() { return FSession.GetAccount()->GetCatalog(); }
  IWritableBatchState& State() { return *FContext->GetBatchState(); }

  TBatchElement& Add(TAction Action, const std::string& LocalPath, const std::string& DestPath = "") {
    auto element = std::make_unique<TBatchElement>();
    element->Action = Action;
    element->LocalPath = LocalPath;
    element->DestPath = DestPath;
    TBatchElement& added = *element;
    FActions->AddNew(std::move(element));
    return added;
  }
  TBatchElement& AddFor(TAction Action, TFile* File, TVersion* Version, const std::string& DestPath = "") {
    TBatchElement& element = Add(Action, File ? File->Get_Path() : std::string(), DestPath);
    element.RemoteFile = File;
    element.RemoteVersion = Version;
    return element;
  }
  TBatchElement& AddDir(TAction Action, TDirectory* Directory) {
    TBatchElement& element = Add(Action, "");
    element.RemoteDir = Directory;
    return element;
  }
  // A file of the temporary folder backed up before the run.
  TVersion* Seeded(const std::string& Name, const std::string& Content, std::int64_t WriteTime = 1700000000) {
    std::filesystem::create_directories(std::filesystem::path(FFolder / Name).parent_path());
    return Catalog().BackupNewPath(MakeFile(Name, Text(Content), WriteTime), false);
  }
  std::string Path(const std::string& Name) const { return FFolder / Name; }

  // Runs the list; true when the runner asks for a retry.
  bool Run() {
    TRemoteRunner runner(&FSession, FActions, FHelper, FContext);
    runner.Run();
    return runner.NeedRetry();
  }
  void ExpectFinished() {
    EXPECT_EQ(State().GetLastBatchEvent(), TBatchEvent::Finished);
    std::lock_guard guard(FCausesLock);
    ASSERT_FALSE(FCauses.empty());
    EXPECT_EQ(FCauses.back(), TBatchProgressCauseSet{TBatchProgressCause::TERMINATED});
    EXPECT_FALSE(FContext->GetOnStop()) << "the runner's stop handler is left behind";
    EXPECT_FALSE(FSession.GetOnProgressEvent()) << "the runner's progress handler is left behind";
  }

  std::shared_ptr<TBacthObserver> FContext = std::make_shared<TBacthObserver>();
  std::shared_ptr<TRecordingAppender> FLines = std::make_shared<TRecordingAppender>();
  std::shared_ptr<QNShellHelper::IShellHelper> FShell = QNShellHelper::TShellHelper::Create();
  IOpenFileHelperPtr FHelper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmSystem);
  std::shared_ptr<TBatchActions> FActions = std::make_shared<TBatchActions>();
  std::recursive_mutex FCausesLock;  // a handler may stop the batch, which reports again
  std::vector<TBatchProgressCauseSet> FCauses;
  std::function<void(TBatchProgressCauseSet, IBatchState&)> FOnProgress;
};

TEST_F(RemoteRunnerTest, MixedListReachesTheServerTheDiskAndTheState) {
  TVersion* b1 = Seeded("b.txt", "beta one");
  TFile* b = b1->File();
  TVersion* c1 = Seeded("c.txt", "gamma");
  TVersion* x1 = Seeded("d1/x.txt", "x");
  TVersion* y1 = Seeded("d2/y.txt", "y one", 1700000000);
  Seeded("d2/y.txt", "y two", 1700000100);
  TFile* y = y1->File();
  auto* d1 = static_cast<TDirectory*>(x1->File()->Parent());
  auto* d2 = static_cast<TDirectory*>(y->Parent());
  MakeFile("a.txt", Text("alpha"));
  MakeFile("b.txt", Text("beta two"), 1700000500);
  std::filesystem::create_directories(Path("empty"));

  Add(TAction::baBackupNewFile, Path("a.txt"));
  AddFor(TAction::baBackupNewVersion, b, nullptr);
  Add(TAction::baCreateLocalDir, Path("b.txt"), Path("out/sub"));
  AddFor(TAction::baRestore, b, b1, Path("out/b1.txt"));
  AddFor(TAction::baRestore, b, nullptr, Path("out/none.txt"));
  TBatchElement& copy = AddFor(TAction::baRestoreCopyTo, c1->File(), c1, Path("out/c.txt"));
  copy.LocalPath = Path("c.txt");
  // The local copy is gone: the file comes from the server instead.
  TBatchElement& fallback = AddFor(TAction::baRestoreCopyTo, c1->File(), c1, Path("out/c2.txt"));
  fallback.LocalPath = Path("gone.txt");
  Add(TAction::baCreateRemoteDir, Path("empty"));
  AddFor(TAction::baPurge, x1->File(), nullptr);
  AddDir(TAction::baPurge, d1);
  AddFor(TAction::baPurge, y, y1);
  AddDir(TAction::baPurge, d2);
  AddDir(TAction::baAmbiguous, d2);

  const QNTests::TLogWatch watch;
  EXPECT_FALSE(Run());

  EXPECT_EQ(State().GetErrorCount(), 0);
  EXPECT_EQ(State().GetWarningCount(), 1);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 1);
  EXPECT_EQ(State().GetFileBackupedCount(), 1);
  EXPECT_EQ(State().GetFileRestoredCount(), 2);
  EXPECT_EQ(State().GetFilePurgedCount(), 2);
  EXPECT_EQ(State().GetActionCount(), FActions->GetTotalCount());
  EXPECT_EQ(State().GetCurrentActionIndex(), FActions->GetTotalCount());
  ExpectFinished();

  // Server and catalog.
  TEntry* a = Catalog().Win32FileSystem().LookupEntry(Path("a.txt"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<TFile*>(a)->VersionsCount(), 1);
  EXPECT_EQ(b->VersionsCount(), 2);
  TEntry* empty = Catalog().Win32FileSystem().LookupEntry(Path("empty"));
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(dynamic_cast<TDirectory*>(empty), nullptr);
  EXPECT_TRUE(x1->File()->Deleted());
  EXPECT_TRUE(d1->Deleted()) << "no valid child left";
  EXPECT_TRUE(y1->Deleted());
  EXPECT_FALSE(y->Deleted());
  EXPECT_FALSE(d2->Deleted()) << "its file still has a version";
  for (const auto& entry : FStore.Entries()) {
    EXPECT_NE(entry.Id, d1->Id()) << "the peer still has the purged folder";
    EXPECT_NE(entry.Id, x1->File()->Id());
  }
  for (const auto& version : FStore.Versions()) EXPECT_NE(version.Id, y1->Id());

  // Disk.
  EXPECT_TRUE(std::filesystem::is_directory(Path("out/sub")));
  EXPECT_EQ(ReadText(Path("out/b1.txt")), "beta one");
  EXPECT_FALSE(std::filesystem::exists(Path("out/none.txt")));
  EXPECT_EQ(ReadText(Path("out/c.txt")), "gamma");
  EXPECT_EQ(ReadText(Path("out/c2.txt")), "gamma");
  EXPECT_EQ(std::filesystem::last_write_time(Path("out/c.txt")),
            std::filesystem::last_write_time(Path("c.txt")))
      << "the copy keeps the time the next plan compares";
  for (const auto& item : std::filesystem::directory_iterator(Path("out")))
    EXPECT_EQ(item.path().string().find(".qncopy"), std::string::npos) << "temporary copy left: " << item.path();
  EXPECT_FALSE(watch.Lines("WARN", "Try to restore file with no version (ignored): " + b->Get_Path()).empty());
  EXPECT_FALSE(watch.Lines("WARN", "try and restore...").empty());

  // Diary, in list order.
  const std::vector<TDiaryLine> expected = {
      {SEVERITY_INFORMATION, ResMsgFmt("Batch.Saved", Path("a.txt")), false},
      {SEVERITY_INFORMATION, ResMsgFmt("Batch.Saved", b->Get_Path()), false},
      {SEVERITY_INFORMATION, ResMsgFmt("Batch.Restored", b->Get_Path()), false},
      {SEVERITY_INFORMATION, ResMsgFmt("Batch.Restored", Path("out/c.txt")), false},
      {SEVERITY_INFORMATION, ResMsgFmt("Batch.Restored", Path("out/c2.txt")), false},
      {SEVERITY_INFORMATION,
       ResMsgFmt("Batch.VersionPurged", std::string("x.txt"),
                 QNShellHelper::TUTCHelper::SafeUTCDateTimeToLocalStr(x1->LastWriteDate())),
       false},
      {SEVERITY_INFORMATION, ResMsgFmt("Batch.DirPurged", d1->Get_Path()), false},
      {SEVERITY_INFORMATION,
       ResMsgFmt("Batch.VersionPurged", std::string("y.txt"), QNUtils::FormatDateTime("ddddd", y1->LastWriteDate())),
       false},
      {SEVERITY_WARNING, ResMsgFmt("Batch.AmbigousState", d2->Get_Path()), false},
  };
  const std::vector<TDiaryLine> lines = FLines->Lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Severity, expected[i].Severity) << "line " << i;
    EXPECT_EQ(lines[i].Message, expected[i].Message) << "line " << i;
  }
}

TEST_F(RemoteRunnerTest, PurgeIsReportedOnlyOnceTheServerDeleted) {
  TVersion* x1 = Seeded("x.txt", "x");
  TVersion* y1 = Seeded("y.txt", "y one", 1700000000);
  Seeded("y.txt", "y two", 1700000100);
  AddFor(TAction::baPurge, x1->File(), nullptr);
  AddFor(TAction::baPurge, y1->File(), y1);
  TPeerFaults faults;
  faults.Exceptions["Delete"] = {"EServerError", "entry locked"};
  FServer.SetFaults(faults);

  EXPECT_FALSE(Run());

  EXPECT_EQ(State().GetErrorCount(), 2);
  EXPECT_EQ(State().GetFilePurgedCount(), 0);
  EXPECT_FALSE(x1->File()->Deleted());
  EXPECT_FALSE(y1->Deleted());
  const std::vector<TDiaryLine> lines = FLines->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const TDiaryLine& line : lines) {
    EXPECT_EQ(line.Severity, SEVERITY_ERROR);
    EXPECT_TRUE(line.Notify);
    EXPECT_NE(line.Message.find("entry locked"), std::string::npos) << line.Message;
  }
  EXPECT_EQ(lines[0].Message.rfind(x1->File()->Get_Path() + ": ", 0), 0u) << lines[0].Message;
}

TEST_F(RemoteRunnerTest, FailureWhileConnectedCountsOneErrorAndGoesOn) {
  Add(TAction::baBackupNewFile, Path("missing.txt"));
  MakeFile("present.txt", Text("here"));
  Add(TAction::baBackupNewFile, Path("present.txt"));

  EXPECT_FALSE(Run());

  EXPECT_EQ(State().GetErrorCount(), 1);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 1);
  const std::vector<TDiaryLine> lines = FLines->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Severity, SEVERITY_ERROR);
  EXPECT_TRUE(lines[0].Notify);
  EXPECT_EQ(lines[0].Message.rfind(Path("missing.txt") + ": ", 0), 0u) << lines[0].Message;
  EXPECT_EQ(lines[1].Message, ResMsgFmt("Batch.Saved", Path("present.txt")));
  ExpectFinished();
}

TEST_F(RemoteRunnerTest, LostConnectionEndsTheRunForRetry) {
  MakeFile("one.txt", Text("one"));
  MakeFile("two.txt", Text("two"));
  Add(TAction::baBackupNewFile, Path("one.txt"));
  Add(TAction::baBackupNewFile, Path("two.txt"));
  TPeerFaults faults;
  // A new file's first packet (the account's default chunk type saves in fixed blocks).
  faults.BrokenPacketProcedure = "SaveNewFileEx";
  FServer.SetFaults(faults);

  EXPECT_TRUE(Run());

  EXPECT_EQ(State().GetErrorCount(), 0);
  EXPECT_EQ(State().GetWarningCount(), 1) << "a batch cut short must not end as plainly completed";
  EXPECT_EQ(State().GetNewFileBackupedCount(), 0);
  EXPECT_EQ(FLines->Count(ResMsg("Batch.Disconnected")), 1);
  const std::vector<TDiaryLine> lines = FLines->Lines();
  ASSERT_EQ(lines.size(), 1u) << "the second file is not tried";
  EXPECT_EQ(lines[0].Severity, SEVERITY_WARNING);
  EXPECT_EQ(State().GetCurrentFile(), Path("one.txt"));
  EXPECT_EQ(State().GetCurrentActionIndex(), 0);
  ExpectFinished();
}

TEST_F(RemoteRunnerTest, ConnectionLostBetweenElementsLeavesRun) {
  MakeFile("one.txt", Text("one"));
  Add(TAction::baBackupNewFile, Path("one.txt"));
  Catalog();
  FSession.DisconnectNetwork();

  EXPECT_THROW(Run(), std::exception);
  EXPECT_EQ(State().GetErrorCount(), 0) << "the engine reports it";
  ExpectFinished();
}

TEST_F(RemoteRunnerTest, StopIsHonouredBetweenActions) {
  for (const TBatchStatus stop : {TBatchStatus::CANCELED, TBatchStatus::PAUSED}) {
    SCOPED_TRACE(std::string(EnumName(stop)));
    const std::string name = std::string(EnumName(stop));
    FActions->Clear();
    FCauses.clear();
    // A new run is prepared: the earlier stop request no longer stands.
    FContext->GetBatchState()->SetStatus(TBatchStatus::PENDING);
    FContext->GetBatchState()->SetStatus(TBatchStatus::RUNNING);
    Add(TAction::baCreateLocalDir, Path(name + "/first"));
    Add(TAction::baCreateLocalDir, Path(name + "/second"));
    FOnProgress = [&](TBatchProgressCauseSet Causes, IBatchState&) {
      if (Causes.Contains(TBatchProgressCause::FILE_NEW)) FContext->Stop(stop);
    };

    EXPECT_THROW(Run(), QNUtils::EAbort);

    EXPECT_TRUE(std::filesystem::is_directory(Path(name + "/first")));
    EXPECT_FALSE(std::filesystem::exists(Path(name + "/second")));
    EXPECT_EQ(State().GetStatus(), stop);
    ExpectFinished();
  }
}

TEST_F(RemoteRunnerTest, StopReachesTheRunningTransfer) {
  MakeFile("big.bin", PseudoRandomBytes(7, 24 * 1024 * 1024));
  Add(TAction::baBackupNewFile, Path("big.bin"));
  FOnProgress = [&](TBatchProgressCauseSet Causes, IBatchState&) {
    if (Causes == TBatchProgressCauseSet{TBatchProgressCause::FILE_PROGRESS}) FContext->Stop(TBatchStatus::PAUSED);
  };

  EXPECT_THROW(Run(), QNUtils::EAbort);

  EXPECT_EQ(State().GetStatus(), TBatchStatus::PAUSED);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 0);
  EXPECT_TRUE(FStore.Versions().empty()) << "the transfer went on after the stop";
  ExpectFinished();
  // The stop belonged to that run: the thread is not left terminated.
  EXPECT_FALSE(TInterruptibleThredHelper::CurrentThread().IsTerminated());
}

TEST_F(RemoteRunnerTest, TerminatedThreadRunsNothing) {
  Add(TAction::baCreateLocalDir, Path("never"));
  std::stop_source thread;
  thread.request_stop();
  const TInterruptibleThredHelper::TRegistration registration(thread.get_token());

  EXPECT_THROW(Run(), QNUtils::EAbort);
  EXPECT_FALSE(std::filesystem::exists(Path("never")));
  ExpectFinished();
}

TEST_F(RemoteRunnerTest, EmptyListEndsWithFinishedAndTerminated) {
  State().SetActionCount(5);
  EXPECT_FALSE(Run());
  EXPECT_EQ(State().GetActionCount(), 0);
  EXPECT_TRUE(FLines->Lines().empty());
  ExpectFinished();
}

TEST_F(RemoteRunnerTest, VolumeWithoutSnapshotWarnsOnce) {
  struct TRow {
    bool SnapshotFails;
    int Errors;
  };
  for (const TRow& row : {TRow{false, 0}, TRow{true, 1}}) {
    SCOPED_TRACE(row.SnapshotFails ? "failing snapshot" : "snapshot");
    FActions->Clear();
    FLines = std::make_shared<TRecordingAppender>();
    FContext->GetAppender()->RegisterAppender(FLines);
    FContext->GetBatchState()->Clear();
    auto helper = std::make_shared<TNoSnapshotHelper>(FHelper, row.SnapshotFails);
    const std::string prefix = row.SnapshotFails ? "f-" : "s-";
    MakeFile(prefix + "one.txt", Text("one"));
    MakeFile(prefix + "two.txt", Text("two"));
    Add(TAction::baBackupNewFile, Path(prefix + "one.txt"));
    Add(TAction::baBackupNewFile, Path(prefix + "two.txt"));
    FShell->Refresh();  // its folder listings are of the first round

    TRemoteRunner runner(&FSession, FActions, helper, FContext);
    runner.Run();

    EXPECT_EQ(helper->Snapshots, 1);
    EXPECT_EQ(FLines->Count(ResMsg("Batch.WarnDiskInaccessibleToVSS")), 1);
    EXPECT_EQ(State().GetWarningCount(), 1);
    EXPECT_EQ(State().GetErrorCount(), row.Errors);
    EXPECT_EQ(State().GetNewFileBackupedCount(), 2) << "the run goes on without a snapshot";
    EXPECT_EQ(FLines->Count(ResMsgFmt("Batch.WarnOpenFileModeUnavailable", std::string("no snapshot tool"))),
              row.Errors);
    FContext->GetAppender()->UnregisterAppender(FLines);
  }
}

}  // namespace
}  // namespace QNCoreTest
