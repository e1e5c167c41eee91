// The catalog and the account against the test peer: changes made on the server first and in
// the model after (and nothing in the model when the server refuses), catalogs loaded in pages
// whose records may come before their parents, from the cache file when the server confirms its
// hash, and from the server when the cache cannot be read; names that cannot be paths; backups of
// new files and new versions and restores of versions through the catalog; account changes.
// What the model holds is compared with what a fresh session loads from the peer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "BackupTestSupport.h"
#include "Common/TLogWatch.h"
#include "QNCore/UAccount.h"
#include "QNCore/UBackupSetJson.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UMd5.h"

using namespace QNCore;
using namespace QNCoreTest;
using QNTestPeer::TPeerFaults;

namespace {

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

// The access modes (O_RDONLY, O_WRONLY, O_RDWR) of this process's descriptors open on Path.
std::vector<int> AccessModesOn(const std::string& Path) {
  std::vector<int> modes;
  std::error_code failed;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
    if (std::filesystem::read_symlink(fd.path(), failed) != Path || failed) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string key; info >> key;) {
      if (key != "flags:") continue;
      std::string octal;
      info >> octal;
      modes.push_back(static_cast<int>(std::stol(octal, nullptr, 8)) & O_ACCMODE);
    }
  }
  return modes;
}

