// The suite's heart end to end, without a user interface: backup sets run through the batch
// engine as the scheduler runs them (TEngineHelper on the job's thread) and as the client does
// (TBatchThread), against the peer program with its store in a folder and a local backup folder.
// A tree with several set entries, an exclusion and a database file in use is backed up, changed
// and backed up again; restored to a date and to another folder and compared byte for byte;
// purged of its deleted files; and a peer killed in the middle of a run is restarted on its store
// and the batch run again, losing nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BatchTestSupport.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerProcess.h"
#include "QNCore/UAccount.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBatch.h"
#include "QNCore/UBatchEngine.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UMessages.h"

namespace QNCoreTest {
namespace {

using namespace QNCore;
namespace fs = std::filesystem;
using QNShellHelper::TOpenFileMode;
using QNTestPeer::TPeerProcess;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;
using QNUtils::TDateTime;
using TMode = TBatchModeElt;

// Last writes of the sources (Unix seconds): the tree as it was first, and its changes a day later.
constexpr std::int64_t FIRST = 1700000000;
constexpr std::int64_t SECOND = FIRST + 86400;

TDateTime UnixTime(std::int64_t Seconds) {
  return QNUtils::UnixMSecsToDateTime(Seconds * 1000);
}

// Bytes that do not compress, from a seed.
std::string Noise(unsigned Seed, std::size_t Size) {
  std::mt19937_64 random(Seed);
  std::string bytes(Size + 8, '\0');
  for (std::size_t i = 0; i < Size; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(&bytes[i], &value, 8);
  }
  bytes.resize(Size);
  return bytes;
}

// Relative path -> content.
using TTree = std::map<std::string, std::string>;

// Every regular file below Root.
TTree ReadTree(const std::string& Root) {
  TTree tree;
  if (!fs::exists(Root)) return tree;
  for (const auto& item : fs::recursive_directory_iterator(Root))
    if (item.is_regular_file())
      tree[fs::relative(item.path(), Root).string()] = QNTests::ReadFile(item.path().string());
  return tree;
}

std::vector<std::string> Names(const TTree& Tree) {
  std::vector<std::string> names;
  for (const auto& [name, content] : Tree)
    names.push_back(name + " (" + std::to_string(content.size()) + " bytes)");
  return names;
}

// Trees compared by names and sizes first, so that a failure stays readable.
void ExpectSameTree(const TTree& Actual, const TTree& Expected) {
  EXPECT_EQ(Names(Actual), Names(Expected));
  EXPECT_TRUE(Actual == Expected) << "same names, other bytes";
}

// A lock on a file as a database engine holds one on its open file: Shared lets readers read it
// (but no writer could lock it), exclusive keeps every reader out.
class THeldFile {
 public:
  THeldFile(const std::string& Path, bool Shared) : FFd(open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(flock(FFd, Shared ? LOCK_SH : LOCK_EX), 0) << Path;
  }
  ~THeldFile() { close(FFd); }
  THeldFile(const THeldFile&) = delete;
  THeldFile& operator=(const THeldFile&) = delete;

 private:
  int FFd;
};

// The server's catalog below one folder as a session of its own reads it (no cache): the live
// versions of each file and the live folders, by path relative to that folder.
struct TServerView {
  std::map<std::string, int> Versions;
  std::set<std::string> Folders;
};

void CollectEntries(const TEntry& Entry, const std::string& Root, TServerView& View) {
  for (int i = 0; i < Entry.ChildrenCount(); ++i) {
    const TEntry* child = Entry.GetChildren(i);
    if (child->Deleted()) continue;
    if (const auto* file = dynamic_cast<const TFile*>(child)) {
      View.Versions[file->Get_Path().substr(Root.size() + 1)] = file->VersionsCount();
    } else if (dynamic_cast<const TDirectory*>(child)) {
      View.Folders.insert(child->Get_Path().substr(Root.size() + 1));
      CollectEntries(*child, Root, View);
    }
  }
}

// The diary of one batch, by the part that wrote each line.
struct TPartLines {
  std::vector<std::string> Local, Remote;  // between the starting line of the part and the next
  std::vector<std::string> Before;         // before the first starting line
  std::string Closing;                     // the last line
};

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() {
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    FFolder.Write("accounts", "bob plain:password\n");
    fs::create_directories(FLocal);
    StartPeer();
    LogIn(FSession);
  }
  ~EndToEndTest() override {
    Leave(FSession);
    DropUserProfiles();
  }

