// The catalog loader against a source of hand-made pages: which records take their place in the
// tree, which wait for a parent of a later page, and which are left out (each with a warning),
// and what an incomplete catalog is then. The descriptor text of backup sets, written and read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "QNCore/UAccount.h"
#include "QNCore/UBackupSetJson.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UProfile.h"

using namespace QNCore;

namespace {

using TPage = TCatalogPage;

class TPages final : public ICatalogSerializer {
 public:
  explicit TPages(std::vector<TPage> Pages) : FPages(std::move(Pages)) {}
  bool GetRecs(TFileSystemRecs& FileSystemRecs, TDirectoryRecs& DirectoryRecs, TFileRecs& FileRecs,
               TVersionRecs& VersionRecs, TBackupSetRecs& BackupSetRecs,
               TBackupSetEntryRecs& BackupSetEntryRecs) override {
    const TPage& page = FPages.at(FNext++);
    FileSystemRecs = page.FileSystemRecs;
    DirectoryRecs = page.DirectoryRecs;
    FileRecs = page.FileRecs;
    VersionRecs = page.VersionRecs;
    BackupSetRecs = page.BackupSetRecs;
    BackupSetEntryRecs = page.BackupSetEntryRecs;
    return FNext < FPages.size();
  }

 private:
  std::vector<TPage> FPages;
  std::size_t FNext = 0;
};

// An account working offline: a catalog that no change may reach the server from.
class CatalogLoaderTest : public ::testing::Test {
 protected:
  CatalogLoaderTest() : FAccount(nullptr, "bob", "", Profile(), TCacheStrategy::csRead), FCatalog(FAccount, nullptr) {}

  static IProfilePtr Profile() {
    TProfileValues values;
    values.Username = "bob";
    values.Hostname = "backup.example.invalid";
    values.Port = 9055;
    return std::make_shared<TProfile>(values);
  }

  QNTests::TTestFolder FFolder;
  TAccount FAccount;
  TCatalog FCatalog;
};

TVersionRec Version(std::int64_t Id, std::int64_t File) {
  TVersionRec v;
  v.Id = Id;
  v.File_ = File;
  v.Size = 10;
  v.Order = 1;
  v.LastWriteDate = 1700000000;
  v.ChunkerId = 4194304;  // FIXED_4M_MD5
  return v;
}

}  // namespace

