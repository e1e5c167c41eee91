// The shell view of the local file system: a desktop root (the user's desktop folder), the
// computer with its one drive "/", folders and files, all built lazily and cached, with the
// shared file filters and the factory of open-file helpers. Not thread-safe: each user creates
// its own helper on the thread that uses it.
#pragma once

#include <memory>
#include <string>

#include "Platform/Snapshot/USnapshotTool.h"
#include "QNShellHelper/QNShellHelperIntf.h"

namespace QNShellHelper {

class IFilters;

class TShellHelper final : public IShellHelper, public std::enable_shared_from_this<TShellHelper> {
 public:
  // With the machine's snapshot configuration.
  static std::shared_ptr<IShellHelper> Create();
  static std::shared_ptr<IShellHelper> Create(const QNPlatform::TSnapshotToolConfig& SnapshotConfig);

  IShellDesktopPtr Get_Desktop() override;
  std::intptr_t Get_SysLargeImageList() override { return 0; }
  std::intptr_t Get_SysSmallImageList() override { return 0; }
  bool Lookup(const std::string& Path, IShellDirectoryPtr& Directory, IShellFilePtr& File) override;
  IFileFilterPtr Get_Filters(int Index) override;
  void AddFilter(const IFileFilterPtr& Filter) override;
  void DeleteFilter(int Index) override;
  int Get_FiltersCount() override;
  void SetPatternFilters(const std::string& Patterns) override;
  void ClearFilters() override;
  IOpenFileHelperPtr CreateOpenFileHelper(TOpenFileMode Mode) override;
  bool IsOpenFileModeAvailable(TOpenFileMode Mode) override;
  bool IsVssAvailable() override;
  void Refresh() override { FDesktop.reset(); }

 private:
  explicit TShellHelper(const QNPlatform::TSnapshotToolConfig& SnapshotConfig);

  IShellDesktopPtr FDesktop;
  std::shared_ptr<IFilters> FFilters;
  QNPlatform::TSnapshotToolConfig FSnapshotConfig;
};

// Whether a recursive walk goes down into SubDir, a sub-folder of a folder it walks: not into a
// linked folder, which is logged at Info ("Linked folder "%s" not walked into"). The folder a
// walk starts at is the user's choice and is walked even when it is a link.
bool CanWalkInto(IShellDirectory& SubDir);

// The desktop folder: $XDG_DESKTOP_DIR, else $HOME/Desktop when it exists, else $HOME, else "/";
// with a trailing "/".
std::string DesktopPath();

}  // namespace QNShellHelper