  void StartPeer() {
    FPeer = std::make_unique<TPeerProcess>(
        std::vector<std::string>{"--accounts", FFolder / "accounts", "--store", FFolder / "store"});
    ASSERT_TRUE(FPeer->Started());
  }
  // As the scheduler's profile: files read as they are (the machine has no snapshot tool), and
  // the test's local backup folder.
  void LogIn(TActiveVyr& Session, TCacheStrategy Cache = TCacheStrategy::csReadWrite) {
    Session.SetCacheStrategy(Cache);
    Session.Connect("127.0.0.1", FPeer->Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    TAccount& account = Session.Login("bob", "password");
    account.GetProfile()->SetOpenFileMode(TOpenFileMode::ofmSystem);
    account.GetProfile()->SetLocalBackupPath(FLocal);
    account.GetCatalog();
  }
  // A session whose peer was killed reports the lost connection when it leaves.
  static void Leave(TActiveVyr& Session) {
    try {
      Session.Disconnect();
    } catch (const std::exception&) {
    }
  }
  // The peer killed and started again on its store; the session logged in anew.
  void RestartPeer() {
    FPeer->Kill();
    Leave(FSession);
    StartPeer();
    LogIn(FSession);
  }

  TCatalog& Catalog() { return FSession.GetAccount()->GetCatalog(); }
  IProfile& Profile() { return *FSession.GetAccount()->GetProfile(); }
  std::string Source(const std::string& Relative = "") const {
    return Relative.empty() ? FFolder / "src" : FFolder / ("src/" + Relative);
  }

  // A source file written with its last write at Time (the model follows unless it is left out
  // of the set).
  void Put(const std::string& Relative, const std::string& Content, std::int64_t Time,
           bool InSet = true) {
    const std::string path = QNTests::WriteFile(Source(Relative), Content);
    const timespec times[2] = {{static_cast<time_t>(Time), 0}, {static_cast<time_t>(Time), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    if (InSet) FModel[Relative] = Content;
  }
  void Remove(const std::string& Relative) {
    fs::remove_all(Source(Relative));
    for (auto it = FModel.begin(); it != FModel.end();)
      it = it->first == Relative || it->first.starts_with(Relative + "/") ? FModel.erase(it)
                                                                          : std::next(it);
  }

  // A set of the folders and files (relative to the sources) with the folders Exclusions left
  // out, targeting Target, its local mode Version.
  TBackupSet& MakeSet(const std::string& Name, TBackupTarget Target,
                      const std::vector<std::string>& Folders,
                      const std::vector<std::string>& Files = {},
                      const std::vector<std::string>& Exclusions = {}) {
    TBackupSet* set = Catalog().CreateBackupSet(Name);
    set->SetBackupTarget(Target);
    set->SetLocalBackupMode(TLocalBackupMode::Version);
    set->Save();
    for (const std::string& folder : Folders)
      set->AddEntry(*Catalog().AddDirectory(Source(folder)), false);
    for (const std::string& file : Files) set->AddEntry(*Catalog().AddFile(Source(file)), false);
    for (const std::string& folder : Exclusions) {
      TDirectory* excluded = Catalog().AddDirectory(Source(folder));
      set->RemoveEntry(*excluded);
      EXPECT_TRUE(set->GetEntry(excluded->Id()) && set->GetEntry(excluded->Id())->Get_Excluded())
          << folder;
    }
    return *set;
  }
  std::int64_t IdOf(const std::string& Relative) {
    return Catalog().Win32FileSystem().LookupEntry(Source(Relative))->Id();
  }

  // A new context for the next batch, its diary recorded.
  void Renew() {
    FLines = std::make_shared<TRecordingAppender>();
    FContext = std::make_shared<TBacthObserver>();
    FContext->GetAppender()->RegisterAppender(FLines);
  }
  IWritableBatchState& State() { return *FContext->GetBatchState(); }

  // A batch of the scheduler's job on this thread: its mode keeps the shares, and a retention of
  // 0 days or more purges. Returns the engine's retry flag.
  bool Scheduled(TBackupSet& Set, TBatchMode Mode, int RetentionDays = -1,
                 TOnBatchProgress OnProgress = nullptr) {
    Renew();
    FContext->SetOnBatchProgress(std::move(OnProgress));
    Mode.Include(TMode::bmKeepNetworkConnexions);
    if (RetentionDays >= 0) Mode.Include(TMode::bmPurgeDeletedFiles);
    TEngineHelper engine(&FSession, FContext);
    engine.SetMode(Mode);
    engine.SetRetentionDelay(RetentionDays);
    engine.SetBackupSet(&Set);
    engine.ExecuteLocalAndRemote();
    return engine.NeedRetry();
  }
  // A restore as the client's wizard starts it, on an engine thread: no purge date, Until (-1:
  // the latest versions), into Folder.
  bool Restore(TBackupSet& Set, TBatchMode Mode, TBackupTarget Target, const std::string& Folder,
               TDateTime Until = TDateTime(-1.0)) {
    Renew();
    TBatchThread thread(&FSession, FContext, &Set, {}, Mode, Target, Folder, Until,
                        TDateTime(-1.0));
    thread.Start();
    thread.WaitFor();
    return thread.NeedRetry();
  }

  // The diary of the last batch, by part.
  TPartLines Parts() const {
    TPartLines parts;
    std::vector<std::string>* current = &parts.Before;
    const std::vector<TDiaryLine> lines = FLines->Lines();
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].Message == ResMsg("Batch.StartingLocal")) {
        current = &parts.Local;
      } else if (lines[i].Message == ResMsg("Batch.StartingRemote")) {
        current = &parts.Remote;
      } else {
        current->push_back(lines[i].Message);
      }
    }
    if (!lines.empty()) parts.Closing = lines.back().Message;
    return parts;
  }
  // The lines Key makes of each of the Relative paths of the sources.
  std::vector<std::string> LinesOf(const std::string& Key,
                                   const std::vector<std::string>& Relatives) const {
    std::vector<std::string> lines;
    for (const std::string& relative : Relatives) lines.push_back(ResMsgFmt(Key, Source(relative)));
    return lines;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> Lines) {
    std::sort(Lines.begin(), Lines.end());
    return Lines;
  }
  static std::vector<std::string> Keys(const TTree& Tree) {
    std::vector<std::string> keys;
    for (const auto& [key, content] : Tree) keys.push_back(key);
    return keys;
  }