TEST_F(CatalogLoaderTest, RecordsWaitForLaterParentsAndThoseThatCannotStandAreLeftOut) {
  struct TRow {
    std::int64_t Id;
    bool Kept;
    const char* Why;
  };
  const std::vector<TRow> rows = {
      {2, true, "the drive \"/\" under the root"},
      {3, true, "a folder"},
      {4, false, "name \"..\""},
      {5, false, "name with \"/\""},
      {6, false, "name with \"\\\""},
      {7, false, "empty name"},
      {8, false, "name with NUL"},
      {9, false, "name \".\""},
      {10, false, "\"/\" below a drive"},
      {11, true, "a folder whose parent comes in the next page"},
      {12, false, "a folder whose parent never comes"},
      {13, true, "the first of two folders with one id"},
      {14, false, "a folder under a file"},
      {20, true, "the parent of the next page"},
      {30, true, "a file"},
      {31, false, "a file under a folder that was left out"},
      {32, false, "a file right under the root"},
      {33, true, "a file under the waiting folder"},
      {40, true, "a version"},
      {41, false, "a version under a folder"},
      {42, true, "a version under the waiting file"},
  };
  TPage first;
  first.BackupSetRecs = {{50, "Documents"}};
  first.FileSystemRecs = {{1, 1}};
  first.DirectoryRecs = {{2, 1, "/"},   {3, 2, "docs"}, {4, 2, ".."},  {5, 2, "a/b"},    {6, 2, "a\\b"},
                       {7, 2, ""},    {8, 2, std::string("x\0y", 3)}, {9, 2, "."},    {10, 3, "/"},
                       {11, 20, "early"}, {12, 99, "orphan"}, {13, 3, "one"}, {13, 3, "two"}, {14, 30, "below"}};
  first.FileRecs = {{30, 3, 5, "a.txt"}, {31, 4, 5, "lost.txt"}, {32, 1, 5, "top.txt"}, {33, 11, 5, "late.txt"}};
  first.VersionRecs = {Version(40, 30), Version(41, 3), Version(42, 33)};
  first.BackupSetEntryRecs = {{50, 3, true}, {50, 1, false}, {50, 99, false}, {51, 3, false}};
  TPage second;
  second.DirectoryRecs = {{20, 2, "later"}};
  // Besides the rows: the second folder 13, the set entries of entry 99 and of set 51.
  const int leftOutBesides = 3;

  const QNTests::TLogWatch watch;
  TCatalogLoader(FCatalog, std::make_shared<TPages>(std::vector<TPage>{first, second})).Copy();

  int leftOut = leftOutBesides;
  for (const TRow& row : rows) {
    EXPECT_EQ(FCatalog.GetEntry(row.Id) != nullptr, row.Kept) << row.Id << ": " << row.Why;
    leftOut += !row.Kept;
  }
  EXPECT_EQ(watch.Lines("WARN", "records were left out").size(), 1u);
  // One warning for each record left out, and the summary.
  EXPECT_EQ(watch.Lines("WARN", "", static_cast<std::size_t>(leftOut + 1)).size(), static_cast<std::size_t>(leftOut + 1));
  EXPECT_FALSE(FCatalog.IsComplete());

  EXPECT_EQ(FCatalog.Win32FileSystem().Id(), 1);
  ASSERT_NE(FCatalog.GetEntry(33), nullptr);
  EXPECT_EQ(FCatalog.GetEntry(33)->Get_Path(), "/later/early/late.txt");
  EXPECT_EQ(static_cast<TDirectory*>(FCatalog.GetEntry(13))->Name(), "one");
  EXPECT_EQ(static_cast<TFile*>(FCatalog.GetEntry(30))->MaxVersionCount(), 5);
  EXPECT_EQ(FCatalog.GetEntry(42)->InternalParent(), FCatalog.GetEntry(33));
  // The root and nine entries.
  EXPECT_EQ(FCatalog.GetEntriesCount(), 10);
  const TBackupSet* set = FCatalog.GetBackupSet(std::int64_t{50});
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->Get_EntriesCount(), 2);
  EXPECT_EQ(&set->Get_Entries(0)->Entry(), FCatalog.GetEntry(3));
  EXPECT_TRUE(set->Get_Entries(0)->Encrypted());
  EXPECT_EQ(&set->Get_Entries(1)->Entry(), &FCatalog.Win32FileSystem());
}

TEST_F(CatalogLoaderTest, WholeCatalogIsComplete) {
  TPage page;
  page.FileSystemRecs = {{1, 1}};
  page.DirectoryRecs = {{2, 1, "/"}};
  page.FileRecs = {{3, 2, 2, "a"}};
  page.VersionRecs = {Version(4, 3)};
  TCatalogLoader(FCatalog, std::make_shared<TPages>(std::vector<TPage>{page})).Copy();
  EXPECT_TRUE(FCatalog.IsComplete());
  EXPECT_EQ(FCatalog.GetEntriesCount(), 4);
  EXPECT_EQ(FCatalog.Win32FileSystem().LookupEntry("/a"), FCatalog.GetEntry(3));
  EXPECT_EQ(FCatalog.GetEntry(4)->ToString(),
            "Version[Entry[Id=4, Parent_id=3], Order=1, Size=10, Chunker=FIXED_4M_MD5, "
            "LastWriteDate=2023-11-14T22:13:20.000Z, 3MD5HexPassPhraseHash=]");
  EXPECT_EQ(FCatalog.GetEntry(3)->ToString(), "File[Entry[Id=3, Parent_id=2], Name=a, MaxVersionCount=2]");
}

TEST_F(CatalogLoaderTest, PathsSplitAsTheTreeIsWalked) {
  struct TRow {
    std::string Path;
    TStringList Parts;
  };
  const std::vector<TRow> rows = {
      {"/home/bob/a.txt", {"/", "home", "bob", "a.txt"}},
      {"/home/bob/", {"/", "home", "bob"}},
      {"/home\\bob", {"/", "home", "bob"}},
      {"/", {"/"}},
      {"C:\\data\\", {"C:", "data"}},
      {"", {}},
  };
  for (const TRow& row : rows) EXPECT_EQ(SplitCatalogPath(row.Path), row.Parts) << row.Path;
}

