// The local-folder part of a batch over temporary trees: where copies and archives go, what each
// mode does with replaced and deleted files, single-file set entries, unreachable backup folders,
// archive names and their purge, restores, a stop in the middle of a copy, and the counters.
// The catalog is an offline one built in memory; the open-file helper is a fake that may show
// the sources through a "snapshot" folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "QNCore/UAccount.h"
#include "QNCore/UBatch.h"
#include "QNCore/UBatchLocal.h"
#include "QNCore/UCatalog.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UNTUtils.h"
#include "TreeTestSupport.h"

using namespace QNCore;
using QNTests::ReadFile;
using QNTests::WriteFile;
using QNUtils::EncodeDateTime;
using QNUtils::ResMsgFmt;
using ::testing::Contains;
using ::testing::Not;

namespace {

struct TLine {
  QNLogHelper::TSeverity Severity;
  std::string Message;
  bool Notify;
};

class TRecordingAppender final : public QNLogHelper::IAppender {
 public:
  void Append(QNLogHelper::TSeverity Severity, const std::string& Message, std::int32_t, bool Notify) override {
    Lines.push_back({Severity, Message, Notify});
  }
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}
  std::vector<TLine> Lines;
};

// Shows the paths below From as the same paths below To (a snapshot); paths elsewhere as they are.
class TFakeOpenFileHelper final : public QNShellHelper::IOpenFileHelper {
 public:
  std::string From, To;
  QNShellHelper::TOpenFileMode Get_OpenFileMode() override { return QNShellHelper::TOpenFileMode::ofmSystem; }
  QNShellHelper::IShellFilePtr OpenFile(const QNShellHelper::IShellFilePtr& File, bool& Translated) override {
    Translated = false;
    return File;
  }
  void PreCheckPath(const std::string&) override {}
  std::string TranslatePath(const std::string& Path, bool& Translated) override {
    Translated = !From.empty() && Path.starts_with(From);
    return Translated ? To + Path.substr(From.size()) : Path;
  }
  std::string TranslatePath(const std::string& Path) override {
    bool translated = false;
    return TranslatePath(Path, translated);
  }
  bool NeedsPreCheck() override { return false; }
  void NeedSnapshot() override {}
  QNShellHelper::IShellFilePtr OpenPath(const std::string&, bool& Translated) override {
    Translated = false;
    return nullptr;
  }
};

// The probe of the backup folder answers Error (a network file system cannot be unplugged here).
class TProbedBatchLocal final : public TBatchLocal {
 public:
  using TBatchLocal::TBatchLocal;
  int Error = 0;

 protected:
  int ProbeFolder(const std::string&) const override { return Error; }
};

const TBatchMode BACKUP = {TBatchModeElt::bmBackup};
const TBatchMode BACKUP_PURGE = {TBatchModeElt::bmBackup, TBatchModeElt::bmPurgeDeletedFiles};
const TBatchMode RESTORE = {TBatchModeElt::bmRestore};
const TBatchMode RESTORE_TO = {TBatchModeElt::bmRestore, TBatchModeElt::bmRestoreTo};

const QNUtils::TDateTime JANUARY = EncodeDateTime(2024, 1, 10, 8, 0, 0);
const QNUtils::TDateTime FEBRUARY = EncodeDateTime(2024, 2, 10, 8, 0, 0);

class BatchLocalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The batch texts other units own, for the lines checked here, when the message file has none yet.
    const QNTests::TTempFolder folder;
    std::string texts = "[default]\n";
    for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
             {"Batch.Saved", "Saved %s"},
             {"Batch.Restored", "Restored %s"},
             {"Batch.VersionPurged", "Purged %s of %s"},
             {"Batch.DirPurged", "Purged folder %s"},
             {"Batch.AmbigousState", "Ambiguous %s"},
             {"Batch.EntryUnreachable", "Cannot reach %s as %s"}}) {
      if (QNUtils::ResMsg(key).starts_with("<missing resource")) texts += key + "=" + text + "\n";
    }
    QNUtils::LoadMessagesFromFile(folder.Write("texts.txt", texts), "en");
  }

  BatchLocalTest() {
    TProfileValues values;
    values.Username = "alice";
    FProfile = std::make_shared<TProfile>(values);
    FAccount = std::make_unique<TAccount>(nullptr, "alice", "", FProfile, TCacheStrategy::csRead);
    FCatalog = std::make_unique<TCatalog>(*FAccount, nullptr);
    FSet = FCatalog->AddBackupSet(7, "{\"name\":\"set\",\"target\":\"LocalOnly\",\"local\":{\"mode\":\"Echo\"}}");
    FContext.GetAppender()->RegisterAppender(FLines);
    std::filesystem::create_directories(FBackupPath);
    std::filesystem::create_directories(FSource);
  }
  ~BatchLocalTest() override { FContext.GetAppender()->UnregisterAppender(FLines); }

  // The catalog folder or file of Path, its missing parents made; the last part takes Id.
  TEntry& CatalogEntry(const std::string& Path, std::int64_t Id, bool IsFile = false) {
    TEntry* current = &FCatalog->Win32FileSystem();
    TStringList parts = SplitCatalogPath(Path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      TEntry* child = current->FindChildNoCase(parts[i]);
      if (child == nullptr) {
        const std::int64_t id = last ? Id : FNextId++;
        child = last && IsFile ? static_cast<TEntry*>(FCatalog->NewFile(*current, id, parts[i], 5))
                               : FCatalog->NewDirectory(*current, id, parts[i]);
      }
      current = child;
    }
    return *current;
  }
  TEntry& AddSetEntry(const std::string& Path, std::int64_t Id, bool IsFile = false) {
    TEntry& entry = CatalogEntry(Path, Id, IsFile);
    FSet->AppendEntry(entry, false);
    return entry;
  }

  std::string Source(const std::string& Relative, const std::string& Content, QNUtils::TDateTime Time = JANUARY) {
    const std::string path = WriteFile(FSource + "/" + Relative, Content);
    QNCoreTest::SetTimes(path, Time);
    return path;
  }

  std::unique_ptr<TBatchLocal> Engine() {
    auto engine = std::make_unique<TBatchLocal>(&FContext, FCatalog.get(), FProfile, FSet);
    Prepare(*engine);
    return engine;
  }
  void Prepare(TBatchLocal& Engine) {
    Engine.SetBackupPath(FBackupPath);
    Engine.SetOpenFileHelper(FHelper);
    Engine.SetRestoreToPath(FFolder / "out");
  }
  // One run with fresh counters and lines.
  void Run(TBatchMode Mode, TBatchLocal& Engine) {
    FContext.GetBatchState()->Clear();
    FLines->Lines.clear();
    Engine.ProcessBackupSet(Mode);
  }
  void Run(TBatchMode Mode) { Run(Mode, *Engine()); }

  void StopDuringALargeCopy(TLocalBackupMode Mode);
  // Runs with writes beyond 1 MiB refused (EFBIG) for this process, so that larger copies fail.
  void RunWithSmallFiles(TBatchMode Mode) {
    struct sigaction ignore {}, previousAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Run(Mode);
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &previousAction, nullptr);
  }

  IWritableBatchState& State() { return *FContext.GetBatchState(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const TLine& line : FLines->Lines) messages.push_back(line.Message);
    return messages;
  }
  int Count(const std::string& Message) const {
    int count = 0;
    for (const TLine& line : FLines->Lines) count += line.Message == Message;
    return count;
  }
  // The archive folders of set 7, by name.
  std::vector<std::string> Archives() const {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(FSetFolder + "/archives", missing)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  QNTests::TTestFolder FFolder;
  const std::string FBackupPath = FFolder / "LB";
  const std::string FSource = FFolder / "src/Data";
  const std::string FSetFolder = FBackupPath + "/alice/7";
  const std::string FCopies = FSetFolder + "/backup/1234";
  std::shared_ptr<TProfile> FProfile;
  std::unique_ptr<TAccount> FAccount;
  std::unique_ptr<TCatalog> FCatalog;
  TBackupSet* FSet = nullptr;
  TBacthObserver FContext;
  std::shared_ptr<TRecordingAppender> FLines = std::make_shared<TRecordingAppender>();
  std::shared_ptr<TFakeOpenFileHelper> FHelper = std::make_shared<TFakeOpenFileHelper>();
  std::int64_t FNextId = 100;
};

