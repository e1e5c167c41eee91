// Walks two directory trees side by side, depth first, and yields one comparison result per
// name: the local-folder engine's view of a source tree (left, "local" in the statuses) and of
// its copy (right, "remote"). Each level is listed once, whole, when it is entered and freed when
// it is left, so memory follows the depth of the trees, not their size. Names and excluded paths
// compare exactly (Linux names are case-sensitive). Relative paths are the names from the
// compared roots joined by TQNPath ("a/b/c.txt", "" for the roots themselves).
// Within one level, left entries come in descending byte order of their names (the listing is
// sorted, then taken from its end), then the right-only ones in ascending order, so that a walk
// of the same trees always gives the same sequence. One thread uses a comparator.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QNCore/DirTraverse.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNShellHelper/UUTCHelper.h"

namespace QNCore {

// Maps a path relative to the compared roots onto a real directory.
class TRelativeDirTraverseFatory {
 public:
  virtual ~TRelativeDirTraverseFatory() = default;
  // A new iterator over the directory RelPath listing Selector ("" for every entry).
  virtual std::unique_ptr<TDirTraverse> CreateDirTraverse(const std::string& RelPath,
                                                          const std::string& Selector) = 0;
};

// One result of a walk: the status of one name and the entries of each side (either may be
// missing). Belongs to its comparator and is overwritten by each step.
class TCompareTreeResult {
 public:
  FileStatus GetFS() const { return FFS; }
  // The relative path of the level that holds the name.
  const std::string& GetRelPath() const { return FRelPath; }
  const IDirEntryPtr& GetLeft() const { return FLeft; }
  const IDirEntryPtr& GetRight() const { return FRight; }
  const std::string& GetErrorMsg() const { return FErrorMsg; }
  // The side's name; "" without that side.
  std::string GetLeftName() const;
  std::string GetRightName() const;
  // RelPath joined with the right side's name, else the left side's (RelPath alone for an error).
  std::string GetRelPathName() const;
  // The side's last-write time (UTC) as "ddddd hh:nn:ss.zzz"; "" without that side.
  std::string GetLeftLastWriteDateStr() const;
  std::string GetRightLastWriteDateStr() const;
  // Resets status, sides and error (not RelPath).
  void Clear();

 private:
  friend class TCompareTree;
  FileStatus FFS = FileStatus::fsUnknown;
  std::string FRelPath;
  IDirEntryPtr FLeft;
  IDirEntryPtr FRight;
  std::string FErrorMsg;
};

class TCompareTreeLevel;

class TCompareTree {
 public:
  TCompareTree();
  ~TCompareTree();
  TCompareTree(const TCompareTree&) = delete;
  TCompareTree& operator=(const TCompareTree&) = delete;

  // Names compare exactly.
  static constexpr bool IsCaseSenstive() { return true; }
  // Replaces the excluded relative paths. A name whose path is excluded is reported
  // fsFileLeftExcluded (left only) or fsFileRigthExcluded (right present), and never entered.
  void SetExlusions(const std::vector<std::string>& ExcludedRelPah);
  // Clears the comparator, then enters the level StartPath, listing Selector there ("" for every
  // entry; the levels below list every entry). The factories are not owned and must outlive the
  // walk; CompareParams decides which last-write times are the same (TUTCHelper::CompareFileTime).
  void Start(TRelativeDirTraverseFatory* LeftFactory, TRelativeDirTraverseFatory* RightFactory,
             const std::string& StartPath,
             std::shared_ptr<QNShellHelper::ICompareFileTimeParams> CompareParams,
             const std::string& Selector);
  // The next result (in CompareResult), or false at the end of the walk. A directory's own result
  // comes before those of its contents. A level that cannot be listed gives one fsError result
  // with the message (also logged) and the walk goes on with its siblings.
  bool Next();
  // Leaves the level just entered for RelPath and those below it (every top level whose relative
  // path is RelPath or begins with RelPath + "/"), so that a subtree handled as a whole is not
  // walked.
  void CancelRecurse(const std::string& RelPath);
  // Leaves every level and forgets the factories and the parameters.
  void Clear();
  const TCompareTreeResult& CompareResult() const { return FCompareTreeResult; }

 private:
  void Reccurse(const std::string& RelPath, const std::string& Selector, bool MissingLeft,
                bool MissingRight);
  bool NextSibling(TCompareTreeLevel& Level);
  FileStatus CompareFiles(const IDirEntry& Left, const IDirEntry& Right) const;

  std::set<std::string> FExclusions;
  TRelativeDirTraverseFatory* FLeftFactory = nullptr;
  TRelativeDirTraverseFatory* FRightFactory = nullptr;
  std::vector<std::unique_ptr<TCompareTreeLevel>> FStack;
  std::shared_ptr<QNShellHelper::ICompareFileTimeParams> FCompareParams;
  TCompareTreeResult FCompareTreeResult;
};

}  // namespace QNCore