TEST_F(CatalogLoaderTest, DescriptorsAreWrittenWithTheNameEscapedAndReadBack) {
  struct TRow {
    std::string Name;
    TBackupTarget Target;
    TLocalBackupMode Mode;
    std::string Descriptor;
  };
  const std::vector<TRow> rows = {
      {"Docs", TBackupTarget::RemoteOnly, TLocalBackupMode::Version, "Docs"},
      {"Docs", TBackupTarget::LocalOnly, TLocalBackupMode::Echo,
       R"({"name":"Docs","target":"LocalOnly","local":{"mode":"Echo"}})"},
      {"Docs", TBackupTarget::LocalAndRemote, TLocalBackupMode::Version,
       R"({"name":"Docs","target":"LocalAndRemote","local":{"mode":"Version"}})"},
      {"Docs", TBackupTarget::Default, TLocalBackupMode::Echo, R"({"name":"Docs","target":"Default"})"},
      // A name cannot change the target it is read back with.
      {R"(x","target":"LocalOnly)", TBackupTarget::LocalAndRemote, TLocalBackupMode::Echo,
       R"({"name":"x\",\"target\":\"LocalOnly","target":"LocalAndRemote","local":{"mode":"Echo"}})"},
      {R"(a\b/c)", TBackupTarget::LocalOnly, TLocalBackupMode::Version,
       R"({"name":"a\\b\/c","target":"LocalOnly","local":{"mode":"Version"}})"},
      // A bare name beginning with "{" would read back as JSON.
      {R"({"target":"LocalOnly"})", TBackupTarget::RemoteOnly, TLocalBackupMode::Version,
       R"({"name":"{\"target\":\"LocalOnly\"}","target":"RemoteOnly"})"},
  };
  TBackupSet set(FCatalog, 1, "");
  for (const TRow& row : rows) {
    set.Set_Name(row.Name);
    set.SetBackupTarget(row.Target);
    set.SetLocalBackupMode(row.Mode);
    EXPECT_EQ(TBackupSetJson::ToString(set), row.Descriptor) << row.Name;
    TBackupSet back(FCatalog, 2, row.Descriptor);
    EXPECT_EQ(back.Name(), row.Name) << row.Descriptor;
    EXPECT_EQ(back.BackupTarget(), row.Target) << row.Descriptor;
    if (back.IsLocal()) {
      EXPECT_EQ(back.LocalBackupMode(), row.Mode) << row.Descriptor;
    }
  }
}

TEST_F(CatalogLoaderTest, DescriptorsOfOtherWritersAreRead) {
  struct TRow {
    std::string Descriptor;
    std::string Name;
    TBackupTarget Target;
    TLocalBackupMode Mode;
  };
  const std::vector<TRow> rows = {
      {"plain {text}", "plain {text}", TBackupTarget::RemoteOnly, TLocalBackupMode::Version},
      {R"({"name":"Docs","target":"LocalOnly"})", "Docs", TBackupTarget::LocalOnly, TLocalBackupMode::Version},
      {R"({"name":"Docs"})", "Docs", TBackupTarget::RemoteOnly, TLocalBackupMode::Version},
      {R"({"name":"Docs","target":"Elsewhere","local":{"mode":"Mirror"}})", "Docs", TBackupTarget::RemoteOnly,
       TLocalBackupMode::Version},
      // Names that an unescaping writer left as they were: no JSON, read up to the next quote.
      {R"({"name":"C:\data","target":"LocalOnly","local":{"mode":"Echo"}})", R"(C:\data)", TBackupTarget::LocalOnly,
       TLocalBackupMode::Echo},
      {R"({"name":"D:\","target":"LocalAndRemote","local":{"mode":"Echo"}})", R"(D:\)",
       TBackupTarget::LocalAndRemote, TLocalBackupMode::Echo},
      {R"({"name":"cut)", "", TBackupTarget::RemoteOnly, TLocalBackupMode::Version},
  };
  for (const TRow& row : rows) {
    const TBackupSet set(FCatalog, 1, row.Descriptor);
    EXPECT_EQ(set.Name(), row.Name) << row.Descriptor;
    EXPECT_EQ(set.BackupTarget(), row.Target) << row.Descriptor;
    EXPECT_EQ(set.LocalBackupMode(), row.Mode) << row.Descriptor;
  }
}
