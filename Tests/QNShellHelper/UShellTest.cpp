#include "QNShellHelper/UShell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "QNShellHelper/UFilters.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"
#include "TestSupport.h"

using namespace QNShellHelper;
using QNUtils::TDateTime;

namespace {

// A tree:
//   docs/            report.txt  Report.txt  notes.tmp  archive.zip  ~lock  .hidden
//                    link.txt -> report.txt
//   docs/sub/        deep.txt
//   empty/
//   link-to-docs -> docs
class ShellTree : public ::testing::Test {
 protected:
  void SetUp() override {
    using QNTests::WriteFile;
    WriteFile(FTemp / "docs/report.txt", "report");
    WriteFile(FTemp / "docs/Report.txt", "Report");
    WriteFile(FTemp / "docs/notes.tmp", "notes");
    WriteFile(FTemp / "docs/archive.zip", "PK\x03\x04");
    WriteFile(FTemp / "docs/~lock", "");
    WriteFile(FTemp / "docs/.hidden", "h");
    WriteFile(FTemp / "docs/sub/deep.txt", "deep");
    mkdir((FTemp / "empty").c_str(), 0755);
    symlink((FTemp / "docs").c_str(), (FTemp / "link-to-docs").c_str());
    symlink((FTemp / "docs/report.txt").c_str(), (FTemp / "docs/link.txt").c_str());
    FShell = TShellHelper::Create(QNPlatform::TSnapshotToolConfig());
  }

  IShellDirectoryPtr Dir(const std::string& Path) {
    IShellDirectoryPtr dir;
    IShellFilePtr file;
    EXPECT_TRUE(FShell->Lookup(Path, dir, file)) << Path;
    EXPECT_FALSE(file) << Path;
    return dir;
  }
  static std::vector<std::string> FileNames(const IShellDirectoryPtr& Dir) {
    std::vector<std::string> names;
    for (int i = 0; i < Dir->Get_FilesCount(); ++i) names.push_back(Dir->Get_Files(i)->Get_FileName());
    return names;
  }
  static std::set<std::string> SubDirNames(const IShellDirectoryPtr& Dir) {
    std::set<std::string> names;
    for (int i = 0; i < Dir->Get_SubDirsCount(); ++i) names.insert(Dir->Get_SubDirs(i)->Get_DirName());
    return names;
  }

  QNTests::TTestFolder FTemp;
  std::shared_ptr<IShellHelper> FShell;
};

// Tests run alone in a child process (TTestChild), whose log holds only their own lines.
using DISABLED_ShellTreeAlone = ShellTree;

}  // namespace

