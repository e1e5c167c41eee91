// The batch engine against the test peer: whole batches of a backup set (server session, final
// status, closing line, retry flag, stops), the remote appender's events, the file-list backup
// and the engine threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BackupTestSupport.h"
#include "BatchTestSupport.h"
#include "Common/TLogWatch.h"
#include "QNCore/UBatchEngine.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UNetworkConnections.h"
#include "Platform/NetShares/UFakeNetShares.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UTextCodec.h"

namespace QNCoreTest {
namespace {

using QNLogHelper::SEVERITY_ERROR;
using QNLogHelper::SEVERITY_INFORMATION;
using QNLogHelper::SEVERITY_WARNING;
using QNShellHelper::TOpenFileMode;
using QNTestPeer::TPeerFaults;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

TBytes Text(const std::string& Value) { return TBytes(Value.begin(), Value.end()); }

class BatchEngineTest : public TBackupPeerTest {
 protected:
  BatchEngineTest() {
    FContext->GetAppender()->RegisterAppender(FLines);
    std::filesystem::create_directories(Path("src"));
    // The machine has no snapshot tool: the tests that want the fallback ask for the snapshot.
    Profile().SetOpenFileMode(TOpenFileMode::ofmSystem);
  }

  TCatalog& Catalog() { return FSession.GetAccount()->GetCatalog(); }
  IProfile& Profile() { return *FSession.GetAccount()->GetProfile(); }
  IWritableBatchState& State() { return *FContext->GetBatchState(); }
  std::string Path(const std::string& Name) const { return FFolder / Name; }

  // A set of the folders Dirs of the temporary folder (made in the catalog), targeting Target.
  TBackupSet* MakeSet(TBackupTarget Target, const std::vector<std::string>& Dirs = {"src"}) {
    TBackupSet* set = Catalog().CreateBackupSet("set of " + Dirs.front());
    set->SetBackupTarget(Target);
    for (const std::string& dir : Dirs) set->AddEntry(*Catalog().AddDirectory(Path(dir)), false);
    return set;
  }
  std::unique_ptr<TEngineHelper> Engine(TBackupSet* Set, TBatchMode Mode) {
    auto engine = std::make_unique<TEngineHelper>(&FSession, FContext);
    engine->SetMode(Mode);
    engine->SetBackupSet(Set);
    return engine;
  }
  // The statuses the peer holds for the batch sessions, by session.
  std::vector<std::string> SessionStatuses() const {
    std::vector<std::string> statuses;
    for (const auto& [id, status] : FStore.SessionStatuses()) statuses.push_back(status);
    return statuses;
  }
  std::string LastMessage() const {
    const std::vector<TDiaryLine> lines = FLines->Lines();
    return lines.empty() ? std::string() : lines.back().Message;
  }

  std::shared_ptr<TBacthObserver> FContext = std::make_shared<TBacthObserver>();
  std::shared_ptr<TRecordingAppender> FLines = std::make_shared<TRecordingAppender>();
};

TEST_F(BatchEngineTest, RemoteBackupCompletesAndClosesTheSession) {
  MakeFile("src/a.txt", Text("alpha"));
  MakeFile("src/b.txt", Text("beta"));
  TBackupSet* set = MakeSet(TBackupTarget::RemoteOnly);
  auto engine = Engine(set, {TBatchModeElt::bmBackup});
  EXPECT_EQ(State().GetCurrentBackupSetId(), set->Id());

  engine->ExecuteLocalAndRemote();

  EXPECT_FALSE(engine->NeedRetry());
  EXPECT_EQ(engine->BatchStatus(), TBatchStatus::COMPLETED);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 2);
  EXPECT_EQ(State().GetErrorCount(), 0);
  EXPECT_EQ(State().GetLastBatchEvent(), TBatchEvent::Finished);
  EXPECT_EQ(FLines->Count(ResMsg("Batch.StartingRemote")), 1);
  EXPECT_EQ(FLines->Count(ResMsgFmt("Batch.Saved", Path("src/a.txt"))), 1);
  EXPECT_EQ(LastMessage(), ResMsg("Batch.Completed"));
  EXPECT_EQ(SessionStatuses(), std::vector<std::string>{"completed"});
  EXPECT_TRUE(FStore.Events().empty()) << "nothing below a warning goes to the server";
}

TEST_F(BatchEngineTest, SecondBatchOfAnEngineReopensItsSession) {
  MakeFile("src/a.txt", Text("alpha"));
  auto engine = Engine(MakeSet(TBackupTarget::RemoteOnly), {TBatchModeElt::bmBackup});
  engine->ExecuteLocalAndRemote();
  ASSERT_EQ(FStore.SessionStatuses().size(), 1u);
  const std::string id = FStore.SessionStatuses().begin()->first;
  const QNTests::TLogWatch watch;

  engine->ExecuteLocalAndRemote();

  EXPECT_EQ(watch.LevelOf("Trying to reopen batch session id:" + id), "INFO");
  EXPECT_EQ(FStore.SessionStatuses().size(), 1u) << "the server reopened the session";
  EXPECT_EQ(SessionStatuses(), std::vector<std::string>{"completed"});
}

TEST_F(BatchEngineTest, WarningsReachTheServerAndTheStatus) {
  // No snapshot tool is configured: the mode falls back, with a warning.
  Profile().SetOpenFileMode(TOpenFileMode::ofmVSSAlways);
  MakeFile("src/a.txt", Text("alpha"));
  auto engine = Engine(MakeSet(TBackupTarget::RemoteOnly), {TBatchModeElt::bmBackup});

  engine->ExecuteLocalAndRemote();

  EXPECT_EQ(engine->BatchStatus(), TBatchStatus::COMPLETED_WARNING);
  const std::string warning = ResMsgFmt("Batch.WarnOpenFileModeUnavailable", std::string("VSS not installed"));
  EXPECT_EQ(FLines->Count(warning), 1);
  const std::vector<std::string> events = FStore.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"repository\":\"cloud\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("\"severity\":\"warn\""), std::string::npos) << events[0];
  EXPECT_EQ(SessionStatuses(), std::vector<std::string>{"completed_warning"});
  EXPECT_EQ(LastMessage(), ResMsg("Batch.Completed")) << "warnings are no errors";
}