TEST_F(BatchLocalTest, CopiesAnEntryToItsPlaceInTheLocalBackupTree) {
  AddSetEntry(FSource, 1234);
  const std::string source = Source("a/b.txt", "bee");
  Run(BACKUP);
  const std::string copy = FCopies + "/a/b.txt";
  EXPECT_EQ(ReadFile(copy), "bee");
  QNUtils::TStatData copyTimes, sourceTimes;
  ASSERT_TRUE(QNUtils::TWin32File::Stat(copy, copyTimes));
  ASSERT_TRUE(QNUtils::TWin32File::Stat(source, sourceTimes));
  EXPECT_EQ(copyTimes.LastWriteTime, sourceTimes.LastWriteTime);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 1);
  EXPECT_EQ(State().GetErrorCount(), 0);
  EXPECT_THAT(Messages(), Contains(ResMsgFmt("Batch.Saved", source)));
  EXPECT_EQ(State().GetLastBatchEvent(), TBatchEvent::Finished);

  // A second run finds the copy the same and copies nothing.
  Run(BACKUP);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 0);

  // The client's question: where a source folder's copy lies.
  TBatchLocal client(nullptr, FCatalog.get(), FProfile, FSet);
  client.SetBackupPath(FBackupPath);
  EXPECT_EQ(client.GetPathInLocalBackup(FSource + "/a"), FCopies + "/a");
  EXPECT_EQ(client.GetPathInLocalBackup(FSource + "/a/"), FCopies + "/a");
  EXPECT_EQ(client.GetPathInLocalBackup(FSource), FCopies);
  EXPECT_EQ(client.GetPathInLocalBackup(FFolder / "src/DataOther"), "");
  EXPECT_EQ(client.GetPathInLocalBackup(FFolder / "src/data/a"), "") << "names compare exactly";
}

TEST_F(BatchLocalTest, SourcesAreReadThroughTheSnapshot) {
  AddSetEntry(FSource, 1234);
  Source("a.txt", "live");
  WriteFile(FFolder / "snap/Data/a.txt", "frozen");
  FHelper->From = FFolder / "src";
  FHelper->To = FFolder / "snap";
  Run(BACKUP);
  EXPECT_EQ(ReadFile(FCopies + "/a.txt"), "frozen");
  EXPECT_THAT(Messages(), Contains(ResMsgFmt("Batch.Saved", FSource + "/a.txt"))) << "messages show the origin";
}

TEST_F(BatchLocalTest, VersionModeArchivesTheOldCopyBeforeTheNewOne) {
  FSet->SetLocalBackupMode(TLocalBackupMode::Version);
  AddSetEntry(FSource, 1234);
  Source("a/b.txt", "first");
  Source("a/same.txt", "same");
  Run(BACKUP);
  EXPECT_TRUE(Archives().empty()) << "nothing was replaced";

  Source("a/b.txt", "second", FEBRUARY);
  Run(BACKUP);
  EXPECT_EQ(ReadFile(FCopies + "/a/b.txt"), "second");
  const std::vector<std::string> archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3})"))) << archives[0];
  TLocalArchiveInfo parsed;
  parsed.SetName(archives[0]);
  EXPECT_TRUE(parsed.IsDateValid()) << "the name of a run's archive reads back";
  const std::string archived = FSetFolder + "/archives/" + archives[0] + "/1234/a/";
  EXPECT_EQ(ReadFile(archived + "b.txt"), "first");
  EXPECT_FALSE(std::filesystem::exists(archived + "same.txt"));
  EXPECT_EQ(State().GetNewFileBackupedCount(), 1);

  // A deleted file's copy goes to the archive too, with its own line.
  std::filesystem::remove(FSource + "/a/same.txt");
  Run(BACKUP);
  EXPECT_FALSE(std::filesystem::exists(FCopies + "/a/same.txt"));
  EXPECT_THAT(Messages(), Contains(ResMsgFmt("LocalBatch.DeletedFileArchived", FSource + "/a/same.txt")));
  ASSERT_EQ(Archives().size(), 2u);
}