  // The server's catalog of the sources, read by a second session.
  TServerView Server() {
    TActiveVyr session;
    LogIn(session, TCacheStrategy::csNone);
    TServerView view;
    const TEntry* root = session.GetAccount()->GetCatalog().Win32FileSystem().LookupEntry(Source());
    if (root) CollectEntries(*root, Source(), view);
    session.Disconnect();
    return view;
  }

  // The local backup folder of Set.
  std::string SetFolder(const TBackupSet& Set) const {
    return FLocal + "/bob/" + std::to_string(Set.Id());
  }

  QNTests::TTestFolder FFolder;
  const std::string FLocal = FFolder / "local";
  std::unique_ptr<TPeerProcess> FPeer;
  TActiveVyr FSession;
  TTree FModel;  // what the set holds of the sources, by path relative to them
  std::shared_ptr<TBacthObserver> FContext;
  std::shared_ptr<TRecordingAppender> FLines;
};

// Backups of a changing tree to the server and the local folder, restores of them, and the purge
// of its deleted files, each checked against the files, the diary and the server's catalog.
TEST_F(EndToEndTest, BackupChangeRestoreAndPurge) {
  // Three set entries (two folders and a single file), a folder left out, a file beside the
  // single one that is not in the set, and a database file in use (read-locked all along).
  Put("docs/a.txt", "alpha", FIRST);
  Put("docs/b.txt", Noise(1, 200000), FIRST);
  Put("docs/sub/c.bin", Noise(2, 600000), FIRST);
  Put("docs/gone.txt", "soon deleted", FIRST);
  Put("docs/old/x.txt", "x of a folder soon deleted", FIRST);
  Put("docs/old/y.txt", Noise(3, 70000), FIRST);
  Put("docs/base.db", Noise(4, 100000), FIRST);
  Put("docs/tmp/skip.txt", "left out", FIRST, false);
  Put("photos/p1.jpg", Noise(5, 300000), FIRST);
  Put("photos/p2.jpg", Noise(6, 100000), FIRST);
  Put("notes.txt", "notes, first", FIRST);
  Put("other.txt", "beside the set", FIRST, false);
  const THeldFile database(Source("docs/base.db"), true);
  TBackupSet& set = MakeSet("e2e", TBackupTarget::LocalAndRemote, {"docs", "photos"}, {"notes.txt"},
                            {"docs/tmp"});
  const TTree first = FModel;
  // Where each source file's copy lies in the local backup tree.
  const std::map<std::string, std::string> roots = {
      {"docs/", std::to_string(IdOf("docs")) + "/"},
      {"photos/", std::to_string(IdOf("photos")) + "/"},
      {"notes.txt", std::to_string(IdOf("notes.txt")) + "/notes.txt"}};
  const auto inLocalTree = [&](const TTree& Tree) {
    TTree copies;
    for (const auto& [relative, content] : Tree)
      for (const auto& [prefix, root] : roots)
        if (relative.starts_with(prefix)) copies[root + relative.substr(prefix.size())] = content;
    return copies;
  };

  {
    SCOPED_TRACE("first backup");
    EXPECT_FALSE(Scheduled(set, {TMode::bmBackup}));
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED);
    EXPECT_EQ(State().GetErrorCount() + State().GetWarningCount(), 0);
    const TPartLines parts = Parts();
    EXPECT_TRUE(parts.Before.empty());
    EXPECT_EQ(Sorted(parts.Local), Sorted(LinesOf("Batch.Saved", Keys(first))));
    EXPECT_EQ(Sorted(parts.Remote), Sorted(LinesOf("Batch.Saved", Keys(first))));
    EXPECT_EQ(parts.Closing, ResMsg("Batch.Completed"));
    // The single file's entry was made in the catalog with the set: it gets its first version.
    EXPECT_EQ(State().GetNewFileBackupedCount(), 2 * static_cast<int>(first.size()) - 1);
    EXPECT_EQ(State().GetFileBackupedCount(), 1);
    ExpectSameTree(ReadTree(SetFolder(set) + "/backup"), inLocalTree(first));
    std::map<std::string, int> versions;
    for (const auto& [relative, content] : first) versions[relative] = 1;
    EXPECT_EQ(Server().Versions, versions);
  }