// One line per live entry, set and set entry, sorted: two catalogs with the same lines mirror the
// same server state. The root's id is left out: a server that creates the file system with a
// file's first chunk packet does not tell its id.
std::vector<std::string> Dump(const TCatalog& Catalog) {
  std::vector<std::string> lines;
  std::vector<const TEntry*> pending{&Catalog.Win32FileSystem()};
  while (!pending.empty()) {
    const TEntry* entry = pending.back();
    pending.pop_back();
    if (entry->Deleted()) continue;
    const std::string id = " #" + std::to_string(entry->Id());
    if (const auto* file = dynamic_cast<const TFile*>(entry)) {
      lines.push_back("F " + file->Get_Path() + id + " max " + std::to_string(file->MaxVersionCount()));
    } else if (const auto* v = dynamic_cast<const TVersion*>(entry)) {
      lines.push_back("V " + v->Get_Path() + id + " order " + std::to_string(v->Order()) + " size " +
                      std::to_string(v->Size()) + " " + TQNChunkTypeHelper::ToString(v->Chunker()) + " written " +
                      std::to_string(v->GetLastWriteDate()) + " " + v->Get_PassPhraseHash());
    } else if (entry != &Catalog.Win32FileSystem()) {
      lines.push_back("D " + entry->Get_Path() + id);
    }
    for (int i = 0; i < entry->ChildrenCount(); ++i) pending.push_back(entry->GetChildren(i));
  }
  for (int s = 0; s < Catalog.BackupSetsCount(); ++s) {
    const TBackupSet& set = *Catalog.Get_BackupSets(s);
    if (set.Deleted()) continue;
    lines.push_back("S " + TBackupSetJson::ToString(set) + " #" + std::to_string(set.Id()));
    for (int e = 0; e < set.Get_EntriesCount(); ++e) {
      const TBackupSetEntry& entry = *set.Get_Entries(e);
      if (entry.Deleted()) continue;
      lines.push_back("E " + set.Name() + " " + entry.Entry().Get_Path() + (entry.Encrypted() ? " encrypted" : "") +
                      (entry.Get_Excluded() ? " excluded" : ""));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class CatalogTest : public TBackupPeerTest {
 protected:
  TAccount& Account() { return *FSession.GetAccount(); }
  TCatalog& Catalog() { return Account().GetCatalog(); }

  // Pages of Records records from now on.
  static void SetRecordsPerRound(int Records) {
    TEnvironment::LoadFrom([Records](std::string_view Name) {
      return Name == "MaxCatalogEntriesPerRound" ? std::to_string(Records) : std::string();
    });
  }

  // The catalog as a session of its own loads it from the peer now (no cache read or written).
  std::vector<std::string> ServerDump() {
    TActiveVyr other;
    other.SetCacheStrategy(TCacheStrategy::csNone);
    other.Connect("127.0.0.1", FServer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    const TCatalog& catalog = other.Login("bob", "password").GetCatalog();
    EXPECT_TRUE(catalog.IsComplete());
    return Dump(catalog);
  }

  // Logs out (writing the cache) and in again on a new connection.
  void LogInAgain() {
    FSession.Logout();
    SetProtocol(8);
  }

  std::string CacheFile() {
    const IProfilePtr& profile = Account().GetProfile();
    return TEnvironment::GetCacheFileName(profile->GetUsername(), profile->GetHostname(), profile->GetPort());
  }

  // A small tree with a set and a backed-up file.
  void Populate() {
    TCatalog& catalog = Catalog();
    TDirectory* docs = catalog.AddDirectory("/home/bob/docs");
    catalog.AddFile("/home/bob/docs/plan.txt");
    catalog.CreateBackupSet("Documents")->AddEntry(*docs, false);
    catalog.BackupNewPath(MakeFile("notes.txt", Text("some notes")), false);
  }

  static void Refuse(QNTestPeer::TPeerKLXServer& Server, const std::string& Procedure) {
    TPeerFaults faults;
    faults.Exceptions[Procedure] = {"EKLXSysError", "refused by the test"};
    Server.SetFaults(faults);
  }
};

}  // namespace

TEST_F(CatalogTest, ChangesReachTheServerFirstAndTheModelAfter) {
  TCatalog& catalog = Catalog();
  TDirectory *docs = nullptr, *old = nullptr, *misc = nullptr;
  TFile* notes = nullptr;
  TBackupSet *set = nullptr, *spare = nullptr;
  struct TStep {
    const char* Procedure;
    std::function<void()> Change;
    std::function<void()> Before;
  };
  const std::vector<TStep> steps = {
      {"Add", [&] { docs = catalog.AddDirectory("/home/bob/docs"); }, {}},
      {"Add", [&] { old = catalog.AddDirectory("/home/bob/docs/old"); }, {}},
      {"Add", [&] { notes = catalog.AddFile("/home/bob/docs/notes.txt"); }, {}},
      {"Add", [&] { misc = catalog.AddDirectory("/home/bob/misc"); }, {}},
      {"CreateSaveSet", [&] { set = catalog.CreateBackupSet("Documents"); }, {}},
      {"CreateSaveSet", [&] { spare = catalog.CreateBackupSet("Spare"); }, {}},
      {"AddToBackupSetEx", [&] { set->AddEntry(*docs, true); }, {}},
      {"RemoveFromBackupSetEx", [&] { set->RemoveEntry(*old); }, {}},
      {"SetSaveSetEntryEncrypted", [&] { set->GetEntry(docs->Id())->Set_Encrypted(false); }, {}},
      {"RenameSaveSet", [&] { set->Save(); },
       [&] {
         set->Set_Name("Papers");
         set->SetBackupTarget(TBackupTarget::LocalOnly);
         set->SetLocalBackupMode(TLocalBackupMode::Echo);
       }},
      {"Rename", [&] { docs->Set_Name("papers"); }, {}},
      {"Move", [&] { notes->Set_Parent(misc); }, {}},
      {"SetMaxVersionCount", [&] { misc->SetMaxVersionCount(3); }, {}},
      {"Delete", [&] { old->Delete(); }, {}},
      {"DeleteSaveSet", [&] { spare->Delete(); }, {}},
  };
  for (const TStep& step : steps) {
    if (step.Before) step.Before();
    const std::vector<std::string> before = Dump(catalog);
    const int entries = catalog.GetEntriesCount();
    Refuse(FServer, step.Procedure);
    EXPECT_ANY_THROW(step.Change()) << step.Procedure;
    FServer.SetFaults({});
    EXPECT_EQ(Dump(catalog), before) << step.Procedure << " refused";
    EXPECT_EQ(catalog.GetEntriesCount(), entries) << step.Procedure << " refused";
    step.Change();
    EXPECT_EQ(Dump(catalog), ServerDump()) << step.Procedure;
  }

  // The exclusion lay below the set's folder; it went with the deleted folder.
  EXPECT_TRUE(old->Deleted());
  EXPECT_EQ(docs->FindChildNoCase("old"), nullptr);
  ASSERT_EQ(set->Get_EntriesCount(), 2);
  EXPECT_EQ(&set->Get_Entries(1)->Entry(), old);
  EXPECT_TRUE(set->Get_Entries(1)->Deleted());
  EXPECT_EQ(set->Get_Entries(1)->Get_Parent(), set->Get_Entries(0));
  EXPECT_EQ(notes->MaxVersionCount(), 3);
  EXPECT_EQ(notes->Get_Path(), "/home/bob/misc/notes.txt");
  EXPECT_EQ(catalog.AddFile("/home/bob/misc/notes.txt/"), notes) << "a known path makes no call";
  EXPECT_EQ(catalog.GetBackupSet("papers"), set);
  EXPECT_TRUE(spare->Deleted());
  EXPECT_THROW(spare->Save(), ECatalogException);
  EXPECT_THROW(old->Set_Name("older"), ECatalogException);
  EXPECT_THROW(catalog.AddFile("/home/bob/misc/notes.txt/x"), ECatalogException) << "below a file";
  EXPECT_THROW(catalog.AddFile("/home/bob/../etc/passwd"), ECatalogException) << "a part that names no file";
  EXPECT_THROW(docs->Set_Name("a/b"), ECatalogException);
}

// A folder's children are found by name after whatever changed them: a rename, a move, a
// deletion and a new child of the same name (the live one is found), and on the server as well.
TEST_F(CatalogTest, ChildrenAreFoundByNameAfterRenamesMovesAndDeletions) {
  TCatalog& catalog = Catalog();
  TDirectory* docs = catalog.AddDirectory("/home/bob/docs");
  TDirectory* misc = catalog.AddDirectory("/home/bob/misc");
  TFile* plan = catalog.AddFile("/home/bob/docs/plan.txt");
  EXPECT_EQ(docs->FindChildNoCase("plan.txt"), plan);
  EXPECT_EQ(docs->FindChildNoCase("Plan.txt"), nullptr) << "names compare exactly";
  plan->Set_Name("plan2.txt");
  EXPECT_EQ(docs->FindChildNoCase("plan.txt"), nullptr);
  EXPECT_EQ(docs->FindChildNoCase("plan2.txt"), plan);
  plan->Set_Parent(misc);
  EXPECT_EQ(docs->FindChildNoCase("plan2.txt"), nullptr);
  EXPECT_EQ(misc->FindChildNoCase("plan2.txt"), plan);
  plan->Delete();
  EXPECT_EQ(misc->FindChildNoCase("plan2.txt"), nullptr);
  TFile* again = catalog.AddFile("/home/bob/misc/plan2.txt");
  EXPECT_NE(again, plan);
  EXPECT_EQ(misc->FindChildNoCase("plan2.txt"), again);
  EXPECT_EQ(catalog.AddDirectory("/home/bob/docs"), docs) << "a known path makes no call";
  EXPECT_EQ(Dump(catalog), ServerDump());
}

TEST_F(CatalogTest, ExclusionInASetIsARemovedSubfolder) {
  TCatalog& catalog = Catalog();
  TDirectory* docs = catalog.AddDirectory("/home/bob/docs");
  TDirectory* drafts = catalog.AddDirectory("/home/bob/docs/drafts");
  TBackupSet* set = catalog.CreateBackupSet("Documents");
  set->AddEntry(*docs, false);
  set->RemoveEntry(*drafts);
  ASSERT_EQ(set->Get_EntriesCount(), 2);
  const TBackupSetEntry& exclusion = *set->Get_Entries(1);
  EXPECT_EQ(&exclusion.Entry(), drafts);
  EXPECT_TRUE(exclusion.Get_Excluded());
  EXPECT_EQ(exclusion.Get_Parent(), set->Get_Entries(0));
  EXPECT_EQ(set->EntryContainerFor(drafts, true), nullptr);
  EXPECT_EQ(set->EntryContainerFor(catalog.AddDirectory("/home/bob/docs/drafts/old"), false), &exclusion);
  EXPECT_EQ(ServerDump(), Dump(catalog));
}

TEST_F(CatalogTest, CatalogLoadsInPagesWhoseRecordsMayComeBeforeTheirParents) {
  TCatalog& catalog = Catalog();
  TFile* notes = catalog.AddFile("/home/bob/notes.txt");
  TDirectory* archive = catalog.AddDirectory("/home/bob/archive/2024");
  // The file now lies under folders the server made after it: in id order it comes first.
  notes->Set_Parent(archive);
  TDirectory* bob = static_cast<TDirectory*>(catalog.Win32FileSystem().LookupEntry("/home/bob"));
  catalog.AddDirectory("/srv")->Set_Parent(archive);
  catalog.CreateBackupSet("All")->AddEntry(*bob, true);
  const std::vector<std::string> model = Dump(catalog);
  ASSERT_EQ(model.size(), 9u);
  // As a server that lists its table of entries: the file before the folders it now lies in.
  FStore.SetCatalogListedByIds(true);

  for (const int perRound : {1, 2, 5, 65536}) {
    SetRecordsPerRound(perRound);
    const int calls = Calls("GetCatalogPartEx");
    EXPECT_EQ(ServerDump(), model) << perRound << " records a page";
    // Ten records: the file system, six folders, a file, a set and a set entry.
    EXPECT_EQ(Calls("GetCatalogPartEx") - calls, (10 + perRound - 1) / perRound) << perRound << " records a page";
  }
}

TEST_F(CatalogTest, CacheServesTheCatalogWhileTheServerConfirmsItsHash) {
  Populate();
  const std::vector<std::string> model = Dump(Catalog());
  LogInAgain();
  ASSERT_TRUE(std::filesystem::exists(CacheFile()));
  int calls = Calls("GetCatalogPartEx");
  EXPECT_EQ(Dump(Catalog()), model);
  EXPECT_EQ(Calls("GetCatalogPartEx") - calls, 1) << "the hash offered and confirmed: nothing else asked";
  EXPECT_EQ(FServer.LastArguments("GetCatalogPartEx")[0].AsInteger(), FStore.CatalogHash());

  // A change made by another session: the cached catalog is outdated, the server's pages count.
  LogInAgain();
  {
    TActiveVyr other;
    other.SetCacheStrategy(TCacheStrategy::csNone);
    other.Connect("127.0.0.1", FServer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    other.Login("bob", "password").GetCatalog().AddDirectory("/elsewhere");
  }
  calls = Calls("GetCatalogPartEx");
  const std::vector<std::string> changed = Dump(Catalog());
  EXPECT_EQ(Calls("GetCatalogPartEx") - calls, 1);
  EXPECT_EQ(changed.size(), model.size() + 1);
  EXPECT_EQ(changed, ServerDump());

  // Offline, the cache is the catalog.
  LogInAgain();
  const IProfilePtr profile = Account().GetProfile();
  FSession.Logout();
  FSession.Disconnect();
  FSession.Login(profile, TLoginModes{TLoginModeRequest::OffLine});
  EXPECT_EQ(Dump(Catalog()), changed);
  EXPECT_THROW(Catalog().AddDirectory("/offline"), ECatalogException);
}

TEST_F(CatalogTest, UnreadableCacheIsDeletedAndTheServerServes) {
  struct TRow {
    const char* Damage;
    std::size_t Offset;
    char Byte;
    int Calls;  // GetCatalogPartEx calls of the load
  };
  const std::vector<TRow> rows = {
      {"no magic", 0, 'X', 1},
      // The first record's entry type (after the 22-byte header, a true byte and the 8-byte id).
      {"an unknown entry type", 31, 9, 2},
  };
  Populate();
  const std::vector<std::string> model = Dump(Catalog());
  const IProfilePtr profile = Account().GetProfile();
  for (const TRow& row : rows) {
    LogInAgain();
    const std::string cache = CacheFile();
    {
      std::fstream file(cache, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(row.Offset));
      file.put(row.Byte);
    }
    const int calls = Calls("GetCatalogPartEx");
    EXPECT_EQ(Dump(Catalog()), model) << row.Damage;
    EXPECT_EQ(Calls("GetCatalogPartEx") - calls, row.Calls) << row.Damage;
    EXPECT_FALSE(std::filesystem::exists(cache)) << row.Damage;
  }
  // Offline a damaged cache is no catalog, and goes too.
  LogInAgain();
  const std::string cache = CacheFile();
  FSession.Logout();
  FSession.Disconnect();
  {
    std::fstream file(cache, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(31);
    file.put(9);
  }
  FSession.Login(profile, TLoginModes{TLoginModeRequest::OffLine});
  EXPECT_THROW(Catalog(), ECatalogException);
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_THROW(Catalog(), ECatalogException) << "LocalCacheMissing";
}

TEST_F(CatalogTest, NamesThatCannotBePathsAreLeftOutAndTheCatalogIsNotCached) {
  const std::vector<std::string> names = {"..", ".", "a/b", "a\\b", "", std::string("x\0y", 3), "/"};
  TKLXVariant newFileSystem;
  TIdList ids;
  const TStringList good = {"/", "srv", "good"};
  FBackEnd->Add(0, TFileSystemType::fstWin32, newFileSystem, false, &good, ids);
  const std::int64_t srv = ids[1];
  for (const std::string& name : names) {
    const TStringList path = {name, "below.txt"};
    FBackEnd->Add(srv, TFileSystemType::fstWin32, newFileSystem, true, &path, ids);
  }
  const QNTests::TLogWatch watch;
  TCatalog& catalog = Catalog();
  EXPECT_FALSE(catalog.IsComplete());
  const TEntry* folder = catalog.Win32FileSystem().LookupEntry("/srv");
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(folder->ChildrenCount(), 1);
  EXPECT_EQ(folder->GetChildren(0), catalog.Win32FileSystem().LookupEntry("/srv/good"));
  EXPECT_EQ(catalog.GetEntriesCount(), 4);
  // Each folder and the file below it.
  EXPECT_EQ(watch.Lines("WARN", "the name names no file", names.size()).size(), names.size());
  EXPECT_EQ(watch.Lines("WARN", "its parent never came", names.size()).size(), names.size());

  LogInAgain();
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));
  EXPECT_EQ(watch.Lines("WARN", "is not written").size(), 1u);
}

TEST_F(CatalogTest, BackupsAndRestoresGoThroughTheCatalog) {
  struct TRow {
    const char* Name;  // the name chooses the engine: fixed blocks for text, chunks for archives
    bool Encrypted;
    TQNChunkType Chunker;
  };
  const std::vector<TRow> rows = {
      {"notes.txt", false, TQNChunkType::FIXED_4M_MD5},
      {"photos.zip", true, TQNChunkType::DYNAMIC_FCDC_4M_1_XXHASH},
  };
  TCatalog& catalog = Catalog();
  Account().GetProfile()->SetPassPhrase(std::string("secret"));
  for (const TRow& row : rows) {
    const std::string path = MakeFile(row.Name, Text("the first version"), 1700000000);
    // A source the backup may read but not write; while the engine reports, the descriptors open
    // on it (the catalog's and the engine's) only read, whoever runs the test.
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    std::vector<int> modes;
    OnProgress([&](const TProgress&) {
      const std::vector<int> now = AccessModesOn(path);
      modes.insert(modes.end(), now.begin(), now.end());
    });
    const TVersion* first = catalog.BackupNewPath(path, row.Encrypted);
    OnProgress({});
    EXPECT_FALSE(modes.empty()) << row.Name;
    EXPECT_EQ(std::count(modes.begin(), modes.end(), O_RDONLY), static_cast<std::ptrdiff_t>(modes.size())) << row.Name;
    TFile* file = first->File();
    EXPECT_EQ(file->Get_Path(), path) << row.Name;
    EXPECT_EQ(catalog.Win32FileSystem().LookupEntry(path), file) << row.Name;
    EXPECT_EQ(first->Size(), 17) << row.Name;
    EXPECT_EQ(first->GetLastWriteDate(), 1700000000) << row.Name;
    EXPECT_EQ(first->Chunker(), row.Chunker) << row.Name;
    EXPECT_EQ(first->Encrypted(), row.Encrypted) << row.Name;
    EXPECT_EQ(first->Get_PassPhraseHash(), row.Encrypted ? SECRET_LEVEL3 : "") << row.Name;
    EXPECT_TRUE(first->IsEncrypedStateOk()) << row.Name;
    EXPECT_EQ(StoredVersion(first->Id()).File, file->Id()) << row.Name;

    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    MakeFile(row.Name, Text("the second, longer version"), 1700000600);
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    const TVersion* second = catalog.BackupNewPath(path, row.Encrypted);
    EXPECT_EQ(second->File(), file) << row.Name;
    EXPECT_EQ(file->VersionsCount(), 2) << row.Name;
    EXPECT_EQ(file->LatestVersion(), second) << row.Name;
    EXPECT_EQ(file->OldestVersion(), first) << row.Name;
    EXPECT_EQ(file->VersionAtOrBefore(first->LastWriteDate()), first) << row.Name;

    const std::string restored = FFolder / ("restored/" + std::string(row.Name));
    first->Restore(restored);
    EXPECT_EQ(QNTests::ReadFile(restored), "the first version") << row.Name;
    second->Restore(restored);
    EXPECT_EQ(QNTests::ReadFile(restored), "the second, longer version") << row.Name;
  }
  EXPECT_THROW(catalog.BackupNewPath(FFolder.Path(), false), ECatalogException) << "a folder";
  EXPECT_EQ(ServerDump(), Dump(catalog));
}

TEST_F(CatalogTest, AccountChangesReachTheServerOnApply) {
  TAccount& account = Account();
  account.SetFirstName(account.GetFirstName());
  account.Apply();
  EXPECT_EQ(Calls("SetAccountInfo"), 0) << "nothing changed";

  account.SetFirstName("Robert");
  account.SetDefaultVersionCount(4);
  account.SetPassword("new secret");
  account.Apply();
  EXPECT_EQ(Calls("SetAccountInfo"), 1);
  const std::string hash = WideStrToUTFMD5AnsiHex("new secret");
  EXPECT_EQ(FServer.LastArguments("SetPassword")[0].AsString(), hash);
  EXPECT_EQ(account.GetProfile()->GetUTFMD5HexPassword(), hash);
  account.Apply();
  EXPECT_EQ(Calls("SetAccountInfo"), 1) << "every change was sent";
  EXPECT_EQ(Calls("SetPassword"), 1) << "every change was sent";

  SetProtocol(8);
  EXPECT_EQ(Account().GetFirstName(), "Robert");
  EXPECT_EQ(Account().GetDefaultVersionCount(), 4);
}

// A task finds its set by id (and takes its new name), else by name ignoring case (and takes its
// id); the tasks whose sets are found by neither are deleted, the others kept in order.
TEST_F(CatalogTest, ScheduleTasksFindTheirSetsAndOrphansAreDeleted) {
  TCatalog& catalog = Catalog();
  TBackupSet* documents = catalog.CreateBackupSet("Documents");
  TBackupSet* photos = catalog.CreateBackupSet("Photos");
  const IProfilePtr& profile = Account().GetProfile();
  const IScheduleTaskPtr orphanFirst = profile->AddScheduleTask(TScheduleTaskType::sttDaily);  // no set
  const IScheduleTaskPtr byId = profile->AddScheduleTask(TScheduleTaskType::sttHourly);
  byId->SetBackupSet(*documents);
  EXPECT_EQ(byId->GetBackupSetId(), documents->Id());
  EXPECT_EQ(byId->GetBackupSetName(), "Documents");
  const IScheduleTaskPtr orphanLast = profile->AddScheduleTask(TScheduleTaskType::sttWeekly);
  documents->Set_Name("Papers");

  EXPECT_EQ(byId->FindBackupSet(catalog), documents);
  EXPECT_EQ(byId->GetBackupSetName(), "Papers");
  TScheduleTask byName(documents->Id() + photos->Id() + 1000, "PHOTOS");  // a set made again
  EXPECT_EQ(byName.FindBackupSet(catalog), photos);
  EXPECT_EQ(byName.GetBackupSetId(), photos->Id());
  TScheduleTask neither(documents->Id() + photos->Id() + 1000, "Music");
  EXPECT_EQ(neither.FindBackupSet(catalog), nullptr);

  profile->DeleteOrpheanTasks(catalog);
  ASSERT_EQ(profile->GetScheduleTasksCount(), 1);
  EXPECT_EQ(profile->GetScheduleTasks(0), byId);
}