TEST_F(ShellTree, EnumeratesFoldersAndSortedFiles) {
  const IShellDirectoryPtr root = Dir(FTemp.Path());
  EXPECT_EQ(SubDirNames(root), (std::set<std::string>{"docs", "empty", "env", "link-to-docs"}));
  const IShellDirectoryPtr docs = root->DirByName("docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->Get_Path(), FTemp / "docs/");
  EXPECT_EQ(docs->Get_Parent()->Get_Path(), FTemp.Path() + "/");
  EXPECT_FALSE(docs->Get_IsDrive());
  EXPECT_TRUE(docs->Get_HasSubFolders());
  // Byte order; the archive is a file; the link is listed as the file it leads to.
  EXPECT_EQ(FileNames(docs),
            (std::vector<std::string>{".hidden", "Report.txt", "archive.zip", "link.txt",
                                      "notes.tmp", "report.txt", "~lock"}));
  EXPECT_EQ(SubDirNames(docs), (std::set<std::string>{"sub"}));
  const IShellDirectoryPtr empty = root->DirByName("empty");
  EXPECT_EQ(empty->Get_SubDirsCount(), 0);
  EXPECT_FALSE(empty->Get_HasSubFolders());
  EXPECT_EQ(empty->Get_FilesCount(), 0);
  EXPECT_THROW(empty->Get_Files(0), QNUtils::EArgumentOutOfRangeException);
}

TEST_F(ShellTree, FileData) {
  const IShellDirectoryPtr docs = Dir(FTemp / "docs");
  const IShellFilePtr report = docs->FileByName("report.txt");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Get_Path(), FTemp / "docs/report.txt");
  EXPECT_EQ(report->Get_DisplayName(), "report.txt");
  EXPECT_EQ(report->Get_Size(), 6);
  EXPECT_EQ(report->Get_Directory()->Get_Path(), docs->Get_Path());
  EXPECT_EQ(report->Get_Attributes(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(docs->FileByName(".hidden")->Get_Attributes() & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_GT(report->Get_LastWriteDate().Value, 0);
  EXPECT_EQ(report->Get_LocalLastWriteDate(), QNUtils::UTCToLocal(report->Get_LastWriteDate()));
  EXPECT_GT(docs->Get_CreationDate().Value, 0);
  EXPECT_EQ(docs->Get_TotalSpace(), -1);
}

TEST_F(ShellTree, EpochTimeIsARealDate) {
  const std::string path = FTemp / "docs/report.txt";
  const timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const IShellFilePtr report = Dir(FTemp / "docs")->FileByName("report.txt");
  EXPECT_EQ(report->Get_LastWriteDate().Value, 25569.0);
  EXPECT_EQ(report->Get_LastAccessDate().Value, 25569.0);
  FShell->SetPatternFilters(":DMIN:19800101");
  EXPECT_TRUE(report->Get_Filtered());
}

TEST_F(ShellTree, Lookup) {
  IShellDirectoryPtr dir;
  IShellFilePtr file;
  ASSERT_TRUE(FShell->Lookup("/", dir, file));
  EXPECT_TRUE(dir->Get_IsDrive());
  EXPECT_EQ(dir->Get_Path(), "/");
  EXPECT_FALSE(dir->Get_Parent());
  EXPECT_GT(dir->Get_TotalSpace(), 0);
  EXPECT_FALSE(file);

  struct TRow {
    std::string Path;
    bool Found, IsFile;
  };
  const TRow rows[] = {
      {FTemp / "docs", true, false},
      {FTemp / "docs/", true, false},
      {FTemp / "docs//sub", true, false},
      {FTemp / "docs/report.txt", true, true},
      {FTemp / "docs/Report.txt", true, true},
      {FTemp / "docs/REPORT.TXT", false, false},  // names compare exactly
      {FTemp / "DOCS/report.txt", false, false},
      {FTemp / "missing/report.txt", false, false},
      {FTemp / "docs/missing/deep.txt", false, false},
      {FTemp / "docs/sub/deep.txt", true, true},
      {FTemp / "docs/report.txt/more", false, false},
      {FTemp / "docs/../docs", false, false},
      {FTemp / "link-to-docs/report.txt", true, true},  // looked up through the link
      {FTemp / "docs/link.txt", true, true},
      {"relative/path", false, false},
      {"", false, false},
      {"\\\\server\\share\\file", false, false},
      {"//server/share/file", false, false},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(FShell->Lookup(row.Path, dir, file), row.Found) << row.Path;
    EXPECT_EQ(file != nullptr, row.IsFile) << row.Path;
    EXPECT_EQ(dir != nullptr, row.Found && !row.IsFile) << row.Path;
  }
  ASSERT_TRUE(FShell->Lookup(FTemp / "docs/Report.txt", dir, file));
  EXPECT_EQ(QNTests::ReadFile(file->Get_Path()), "Report");
}

TEST_F(ShellTree, ComputerAndDesktop) {
  const IShellDesktopPtr desktop = FShell->Get_Desktop();
  EXPECT_EQ(desktop->Get_DisplayName(), QNUtils::ResMsg("DesktopDisplayName"));
  EXPECT_EQ(desktop->Get_Path().back(), '/');
  const IShellComputerPtr computer = desktop->Get_MyComputer();
  EXPECT_EQ(computer, desktop->Get_MyComputer());
  ASSERT_EQ(computer->Get_DrivesCount(), 1);
  EXPECT_EQ(computer->Get_Drives(0)->Get_Path(), "/");
  EXPECT_EQ(computer->Get_Drives(0)->Get_CreationDate().Value, 0);
  EXPECT_EQ(computer->DriveByPath("/etc/passwd"), computer->Get_Drives(0));
  EXPECT_FALSE(computer->DriveByPath("C:\\"));
  EXPECT_EQ(computer->Get_DisplayName(), QNUtils::ResMsg("ComputerDisplayName"));
  EXPECT_EQ(computer->Get_Drives(0)->Icon(true, true), NO_ICON);
  EXPECT_EQ(FShell->Get_SysSmallImageList(), 0);
  FShell->Refresh();
  EXPECT_NE(FShell->Get_Desktop(), desktop);
}

TEST_F(ShellTree, FiltersOnFiles) {
  FShell->SetPatternFilters("*.TMP|~*");
  const IShellDirectoryPtr docs = Dir(FTemp / "docs");
  std::vector<std::string> kept;
  for (int i = 0; i < docs->Get_FilesCount(); ++i) {
    if (!docs->Get_Files(i)->Get_Filtered()) kept.push_back(docs->Get_Files(i)->Get_FileName());
  }
  EXPECT_EQ(kept, (std::vector<std::string>{".hidden", "Report.txt", "archive.zip", "link.txt",
                                            "report.txt"}));
  // Replacing the list applies at once to the files already listed.
  FShell->SetPatternFilters("report*");
  EXPECT_TRUE(docs->FileByName("report.txt")->Get_Filtered());
  EXPECT_TRUE(docs->FileByName("Report.txt")->Get_Filtered());  // masks ignore case
  EXPECT_FALSE(docs->FileByName("notes.tmp")->Get_Filtered());
  FShell->ClearFilters();
  EXPECT_EQ(FShell->Get_FiltersCount(), 0);
  FShell->AddFilter(std::make_shared<TPatternFilter>("[unclosed"));
  EXPECT_FALSE(docs->FileByName("notes.tmp")->Get_Filtered());  // a raising filter keeps the file
}

TEST_F(ShellTree, Refresh) {
  const IShellDirectoryPtr docs = Dir(FTemp / "docs");
  const IShellFilePtr notes = docs->FileByName("notes.tmp");
  ASSERT_TRUE(notes);
  const int count = docs->Get_FilesCount();
  // Deleted after listing: Refresh says so and the file leaves the list.
  ASSERT_EQ(unlink(notes->Get_Path().c_str()), 0);
  EXPECT_FALSE(notes->Refresh());
  EXPECT_EQ(docs->Get_FilesCount(), count - 1);
  EXPECT_FALSE(docs->FileByName("notes.tmp"));
  // A stat of the gone file gives zeros.
  EXPECT_EQ(notes->Get_Size(), 0);
  EXPECT_EQ(notes->Get_LastWriteDate().Value, 0);
  // Changed after the stat: Refresh reads again.
  const IShellFilePtr report = docs->FileByName("report.txt");
  EXPECT_EQ(report->Get_Size(), 6);
  QNTests::WriteFile(report->Get_Path(), "longer report");
  EXPECT_EQ(report->Get_Size(), 6);
  EXPECT_TRUE(report->Refresh());
  EXPECT_EQ(report->Get_Size(), 13);
  // New entries appear after the folder's refresh, per mode.
  QNTests::WriteFile(FTemp / "docs/new.txt", "n");
  mkdir((FTemp / "docs/newdir").c_str(), 0755);
  EXPECT_FALSE(docs->FileByName("new.txt"));
  docs->Refresh(TRefreshMode::rmDirectories);
  EXPECT_FALSE(docs->FileByName("new.txt"));
  EXPECT_TRUE(docs->DirByName("newdir"));
  docs->Refresh(TRefreshMode::rmFiles);
  EXPECT_TRUE(docs->FileByName("new.txt"));
  rmdir((FTemp / "docs/newdir").c_str());
  docs->ClearSubDirs();
  EXPECT_FALSE(docs->DirByName("newdir"));
  unlink((FTemp / "docs/new.txt").c_str());
  docs->Refresh(TRefreshMode::rmAll);
  EXPECT_FALSE(docs->FileByName("new.txt"));
}

TEST_F(ShellTree, FolderThatCannotBeReadListsNothing) {
  const IShellDirectoryPtr sub = Dir(FTemp / "docs/sub");
  std::filesystem::remove_all(FTemp / "docs/sub");
  EXPECT_EQ(sub->Get_FilesCount(), 0);
  EXPECT_EQ(sub->Get_SubDirsCount(), 0);
  EXPECT_EQ(sub->Get_CreationDate().Value, 0);  // its stat fails too
}

TEST_F(ShellTree, NodesDoNotKeepParentsAlive) {
  IShellFilePtr file;
  {
    IShellDirectoryPtr dir;
    ASSERT_TRUE(FShell->Lookup(FTemp / "docs/report.txt", dir, file));
  }
  FShell->Refresh();
  // The tree is gone; the file still answers what it knows.
  EXPECT_FALSE(file->Get_Directory());
  EXPECT_EQ(file->Get_Path(), FTemp / "docs/report.txt");
  EXPECT_EQ(file->Get_Size(), 6);
}

TEST_F(ShellTree, TimeBeyondNanosecondMathIsKept) {
  // 2286-11-20 17:46:40 UTC: its nanoseconds since 1970 do not fit 64 bits.
  constexpr std::int64_t seconds = 10'000'000'000;
  const std::string path = FTemp / "docs/report.txt";
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat data;
  ASSERT_EQ(stat(path.c_str(), &data), 0);
  if (data.st_mtime != seconds) GTEST_SKIP() << "the file system cannot keep that time";
  const IShellFilePtr report = Dir(FTemp / "docs")->FileByName("report.txt");
  EXPECT_EQ(QNUtils::DateTimeToUnixMSecs(report->Get_LastWriteDate()), seconds * 1000);
  EXPECT_EQ(QNUtils::DateTimeToUnixMSecs(report->Get_LastAccessDate()), seconds * 1000);
}

TEST_F(ShellTree, FolderReplacedByALinkIsNotFollowed) {
  const IShellDirectoryPtr sub = Dir(FTemp / "docs/sub");
  std::filesystem::remove_all(FTemp / "docs/sub");
  ASSERT_EQ(symlink((FTemp / "docs").c_str(), (FTemp / "docs/sub").c_str()), 0);
  EXPECT_EQ(sub->Get_FilesCount(), 0);
  EXPECT_EQ(sub->Get_SubDirsCount(), 0);
}

TEST_F(ShellTree, PipeInPlaceOfAFileIsNotOpened) {
  const IShellFilePtr notes = Dir(FTemp / "docs")->FileByName("notes.tmp");
  ASSERT_EQ(unlink(notes->Get_Path().c_str()), 0);
  ASSERT_EQ(mkfifo(notes->Get_Path().c_str(), 0600), 0);
  const IOpenFileHelperPtr helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmSystem);
  bool translated = true;
  // Without a writer, an open of the pipe for reading would wait for ever.
  try {
    helper->OpenFile(notes, translated);
    ADD_FAILURE() << "a pipe was opened";
  } catch (const QNUtils::EOSError& E) {
    EXPECT_EQ(E.ErrorCode(), ENXIO);
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("FileOpeningFailure", notes->Get_Path(),
                                              QNUtils::SysErrorMessage(ENXIO), ENXIO));
  }
  EXPECT_FALSE(translated);
}

TEST_F(ShellTree, EnumerationLeavesNoDescriptorOpen) {
  const std::function<void(const IShellDirectoryPtr&)> visit = [&](const IShellDirectoryPtr& Dir) {
    for (int i = 0; i < Dir->Get_FilesCount(); ++i) {
      Dir->Get_Files(i)->Get_Size();
      Dir->Get_Files(i)->Get_Filtered();
    }
    for (int i = 0; i < Dir->Get_SubDirsCount(); ++i) visit(Dir->Get_SubDirs(i));
  };
  const auto walk = [&] {
    FShell->Refresh();
    FShell->SetPatternFilters("*.tmp|:DMIN:20200115");
    visit(Dir(FTemp.Path()));
    IShellDirectoryPtr dir;
    IShellFilePtr file;
    FShell->Lookup(FTemp / "docs/missing/deep.txt", dir, file);
    FShell->Lookup(FTemp / "docs/sub/deep.txt", dir, file);
  };
  walk();
  const int before = QNShellHelperTest::OpenDescriptors();
  for (int i = 0; i < 3; ++i) walk();
  EXPECT_EQ(QNShellHelperTest::OpenDescriptors(), before);
}

TEST_F(DISABLED_ShellTreeAlone, FailedStatAndBrokenFilterAreLogged) {
  const QNTests::TLogWatch watch;
  const IShellDirectoryPtr docs = Dir(FTemp / "docs");
  const IShellFilePtr notes = docs->FileByName("notes.tmp");
  ASSERT_EQ(unlink(notes->Get_Path().c_str()), 0);
  EXPECT_EQ(notes->Get_Size(), 0);
  // Four Warning lines: the stat, then each of the three times.
  EXPECT_EQ(watch.Lines("WARN", "Stat failed for \"" + notes->Get_Path() + "\" (Error:2)").size(),
            1u);
  for (const std::string what : {"creation", "last access", "last write"}) {
    EXPECT_EQ(watch.Lines("WARN", "Invalid " + what + " time for \"notes.tmp\"").size(), 1u)
        << what;
  }
  std::string maskError;
  try {
    TFileMask mask("[unclosed");
  } catch (const EMaskException& E) {
    maskError = E.what();
  }
  ASSERT_FALSE(maskError.empty());
  FShell->AddFilter(std::make_shared<TPatternFilter>("[unclosed"));
  EXPECT_FALSE(docs->FileByName("report.txt")->Get_Filtered());
  EXPECT_EQ(watch
                .Lines("ERRO", "Filtering error for file '" + FTemp / "docs/report.txt" + "' (" +
                                   maskError + ") : file accepted file by safety measure")
                .size(),
            1u);
}

TEST(ShellLog, FailedStatAndBrokenFilterAreLogged) {
  EXPECT_EQ(
      QNTests::TTestChild("DISABLED_ShellTreeAlone.FailedStatAndBrokenFilterAreLogged").Wait(), 0);
}

namespace {

// A tree with links of every kind, and a folder outside it:
//   tree/docs/        report.txt  sub/deep.txt  up -> ..
//   tree/             file-link -> docs/report.txt    folder-link -> docs
//                     outside -> <elsewhere>          dangling -> missing    loop -> loop
//   elsewhere/        secret.txt
class ShellLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    using QNTests::WriteFile;
    WriteFile(FTree + "/docs/report.txt", "report");
    WriteFile(FTree + "/docs/sub/deep.txt", "deep");
    WriteFile(FTemp / "elsewhere/secret.txt", "secret");
    symlink("..", (FTree + "/docs/up").c_str());
    symlink("docs/report.txt", (FTree + "/file-link").c_str());
    symlink("docs", (FTree + "/folder-link").c_str());
    symlink((FTemp / "elsewhere").c_str(), (FTree + "/outside").c_str());
    symlink("missing", (FTree + "/dangling").c_str());
    symlink("loop", (FTree + "/loop").c_str());
    FShell = TShellHelper::Create(QNPlatform::TSnapshotToolConfig());
  }

  // The files a recursive walk from Path finds, as paths below the tree.
  std::set<std::string> Walk(const std::string& Path) {
    IShellDirectoryPtr root;
    IShellFilePtr file;
    EXPECT_TRUE(FShell->Lookup(Path, root, file) && root) << Path;
    std::set<std::string> found;
    const std::function<void(const IShellDirectoryPtr&)> visit =
        [&](const IShellDirectoryPtr& Dir) {
          for (int i = 0; i < Dir->Get_FilesCount(); ++i)
            found.insert(Dir->Get_Files(i)->Get_Path().substr(FTree.size() + 1));
          for (int i = 0; i < Dir->Get_SubDirsCount(); ++i) {
            if (CanWalkInto(*Dir->Get_SubDirs(i))) visit(Dir->Get_SubDirs(i));
          }
        };
    if (root) visit(root);
    return found;
  }

  QNTests::TTestFolder FTemp;
  const std::string FTree = FTemp / "tree";
  std::shared_ptr<IShellHelper> FShell;
};

