#include "QNShellHelper/UShell.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "QNShellHelper/UFilters.h"
#include "QNShellHelper/UOpenFileHelper.h"
#include "QNShellHelper/UShellFileSystem.h"
#include "QNShellHelper/USnapshotHelper.h"
#include "QNShellHelper/UUTCHelper.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNShellHelper {
namespace {

[[maybe_unused]] const bool GMessagesLoaded = (QNUtils::LoadModuleMessages("ShellHelper"), true);

constexpr const char* DriveRoot = "/";

template <class T>
const T& ItemAt(const std::vector<T>& List, int Index) {
  if (Index < 0 || static_cast<std::size_t>(Index) >= List.size()) {
    throw QNUtils::EArgumentOutOfRangeException(QNUtils::Format("List index out of bounds (%d)", Index));
  }
  return List[static_cast<std::size_t>(Index)];
}

std::string WithTrailingSlash(std::string Path) {
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

TDateTime ToLocal(TDateTime Utc) { return Utc.Value == 0 ? Utc : QNUtils::UTCToLocal(Utc); }

class TShellDirectoryBase;

// Base of the folder nodes: the sub-folder list, names and the parent link.
class TShellFolder : public std::enable_shared_from_this<TShellFolder> {
 public:
  virtual ~TShellFolder() = default;
  // With a trailing "/"; empty for the computer, which is no folder of the file system.
  virtual std::string FolderPath() = 0;

 protected:
  TShellFolder(std::weak_ptr<TShellFolder> Parent, std::shared_ptr<IFilters> Filters,
               std::string DirName, bool IsDrive, bool HasSubFolders, bool IsLink)
      : FParent(std::move(Parent)),
        FFilters(std::move(Filters)),
        FDirName(std::move(DirName)),
        FIsDrive(IsDrive),
        FHasSubFolders(HasSubFolders),
        FIsLink(IsLink) {}

  // Sub-folders for rmAll and rmDirectories, in the order the file system lists them.
  virtual void DoRefresh(TRefreshMode Mode);
  // Whether the folder is listed through a final link of its path: a linked folder and a root
  // are; a folder listed as a real folder is not, should it be replaced by a link since.
  virtual bool ListsThroughLink() { return FIsLink; }

  const std::vector<IShellDirectoryPtr>& SubDirs() {
    if (!FSubDirs) DoRefresh(TRefreshMode::rmDirectories);
    return *FSubDirs;
  }
  IShellDirectoryPtr SubDir(int Index) { return ItemAt(SubDirs(), Index); }
  int SubDirsCount() { return static_cast<int>(SubDirs().size()); }
  bool HasSubFolders() { return FSubDirs ? !FSubDirs->empty() : FHasSubFolders; }
  IShellDirectoryPtr DirByName(const std::string& Name);
  IShellDirectoryPtr ParentDirectory() { return std::dynamic_pointer_cast<IShellDirectory>(FParent.lock()); }

  std::weak_ptr<TShellFolder> FParent;
  std::shared_ptr<IFilters> FFilters;
  std::optional<std::vector<IShellDirectoryPtr>> FSubDirs;
  std::string FDirName;
  bool FIsDrive;
  bool FHasSubFolders;
  bool FIsLink;
};

class TShellFile final : public IShellFile {
 public:
  TShellFile(std::weak_ptr<TShellDirectoryBase> Parent, std::shared_ptr<IFilters> Filters, std::string FileName,
             std::string Path)
      : FParent(std::move(Parent)), FFilters(std::move(Filters)), FFileName(std::move(FileName)), FPath(std::move(Path)) {}

  std::string Get_DisplayName() override { return FFileName; }
  std::string Get_Path() override { return FPath; }
  int Icon(bool) override { return NO_ICON; }
  TDateTime Get_CreationDate() override { return Stat().CreationDate; }
  TDateTime Get_LastWriteDate() override { return Stat().LastWriteDate; }
  TDateTime Get_LastAccessDate() override { return Stat().LastAccessDate; }
  std::uint32_t Get_Attributes() override { return Stat().Attributes; }
  IShellDirectoryPtr Get_Directory() override;
  std::string Get_DisplayType() override { return {}; }
  bool Refresh() override;
  std::string Get_FileName() override { return FFileName; }
  std::int64_t Get_Size() override { return Stat().Size; }
  TDateTime Get_LocalCreationDate() override { return ToLocal(Get_CreationDate()); }
  TDateTime Get_LocalLastWriteDate() override { return ToLocal(Get_LastWriteDate()); }
  TDateTime Get_LocalLastAccessDate() override { return ToLocal(Get_LastAccessDate()); }
  bool Get_Filtered() override { return IsFiltered(*FFilters, *this); }

 private:
  struct TData {
    TDateTime CreationDate, LastWriteDate, LastAccessDate;
    std::int64_t Size = 0;
    std::uint32_t Attributes = 0;
  };
  const TData& Stat();
  TDateTime StatTime(QNUtils::TFileTime FileTime, const char* Warning);

  std::weak_ptr<TShellDirectoryBase> FParent;
  std::shared_ptr<IFilters> FFilters;
  std::string FFileName;
  std::string FPath;
  std::optional<TData> FData;
};

// What the folder nodes of the file system share: path, files, dates and disk space.
class TShellDirectoryBase : public TShellFolder {
 public:
  // FixedPath: the path of a root (drive, desktop); empty for a folder below its parent.
  TShellDirectoryBase(std::weak_ptr<TShellFolder> Parent, std::shared_ptr<IFilters> Filters,
                      std::string DirName, bool IsDrive, bool HasSubFolders, bool IsLink,
                      std::string FixedPath)
      : TShellFolder(std::move(Parent), std::move(Filters), std::move(DirName), IsDrive,
                     HasSubFolders, IsLink),
        FIsRoot(!FixedPath.empty()),
        FPath(std::move(FixedPath)) {}

  std::string FolderPath() override {
    if (FPath.empty()) {
      const std::shared_ptr<TShellFolder> parent = FParent.lock();
      FPath = WithTrailingSlash((parent ? parent->FolderPath() : std::string()) + FDirName);
    }
    return FPath;
  }
  void RemoveFile(const IShellFile* File) {
    if (!FFiles) return;
    std::erase_if(*FFiles, [File](const std::shared_ptr<TShellFile>& Item) { return Item.get() == File; });
  }

 protected:
  void DoRefresh(TRefreshMode Mode) override {
    TShellFolder::DoRefresh(Mode);
    if (Mode == TRefreshMode::rmAll || Mode == TRefreshMode::rmFiles) DoRefreshFiles();
  }
  bool ListsThroughLink() override { return FIsLink || FIsRoot; }
  void DoRefreshFiles();
  const std::vector<std::shared_ptr<TShellFile>>& Files() {
    if (!FFiles) DoRefreshFiles();
    return *FFiles;
  }
  IShellFilePtr FileByName(const std::string& Name);
  void DoStat();
  TDateTime CreationDate() {
    DoStat();
    return FCreationDate;
  }
  // No date of last write gives the creation date.
  TDateTime LastWriteDate() {
    DoStat();
    return FLastWriteDate.Value == 0 ? FCreationDate : FLastWriteDate;
  }
  void ReadSpace();

  bool FIsRoot;
  std::string FPath;
  std::optional<std::vector<std::shared_ptr<TShellFile>>> FFiles;
  bool FStatDone = false;
  TDateTime FCreationDate, FLastWriteDate;
  std::int64_t FTotalSpace = -2, FTotalFree = -2;
};

// The interface side of a folder node, for IShellDirectory and for the desktop's IShellDesktop.
template <class TIntf>
class TShellDirectoryImpl : public TShellDirectoryBase, public TIntf {
 public:
  using TShellDirectoryBase::TShellDirectoryBase;

  IShellDirectoryPtr Get_SubDirs(int Index) override { return SubDir(Index); }
  int Get_SubDirsCount() override { return SubDirsCount(); }
  std::string Get_DisplayName() override { return FDirName; }
  std::string Get_Path() override { return FolderPath(); }
  void Refresh(TRefreshMode Mode) override { DoRefresh(Mode); }
  IShellFilePtr Get_Files(int Index) override { return ItemAt(Files(), Index); }
  int Get_FilesCount() override { return static_cast<int>(Files().size()); }
  bool Get_HasSubFolders() override { return HasSubFolders(); }
  int Icon(bool, bool) override { return NO_ICON; }
  IShellDirectoryPtr Get_Parent() override { return ParentDirectory(); }
  std::string Get_DisplayType() override { return {}; }
  TDateTime Get_LocalCreationDate() override { return ToLocal(CreationDate()); }
  TDateTime Get_LocalLastWriteDate() override { return ToLocal(LastWriteDate()); }
  TDateTime Get_CreationDate() override { return CreationDate(); }
  bool Get_IsDrive() override { return FIsDrive; }
  bool Get_IsLink() override { return FIsLink; }
  std::int64_t Get_TotalSpace() override {
    ReadSpace();
    return FTotalSpace;
  }
  std::int64_t Get_FreeSpace() override {
    ReadSpace();
    return FTotalFree;
  }
  IShellDirectoryPtr DirByName(const std::string& Name) override { return TShellFolder::DirByName(Name); }
  IShellFilePtr FileByName(const std::string& Name) override { return TShellDirectoryBase::FileByName(Name); }
  std::string Get_DirName() override { return FDirName; }
  void ClearSubDirs() override { FSubDirs.reset(); }
};

using TShellDirectory = TShellDirectoryImpl<IShellDirectory>;

class TShellComputer final : public TShellFolder, public IShellComputer {
 public:
  TShellComputer(std::weak_ptr<TShellFolder> Desktop, std::shared_ptr<IFilters> Filters)
      : TShellFolder(std::move(Desktop), std::move(Filters), std::string(), false, true, false) {}

  std::string FolderPath() override { return {}; }
  IShellDirectoryPtr Get_Drives(int Index) override { return SubDir(Index); }
  int Get_DrivesCount() override { return SubDirsCount(); }
  std::string Get_DisplayName() override { return QNUtils::ResMsg("ComputerDisplayName"); }
  int Icon(bool) override { return NO_ICON; }
  std::string Get_DisplayType() override { return {}; }
  IShellDirectoryPtr DriveByPath(const std::string& Path) override {
    if (Path.empty() || Path.front() != '/') return nullptr;
    for (const IShellDirectoryPtr& drive : SubDirs()) {
      if (drive->Get_Path() == DriveRoot) return drive;
    }
    return nullptr;
  }
  void Refresh() override { DoRefresh(TRefreshMode::rmDirectories); }

 protected:
  // The computer has one drive: the root of the file system.
  void DoRefresh(TRefreshMode Mode) override {
    if (Mode == TRefreshMode::rmFiles) return;
    FSubDirs.emplace();
    FSubDirs->push_back(std::make_shared<TShellDirectory>(weak_from_this(), FFilters, DriveRoot,
                                                          true, true, false, DriveRoot));
  }
};

class TShellDesktop final : public TShellDirectoryImpl<IShellDesktop> {
 public:
  TShellDesktop(std::shared_ptr<IFilters> Filters)
      : TShellDirectoryImpl(std::weak_ptr<TShellFolder>(), std::move(Filters),
                            QNUtils::ResMsg("DesktopDisplayName"), false, true, false,
                            DesktopPath()) {}

  IShellComputerPtr Get_MyComputer() override {
    if (!FMyComputer) FMyComputer = std::make_shared<TShellComputer>(weak_from_this(), FFilters);
    return FMyComputer;
  }

 private:
  IShellComputerPtr FMyComputer;
};

void TShellFolder::DoRefresh(TRefreshMode Mode) {
  if (Mode == TRefreshMode::rmFiles) return;
  FSubDirs.emplace();
  std::vector<TDirEntry> entries;
  // A folder that cannot be read lists nothing.
  ListDirectory(FolderPath(), TEntryKind::ekDirectory, ListsThroughLink(), entries);
  for (TDirEntry& entry : entries) {
    FSubDirs->push_back(
        std::make_shared<TShellDirectory>(weak_from_this(), FFilters, std::move(entry.Name), false,
                                          entry.MayHaveSubDirs, entry.IsLink, std::string()));
  }
}

IShellDirectoryPtr TShellFolder::DirByName(const std::string& Name) {
  for (const IShellDirectoryPtr& dir : SubDirs()) {
    if (dir->Get_DirName() == Name) return dir;
  }
  return nullptr;
}

void TShellDirectoryBase::DoRefreshFiles() {
  FFiles.emplace();
  std::vector<TDirEntry> entries;
  const std::string path = FolderPath();
  ListDirectory(path, TEntryKind::ekFile, ListsThroughLink(), entries);
  const std::weak_ptr<TShellDirectoryBase> self = std::static_pointer_cast<TShellDirectoryBase>(shared_from_this());
  for (TDirEntry& entry : entries) {
    std::string filePath = path + entry.Name;
    FFiles->push_back(std::make_shared<TShellFile>(self, FFilters, std::move(entry.Name), std::move(filePath)));
  }
  std::sort(FFiles->begin(), FFiles->end(), [](const auto& A, const auto& B) { return A->Get_FileName() < B->Get_FileName(); });
}

IShellFilePtr TShellDirectoryBase::FileByName(const std::string& Name) {
  const std::vector<std::shared_ptr<TShellFile>>& files = Files();
  int low = 0, high = static_cast<int>(files.size()) - 1;
  bool found = false;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const int order = files[static_cast<std::size_t>(middle)]->Get_FileName().compare(Name);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      found = found || order == 0;
    }
  }
  return found ? files[static_cast<std::size_t>(low)] : nullptr;
}