  // A day later: files changed, added and deleted (a whole folder too), in the set and out of it.
  Put("docs/b.txt", Noise(11, 250000), SECOND);
  Put("docs/new.txt", "added", SECOND);
  Put("photos/p2.jpg", Noise(12, 150000), SECOND);
  Put("notes.txt", "notes, second", SECOND);
  Put("docs/tmp/skip.txt", "still left out", SECOND, false);
  Put("other.txt", "still beside the set", SECOND, false);
  Remove("docs/gone.txt");
  Remove("docs/old");
  const TTree second = FModel;
  {
    SCOPED_TRACE("second backup");
    EXPECT_FALSE(Scheduled(set, {TMode::bmBackup}));
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED);
    const std::vector<std::string> changed = {"docs/b.txt", "docs/new.txt", "photos/p2.jpg",
                                              "notes.txt"};
    const TPartLines parts = Parts();
    std::vector<std::string> local = LinesOf("Batch.Saved", changed);
    for (const std::string& line :
         LinesOf("LocalBatch.DeletedFileArchived", {"docs/gone.txt", "docs/old"}))
      local.push_back(line);
    EXPECT_EQ(Sorted(parts.Local), Sorted(local));
    std::vector<std::string> remote = LinesOf("Batch.Saved", changed);
    remote.push_back(
        ResMsgFmt("Batch.Saved", Source("docs/base.db")));  // in use: sent again, unchanged
    EXPECT_EQ(Sorted(parts.Remote), Sorted(remote));
    EXPECT_EQ(parts.Closing, ResMsg("Batch.Completed"));