TEST_F(BatchEngineTest, OffLineSessionGivesOneErrorAndAsksForRetry) {
  TBackupSet* set = MakeSet(TBackupTarget::RemoteOnly);
  const std::int64_t setId = set->Id();
  const IProfilePtr profile = FSession.GetAccount()->GetProfile();
  FSession.Login(profile, {TLoginModeRequest::OffLine});
  ASSERT_EQ(FSession.GetLoggedMode(), TLoggedMode::OffLine);
  auto engine = Engine(FSession.GetAccount()->GetCatalog().GetBackupSet(setId), {TBatchModeElt::bmBackup});

  engine->ExecuteLocalAndRemote();

  EXPECT_TRUE(engine->NeedRetry());
  EXPECT_EQ(engine->BatchStatus(), TBatchStatus::COMPLETED_ERROR);
  EXPECT_EQ(State().GetErrorCount(), 1);
  const std::vector<TDiaryLine> lines = FLines->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Message, ResMsgFmt("Batch.UnhandledException", FSession.GetOnLineConnectionErrorMessage()));
  EXPECT_EQ(lines[0].Severity, SEVERITY_ERROR);
  EXPECT_TRUE(lines[0].Notify);
  EXPECT_EQ(lines[1].Message, ResMsgFmt("Batch.CompletedWithErrors", 1));
}

TEST_F(BatchEngineTest, StopDuringEnumerationKeepsItsStatus) {
  for (const TBatchStatus stop : {TBatchStatus::CANCELED, TBatchStatus::PAUSED}) {
    const std::string name(EnumName(stop));
    SCOPED_TRACE(name);
    FLines = std::make_shared<TRecordingAppender>();
    FContext = std::make_shared<TBacthObserver>();
    FContext->GetAppender()->RegisterAppender(FLines);
    std::filesystem::create_directories(Path(name));
    for (const char* file : {"a.txt", "b.txt", "c.txt"}) MakeFile(name + "/" + file, Text(file));
    auto engine = Engine(MakeSet(TBackupTarget::RemoteOnly, {name}), {TBatchModeElt::bmBackup});
    // The first planned action stops the batch; planning polls the stop before the next file.
    FContext->SetOnBatchProgress([&](void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State) {
      if (Causes == TBatchProgressCauseSet{TBatchProgressCause::STEP} && State->GetActionCount() > 0)
        FContext->Stop(stop);
    });

    engine->ExecuteLocalAndRemote();

    EXPECT_EQ(engine->BatchStatus(), stop);
    EXPECT_EQ(State().GetNewFileBackupedCount(), 0);
    EXPECT_EQ(State().GetErrorCount(), 1);
    const std::vector<TDiaryLine> lines = FLines->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].Message, ResMsg("Batch.Cancelled"));
    EXPECT_EQ(lines[lines.size() - 2].Severity, SEVERITY_ERROR);
    EXPECT_EQ(lines.back().Message, ResMsgFmt("Batch.CompletedWithErrors", 1));
    EXPECT_EQ(lines.back().Severity, SEVERITY_ERROR);
    EXPECT_EQ(FStore.SessionStatuses().size(), stop == TBatchStatus::CANCELED ? 1u : 2u);
    EXPECT_EQ(SessionStatuses().back(), QNUtils::WideLowerCase(name)) << "the server keeps the stop too";
    EXPECT_FALSE(engine->NeedRetry());
  }
}