void TShellDirectoryBase::DoStat() {
  if (FStatDone) return;
  FStatDone = true;
  if (FIsDrive) return;
  // The dates of what the path leads to, as for the listing.
  QNUtils::TStatData data;
  QNUtils::TWin32File::Stat(FolderPath(), data, true);
  FCreationDate = TUTCHelper::SafeFileTimeToDateTime(data.CreationTime);
  FLastWriteDate = TUTCHelper::SafeFileTimeToDateTime(data.LastWriteTime);
}

void TShellDirectoryBase::ReadSpace() {
  if (FTotalSpace != -2) return;
  FTotalSpace = FTotalFree = -1;
  if (FIsDrive && !DiskSpace(FolderPath(), FTotalSpace, FTotalFree)) FTotalSpace = FTotalFree = -1;
}

IShellDirectoryPtr TShellFile::Get_Directory() { return std::dynamic_pointer_cast<IShellDirectory>(FParent.lock()); }

bool TShellFile::Refresh() {
  const bool exists = QNUtils::TWin32File::FileExists(FPath);
  FData.reset();
  if (!exists) {
    if (const std::shared_ptr<TShellDirectoryBase> parent = FParent.lock()) parent->RemoveFile(this);
  }
  return exists;
}

TDateTime TShellFile::StatTime(QNUtils::TFileTime FileTime, const char* Warning) {
  if (FileTime == 0) {
    QNUtils::TLogger::Warn(Warning, FFileName);
    return TDateTime();
  }
  return TUTCHelper::SafeFileTimeToDateTime(FileTime);
}