TEST_F(BatchLocalTest, EchoKeepsADeletedFilesCopyUntilAPurge) {
  AddSetEntry(FSource, 1234);
  Source("a/gone.txt", "g");
  Source("old/inner.txt", "i");
  Source("kept.txt", "k");
  Run(BACKUP);
  std::filesystem::remove(FSource + "/a/gone.txt");
  std::filesystem::remove_all(FSource + "/old");

  Run(BACKUP);
  EXPECT_EQ(ReadFile(FCopies + "/a/gone.txt"), "g");
  EXPECT_EQ(ReadFile(FCopies + "/old/inner.txt"), "i");
  EXPECT_EQ(State().GetFilePurgedCount(), 0);

  Run(BACKUP_PURGE);
  EXPECT_FALSE(std::filesystem::exists(FCopies + "/a/gone.txt"));
  EXPECT_FALSE(std::filesystem::exists(FCopies + "/old"));
  EXPECT_EQ(ReadFile(FCopies + "/kept.txt"), "k");
  EXPECT_TRUE(Archives().empty());
  EXPECT_EQ(State().GetFilePurgedCount(), 1) << "the file; the folder is no file";
  EXPECT_EQ(State().GetErrorCount(), 0) << "a folder purged as a whole is not walked";
  // The purge's line and the deleted file's, each with the copy's date in its own form.
  const std::string gone = FSource + "/a/gone.txt";
  EXPECT_EQ(Count(ResMsgFmt("Batch.VersionPurged", gone, QNUtils::FormatDateTime("ddddd", QNUtils::UTCToLocal(JANUARY)))), 1);
  EXPECT_EQ(Count(ResMsgFmt("Batch.VersionPurged", gone, QNShellHelper::TUTCHelper::SafeUTCDateTimeToLocalStr(JANUARY))), 1);
  EXPECT_THAT(Messages(), Contains(ResMsgFmt("Batch.VersionPurged", FSource + "/old", std::string("---"))));
  EXPECT_THAT(Messages(), Contains(ResMsgFmt("Batch.DirPurged", FSource + "/old")));
}

TEST_F(BatchLocalTest, ASingleFileEntryComparesOnlyThatFile) {
  AddSetEntry(FSource + "/one.txt", 55, true);
  Source("one.txt", "1");
  Source("two.txt", "2");
  Source("sub/three.txt", "3");
  WriteFile(FSetFolder + "/backup/55/stale.txt", "not ours to touch");
  Run(BACKUP_PURGE);
  EXPECT_EQ(ReadFile(FSetFolder + "/backup/55/one.txt"), "1");
  EXPECT_FALSE(std::filesystem::exists(FSetFolder + "/backup/55/two.txt"));
  EXPECT_FALSE(std::filesystem::exists(FSetFolder + "/backup/55/sub"));
  EXPECT_EQ(ReadFile(FSetFolder + "/backup/55/stale.txt"), "not ours to touch");
  EXPECT_EQ(State().GetNewFileBackupedCount(), 1);
}

