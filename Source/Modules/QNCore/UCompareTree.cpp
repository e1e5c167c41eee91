#include "QNCore/UCompareTree.h"

#include <algorithm>

#include "QNCore/UQNIOUtils.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"

namespace QNCore {

using QNShellHelper::TTimeResult;
using QNShellHelper::TUTCHelper;
using QNUtils::TLogger;

namespace {

bool IsDirectory(const IDirEntry& Entry) {
  return Entry.GetFileType() == TFileType::FILE_TYPE_DIRECTORY;
}

std::string NameOf(const IDirEntryPtr& Entry) {
  return Entry ? Entry->GetName() : std::string();
}

std::string LastWriteDateStr(const IDirEntryPtr& Entry) {
  return Entry ? QNUtils::FormatDateTime("ddddd hh:nn:ss.zzz", Entry->GetLastWriteTime())
               : std::string();
}

}  // namespace

// One directory level being compared: the left listing (sorted by name, taken from its end) and
// the right one by name.
class TCompareTreeLevel {
 public:
  using TDico = std::map<std::string, IDirEntryPtr>;
  std::string FRelPath;
  std::vector<IDirEntryPtr> FListLeft;
  TDico FDicoRight;
  std::optional<TDico::iterator> FRightEnumerator;
  bool FMissingLeft = false;
  bool FMissingRight = false;
  std::optional<std::string> FErrorMsg;
};

std::string TCompareTreeResult::GetLeftName() const {
  return NameOf(FLeft);
}

std::string TCompareTreeResult::GetRightName() const {
  return NameOf(FRight);
}

std::string TCompareTreeResult::GetRelPathName() const {
  return TQNPath::CombineEx(FRelPath, FRight ? FRight->GetName() : NameOf(FLeft));
}

std::string TCompareTreeResult::GetLeftLastWriteDateStr() const {
  return LastWriteDateStr(FLeft);
}

std::string TCompareTreeResult::GetRightLastWriteDateStr() const {
  return LastWriteDateStr(FRight);
}

void TCompareTreeResult::Clear() {
  FFS = FileStatus::fsUnknown;
  FLeft.reset();
  FRight.reset();
  FErrorMsg.clear();
}

TCompareTree::TCompareTree() = default;

TCompareTree::~TCompareTree() = default;

void TCompareTree::SetExlusions(const std::vector<std::string>& ExcludedRelPah) {
  FExclusions = std::set<std::string>(ExcludedRelPah.begin(), ExcludedRelPah.end());
}

void TCompareTree::Clear() {
  FStack.clear();
  FLeftFactory = nullptr;
  FRightFactory = nullptr;
  FCompareParams.reset();
}

void TCompareTree::Start(TRelativeDirTraverseFatory* LeftFactory,
                         TRelativeDirTraverseFatory* RightFactory, const std::string& StartPath,
                         std::shared_ptr<QNShellHelper::ICompareFileTimeParams> CompareParams,
                         const std::string& Selector) {
  QNUtils::QNAssert(LeftFactory != nullptr && RightFactory != nullptr,
                    "TCompareTree.Start: missing traverse factory");
  Clear();
  FLeftFactory = LeftFactory;
  FRightFactory = RightFactory;
  FCompareParams = std::move(CompareParams);
  Reccurse(StartPath, Selector, false, false);
}

void TCompareTree::Reccurse(const std::string& RelPath, const std::string& Selector,
                            bool MissingLeft, bool MissingRight) {
  auto level = std::make_unique<TCompareTreeLevel>();
  level->FRelPath = RelPath;
  level->FMissingLeft = MissingLeft;
  level->FMissingRight = MissingRight;
  try {
    IDirEntryPtr entry;
    if (!MissingLeft) {
      const std::unique_ptr<TDirTraverse> listing =
          FLeftFactory->CreateDirTraverse(RelPath, Selector);
      while (listing->Next(entry)) level->FListLeft.push_back(std::move(entry));
      listing->Close();
      level->FMissingLeft = level->FListLeft.empty();
      std::sort(
          level->FListLeft.begin(), level->FListLeft.end(),
          [](const IDirEntryPtr& A, const IDirEntryPtr& B) { return A->GetName() < B->GetName(); });
    }
    if (!MissingRight) {
      const std::unique_ptr<TDirTraverse> listing =
          FRightFactory->CreateDirTraverse(RelPath, Selector);
      while (listing->Next(entry)) {
        const std::string name = entry->GetName();
        level->FDicoRight[name] = std::move(entry);
      }
      listing->Close();
      level->FMissingRight = level->FDicoRight.empty();
    }
  } catch (const std::exception& e) {
    level->FErrorMsg = e.what();
    TLogger::Error("Cant' parse level '%s'. Error: %s", RelPath, e.what());
  }
  FStack.push_back(std::move(level));
}

FileStatus TCompareTree::CompareFiles(const IDirEntry& Left, const IDirEntry& Right) const {
  if (IsDirectory(Left) && IsDirectory(Right)) return FileStatus::fsFileSynced;
  const bool sameSize = Left.GetSize() == Right.GetSize();
  switch (TUTCHelper::CompareFileTime(Left.GetLastWriteTime(), Right.GetLastWriteTime(),
                                      FCompareParams.get())) {
    case TTimeResult::Egal:
      return sameSize ? FileStatus::fsFileSynced : FileStatus::fsFileNewerLocal;
    case TTimeResult::LeftNewer:
      return FileStatus::fsFileNewerLocal;
    case TTimeResult::RigthNewer:
      return FileStatus::fsFileNewerRemote;
    case TTimeResult::LeftInvalid:
      return sameSize ? FileStatus::fsUnknown : FileStatus::fsFileNewerLocal;
    case TTimeResult::RightInvalid:
      return FileStatus::fsFileNewerLocal;
  }
  TLogger::Error("Unknown file date comparaison result");
  return FileStatus::fsUnknown;
}

bool TCompareTree::NextSibling(TCompareTreeLevel& Level) {
  TCompareTreeResult& result = FCompareTreeResult;
  result.Clear();
  result.FRelPath = Level.FRelPath;
  if (Level.FErrorMsg) {
    result.FFS = FileStatus::fsError;
    result.FErrorMsg = *Level.FErrorMsg;
    return true;
  }
  if (!Level.FMissingLeft && !Level.FListLeft.empty()) {
    const IDirEntryPtr left = std::move(Level.FListLeft.back());
    Level.FListLeft.pop_back();
    result.FLeft = left;
    const std::string path = TQNPath::CombineEx(Level.FRelPath, left->GetName());
    const bool excluded = FExclusions.contains(path);
    const auto right =
        Level.FMissingRight ? Level.FDicoRight.end() : Level.FDicoRight.find(left->GetName());
    const bool missingRight = right == Level.FDicoRight.end();
    if (missingRight) {
      result.FFS = excluded ? FileStatus::fsFileLeftExcluded : FileStatus::fsFileMissingRemote;
    } else {
      result.FRight = right->second;
      result.FFS = excluded ? FileStatus::fsFileRigthExcluded : CompareFiles(*left, *right->second);
      Level.FDicoRight.erase(right);
    }
    if (!excluded && IsDirectory(*left)) Reccurse(path, std::string(), false, missingRight);
    return true;
  }
  if (!Level.FRightEnumerator) Level.FRightEnumerator = Level.FDicoRight.begin();
  TCompareTreeLevel::TDico::iterator& next = *Level.FRightEnumerator;
  if (next == Level.FDicoRight.end()) return false;
  const IDirEntryPtr right = (next++)->second;
  result.FRight = right;
  const std::string path = TQNPath::CombineEx(Level.FRelPath, right->GetName());
  if (FExclusions.contains(path)) {
    result.FFS = FileStatus::fsFileRigthExcluded;
  } else {
    if (IsDirectory(*right)) Reccurse(path, std::string(), true, false);
    result.FFS = FileStatus::fsFileMissingLocal;
  }
  return true;
}

bool TCompareTree::Next() {
  while (!FStack.empty()) {
    if (NextSibling(*FStack.back())) {
      // A level that cannot be listed has nothing more to give.
      if (FCompareTreeResult.FFS == FileStatus::fsError) FStack.pop_back();
      return true;
    }
    FStack.pop_back();
  }
  return false;
}

void TCompareTree::CancelRecurse(const std::string& RelPath) {
  const std::string below = RelPath + '/';
  while (!FStack.empty() &&
         (FStack.back()->FRelPath == RelPath || FStack.back()->FRelPath.starts_with(below))) {
    FStack.pop_back();
  }
}

}  // namespace QNCore