const TShellFile::TData& TShellFile::Stat() {
  if (!FData) {
    // A file is its content: a linked file has its target's size and dates.
    QNUtils::TStatData data;
    QNUtils::TWin32File::Stat(FPath, data, true);
    TData result;
    result.CreationDate = StatTime(data.CreationTime, "Invalid creation time for \"%s\"");
    result.LastAccessDate = StatTime(data.LastAccessTime, "Invalid last access time for \"%s\"");
    result.LastWriteDate = StatTime(data.LastWriteTime, "Invalid last write time for \"%s\"");
    result.Size = data.FileSize;
    result.Attributes = data.FileAttributes;
    FData = result;
  }
  return *FData;
}

}  // namespace

bool CanWalkInto(IShellDirectory& SubDir) {
  if (!SubDir.Get_IsLink()) return true;
  QNUtils::TLogger::Info("Linked folder \"%s\" not walked into", SubDir.Get_Path());
  return false;
}

std::string DesktopPath() {
  if (const char* desktop = std::getenv("XDG_DESKTOP_DIR"); desktop && desktop[0] == '/') return WithTrailingSlash(desktop);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return DriveRoot;
  const std::string folder = WithTrailingSlash(home) + "Desktop/";
  return IsFolder(folder) ? folder : WithTrailingSlash(home);
}