    ExpectSameTree(ReadTree(SetFolder(set) + "/backup"), inLocalTree(second));
    // One archive folder for the run, with the replaced and the deleted copies.
    std::vector<fs::path> archives;
    for (const auto& item : fs::directory_iterator(SetFolder(set) + "/archives"))
      archives.push_back(item.path());
    ASSERT_EQ(archives.size(), 1u);
    TTree archived;
    for (const char* relative : {"docs/b.txt", "docs/gone.txt", "docs/old/x.txt", "docs/old/y.txt",
                                 "photos/p2.jpg", "notes.txt"})
      archived[relative] = first.at(relative);
    ExpectSameTree(ReadTree(archives[0].string()), inLocalTree(archived));
    // The archive stands for a run some weeks ago, so that the purge below finds it old.
    fs::rename(archives[0], archives[0].parent_path() / "2020-01-01 00-00-00-000");

    const TServerView server = Server();
    EXPECT_EQ(server.Versions.at("docs/b.txt"), 2);
    EXPECT_EQ(server.Versions.at("docs/base.db"), 2);
    EXPECT_EQ(server.Versions.at("docs/a.txt"), 1);
    EXPECT_EQ(server.Versions.at("docs/gone.txt"), 1) << "kept until purged";
    EXPECT_FALSE(server.Versions.count("docs/tmp/skip.txt"));
    EXPECT_FALSE(server.Versions.count("other.txt"));
  }

  // What each restore must bring back: the version of each file the backups hold as of the date.
  TTree latest = first;
  for (const auto& [relative, content] : second) latest[relative] = content;
  // Both as the client's wizard asks them, into a folder of their own with the set's own target.
  const struct {
    const char* Name;
    TDateTime Until;
    const TTree& Expected;
  } restores[] = {
      // A date between the two states of the tree: the first versions, all from the server (the
      // local copies are the latest), and nothing written since.
      {"to a date", UnixTime(FIRST + 3600), first},
      // The latest versions: the local copies first, the server for what they lack (the files
      // deleted since, which the backups still hold).
      {"to another folder", TDateTime(-1.0), latest},
  };
  for (const auto& row : restores) {
    SCOPED_TRACE(row.Name);
    const std::string folder = FFolder / (std::string("restored ") + row.Name);
    EXPECT_FALSE(Restore(set, {TMode::bmRestore, TMode::bmRestoreTo}, TBackupTarget::Default,
                         folder, row.Until));
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED);
    EXPECT_EQ(Parts().Closing, ResMsg("Batch.Completed"));
    ExpectSameTree(ReadTree(folder), row.Expected);
    // One line for each file, restored from the server or the local copies or copied from a
    // source still identical (then named by its target), and one for each folder the local
    // part made.
    const TPartLines parts = Parts();
    std::vector<std::string> lines = parts.Local;
    lines.insert(lines.end(), parts.Remote.begin(), parts.Remote.end());
    std::set<std::string> known;
    for (const auto& [relative, content] : row.Expected) {
      const std::string restored = ResMsgFmt("Batch.Restored", Source(relative));
      const std::string copied = ResMsgFmt("Batch.Restored", folder + "/" + relative);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), restored) +
                    std::count(lines.begin(), lines.end(), copied),
                1)
          << relative;
      known.insert({restored, copied});
      for (fs::path parent = fs::path(relative).parent_path(); !parent.empty();
           parent = parent.parent_path())
        known.insert(ResMsgFmt("Batch.Restored", folder + "/" + parent.string()));
    }
    for (const std::string& line : lines) EXPECT_TRUE(known.count(line)) << line;
  }

  // The purge, as the scheduler runs it: none without retention, then with a retention of 0
  // days the deleted files go from the server and old archives from the local folder.
  {
    SCOPED_TRACE("no retention");
    EXPECT_FALSE(Scheduled(set, {TMode::bmBackup}, -1));
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED);
    EXPECT_EQ(State().GetFilePurgedCount(), 0);
    EXPECT_EQ(Parts().Remote,
              std::vector<std::string>{ResMsgFmt("Batch.Saved", Source("docs/base.db"))});
    EXPECT_TRUE(fs::exists(SetFolder(set) + "/archives/2020-01-01 00-00-00-000"));
    EXPECT_EQ(Server().Versions.at("docs/gone.txt"), 1);
  }
  {
    SCOPED_TRACE("retention of 0 days");
    EXPECT_FALSE(Scheduled(set, {TMode::bmBackup}, 0));
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED);
    const TPartLines parts = Parts();
    EXPECT_EQ(parts.Local, std::vector<std::string>{ResMsgFmt(
                               "LocalBatch.DeleteOldVersions",
                               QNUtils::FormatDateTime("c", QNUtils::EncodeDateTime(2020, 1, 1)))});
    const std::string written =
        QNShellHelper::TUTCHelper::SafeUTCDateTimeToLocalStr(UnixTime(FIRST));
    EXPECT_EQ(Sorted(parts.Remote),
              Sorted({ResMsgFmt("Batch.Saved", Source("docs/base.db")),
                      ResMsgFmt("Batch.VersionPurged", std::string("gone.txt"), written),
                      ResMsgFmt("Batch.VersionPurged", std::string("x.txt"), written),
                      ResMsgFmt("Batch.VersionPurged", std::string("y.txt"), written),
                      ResMsgFmt("Batch.DirPurged", Source("docs/old"))}));
    EXPECT_EQ(State().GetFilePurgedCount(), 4) << "three files on the server, one local archive";
    EXPECT_FALSE(fs::exists(SetFolder(set) + "/archives/2020-01-01 00-00-00-000"));
    ExpectSameTree(ReadTree(SetFolder(set) + "/backup"), inLocalTree(second));  // the copies stay

    const TServerView server = Server();
    std::map<std::string, int> versions;
    for (const auto& [relative, content] : second) versions[relative] = 1;
    versions["docs/b.txt"] = versions["photos/p2.jpg"] = versions["notes.txt"] = 2;
    versions["docs/base.db"] = 4;  // sent by every backup while in use
    EXPECT_EQ(server.Versions, versions) << "the versions of the files still there stay";
    EXPECT_FALSE(server.Folders.count("docs/old"));
    EXPECT_TRUE(server.Folders.count("docs/sub"));
  }
}