TEST_F(BatchLocalTest, AnUnreachableBackupFolderStopsTheLocalPart) {
  AddSetEntry(FSource, 1234);
  Source("a.txt", "a");
  const std::string missing = FFolder / "unplugged";
  const auto unreachable = [&](const std::string& User) {
    return ResMsgFmt("LocalBatch.LocalBackupBackupFolderUnreachable", missing, User);
  };
  {
    // A missing folder on a local disk: a later run will not find it either.
    auto engine = Engine();
    engine->SetBackupPath(missing);
    Run(BACKUP, *engine);
    EXPECT_FALSE(engine->GetNeedRetry());
    ASSERT_EQ(FLines->Lines.size(), 1u);
    EXPECT_EQ(FLines->Lines[0].Message, unreachable(QNUtils::GetCurrentUserName()));
    EXPECT_EQ(FLines->Lines[0].Severity, QNLogHelper::SEVERITY_ERROR);
    EXPECT_TRUE(FLines->Lines[0].Notify);
    EXPECT_EQ(State().GetErrorCount(), 1);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  auto share = std::make_shared<TProfileNetworkConnection>();
  share->SetTag("#LocalBackup");
  share->SetUserName("backup-operator");
  FProfile->GetNetworkConnexions().push_back(share);
  {
    // A network file system gone: the share's account is shown, and the job asks for a retry.
    TProbedBatchLocal engine(&FContext, FCatalog.get(), FProfile, FSet);
    Prepare(engine);
    engine.SetBackupPath(missing);
    engine.Error = EHOSTDOWN;
    Run(BACKUP, engine);
    EXPECT_TRUE(engine.GetNeedRetry());
    EXPECT_EQ(Messages(), std::vector<std::string>{unreachable("backup-operator")});
  }
  {
    auto engine = Engine();
    engine->SetBackupPath("");
    Run(BACKUP, *engine);
    EXPECT_FALSE(engine->GetNeedRetry());
    EXPECT_EQ(Messages(), std::vector<std::string>{QNUtils::ResMsg("LocalBatch.UndefinedLocalBackupPath")});
    EXPECT_EQ(State().GetErrorCount(), 1);
  }
  EXPECT_TRUE(TBatchLocal::IsNetworkRedirError(ESTALE));
  EXPECT_TRUE(TBatchLocal::IsNetworkRedirError(ENETUNREACH));
  EXPECT_FALSE(TBatchLocal::IsNetworkRedirError(ENOENT));
  EXPECT_FALSE(TBatchLocal::IsNetworkRedirError(EIO));
}

TEST_F(BatchLocalTest, AUserNameThatIsNoFolderNameIsRefused) {
  AddSetEntry(FSource, 1234);
  Source("a.txt", "a");
  for (const char* name : {"..", "../elsewhere", "."}) {
    TProfileValues values;
    values.Username = name;
    TBatchLocal engine(&FContext, FCatalog.get(), std::make_shared<TProfile>(values), FSet);
    Prepare(engine);
    EXPECT_THROW(Run(BACKUP, engine), QNUtils::EArgumentException) << name;
    EXPECT_TRUE(std::filesystem::is_empty(FBackupPath)) << name;
    EXPECT_FALSE(std::filesystem::exists(FFolder / "elsewhere")) << name;
  }
}

TEST_F(BatchLocalTest, AMissingEntryIsReportedAndSkipped) {
  AddSetEntry(FFolder / "src/Absent", 99);
  AddSetEntry(FSource, 1234);
  Source("a.txt", "a");
  Run(BACKUP);
  EXPECT_THAT(Messages(),
              Contains(ResMsgFmt("Batch.EntryUnreachable", FFolder / "src/Absent", QNUtils::GetCurrentUserName())));
  EXPECT_EQ(State().GetErrorCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(FSetFolder + "/backup/99"));
  EXPECT_EQ(ReadFile(FCopies + "/a.txt"), "a");
}

TEST_F(BatchLocalTest, ArchiveNamesParse) {
  const struct {
    const char* Name;
    bool Valid;
  } rows[] = {
      {"2024-01-31 13-05-09-042", true},
      {"old", false},
      {"2024-01-31 13-05-09", false},        // six numbers
      {"2024-02-30 13-05-09-042", false},    // no such day
      {"2024-01-31 13-05-09-04x", false},
      {"2024-01-31  13-05-09-042", false},   // an empty part
  };
  for (const auto& row : rows) {
    TLocalArchiveInfo info;
    info.SetName(row.Name);
    EXPECT_EQ(info.GetName(), row.Name);
    EXPECT_EQ(info.IsDateValid(), row.Valid) << row.Name;
  }
  TLocalArchiveInfo info;
  info.SetName("2024-01-31 13-05-09-042");
  EXPECT_EQ(QNUtils::DateTimeToMSecs(info.GetCreationDate()),
            QNUtils::DateTimeToMSecs(EncodeDateTime(2024, 1, 31, 13, 5, 9, 42)));
  TLocalArchiveInfo made;
  made.SetCreationDate(EncodeDateTime(2024, 1, 31, 13, 5, 9, 42));
  EXPECT_EQ(made.GetName(), "2024-01-31 13-05-09-042") << "three digits of milliseconds";
  EXPECT_THROW(made.SetCreationDate(QNUtils::TDateTime()), QNUtils::EAssertionFailed);
}

TEST_F(BatchLocalTest, PurgeDeletesTheArchivesOlderThanTheDate) {
  AddSetEntry(FSource, 1234);
  Source("a.txt", "a");
  for (const char* name : {"2020-03-01 10-00-00-000", "2021-06-01 10-00-00-500", "2024-01-31 13-05-09-042", "old"})
    WriteFile(FSetFolder + "/archives/" + name + "/1234/x.txt", "x");
  WriteFile(FSetFolder + "/archives/note.txt", "not an archive");
  const QNTests::TLogWatch watch;
  auto engine = Engine();
  engine->SetPurgeArchiveBefore(EncodeDateTime(2022, 1, 1));
  Run(BACKUP_PURGE, *engine);
  EXPECT_EQ(Archives(), (std::vector<std::string>{"2024-01-31 13-05-09-042", "note.txt", "old"}));
  EXPECT_EQ(State().GetFilePurgedCount(), 2);
  EXPECT_THAT(Messages(), Contains(ResMsgFmt("LocalBatch.DeleteOldVersions",
                                             QNUtils::FormatDateTime("c", EncodeDateTime(2020, 3, 1, 10)))));
  EXPECT_EQ(watch.LevelOf("Parsing local archives... old is not valid name"), "WARN");
  EXPECT_EQ(watch.LevelOf("Parsing local archives... note.txt is not a directory"), "WARN");

  // Without the purge flag, archives stay whatever their age.
  engine = Engine();
  engine->SetPurgeArchiveBefore(EncodeDateTime(2030, 1, 1));
  Run(BACKUP, *engine);
  EXPECT_EQ(Archives().size(), 3u);
}

TEST_F(BatchLocalTest, EntryFoldersThatLeftTheSetArePurged) {
  AddSetEntry(FSource, 1234);
  Source("a.txt", "a");
  CatalogEntry(FFolder / "src/Other", 77);  // known to the catalog, not in the set
  for (const char* id : {"999", "77", "junk"}) WriteFile(FSetFolder + "/backup/" + id + "/f.txt", "f");
  for (const TLocalBackupMode mode : {TLocalBackupMode::Default, TLocalBackupMode::Echo}) {
    for (const char* id : {"999", "77"}) WriteFile(FSetFolder + "/backup/" + id + "/f.txt", "f");
    FSet->SetLocalBackupMode(mode);
    Run(BACKUP_PURGE);
    EXPECT_FALSE(std::filesystem::exists(FSetFolder + "/backup/999")) << EnumName(mode);
    EXPECT_FALSE(std::filesystem::exists(FSetFolder + "/backup/77")) << EnumName(mode);
    EXPECT_TRUE(Archives().empty()) << EnumName(mode) << " keeps nothing";
  }
  for (const char* id : {"999", "77"}) WriteFile(FSetFolder + "/backup/" + id + "/f.txt", "f");
  FSet->SetLocalBackupMode(TLocalBackupMode::Version);
  Run(BACKUP_PURGE);
  ASSERT_EQ(Archives().size(), 1u);
  EXPECT_EQ(ReadFile(FSetFolder + "/archives/" + Archives()[0] + "/999/f.txt"), "f");
  EXPECT_EQ(ReadFile(FSetFolder + "/archives/" + Archives()[0] + "/77/f.txt"), "f");
  EXPECT_EQ(ReadFile(FSetFolder + "/backup/junk/f.txt"), "f") << "a name that is no id is left alone";
  EXPECT_EQ(ReadFile(FCopies + "/a.txt"), "a");
}

TEST_F(BatchLocalTest, AFolderAndAFileOfTheSameNameReplaceEachOther) {
  for (const TLocalBackupMode mode : {TLocalBackupMode::Echo, TLocalBackupMode::Version}) {
    SCOPED_TRACE(EnumName(mode));
    std::filesystem::remove_all(FBackupPath);
    std::filesystem::remove_all(FSource);
    FSet->SetLocalBackupMode(mode);
    if (FSet->Get_EntriesCount() == 0) AddSetEntry(FSource, 1234);
    Source("x/inner.txt", "inner");
    Source("y", "file y");
    WriteFile(FCopies + "/x", "an old file x");
    WriteFile(FCopies + "/y/old.txt", "in an old folder y");
    Run(BACKUP);
    EXPECT_EQ(ReadFile(FCopies + "/x/inner.txt"), "inner");
    EXPECT_EQ(ReadFile(FCopies + "/y"), "file y");
    EXPECT_EQ(State().GetErrorCount(), 0);
    EXPECT_EQ(State().GetNewFileBackupedCount(), 2);
    if (mode == TLocalBackupMode::Version) {
      ASSERT_EQ(Archives().size(), 1u);
      const std::string archived = FSetFolder + "/archives/" + Archives()[0] + "/1234/";
      EXPECT_EQ(ReadFile(archived + "x"), "an old file x");
      EXPECT_EQ(ReadFile(archived + "y/old.txt"), "in an old folder y");
    } else {
      EXPECT_TRUE(Archives().empty());
    }
  }
}

TEST_F(BatchLocalTest, RestoresBringCopiesBackAndAreCounted) {
  AddSetEntry(FSource, 1234);
  Source("a/b.txt", "bee");
  Source("c.txt", "sea");
  Run(BACKUP);
  std::filesystem::remove_all(FSource + "/a");
  Source("c.txt", "changed later", FEBRUARY);

  Run(RESTORE);
  EXPECT_EQ(ReadFile(FSource + "/a/b.txt"), "bee");
  EXPECT_EQ(ReadFile(FSource + "/c.txt"), "changed later") << "the newer source stays";
  EXPECT_EQ(State().GetFileRestoredCount(), 1);
  EXPECT_THAT(Messages(), Contains(ResMsgFmt("Batch.Restored", FSource + "/a/b.txt")));
  Run(BACKUP);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 1) << "only c.txt: the restored file has its copy's time";

  Run(RESTORE_TO);
  EXPECT_EQ(ReadFile(FFolder / "out/Data/a/b.txt"), "bee");
  EXPECT_EQ(ReadFile(FFolder / "out/Data/c.txt"), "changed later");
  EXPECT_EQ(State().GetFileRestoredCount(), 2);
}