std::shared_ptr<IShellHelper> TShellHelper::Create() { return Create(QNPlatform::ReadSnapshotToolConfig()); }

std::shared_ptr<IShellHelper> TShellHelper::Create(const QNPlatform::TSnapshotToolConfig& SnapshotConfig) {
  return std::shared_ptr<TShellHelper>(new TShellHelper(SnapshotConfig));
}

TShellHelper::TShellHelper(const QNPlatform::TSnapshotToolConfig& SnapshotConfig)
    : FFilters(std::make_shared<TFilters>()), FSnapshotConfig(SnapshotConfig) {}

IShellDesktopPtr TShellHelper::Get_Desktop() {
  if (!FDesktop) FDesktop = std::make_shared<TShellDesktop>(FFilters);
  return FDesktop;
}

bool TShellHelper::Lookup(const std::string& Path, IShellDirectoryPtr& Directory, IShellFilePtr& File) {
  Directory = nullptr;
  File = nullptr;
  // Only absolute paths of the one drive; "\" is an ordinary character of a name here.
  if (Path.empty() || Path.front() != '/') return false;
  std::vector<std::string> parts;
  for (std::size_t start = 0; start < Path.size();) {
    const std::size_t slash = std::min(Path.find('/', start), Path.size());
    if (slash > start) parts.push_back(Path.substr(start, slash - start));
    start = slash + 1;
  }
  Directory = Get_Desktop()->Get_MyComputer()->DriveByPath(Path);
  for (std::size_t i = 0; Directory && i < parts.size(); ++i) {
    IShellDirectoryPtr next = Directory->DirByName(parts[i]);
    if (!next && i + 1 == parts.size()) File = Directory->FileByName(parts[i]);
    Directory = std::move(next);
  }
  return Directory || File;
}