using DISABLED_ShellLinksAlone = ShellLinks;

}  // namespace

TEST_F(ShellLinks, ListedLookedUpAndReadAsWhatTheyLeadTo) {
  enum TKind { kNone, kFile, kFolder };
  struct TRow {
    std::string Path;  // below the tree
    TKind Kind;
    bool IsLink;          // of a folder
    std::string Content;  // of a file, read through the open-file helper
  };
  const TRow rows[] = {
      {"docs", kFolder, false, ""},
      {"file-link", kFile, false, "report"},
      {"folder-link", kFolder, true, ""},
      {"folder-link/report.txt", kFile, false, "report"},
      {"folder-link/sub/deep.txt", kFile, false, "deep"},
      {"docs/up", kFolder, true, ""},
      {"docs/up/docs/up/file-link", kFile, false, "report"},
      {"outside", kFolder, true, ""},
      {"outside/secret.txt", kFile, false, "secret"},
      {"dangling", kNone, false, ""},  // skipped (logged): no target to back up
      {"loop", kNone, false, ""},
  };
  const IOpenFileHelperPtr helper = FShell->CreateOpenFileHelper(TOpenFileMode::ofmSystem);
  for (const TRow& row : rows) {
    const std::string path = FTree + "/" + row.Path;
    IShellDirectoryPtr dir;
    IShellFilePtr file;
    EXPECT_EQ(FShell->Lookup(path, dir, file), row.Kind != kNone) << row.Path;
    EXPECT_EQ(file != nullptr, row.Kind == kFile) << row.Path;
    EXPECT_EQ(dir != nullptr, row.Kind == kFolder) << row.Path;
    // Listed in its folder as what it leads to.
    const std::size_t slash = path.rfind('/');
    const IShellDirectoryPtr parent = [&] {
      IShellDirectoryPtr folder;
      IShellFilePtr none;
      FShell->Lookup(path.substr(0, slash), folder, none);
      return folder;
    }();
    ASSERT_TRUE(parent) << row.Path;
    const std::string name = path.substr(slash + 1);
    EXPECT_EQ(parent->FileByName(name) != nullptr, row.Kind == kFile) << row.Path;
    EXPECT_EQ(parent->DirByName(name) != nullptr, row.Kind == kFolder) << row.Path;
    if (dir) {
      EXPECT_EQ(dir->Get_IsLink(), row.IsLink) << row.Path;
    }
    if (file) {
      EXPECT_EQ(file->Get_Path(), path);
      EXPECT_EQ(file->Get_Size(), static_cast<std::int64_t>(row.Content.size())) << row.Path;
      bool translated = true;
      const auto open =
          std::dynamic_pointer_cast<IShellOpenFile>(helper->OpenPath(path, translated));
      ASSERT_TRUE(open) << row.Path;
      EXPECT_EQ(QNShellHelperTest::ReadHandle(open->Get_Handle()), row.Content) << row.Path;
    }
  }
}

