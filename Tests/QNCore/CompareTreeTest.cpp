#include "QNCore/UCompareTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "QNUtils/UExceptions.h"
#include "TreeTestSupport.h"

using namespace QNCore;
using QNShellHelper::TCompareFileTimeParams;
using QNUtils::TDateTime;

namespace {

const TDateTime Base = QNUtils::EncodeDateTime(2024, 1, 31, 12, 0, 0, 0);

TDateTime At(std::int64_t MSecs) {
  return QNUtils::MSecsToDateTime(QNUtils::DateTimeToMSecs(Base) + MSecs);
}

constexpr std::int64_t Second = 1000;
constexpr std::int64_t Hour = 3600 * Second;

// One entry of an in-memory tree: its path from the root, kind, size and last-write time.
struct TNode {
  std::string Path;
  bool Dir = false;
  std::int64_t Size = 0;
  TDateTime Time = Base;
};

TNode F(const std::string& Path, std::int64_t Size = 1, std::int64_t MSecs = 0) {
  return {Path, false, Size, At(MSecs)};
}
TNode FAt(const std::string& Path, std::int64_t Size, TDateTime Time) {
  return {Path, false, Size, Time};
}
TNode D(const std::string& Path, std::int64_t MSecs = 0) {
  return {Path, true, 0, At(MSecs)};
}

class TListTraverse final : public TDirTraverse {
 public:
  explicit TListTraverse(std::vector<IDirEntryPtr> Entries) : FEntries(std::move(Entries)) {}
  void Close() override {}
  void Reset() override { FNext = 0; }
  bool Next(IDirEntryPtr& DirEntry) override {
    if (FNext == FEntries.size()) return false;
    DirEntry = FEntries[FNext++];
    return true;
  }

 private:
  std::vector<IDirEntryPtr> FEntries;
  std::size_t FNext = 0;
};

// A tree in memory, listed in the order its nodes were given; the levels of Unreadable raise as
// a folder without permission would. Counts the listings of each level.
class TMemoryTree final : public TRelativeDirTraverseFatory {
 public:
  TMemoryTree(std::vector<TNode> Nodes, std::set<std::string> Unreadable)
      : FNodes(std::move(Nodes)), FUnreadable(std::move(Unreadable)) {}
  std::unique_ptr<TDirTraverse> CreateDirTraverse(const std::string& RelPath,
                                                  const std::string& Selector) override {
    ++FListed[RelPath];
    if (FUnreadable.contains(RelPath)) throw QNUtils::EOSError("Permission denied", EACCES);
    std::vector<IDirEntryPtr> entries;
    for (const TNode& node : FNodes) {
      const std::size_t slash = node.Path.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : node.Path.substr(0, slash);
      const std::string name = node.Path.substr(slash + 1);
      if (folder != RelPath || (!Selector.empty() && name != Selector)) continue;
      auto entry = std::make_shared<TDirEntry>();
      entry->SetName(name);
      entry->SetFileType(node.Dir ? TFileType::FILE_TYPE_DIRECTORY : TFileType::FILE_TYPE_REGULAR);
      entry->SetSize(node.Size);
      entry->SetLastWriteTime(node.Time);
      entries.push_back(entry);
    }
    return std::make_unique<TListTraverse>(std::move(entries));
  }
  std::map<std::string, int> FListed;

