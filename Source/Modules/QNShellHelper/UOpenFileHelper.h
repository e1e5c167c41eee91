// The open-file helper: opens the batch's source files directly, or from a snapshot of their
// volume taken once for every volume the batch declared (ofmVSSAlways), and translates paths to
// their snapshot form for callers that copy files themselves. Releasing the helper deletes the
// snapshot. Not thread-safe: one batch thread uses it.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Snapshot/USnapshotTool.h"
#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNShellHelper/UVolumeInfo.h"

namespace QNShellHelper {

class TSnapshotHelper;

// Opens Path read-only for the caller, who closes the descriptor: a linked file reads as its
// target, a non-empty file under a writer's lock is refused, and so is anything but a regular
// file. A failure raises EOSError "FileOpeningFailure" (the path, the system's text, the code).
int OpenOrRaise(const std::string& Path);

// A file opened for reading: the wrapped file answers everything but the handle.
class TShellOpenFile final : public IShellOpenFile {
 public:
  // Takes ownership of Handle.
  TShellOpenFile(IShellFilePtr File, int Handle, std::string TranslatedPath);
  ~TShellOpenFile() override;
  TShellOpenFile(const TShellOpenFile&) = delete;
  TShellOpenFile& operator=(const TShellOpenFile&) = delete;

  std::string Get_DisplayName() override { return FFile->Get_DisplayName(); }
  std::string Get_Path() override { return FFile->Get_Path(); }
  int Icon(bool Small) override { return FFile->Icon(Small); }
  TDateTime Get_CreationDate() override { return FFile->Get_CreationDate(); }
  TDateTime Get_LastWriteDate() override { return FFile->Get_LastWriteDate(); }
  TDateTime Get_LastAccessDate() override { return FFile->Get_LastAccessDate(); }
  std::uint32_t Get_Attributes() override { return FFile->Get_Attributes(); }
  IShellDirectoryPtr Get_Directory() override { return FFile->Get_Directory(); }
  std::string Get_DisplayType() override { return FFile->Get_DisplayType(); }
  bool Refresh() override { return FFile->Refresh(); }
  std::string Get_FileName() override { return FFile->Get_FileName(); }
  std::int64_t Get_Size() override { return FFile->Get_Size(); }
  TDateTime Get_LocalCreationDate() override { return FFile->Get_LocalCreationDate(); }
  TDateTime Get_LocalLastWriteDate() override { return FFile->Get_LocalLastWriteDate(); }
  TDateTime Get_LocalLastAccessDate() override { return FFile->Get_LocalLastAccessDate(); }
  bool Get_Filtered() override { return FFile->Get_Filtered(); }
  int Get_Handle() override { return FHandle; }
  std::string Get_TranslatedPath() override { return FTranslatedPath.empty() ? FFile->Get_Path() : FTranslatedPath; }

 private:
  IShellFilePtr FFile;
  int FHandle;
  std::string FTranslatedPath;
};

class TOpenFileHelper final : public IOpenFileHelper {
 public:
  // Made by IShellHelper::CreateOpenFileHelper, which checks that the mode is available.
  TOpenFileHelper(TOpenFileMode Mode, std::shared_ptr<IShellHelper> ShellHelper,
                  QNPlatform::TSnapshotToolConfig SnapshotConfig);
  ~TOpenFileHelper() override;
  TOpenFileHelper(const TOpenFileHelper&) = delete;
  TOpenFileHelper& operator=(const TOpenFileHelper&) = delete;

  TOpenFileMode Get_OpenFileMode() override { return FMode; }
  IShellFilePtr OpenFile(const IShellFilePtr& File, bool& Translated) override;
  // Raises "InvalidModeOrSnapshotHelperStatus" in another mode than ofmVSSAlways or after the
  // snapshot. The volume is the mount point of Path with its links resolved ("/" and "/home/"
  // are two volumes).
  void PreCheckPath(const std::string& Path) override;
  std::string TranslatePath(const std::string& Path, bool& Translated) override;
  std::string TranslatePath(const std::string& Path) override;
  bool NeedsPreCheck() override { return FMode == TOpenFileMode::ofmVSSAlways; }
  void NeedSnapshot() override;
  // Raises "MissingFile" when the shell helper finds no file at Path.
  IShellFilePtr OpenPath(const std::string& Path, bool& Translated) override;

  // The volumes declared so far, sorted, each once, with a trailing "/".
  std::vector<std::string> PreCheckDriveList() const { return {FPreCheckDriveList.begin(), FPreCheckDriveList.end()}; }

 private:
  // The mount point of Path with a trailing "/", from the mount table read once.
  std::string VolumeRoot(const std::string& Path);
  // The snapshot form of Path, its links resolved, when its volume has an active snapshot.
  bool SnapshotPath(const std::string& Path, std::string& ShadowPath);
  void CheckMode() const;

  TOpenFileMode FMode;
  std::shared_ptr<IShellHelper> FShellHelper;
  QNPlatform::TSnapshotToolConfig FSnapshotConfig;
  std::unique_ptr<TSnapshotHelper> FSnapshotHelper;
  std::set<std::string> FPreCheckDriveList;
  std::optional<std::vector<TMountEntry>> FMounts;
};

}  // namespace QNShellHelper