IFileFilterPtr TShellHelper::Get_Filters(int Index) { return FFilters->Get_Filters(Index); }
void TShellHelper::AddFilter(const IFileFilterPtr& Filter) { FFilters->AddFilter(Filter); }
void TShellHelper::DeleteFilter(int Index) { FFilters->DeleteFilter(Index); }
int TShellHelper::Get_FiltersCount() { return FFilters->Get_FiltersCount(); }
void TShellHelper::ClearFilters() { FFilters->ClearFilters(); }

void TShellHelper::SetPatternFilters(const std::string& Patterns) {
  FFilters->ClearFilters();
  FFilters->AddPatternFilters(Patterns);
}

bool TShellHelper::IsVssAvailable() { return IsVSSAvailable(FSnapshotConfig); }

bool TShellHelper::IsOpenFileModeAvailable(TOpenFileMode Mode) {
  switch (Mode) {
    case TOpenFileMode::ofmSystem:
      return true;
    case TOpenFileMode::ofmVSSAsRequired_old:
    case TOpenFileMode::ofmVSSAlways:
      return IsVssAvailable();
  }
  return false;
}

IOpenFileHelperPtr TShellHelper::CreateOpenFileHelper(TOpenFileMode Mode) {
  if (!IsOpenFileModeAvailable(Mode)) throw QNUtils::Exception(QNUtils::ResMsg("UnavailableOpenFileHelperMode"));
  return std::make_shared<TOpenFileHelper>(Mode, shared_from_this(), FSnapshotConfig);
}

}  // namespace QNShellHelper