TEST_F(BatchEngineTest, TooManyEventsSilenceTheAppender) {
  // Sets whose folders are gone: one error each while planning.
  TBackupSet* set = MakeSet(TBackupTarget::RemoteOnly, {"gone1", "gone2", "gone3"});
  FStore.SetEventLimit(1);
  auto engine = Engine(set, {TBatchModeElt::bmBackup});
  const int notifies = Calls("Notify");
  const QNTests::TLogWatch watch;

  engine->ExecuteLocalAndRemote();

  EXPECT_EQ(State().GetErrorCount(), 3);
  EXPECT_EQ(FStore.Events().size(), 1u);
  EXPECT_EQ(Calls("Notify") - notifies, 2) << "no event is sent after the refusal";
  EXPECT_EQ(watch.LevelOf("Too many events for this session. Upcoming events will not be sent to the server."),
            "WARN");
  int errors = 0;
  for (const TDiaryLine& line : FLines->Lines()) errors += line.Severity == SEVERITY_ERROR;
  EXPECT_EQ(errors, 4) << "the diary still gets every error and the closing line";
  EXPECT_EQ(engine->BatchStatus(), TBatchStatus::COMPLETED_ERROR);
  EXPECT_EQ(SessionStatuses(), std::vector<std::string>{"completed_error"});
}

TEST_F(BatchEngineTest, RetentionDelayChoosesThePurge) {
  auto probe = Engine(nullptr, {});
  probe->SetRetentionDelay(-1);
  EXPECT_EQ(probe->PurgeDeletedVersionsBefore(), QNUtils::TDateTime(-1.0));
  probe->SetRetentionDelay(0);
  EXPECT_EQ(probe->PurgeDeletedVersionsBefore(), QNUtils::DateOf(QNUtils::Now()));
  probe->SetRetentionDelay(3);
  EXPECT_EQ(probe->PurgeDeletedVersionsBefore().Value, QNUtils::DateOf(QNUtils::Now()).Value - 3);

  // Two files backed up, then deleted locally: one last written long ago, one now.
  TVersion* old = Catalog().BackupNewPath(MakeFile("src/old.txt", Text("old"), 1600000000), false);
  TVersion* recent = Catalog().BackupNewPath(MakeFile("src/new.txt", Text("new"), std::time(nullptr)), false);
  std::filesystem::remove(Path("src/old.txt"));
  std::filesystem::remove(Path("src/new.txt"));
  TBackupSet* set = MakeSet(TBackupTarget::RemoteOnly);

  auto kept = Engine(set, {TBatchModeElt::bmBackup});
  kept->SetRetentionDelay(-1);
  kept->ExecuteLocalAndRemote();
  EXPECT_FALSE(old->File()->Deleted()) << "no purge without retention";
  EXPECT_EQ(State().GetFilePurgedCount(), 0);

  auto purged = Engine(set, {TBatchModeElt::bmBackup, TBatchModeElt::bmPurgeDeletedFiles});
  purged->SetRetentionDelay(0);
  purged->ExecuteLocalAndRemote();
  EXPECT_EQ(purged->BatchStatus(), TBatchStatus::COMPLETED);
  EXPECT_TRUE(old->File()->Deleted());
  EXPECT_FALSE(recent->Deleted()) << "written today";
  EXPECT_EQ(State().GetFilePurgedCount(), 1);
}