 private:
  std::vector<TNode> FNodes;
  std::set<std::string> FUnreadable;
};

// Which sides a result of each status has (fsFileRigthExcluded: the right one, maybe both).
void ExpectSides(const TCompareTreeResult& Result) {
  const bool left = Result.GetLeft() != nullptr, right = Result.GetRight() != nullptr;
  const std::string what = Result.GetRelPathName();
  switch (Result.GetFS()) {
    case FileStatus::fsFileMissingRemote:
    case FileStatus::fsFileLeftExcluded:
      EXPECT_TRUE(left && !right) << what;
      break;
    case FileStatus::fsFileMissingLocal:
      EXPECT_TRUE(!left && right) << what;
      break;
    case FileStatus::fsFileRigthExcluded:
      EXPECT_TRUE(right) << what;
      break;
    case FileStatus::fsError:
      EXPECT_TRUE(!left && !right) << what;
      break;
    default:
      EXPECT_TRUE(left && right) << what;
  }
}

// The whole walk as lines "relative path status" ("... fsError message" for errors); the names
// of Cancel are pruned as soon as their own result comes.
std::vector<std::string> Walk(TCompareTree& Tree, const std::set<std::string>& Cancel = {}) {
  std::vector<std::string> lines;
  while (Tree.Next()) {
    const TCompareTreeResult& result = Tree.CompareResult();
    ExpectSides(result);
    std::string line = result.GetRelPathName() + " " + std::string(EnumName(result.GetFS()));
    if (result.GetFS() == FileStatus::fsError) line += " " + result.GetErrorMsg();
    lines.push_back(line);
    if (Cancel.contains(result.GetRelPathName())) Tree.CancelRecurse(result.GetRelPathName());
  }
  return lines;
}

struct TRow {
  const char* Case;
  std::vector<TNode> Left;
  std::vector<TNode> Right;
  std::vector<std::string> Expected;
  // The file system's time rule: NTFS-like by default; (2, 1) for FAT.
  int Tolerance = 0;
  int Shift = 0;
  std::vector<std::string> Exclusions = {};
  std::string StartPath = "";
  std::string Selector = "";
  std::set<std::string> Cancel = {};
  std::set<std::string> UnreadableLeft = {};
  std::set<std::string> UnreadableRight = {};
  // Levels that must never be listed on that side.
  std::vector<std::string> UnlistedLeft = {};
  std::vector<std::string> UnlistedRight = {};
};

const TRow Rows[] = {
    {.Case = "left only", .Left = {F("f")}, .Right = {}, .Expected = {"f fsFileMissingRemote"}},
    {.Case = "right only", .Left = {}, .Right = {F("f")}, .Expected = {"f fsFileMissingLocal"}},
    {.Case = "equal", .Left = {F("f", 3)}, .Right = {F("f", 3)}, .Expected = {"f fsFileSynced"}},
    {.Case = "sizes differ, same time",
     .Left = {F("f", 3)},
     .Right = {F("f", 4)},
     .Expected = {"f fsFileNewerLocal"}},
    {.Case = "left newer by 2 s",
     .Left = {F("f", 3, 2 * Second)},
     .Right = {F("f", 3)},
     .Expected = {"f fsFileNewerLocal"}},
    {.Case = "right newer by 2 s",
     .Left = {F("f", 3)},
     .Right = {F("f", 3, 2 * Second)},
     .Expected = {"f fsFileNewerRemote"}},
    {.Case = "1.7 s apart: within the precision of any file system",
     .Left = {F("f", 3)},
     .Right = {F("f", 3, 1700)},
     .Expected = {"f fsFileSynced"}},
    {.Case = "1.8 s apart on a UTC file system",
     .Left = {F("f", 3)},
     .Right = {F("f", 3, 1800)},
     .Expected = {"f fsFileNewerRemote"}},
    {.Case = "2 s apart on FAT",
     .Left = {F("f", 3)},
     .Right = {F("f", 3, 2 * Second)},
     .Expected = {"f fsFileSynced"},
     .Tolerance = 2,
     .Shift = 1},
    {.Case = "2.5 s apart on FAT",
     .Left = {F("f", 3, 2500)},
     .Right = {F("f", 3)},
     .Expected = {"f fsFileNewerLocal"},
     .Tolerance = 2,
     .Shift = 1},
    {.Case = "one hour apart on FAT",
     .Left = {F("f", 3)},
     .Right = {F("f", 3, Hour)},
     .Expected = {"f fsFileSynced"},
     .Tolerance = 2,
     .Shift = 1},
    {.Case = "one hour and 3 s apart on FAT",
     .Left = {F("f", 3, Hour + 3 * Second)},
     .Right = {F("f", 3)},
     .Expected = {"f fsFileSynced"},
     .Tolerance = 2,
     .Shift = 1},
    {.Case = "59 minutes apart on FAT",
     .Left = {F("f", 3)},
     .Right = {F("f", 3, 59 * 60 * Second)},
     .Expected = {"f fsFileNewerRemote"},
     .Tolerance = 2,
     .Shift = 1},
    {.Case = "one hour apart on a UTC file system",
     .Left = {F("f", 3)},
     .Right = {F("f", 3, Hour)},
     .Expected = {"f fsFileNewerRemote"}},
    {.Case = "left time unknown, same size",
     .Left = {FAt("f", 3, TDateTime())},
     .Right = {F("f", 3)},
     .Expected = {"f fsUnknown"}},
    {.Case = "left time unknown, sizes differ",
     .Left = {FAt("f", 3, TDateTime())},
     .Right = {F("f", 4)},
     .Expected = {"f fsFileNewerLocal"}},
    {.Case = "right time unknown",
     .Left = {F("f", 3)},
     .Right = {FAt("f", 3, TDateTime())},
     .Expected = {"f fsFileNewerLocal"}},
    {.Case = "both times unknown",
     .Left = {FAt("f", 3, TDateTime())},
     .Right = {FAt("f", 3, TDateTime())},
     .Expected = {"f fsFileSynced"}},
    {.Case = "5 GiB on both sides",
     .Left = {F("big", 5LL << 30)},
     .Right = {F("big", 5LL << 30)},
     .Expected = {"big fsFileSynced"}},
    {.Case = "5 GiB against 5 GiB and a byte",
     .Left = {F("big", 5LL << 30)},
     .Right = {F("big", (5LL << 30) + 1)},
     .Expected = {"big fsFileNewerLocal"}},
    // Folders are the same whatever their times; their contents are compared below them.
    {.Case = "folder on both sides",
     .Left = {D("d", 99 * Second), F("d/f")},
     .Right = {D("d"), F("d/f")},
     .Expected = {"d fsFileSynced", "d/f fsFileSynced"}},
    // A folder against a file is compared by time and size like two files; the folder's
    // contents are then compared with nothing.
    {.Case = "left folder against a right file",
     .Left = {D("x", 5 * Second), F("x/c")},
     .Right = {F("x", 0)},
     .Expected = {"x fsFileNewerLocal", "x/c fsFileMissingRemote"}},
    {.Case = "left file against a right folder",
     .Left = {F("x", 0)},
     .Right = {D("x", 5 * Second), F("x/c")},
     .Expected = {"x fsFileNewerRemote"},
     .UnlistedLeft = {"x"},
     .UnlistedRight = {"x"}},
    // Depth first: a folder's own result, then its contents, then its later siblings.
    {.Case = "left-only folder",
     .Left = {D("d"), F("d/f"), D("d/e"), F("d/e/g"), F("a")},
     .Right = {},
     .Expected = {"d fsFileMissingRemote", "d/f fsFileMissingRemote", "d/e fsFileMissingRemote",
                  "d/e/g fsFileMissingRemote", "a fsFileMissingRemote"},
     .UnlistedRight = {"d", "d/e"}},
    {.Case = "right-only folder",
     .Left = {},
     .Right = {D("d"), F("d/f"), D("d/e"), F("d/e/g")},
     .Expected = {"d fsFileMissingLocal", "d/e fsFileMissingLocal", "d/e/g fsFileMissingLocal",
                  "d/f fsFileMissingLocal"},
     .UnlistedLeft = {"d", "d/e"}},
    // Left entries from the end of the sorted listing, then the right-only ones in order.
    {.Case = "order within a level",
     .Left = {F("b"), F("c"), F("a")},
     .Right = {F("z"), F("a"), F("y")},
     .Expected = {"c fsFileMissingRemote", "b fsFileMissingRemote", "a fsFileSynced",
                  "y fsFileMissingLocal", "z fsFileMissingLocal"}},
    {.Case = "names differing only in case, left",
     .Left = {F("File.TXT"), F("file.txt")},
     .Right = {F("file.txt")},
     .Expected = {"file.txt fsFileSynced", "File.TXT fsFileMissingRemote"}},
    {.Case = "names differing only in case, right",
     .Left = {F("file.txt")},
     .Right = {F("FILE.TXT"), F("File.txt")},
     .Expected = {"file.txt fsFileMissingRemote", "FILE.TXT fsFileMissingLocal",
                  "File.txt fsFileMissingLocal"}},
    {.Case = "exclusions",
     .Left = {D("ex"), F("ex/f"), F("lo"), D("d"), F("d/in"), F("d/out"), F("Ro")},
     .Right = {D("ex"), F("ex/f"), F("ro"), D("d"), F("d/in"), F("d/out")},
     .Expected = {"lo fsFileLeftExcluded", "ex fsFileRigthExcluded", "d fsFileSynced",
                  "d/out fsFileSynced", "d/in fsFileRigthExcluded", "Ro fsFileMissingRemote",
                  "ro fsFileRigthExcluded"},
     .Exclusions = {"ex", "lo", "ro", "d/in", "EX"},
     .UnlistedLeft = {"ex"},
     .UnlistedRight = {"ex"}},
    {.Case = "start path and selector",
     .Left = {D("s"), F("s/a", 3), F("s/b"), F("top")},
     .Right = {D("s"), F("s/a", 4), F("s/b")},
     .Expected = {"s/a fsFileNewerLocal"},
     .StartPath = "s",
     .Selector = "a"},
    {.Case = "selector of a folder: its contents are listed whole",
     .Left = {D("s"), F("s/a", 3), F("s/b"), F("top")},
     .Right = {D("s"), F("s/a", 4), F("s/b")},
     .Expected = {"s fsFileSynced", "s/b fsFileSynced", "s/a fsFileNewerLocal"},
     .Selector = "s"},
    {.Case = "pruned folder",
     .Left = {},
     .Right = {D("d"), F("d/f"), D("d/e"), F("d/e/g"), D("dx"), F("dx/g")},
     .Expected = {"d fsFileMissingLocal", "dx fsFileMissingLocal", "dx/g fsFileMissingLocal"},
     .Cancel = {"d"}},
    {.Case = "pruned sub-folder",
     .Left = {},
     .Right = {D("d"), F("d/f"), D("d/e"), F("d/e/g")},
     .Expected = {"d fsFileMissingLocal", "d/e fsFileMissingLocal", "d/f fsFileMissingLocal"},
     .Cancel = {"d/e"}},
    // One error for the level that cannot be listed, and the walk goes on with its siblings.
    {.Case = "left folder that cannot be listed",
     .Left = {D("zbad"), F("zbad/f"), F("a.txt")},
     .Right = {D("zbad"), F("zbad/f"), F("a.txt")},
     .Expected = {"zbad fsFileSynced", "zbad fsError Permission denied", "a.txt fsFileSynced"},
     .UnreadableLeft = {"zbad"}},
    {.Case = "right root that cannot be listed",
     .Left = {F("a.txt")},
     .Right = {F("a.txt")},
     .Expected = {" fsError Permission denied"},
     .UnreadableRight = {""}},
};

TEST(CompareTree, PairsOfTrees) {
  for (const TRow& row : Rows) {
    TMemoryTree left(row.Left, row.UnreadableLeft), right(row.Right, row.UnreadableRight);
    TCompareTree tree;
    tree.SetExlusions(row.Exclusions);
    tree.Start(&left, &right, row.StartPath,
               std::make_shared<TCompareFileTimeParams>(row.Tolerance, row.Shift), row.Selector);
    EXPECT_EQ(Walk(tree, row.Cancel), row.Expected) << row.Case;
    for (const std::string& level : row.UnlistedLeft)
      EXPECT_FALSE(left.FListed.contains(level)) << row.Case << ": " << level;
    for (const std::string& level : row.UnlistedRight)
      EXPECT_FALSE(right.FListed.contains(level)) << row.Case << ": " << level;
    for (const auto& [level, count] : left.FListed)
      EXPECT_EQ(count, 1) << row.Case << ": " << level;
    for (const auto& [level, count] : right.FListed)
      EXPECT_EQ(count, 1) << row.Case << ": " << level;
  }
}

TEST(CompareTree, ResultTextsAndErrorLine) {
  const QNTests::TLogWatch watch;
  TMemoryTree left({F("f", 1, 42), D("bad")}, {"bad"}), right({D("bad")}, {});
  TCompareTree tree;
  tree.Start(&left, &right, "", std::make_shared<TCompareFileTimeParams>(0, 0), "");
  ASSERT_TRUE(tree.Next());
  const TCompareTreeResult& result = tree.CompareResult();
  EXPECT_EQ(result.GetFS(), FileStatus::fsFileMissingRemote);
  EXPECT_EQ(result.GetLeftName(), "f");
  EXPECT_EQ(result.GetRightName(), "");
  EXPECT_EQ(result.GetLeftLastWriteDateStr(), "2024-01-31 12:00:00.042");
  EXPECT_EQ(result.GetRightLastWriteDateStr(), "");
  ASSERT_TRUE(tree.Next());
  EXPECT_EQ(result.GetRelPathName(), "bad");
  EXPECT_EQ(result.GetRightLastWriteDateStr(), "2024-01-31 12:00:00.000");
  ASSERT_TRUE(tree.Next());
  EXPECT_EQ(result.GetFS(), FileStatus::fsError);
  EXPECT_EQ(result.GetRelPath(), "bad");
  EXPECT_EQ(watch.Lines("ERRO", "Cant' parse level 'bad'. Error: Permission denied").size(), 1u);
  EXPECT_FALSE(tree.Next());
  // Start again: the comparator forgets the last walk.
  tree.Start(&left, &right, "", std::make_shared<TCompareFileTimeParams>(0, 0), "f");
  EXPECT_EQ(Walk(tree), (std::vector<std::string>{"f fsFileMissingRemote"}));
}

// Two real trees, listed by the directory iterator: a linked file is compared as its target, a
// linked folder and a named pipe are not seen, names that differ only in case are two names.
TEST(CompareTree, RealTrees) {
  const QNTests::TTempFolder left, right;
  const TDateTime time = QNUtils::EncodeDateTime(2024, 1, 31, 13, 5, 9, 42);
  for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "abc"}, {"B.txt", "1"}, {"b.txt", "22"}, {"sub/in.txt", "in"}}) {
    QNCoreTest::SetTimes(left.Write(path, bytes), time);
  }
  ASSERT_EQ(symlink("a.txt", (left / "link.txt").c_str()), 0);
  ASSERT_EQ(symlink("sub", (left / "ldir").c_str()), 0);
  ASSERT_EQ(mkfifo((left / "pipe").c_str(), 0600), 0);
  for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"b.txt", "22"}, {"link.txt", "abc"}, {"ldir/x", "x"}, {"sub/in.txt", "inn"}}) {
    QNCoreTest::SetTimes(right.Write(path, bytes), time);
  }
  QNCoreTest::SetTimes(right.Write("a.txt", "abc"),
                       QNUtils::MSecsToDateTime(QNUtils::DateTimeToMSecs(time) + 1000));
  QNCoreTest::TFolderTraverseFactory leftFactory(left.Path()), rightFactory(right.Path());
  TCompareTree tree;
  tree.Start(&leftFactory, &rightFactory, "", std::make_shared<TCompareFileTimeParams>(0, 0), "");
  EXPECT_EQ(Walk(tree),
            (std::vector<std::string>{"sub fsFileSynced", "sub/in.txt fsFileNewerLocal",
                                      "link.txt fsFileSynced", "b.txt fsFileSynced",
                                      "a.txt fsFileSynced", "B.txt fsFileMissingRemote",
                                      "ldir fsFileMissingLocal", "ldir/x fsFileMissingLocal"}));
}

}  // namespace