TEST_F(BatchLocalTest, RestoreToPlacesTheChosenEntries) {
  AddSetEntry(FSource, 1234);
  Source("a/b.txt", "bee");
  Source("a/other.txt", "other");
  Source("c.txt", "sea");
  Run(BACKUP);
  const struct {
    TEntry* Entry;
    std::vector<std::string> Restored;  // below "out"
  } rows[] = {
      {&CatalogEntry(FSource + "/a/b.txt", 2001, true), {"b.txt"}},
      {&CatalogEntry(FSource + "/a", 2002), {"a/b.txt", "a/other.txt"}},
      // A folder above the set entry keeps the folders in between.
      {&CatalogEntry(FFolder / "src", 2003), {"src/Data/a/b.txt", "src/Data/a/other.txt", "src/Data/c.txt"}},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(FFolder / "out");
    auto engine = Engine();
    engine->SetEntriesToRestore({row.Entry});
    Run(RESTORE_TO, *engine);
    std::vector<std::string> restored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FFolder / "out")) {
      if (entry.is_regular_file()) restored.push_back(std::filesystem::relative(entry.path(), FFolder / "out"));
    }
    std::sort(restored.begin(), restored.end());
    EXPECT_EQ(restored, row.Restored) << row.Entry->Get_Path();
    EXPECT_EQ(State().GetFileRestoredCount(), static_cast<int>(row.Restored.size())) << row.Entry->Get_Path();
  }
}