// The final status and closing line of a batch by what it met: nothing; a warning (the snapshot
// the profile asks for cannot be taken here); an error (a file held exclusively, as a database
// engine holds its files, which the server part refuses to read; the local copier reads it, as
// such locks keep no reader out). The other files are saved all the same.
TEST_F(EndToEndTest, FinalStatusFollowsWarningsAndErrors) {
  const struct {
    const char* Name;
    TOpenFileMode OpenFileMode;
    bool Held;
    TBatchStatus Status;
    int Warnings, Errors;
  } rows[] = {
      {"clean", TOpenFileMode::ofmSystem, false, TBatchStatus::COMPLETED, 0, 0},
      {"no snapshot", TOpenFileMode::ofmVSSAlways, false, TBatchStatus::COMPLETED_WARNING, 1, 0},
      {"held", TOpenFileMode::ofmSystem, true, TBatchStatus::COMPLETED_ERROR, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string root = row.Name;
    Put(root + "/a.txt", "alpha", FIRST);
    Put(root + "/held.txt", "in use", FIRST);
    TBackupSet& set = MakeSet(root, TBackupTarget::LocalAndRemote, {root});
    Profile().SetOpenFileMode(row.OpenFileMode);
    std::unique_ptr<THeldFile> held;
    if (row.Held) held = std::make_unique<THeldFile>(Source(root + "/held.txt"), false);

    EXPECT_FALSE(Scheduled(set, {TMode::bmBackup}));

    EXPECT_EQ(State().GetStatus(), row.Status);
    EXPECT_EQ(State().GetWarningCount(), row.Warnings);
    EXPECT_EQ(State().GetErrorCount(), row.Errors);
    const TPartLines parts = Parts();
    EXPECT_EQ(parts.Closing, row.Errors == 0 ? ResMsg("Batch.Completed")
                                             : ResMsgFmt("Batch.CompletedWithErrors", row.Errors));
    EXPECT_EQ(FLines->Lines().back().Severity,
              row.Errors == 0 ? QNLogHelper::SEVERITY_INFORMATION : QNLogHelper::SEVERITY_ERROR);
    EXPECT_EQ(parts.Before, row.Warnings == 0 ? std::vector<std::string>()
                                              : std::vector<std::string>{
                                                    ResMsgFmt("Batch.WarnOpenFileModeUnavailable",
                                                              std::string("VSS not installed"))});
    for (const std::vector<std::string>* part : {&parts.Local, &parts.Remote}) {
      EXPECT_EQ(
          std::count(part->begin(), part->end(), ResMsgFmt("Batch.Saved", Source(root + "/a.txt"))),
          1);
      const int savedHeld = static_cast<int>(std::count(
          part->begin(), part->end(), ResMsgFmt("Batch.Saved", Source(root + "/held.txt"))));
      const int failedHeld =
          static_cast<int>(std::count_if(part->begin(), part->end(), [&](const std::string& Line) {
            return Line.starts_with(Source(root + "/held.txt") + ": ");
          }));
      const bool refused = row.Held && part == &parts.Remote;
      EXPECT_EQ(savedHeld, refused ? 0 : 1);
      EXPECT_EQ(failedHeld, refused ? 1 : 0) << "the error names the file";
    }
    Profile().SetOpenFileMode(TOpenFileMode::ofmSystem);
  }
}

// A peer killed in the middle of the server part, between two files or inside the transfer of
// a large one: the batch asks for a retry and keeps what the peer acknowledged; run again on the
// peer started anew on its store, it sends only the rest, and everything restores byte for byte.
TEST_F(EndToEndTest, PeerKilledMidRunLosesNothing) {
  const struct {
    const char* Name;
    bool InTransfer;
  } rows[] = {{"between two files", false}, {"inside a transfer", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string root = row.Name;
    FModel.clear();
    // Contents of their own for each row: nothing deduplicated from the row before.
    const unsigned seed = row.InTransfer ? 200 : 100;
    for (unsigned i = 0; i < 5; ++i)
      Put(root + "/f" + std::to_string(i) + ".bin", Noise(seed + i, 150000), FIRST);
    const std::string big = Source(root + "/big.bin");
    Put(root + "/big.bin", Noise(seed + 50, row.InTransfer ? 12 << 20 : 1 << 20), FIRST);
    const std::int64_t setId = MakeSet(root, TBackupTarget::LocalAndRemote, {root}).Id();

    // The progress of the server part (the local part announces no action count) kills the
    // peer: at the third file, or once the first packet of the large file (more than one
    // packet of at most 0.9 times the 10 MiB buffer) is sent. Transfers report from their own
    // threads.
    std::mutex lock;
    bool killed = false;
    const auto killer = [&](void*, TBatchProgressCauseSet Causes,
                            const std::shared_ptr<IBatchState>& Progress) {
      if (Progress->GetActionCount() < 0) return;
      const bool now = row.InTransfer
                           ? Causes == TBatchProgressCauseSet{TBatchProgressCause::FILE_PROGRESS} &&
                                 Progress->GetCurrentFile() == big && Progress->GetFilePos() > 0 &&
                                 Progress->GetFilePos() < Progress->GetFileSize()
                           : Causes.Contains(TBatchProgressCause::FILE_NEW) &&
                                 Progress->GetCurrentActionIndex() == 2;
      std::lock_guard guard(lock);
      if (!now || killed) return;
      killed = true;
      FPeer->Kill();
    };
    EXPECT_TRUE(Scheduled(*Catalog().GetBackupSet(setId), {TMode::bmBackup}, -1, killer))
        << "to be run again";
    ASSERT_TRUE(killed);
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED_WARNING);
    EXPECT_EQ(State().GetErrorCount(), 0);
    const TPartLines parts = Parts();
    EXPECT_EQ(Sorted(parts.Local), Sorted(LinesOf("Batch.Saved", Keys(FModel))))
        << "the local part was done";
    EXPECT_EQ(std::count(parts.Remote.begin(), parts.Remote.end(), ResMsg("Batch.Disconnected")),
              1);
    EXPECT_EQ(parts.Closing, ResMsg("Batch.Completed")) << "no error: a retry";
    std::set<std::string> acknowledged, rest;
    for (const auto& [relative, content] : FModel)
      (std::count(parts.Remote.begin(), parts.Remote.end(),
                  ResMsgFmt("Batch.Saved", Source(relative)))
           ? acknowledged
           : rest)
          .insert(relative);
    if (row.InTransfer) {
      EXPECT_TRUE(rest.count(root + "/big.bin")) << "killed before its last packet";
    } else {
      EXPECT_EQ(acknowledged.size(), 2u) << "the two files before the third";
    }

    RestartPeer();
    const auto onServer = [&] {
      std::map<std::string, int> versions;
      for (const auto& [path, count] : Server().Versions)
        if (path.starts_with(root + "/")) versions[path] = count;
      return versions;
    };
    std::map<std::string, int> expected;
    for (const std::string& relative : acknowledged) expected[relative] = 1;
    EXPECT_EQ(onServer(), expected) << "what the peer acknowledged survived it";

    EXPECT_FALSE(Scheduled(*Catalog().GetBackupSet(setId), {TMode::bmBackup}));
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED);
    const TPartLines again = Parts();
    EXPECT_TRUE(again.Local.empty());
    EXPECT_EQ(Sorted(again.Remote), Sorted(LinesOf("Batch.Saved", {rest.begin(), rest.end()})))
        << "only the rest is sent";
    EXPECT_EQ(again.Closing, ResMsg("Batch.Completed"));
    for (const auto& [relative, content] : FModel) expected[relative] = 1;
    EXPECT_EQ(onServer(), expected);

    // Every file from the server, even those the sources still hold.
    const std::string folder = FFolder / ("restored " + root);
    EXPECT_FALSE(Restore(*Catalog().GetBackupSet(setId),
                         {TMode::bmRestore, TMode::bmRestoreTo, TMode::bmNoCheckDateTime},
                         TBackupTarget::RemoteOnly, folder));
    EXPECT_EQ(State().GetStatus(), TBatchStatus::COMPLETED);
    EXPECT_EQ(State().GetFileRestoredCount(), static_cast<int>(FModel.size()));
    ExpectSameTree(ReadTree(folder), FModel);
  }
}

}  // namespace
}  // namespace QNCoreTest