TEST_F(BatchEngineTest, LocalOnlyRunsNoRunnerAndTagsItsEventsLocal) {
  Profile().SetLocalBackupPath(Path("local"));
  Profile().SetOpenFileMode(TOpenFileMode::ofmVSSAlways);  // a warning to send
  std::filesystem::create_directories(Path("local"));
  MakeFile("src/a.txt", Text("alpha"));
  TBackupSet* set = MakeSet(TBackupTarget::LocalOnly);
  auto engine = Engine(set, {TBatchModeElt::bmBackup});

  engine->ExecuteLocalAndRemote();

  EXPECT_EQ(FLines->Count(ResMsg("Batch.StartingLocal")), 1);
  EXPECT_EQ(FLines->Count(ResMsg("Batch.StartingRemote")), 0);
  EXPECT_EQ(Calls("SaveNewFileEx") + Calls("DynamicSave"), 0) << "nothing is sent to the server";
  const std::vector<std::string> events = FStore.Events();
  ASSERT_FALSE(events.empty());
  for (const std::string& event : events) EXPECT_NE(event.find("\"repository\":\"local\""), std::string::npos) << event;
  bool copied = false;
  for (const auto& item : std::filesystem::recursive_directory_iterator(Path("local")))
    copied = copied || item.path().filename() == "a.txt";
  EXPECT_TRUE(copied) << "the local part copied the file";
  EXPECT_EQ(SessionStatuses().size(), 1u);
}

TEST_F(BatchEngineTest, LostConnectionAsksForRetry) {
  MakeFile("src/a.txt", Text("alpha"));
  auto engine = Engine(MakeSet(TBackupTarget::RemoteOnly), {TBatchModeElt::bmBackup});
  TPeerFaults faults;
  faults.BrokenPacketProcedure = "SaveNewFileEx";
  FServer.SetFaults(faults);

  engine->ExecuteLocalAndRemote();

  EXPECT_TRUE(engine->NeedRetry());
  EXPECT_EQ(FLines->Count(ResMsg("Batch.Disconnected")), 1);
  EXPECT_EQ(engine->BatchStatus(), TBatchStatus::COMPLETED_WARNING) << "the batch did not complete plainly";
}

TEST_F(BatchEngineTest, SharesAreMappedForTheBatchAndKeptOnlyWhenAsked) {
  auto shares = std::make_shared<QNPlatform::TFakeNetShares>();
  shares->AddShare("\\\\srv\\share", "bob", "pw");
  auto cnx = std::make_shared<TCustomNetworkConnection>();
  cnx->SetLocalName("Z:");
  cnx->SetRemoteName("\\\\srv\\share");
  cnx->SetUserName("bob");
  cnx->SetPassword("pw");
  Profile().GetNetworkConnexions().push_back(cnx);
  TBackupSet* set = MakeSet(TBackupTarget::RemoteOnly);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "closed");
    TBatchMode mode{TBatchModeElt::bmBackup};
    if (keep) mode.Include(TBatchModeElt::bmKeepNetworkConnexions);
    TEngineHelper engine(&FSession, FContext, shares);
    engine.SetMode(mode);
    engine.SetBackupSet(set);
    engine.ExecuteLocalAndRemote();
    EXPECT_EQ(engine.BatchStatus(), TBatchStatus::COMPLETED);
    EXPECT_EQ(shares->Calls().front(), "Add Z: \\\\srv\\share bob");
    EXPECT_EQ(shares->Connections().empty(), !keep);
  }
}

TEST_F(BatchEngineTest, UnexpectedFailureAbortsAndAsksForRetry) {
  auto engine = Engine(MakeSet(TBackupTarget::RemoteOnly), {TBatchModeElt::bmRestoreUntil});
  engine->ExecuteLocalAndRemote();  // no session action for such a mode

  EXPECT_TRUE(engine->NeedRetry());
  EXPECT_EQ(engine->BatchStatus(), TBatchStatus::ABORTED);
  const std::vector<TDiaryLine> lines = FLines->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Message, ResMsgFmt("Batch.UnhandledException", std::string("TEngineHelper.BatchSessionBegin: Invalid Mode")));
  EXPECT_EQ(lines[1].Message, ResMsgFmt("Batch.CompletedWithErrors", 1));
}