// A stop while the new content of big.bin is copied: the old copy stays where it was, also in
// mode Version, whose archive would take it only once the new copy is complete.
void BatchLocalTest::StopDuringALargeCopy(TLocalBackupMode Mode) {
  FSet->SetLocalBackupMode(Mode);
  AddSetEntry(FSource, 1234);
  Source("big.bin", "old content");
  Run(BACKUP);
  Source("big.bin", std::string(8 << 20, 'n'), FEBRUARY);
  std::vector<TBatchEvent> ends;
  std::int64_t copyingSize = 0;
  FContext.SetOnBatchProgress([&](void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State) {
    if (Causes.Contains(TBatchProgressCause::TERMINATED)) ends.push_back(State->GetLastBatchEvent());
    // The copy has begun: the user stops the batch.
    if (Causes.Contains(TBatchProgressCause::FILE_PROGRESS) && State->GetFilePos() >= 0) {
      copyingSize = State->GetFileSize();
      FContext.Stop(TBatchStatus::CANCELED);
    }
  });
  EXPECT_THROW(Run(BACKUP), QNUtils::EAbort);
  FContext.SetOnBatchProgress(nullptr);
  EXPECT_EQ(copyingSize, 8 << 20) << "the stop came during the copy";
  EXPECT_EQ(ReadFile(FCopies + "/big.bin"), "old content");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FCopies)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"}) << "no temporary file left";
  EXPECT_EQ(ends, std::vector<TBatchEvent>{TBatchEvent::Finished});
  EXPECT_EQ(State().GetNewFileBackupedCount(), 0);
  EXPECT_EQ(State().GetErrorCount(), 0) << "a stop is no error";
  EXPECT_TRUE(Archives().empty());
}