TEST_F(ShellLinks, RecursiveWalkStaysInItsTree) {
  // Neither the loop nor the links to folders in or out of the tree are walked into.
  EXPECT_EQ(Walk(FTree),
            (std::set<std::string>{"docs/report.txt", "docs/sub/deep.txt", "file-link"}));
  // A linked folder the user chose is walked, but not the links below it.
  EXPECT_EQ(Walk(FTree + "/folder-link"),
            (std::set<std::string>{"folder-link/report.txt", "folder-link/sub/deep.txt"}));
}

TEST_F(DISABLED_ShellLinksAlone, SkippedLinksAreLogged) {
  const QNTests::TLogWatch watch;
  Walk(FTree);
  for (const auto& [name, error] :
       {std::pair<std::string, int>{"dangling", ENOENT}, {"loop", ELOOP}}) {
    EXPECT_EQ(watch
                  .Lines("INFO", QNUtils::Format(
                                     "Link \"%s\" skipped: its target cannot be reached (Error:%d)",
                                     FTree + "/" + name, error))
                  .size(),
              1u)
        << name;
  }
  for (const std::string folder : {"docs/up/", "folder-link/", "outside/"}) {
    EXPECT_EQ(watch.Lines("INFO", "Linked folder \"" + FTree + "/" + folder + "\" not walked into")
                  .size(),
              1u)
        << folder;
  }
}