TEST_F(BatchEngineTest, FileListCountsOnlyTheSavedFiles) {
  MakeFile("one.txt", Text("one"));
  MakeFile("two.txt", Text("two"));
  auto engine = Engine(nullptr, {TBatchModeElt::bmBackup});
  engine->BackupNewFiles({Path("one.txt"), Path("missing.txt"), Path("two.txt")}, false);

  EXPECT_EQ(State().GetFileBackupedCount(), 2) << "the failed file is not counted";
  EXPECT_EQ(State().GetErrorCount(), 1);
  EXPECT_EQ(State().GetCurrentActionIndex(), 3);
  EXPECT_EQ(State().GetLastBatchEvent(), TBatchEvent::Finished);
  EXPECT_EQ(LastMessage(), ResMsgFmt("Batch.CompletedWithErrors", 1));
  EXPECT_EQ(Calls("BatchSessionOpen"), 0);
  EXPECT_NE(Catalog().Win32FileSystem().LookupEntry(Path("two.txt")), nullptr);

  // A mode the machine does not offer falls back, as in a batch.
  Profile().SetOpenFileMode(TOpenFileMode::ofmVSSAlways);
  engine->BackupNewFiles({Path("one.txt")}, false);
  EXPECT_EQ(State().GetFileBackupedCount(), 1);
  EXPECT_EQ(State().GetWarningCount(), 1);
  EXPECT_EQ(FLines->Count(ResMsgFmt("Batch.WarnOpenFileModeUnavailable", std::string("VSS not installed"))), 1);

  // A stopped context backs nothing up and writes no closing line.
  FLines = std::make_shared<TRecordingAppender>();
  FContext->GetAppender()->RegisterAppender(FLines);
  FContext->Stop(TBatchStatus::CANCELED);
  engine->BackupNewFiles({Path("one.txt")}, false);
  const std::vector<TDiaryLine> lines = FLines->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].Message, ResMsg("Batch.StartingRemote"));
  EXPECT_EQ(lines[2].Message, ResMsg("Batch.Cancelled"));
  EXPECT_EQ(lines[2].Severity, SEVERITY_WARNING);
  EXPECT_EQ(State().GetWarningCount(), 2);
  EXPECT_EQ(State().GetFileBackupedCount(), 0);
}

TEST_F(BatchEngineTest, BatchThreadForwardsProgressAndKeepsItsFailure) {
  MakeFile("src/a.txt", Text("alpha"));
  TBackupSet* set = MakeSet(TBackupTarget::RemoteOnly);
  std::mutex lock;
  std::vector<TBatchProgressCauseSet> reports;
  void* sender = nullptr;
  {
    TBatchThread thread(&FSession, FContext, set, {}, {TBatchModeElt::bmBackup}, TBackupTarget::Default, "",
                        QNUtils::TDateTime(), QNUtils::TDateTime(-1.0));
    thread.SetOnBatchProgress([&](void* Sender, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>&) {
      std::lock_guard guard(lock);
      sender = Sender;
      reports.push_back(Causes);
    });
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(thread.GetBatchStatus(), TBatchStatus::COMPLETED);
    EXPECT_FALSE(thread.NeedRetry());
    std::lock_guard guard(lock);
    EXPECT_EQ(sender, static_cast<void*>(static_cast<TCommonEngineThread*>(&thread)));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), TBatchProgressCauseSet{TBatchProgressCause::TERMINATED});
  }
  EXPECT_FALSE(FContext->GetOnBatchProgress()) << "the context outlives the thread";

  // A batch without any target fails its consistency check on the thread; WaitFor raises it.
  TBatchThread failing(&FSession, FContext, nullptr, {}, {TBatchModeElt::bmBackup}, TBackupTarget::Default, "",
                       QNUtils::TDateTime(), QNUtils::TDateTime(-1.0));
  failing.Start();
  EXPECT_THROW(failing.WaitFor(), QNUtils::EAssertionFailed);
}

TEST_F(BatchEngineTest, BackupThreadHoldsTheProgressEventForItsRun) {
  MakeFile("one.txt", Text("one"));
  std::atomic<int> progress{0};
  TBackupThread thread(&FSession, {Path("one.txt")}, false, FContext);
  thread.SetOnBatchProgress([&](void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>&) {
    if (Causes == TBatchProgressCauseSet{TBatchProgressCause::FILE_PROGRESS}) ++progress;
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(State().GetFileBackupedCount(), 1);
  EXPECT_GT(progress.load(), 0) << "the transfer's progress reaches the thread's handler";
  EXPECT_FALSE(FSession.GetOnProgressEvent());
}

TEST_F(BatchEngineTest, TerminatedThreadStopsItsRunner) {
  MakeFile("src/a.txt", Text("alpha"));
  TBackupSet* set = MakeSet(TBackupTarget::RemoteOnly);
  TBatchThread thread(&FSession, FContext, set, {}, {TBatchModeElt::bmBackup}, TBackupTarget::Default, "",
                      QNUtils::TDateTime(), QNUtils::TDateTime(-1.0));
  thread.SetOnBatchProgress([&](void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>&) {
    if (Causes.Contains(TBatchProgressCause::FILE_NEW)) thread.Terminate();
  });
  thread.Start();
  thread.WaitFor();
  // A terminate request that is no stop of the context: the batch is aborted, with its error.
  EXPECT_EQ(thread.GetBatchStatus(), TBatchStatus::ABORTED);
  EXPECT_EQ(FLines->Count(ResMsg("Batch.Cancelled")), 1);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 0);
}

}  // namespace
}  // namespace QNCoreTest
