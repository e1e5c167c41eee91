#include "QNCore/DirTraverseWin32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "QNUtils/UExceptions.h"
#include "TreeTestSupport.h"

using namespace QNCore;
using QNUtils::TDateTime;

namespace {

const TDateTime FileTime = QNUtils::EncodeDateTime(2024, 1, 31, 13, 5, 9, 42);
const TDateTime LinkTime = QNUtils::EncodeDateTime(2020, 6, 1, 8, 0, 0, 0);

struct TSeen {
  TFileType Type;
  std::int64_t Size;
  std::uint32_t ReparseTag;
};

// A tree of each kind of entry:
//   a.txt (3 bytes)  A.TXT (5 bytes)  sub/inner.txt  pipe (FIFO)
//   to-file -> a.txt   to-folder -> sub   dangling -> nowhere   loop1 -> loop2 -> loop1
class DirTraverse : public ::testing::Test {
 protected:
  void SetUp() override {
    FTemp.Write("a.txt", "abc");
    FTemp.Write("A.TXT", "ABCDE");
    FTemp.Write("sub/inner.txt", "inner");
    ASSERT_EQ(mkfifo((FTemp / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("a.txt", (FTemp / "to-file").c_str()), 0);
    ASSERT_EQ(symlink("sub", (FTemp / "to-folder").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (FTemp / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop2", (FTemp / "loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (FTemp / "loop2").c_str()), 0);
    QNCoreTest::SetTimes(FTemp / "a.txt", FileTime);
    QNCoreTest::SetTimes(FTemp / "to-file", LinkTime);
  }

  static std::map<std::string, TSeen> List(TDirTraverse& Traverse) {
    std::map<std::string, TSeen> seen;
    IDirEntryPtr entry;
    while (Traverse.Next(entry)) {
      EXPECT_FALSE(seen.contains(entry->GetName())) << entry->GetName();
      seen[entry->GetName()] = {entry->GetFileType(), entry->GetSize(),
                                entry->GetReparseTagWin32()};
    }
    return seen;
  }

  static std::vector<std::string> Names(const std::map<std::string, TSeen>& Seen) {
    std::vector<std::string> names;
    for (const auto& [name, seen] : Seen) names.push_back(name);
    return names;
  }

  QNTests::TTempFolder FTemp;
};

TEST_F(DirTraverse, ListsFilesFoldersAndLinkedFilesOnly) {
  const QNTests::TLogWatch watch;
  TDirTraverseWin32 traverse(FTemp.Path(), "");
  const std::map<std::string, TSeen> seen = List(traverse);
  // Neither the FIFO, nor the linked folder, nor links that lead nowhere.
  EXPECT_EQ(Names(seen), (std::vector<std::string>{"A.TXT", "a.txt", "sub", "to-file"}));
  const struct {
    std::string Name;
    TFileType Type;
    std::int64_t Size;
    std::uint32_t ReparseTag;
  } expected[] = {
      {"a.txt", TFileType::FILE_TYPE_REGULAR, 3, 0},
      {"A.TXT", TFileType::FILE_TYPE_REGULAR, 5, 0},
      {"sub", TFileType::FILE_TYPE_DIRECTORY, 0, 0},
      {"to-file", TFileType::FILE_TYPE_REGULAR, 3, IO_REPARSE_TAG_SYMLINK},
  };
  for (const auto& row : expected) {
    ASSERT_TRUE(seen.contains(row.Name)) << row.Name;
    EXPECT_EQ(seen.at(row.Name).Type, row.Type) << row.Name;
    EXPECT_EQ(seen.at(row.Name).Size, row.Size) << row.Name;
    EXPECT_EQ(seen.at(row.Name).ReparseTag, row.ReparseTag) << row.Name;
  }
  const std::string root = FTemp.Path();
  EXPECT_EQ(
      watch
          .Lines("INFO", "Link \"" + root +
                             "/to-folder\" to a folder skipped: linked folders are not walked")
          .size(),
      1u);
  EXPECT_EQ(watch
                .Lines("INFO", "Link \"" + root +
                                   "/dangling\" skipped: its target cannot be reached (Error:2)")
                .size(),
            1u);
  EXPECT_EQ(watch
                .Lines("INFO", "Link \"" + root +
                                   "/loop1\" skipped: its target cannot be reached (Error:40)")
                .size(),
            1u);
}

// A linked file is seen as its target: the target's times, not the link's own.
TEST_F(DirTraverse, LinkedFileHasItsTargetsTimes) {
  for (const std::string name : {"a.txt", "to-file"}) {
    TDirTraverseWin32 traverse(FTemp.Path(), name);
    IDirEntryPtr entry;
    ASSERT_TRUE(traverse.Next(entry)) << name;
    EXPECT_EQ(entry->GetLastWriteTime(), FileTime) << name;
    EXPECT_EQ(entry->GetLastAccessTime(), FileTime) << name;
    EXPECT_NE(entry->GetCreationTime().Value, 0) << name;
    EXPECT_EQ(entry->GetAttributes(), 0u) << name;
    EXPECT_FALSE(traverse.Next(entry)) << name;
  }
}

// A selector is the exact name of one entry: case counts, and '*' or '?' are plain characters.
TEST_F(DirTraverse, SelectorNamesOneEntry) {
  FTemp.Write("star*", "*");
  const struct {
    std::string Selector;
    std::vector<std::string> Names;
  } rows[] = {
      {"a.txt", {"a.txt"}},
      {"A.TXT", {"A.TXT"}},
      {"a.TXT", {}},
      {"*", {}},
      {"*.*", {}},
      {"star*", {"star*"}},
      {"st?r*", {}},
      {"to-file", {"to-file"}},
      {"sub", {"sub"}},
      {"to-folder", {}},
      {"pipe", {}},
      {"dangling", {}},
      {"sub/inner.txt", {}},
      {".", {}},
      {"..", {}},
      {"missing", {}},
  };
  for (const auto& row : rows) {
    TDirTraverseWin32 traverse(FTemp.Path(), row.Selector);
    EXPECT_EQ(Names(List(traverse)), row.Names) << row.Selector;
  }
}

// Which folder a path lists, and when there is none ("sub/back", a linked folder, is never listed).
TEST_F(DirTraverse, FolderOfRootAndRelativePath) {
  FTemp.Write("sub/deeper/x", "x");
  ASSERT_EQ(symlink("../sub", (FTemp / "sub/back").c_str()), 0);
  ASSERT_EQ(symlink(FTemp.Path().c_str(), (FTemp / "root-link").c_str()), 0);
  const std::string root = FTemp.Path();
  const struct {
    std::string Root;
    std::string RelPath;
    std::vector<std::string> Names;
  } rows[] = {
      {root, "sub", {"deeper", "inner.txt"}},
      {root + "/sub", "", {"deeper", "inner.txt"}},
      {root, "sub/deeper", {"x"}},
      {root, "sub//deeper/", {"x"}},
      // The root is looked up through links, the names below it never.
      {root + "/to-folder", "", {"deeper", "inner.txt"}},
      {root + "/root-link", "sub", {"deeper", "inner.txt"}},
      {root, "to-folder", {}},
      {root, "sub/back/deeper", {}},
      // Missing, or no folder on the way.
      {root, "missing", {}},
      {root + "/missing", "", {}},
      {root, "a.txt", {}},
      {root + "/a.txt", "", {}},
      {root, "a.txt/more", {}},
      {root + "/dangling", "", {}},
  };
  for (const auto& row : rows) {
    TDirTraverseWin32 traverse(row.Root, row.RelPath, "");
    EXPECT_EQ(Names(List(traverse)), row.Names) << row.Root << " + " << row.RelPath;
  }
}

TEST_F(DirTraverse, LinkInTheRelativePathIsLoggedAndNotEntered) {
  const QNTests::TLogWatch watch;
  TDirTraverseWin32 traverse(FTemp.Path(), "to-folder", "");
  IDirEntryPtr entry;
  EXPECT_FALSE(traverse.Next(entry));
  EXPECT_EQ(
      watch
          .Lines("INFO", "Link \"" + FTemp.Path() +
                             "/to-folder\" to a folder skipped: linked folders are not walked")
          .size(),
      1u);
}

TEST_F(DirTraverse, FolderThatCannotBeOpenedRaisesWithTheSystemText) {
  const struct {
    std::string Root;
    std::string RelPath;
    std::string Selector;
    std::string Message;
  } rows[] = {
      {FTemp / "loop1", "", "",
       "TDirTraverseWin32.Init: FindFirstFileExW(" + FTemp.Path() +
           "/loop1/*.*, ..) --> 40 : " + QNUtils::SysErrorMessage(ELOOP)},
      {FTemp.Path(), "sub/../..", "x",
       "TDirTraverseWin32.Init: FindFirstFileExW(" + FTemp.Path() +
           "/sub/../../x, ..) --> 22 : " + QNUtils::SysErrorMessage(EINVAL)},
      // The listing opened already is closed again (the leak checker would tell otherwise).
      {FTemp.Path(), "", std::string(300, 'x'),
       "FindNextFileW --> 36: " + QNUtils::SysErrorMessage(ENAMETOOLONG)},
  };
  // A NUL would cut the path short for the system: refused before anything is opened.
  EXPECT_THROW(TDirTraverseWin32(FTemp.Path(), std::string("sub\0/..", 6), ""), QNUtils::Exception);
  EXPECT_THROW(TDirTraverseWin32(FTemp.Path() + std::string("/sub\0", 5), ""), QNUtils::Exception);
  for (const auto& row : rows) {
    try {
      TDirTraverseWin32 traverse(row.Root, row.RelPath, row.Selector);
      ADD_FAILURE() << "no error for " << row.Root << " + " << row.RelPath;
    } catch (const QNUtils::EOSError& e) {
      EXPECT_EQ(e.Message(), row.Message);
    }
  }
}

TEST_F(DirTraverse, ResetListsAgainAndAClosedListingIsAnInternalError) {
  TDirTraverseWin32 traverse(FTemp.Path(), "");
  const std::map<std::string, TSeen> first = List(traverse);
  traverse.Reset();
  EXPECT_EQ(Names(List(traverse)), Names(first));
  // Read to its end, then closed: nothing more.
  traverse.Close();
  IDirEntryPtr entry;
  EXPECT_FALSE(traverse.Next(entry));
  // Closed in the middle of the listing.
  traverse.Reset();
  ASSERT_TRUE(traverse.Next(entry));
  traverse.Close();
  traverse.Close();
  EXPECT_THROW(traverse.Next(entry), QNUtils::EAssertionFailed);
}

TEST_F(DirTraverse, LargeFileReportsItsWholeSize) {
  constexpr std::int64_t FiveGiB = 5LL << 30;
  const std::string path = FTemp.Write("big", "");
  ASSERT_EQ(truncate(path.c_str(), FiveGiB), 0);  // sparse: no space taken
  TDirTraverseWin32 traverse(FTemp.Path(), "big");
  IDirEntryPtr entry;
  ASSERT_TRUE(traverse.Next(entry));
  EXPECT_EQ(entry->GetSize(), FiveGiB);
}

}  // namespace