TEST(ShellLinksLog, SkippedLinksAreLogged) {
  EXPECT_EQ(QNTests::TTestChild("DISABLED_ShellLinksAlone.SkippedLinksAreLogged").Wait(), 0);
}

TEST_F(ShellTree, FilesAndFoldersCarryTheUtilitiesStat) {
  chmod(QNTests::WriteFile(FTemp / "docs/readonly.txt", "r").c_str(), 0444);
  const IShellDirectoryPtr docs = Dir(FTemp / "docs");
  struct TRow {
    std::string Name;
    std::uint32_t Attributes;  // worked out from the entry
  };
  const TRow rows[] = {
      {"report.txt", FILE_ATTRIBUTE_NORMAL},
      {".hidden", FILE_ATTRIBUTE_HIDDEN},
      {"readonly.txt", FILE_ATTRIBUTE_READONLY},
      {"link.txt", FILE_ATTRIBUTE_NORMAL},  // the target's, not the link's
  };
  for (const TRow& row : rows) {
    const IShellFilePtr file = docs->FileByName(row.Name);
    ASSERT_TRUE(file) << row.Name;
    QNUtils::TStatData data;
    ASSERT_TRUE(QNUtils::TWin32File::Stat(file->Get_Path(), data, true)) << row.Name;
    EXPECT_EQ(file->Get_Attributes(), row.Attributes) << row.Name;
    EXPECT_EQ(data.FileAttributes, row.Attributes) << row.Name;
    EXPECT_EQ(file->Get_Size(), data.FileSize) << row.Name;
    EXPECT_EQ(file->Get_CreationDate(), TUTCHelper::SafeFileTimeToDateTime(data.CreationTime))
        << row.Name;
    EXPECT_EQ(file->Get_LastWriteDate(), TUTCHelper::SafeFileTimeToDateTime(data.LastWriteTime))
        << row.Name;
  }
  QNUtils::TStatData folder;
  ASSERT_TRUE(QNUtils::TWin32File::Stat(docs->Get_Path(), folder));
  EXPECT_EQ(docs->Get_CreationDate(), TUTCHelper::SafeFileTimeToDateTime(folder.CreationTime));
}

TEST(ShellMessages, EveryKeyHasItsText) {
  const std::pair<const char*, const char*> rows[] = {
      {"UnavailableOpenFileHelperMode", "This open-file mode is not available on this computer."},
      {"InvalidModeOrSnapshotHelperStatus",
       "Volumes can only be declared in the snapshot mode, before the snapshot is taken."},
      {"FileOpeningFailure", "Cannot open the file \"%s\": %s (code %d)."},
      {"MissingFile", "The file \"%s\" does not exist."},
      {"SnapshotError", "The snapshot could not be taken: %s (code %d)."},
      {"ComputerDisplayName", "Computer"},
      {"DesktopDisplayName", "Desktop"},
  };
  TShellHelper::Create(QNPlatform::TSnapshotToolConfig());  // the module's messages are loaded
  for (const auto& [key, text] : rows) EXPECT_EQ(QNUtils::ResMsg(key), text) << key;
}
