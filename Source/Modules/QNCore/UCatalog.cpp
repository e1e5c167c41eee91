#include "QNCore/UCatalog.h"

#include <algorithm>

#include "QNShellHelper/UUTCHelper.h"

namespace QNCore {

using QNShellHelper::TUTCHelper;

TEntry::TEntry(TCatalog* Catalog, TEntry* Parent, std::int64_t Id) : FCatalog(Catalog), FParent(Parent), FId(Id) {
  if (FParent) FParent->FChildren.push_back(this);
}

int TEntry::ValidChildrenCount() const noexcept {
  return static_cast<int>(std::count_if(FChildren.begin(), FChildren.end(), [](const TEntry* E) { return !E->Deleted(); }));
}

std::string TEntry::Get_Path() const { return FParent ? FParent->Get_Path() : std::string(); }

namespace {

std::string ChildPath(const TEntry* Parent, const std::string& Name) {
  if (!Parent || !Parent->InternalParent()) return Name;
  std::string path = Parent->Get_Path();
  if (path.empty() || path.back() != '/') path += '/';
  return path + Name;
}

}  // namespace

TDirectory::TDirectory(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name)
    : TEntry(Catalog, Parent, Id), FName(std::move(Name)) {}

std::string TDirectory::Get_Path() const { return ChildPath(InternalParent(), FName); }

std::string TFile::Get_Path() const { return ChildPath(InternalParent(), FName); }

TFile::TFile(TCatalog* Catalog, TEntry* Parent, std::int64_t Id, std::string Name, std::int16_t MaxVersionCount)
    : TEntry(Catalog, Parent, Id), FName(std::move(Name)), FMaxVersionCount(MaxVersionCount) {}

namespace {

// The live version that Better ranks first; of equal ones, the first in the children list.
template <class F>
TVersion* FirstLiveVersionBy(const TFile& File, F Better) {
  TVersion* found = nullptr;
  for (int i = 0; i < File.ChildrenCount(); ++i) {
    auto* version = dynamic_cast<TVersion*>(File.GetChildren(i));
    if (version && !version->Deleted() && (!found || Better(*version, *found))) found = version;
  }
  return found;
}

}  // namespace

TVersion* TFile::LatestVersion() const {
  return FirstLiveVersionBy(*this, [](const TVersion& A, const TVersion& B) { return A.Order() > B.Order(); });
}

TVersion* TFile::OldestVersion() const {
  return FirstLiveVersionBy(*this, [](const TVersion& A, const TVersion& B) { return A.Order() < B.Order(); });
}

int TFile::VersionsCount() const {
  int count = 0;
  for (int i = 0; i < ChildrenCount(); ++i) {
    const auto* version = dynamic_cast<const TVersion*>(GetChildren(i));
    count += version && !version->Deleted();
  }
  return count;
}

TVersion::TVersion(TCatalog* Catalog, TFile* Parent, std::int64_t Id, std::int64_t CreationDate,
                   std::int64_t LastAccessDate, std::int64_t LastWriteDate, TQNChunkType Chunker, std::int64_t Size,
                   std::int64_t Order, std::uint32_t Attributes, std::string UTF3MD5HexPassPhraseHash)
    : TEntry(Catalog, Parent, Id),
      FFile(Parent),
      FCreationDate(CreationDate),
      FLastAccessDate(LastAccessDate),
      FLastWriteDate(LastWriteDate),
      FChunker(Chunker),
      FSize(Size),
      FOrder(Order),
      FAttributes(Attributes),
      FUTF3MD5HexPassPhraseHash(std::move(UTF3MD5HexPassPhraseHash)) {}

QNUtils::TDateTime TVersion::CreationDate() const { return TUTCHelper::SafeUnixToDateTime(FCreationDate); }
QNUtils::TDateTime TVersion::LastAccessDate() const { return TUTCHelper::SafeUnixToDateTime(FLastAccessDate); }
QNUtils::TDateTime TVersion::LastWriteDate() const { return TUTCHelper::SafeUnixToDateTime(FLastWriteDate); }

}  // namespace QNCore