TEST_F(BatchLocalTest, AStopDuringALargeCopyKeepsTheOldCopyAndEndsSilently) {
  StopDuringALargeCopy(TLocalBackupMode::Echo);
}

TEST_F(BatchLocalTest, AStopDuringALargeCopyInVersionModeArchivesNothing) {
  StopDuringALargeCopy(TLocalBackupMode::Version);
}

TEST_F(BatchLocalTest, FilesThatFailAreCountedAsErrorsNotAsBackedUp) {
  AddSetEntry(FSource, 1234);
  Source("small.txt", "small");
  Source("large.bin", std::string(3 << 20, 'l'));
  RunWithSmallFiles(BACKUP);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 1);
  EXPECT_EQ(State().GetErrorCount(), 1);
  EXPECT_EQ(ReadFile(FCopies + "/small.txt"), "small");
  EXPECT_FALSE(std::filesystem::exists(FCopies + "/large.bin"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FCopies)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"small.txt"}) << "no temporary file left";
  const auto failed = std::find_if(FLines->Lines.begin(), FLines->Lines.end(), [&](const TLine& Line) {
    return Line.Message.starts_with(FSource + "/large.bin: ");
  });
  ASSERT_NE(failed, FLines->Lines.end());
  EXPECT_EQ(failed->Severity, QNLogHelper::SEVERITY_ERROR);
  EXPECT_TRUE(failed->Notify);
  EXPECT_THAT(Messages(), Not(Contains(ResMsgFmt("Batch.Saved", FSource + "/large.bin"))));
}

TEST_F(BatchLocalTest, AFailedCopyInVersionModeKeepsThePreviousCopyInPlace) {
  FSet->SetLocalBackupMode(TLocalBackupMode::Version);
  AddSetEntry(FSource, 1234);
  Source("large.bin", "small at first");
  Run(BACKUP);
  Source("large.bin", std::string(3 << 20, 'l'), FEBRUARY);
  RunWithSmallFiles(BACKUP);
  EXPECT_EQ(State().GetErrorCount(), 1);
  EXPECT_EQ(State().GetNewFileBackupedCount(), 0);
  EXPECT_EQ(ReadFile(FCopies + "/large.bin"), "small at first");
  EXPECT_TRUE(Archives().empty());
}

}  // namespace
