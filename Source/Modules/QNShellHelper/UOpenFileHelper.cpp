#include "QNShellHelper/UOpenFileHelper.h"

#include <unistd.h>

#include "QNShellHelper/USnapshotHelper.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNShellHelper {

// Every open goes through TWin32File::SafeFileOpen, so that one rule decides what is read: a
// linked file reads as its target, a non-empty file under a writer's lock is refused.
int OpenOrRaise(const std::string& Path) {
  int error = 0;
  const int handle = QNUtils::TWin32File::SafeFileOpen(Path, error);
  if (handle < 0) {
    throw QNUtils::EOSError(QNUtils::ResMsgFmt("FileOpeningFailure", Path, QNUtils::SysErrorMessage(error), error), error);
  }
  return handle;
}

TShellOpenFile::TShellOpenFile(IShellFilePtr File, int Handle, std::string TranslatedPath)
    : FFile(std::move(File)), FHandle(Handle), FTranslatedPath(std::move(TranslatedPath)) {}

TShellOpenFile::~TShellOpenFile() {
  if (FHandle >= 0) close(FHandle);
}

TOpenFileHelper::TOpenFileHelper(TOpenFileMode Mode, std::shared_ptr<IShellHelper> ShellHelper,
                                 QNPlatform::TSnapshotToolConfig SnapshotConfig)
    : FMode(Mode), FShellHelper(std::move(ShellHelper)), FSnapshotConfig(std::move(SnapshotConfig)) {}

TOpenFileHelper::~TOpenFileHelper() = default;

void TOpenFileHelper::CheckMode() const {
  QNUtils::QNAssert(FMode == TOpenFileMode::ofmSystem || FMode == TOpenFileMode::ofmVSSAsRequired_old ||
                        FMode == TOpenFileMode::ofmVSSAlways,
                    "Invalid open mode.");
}

std::string TOpenFileHelper::VolumeRoot(const std::string& Path) {
  if (!FMounts) FMounts = TVolumeInfo::Mounts();
  TMountEntry mount;
  if (!TVolumeInfo::FindMountIn(*FMounts, Path, mount)) return "/";
  return mount.MountPoint == "/" ? "/" : mount.MountPoint + "/";
}

void TOpenFileHelper::PreCheckPath(const std::string& Path) {
  if (FMode != TOpenFileMode::ofmVSSAlways || FSnapshotHelper) {
    throw QNUtils::Exception(QNUtils::ResMsg("InvalidModeOrSnapshotHelperStatus"));
  }
  FPreCheckDriveList.insert(VolumeRoot(TVolumeInfo::CanonicalPath(Path)));
}

void TOpenFileHelper::NeedSnapshot() {
  CheckMode();
  if (FMode == TOpenFileMode::ofmSystem || FSnapshotHelper) return;
  // The helper exists before the attempt: a failed snapshot is not tried again, and the files
  // are then opened directly.
  FSnapshotHelper = std::make_unique<TSnapshotHelper>(FSnapshotConfig);
  FSnapshotHelper->SnapshotDrives(PreCheckDriveList());
}

bool TOpenFileHelper::SnapshotPath(const std::string& Path, std::string& ShadowPath) {
  std::string shadowDrive;
  if (!FSnapshotHelper || !FSnapshotHelper->HasActiveSnapshots()) return false;
  // A path through links is read where its links lead on the live system: the links inside a
  // snapshot lead out of it (an absolute one) or nowhere (a relative one across volumes).
  const std::string path = TVolumeInfo::CanonicalPath(Path);
  const std::string root = VolumeRoot(path);
  if (!FSnapshotHelper->IsSnapshotActive(root, shadowDrive)) return false;
  ShadowPath = SubstituteDrive(path, root, shadowDrive);
  return true;
}

std::string TOpenFileHelper::TranslatePath(const std::string& Path, bool& Translated) {
  CheckMode();
  Translated = false;
  if (FMode == TOpenFileMode::ofmSystem) return Path;
  NeedSnapshot();
  std::string shadowPath;
  if (!SnapshotPath(Path, shadowPath)) return Path;
  Translated = true;
  return shadowPath;
}

std::string TOpenFileHelper::TranslatePath(const std::string& Path) {
  bool translated = false;
  return TranslatePath(Path, translated);
}

IShellFilePtr TOpenFileHelper::OpenFile(const IShellFilePtr& File, bool& Translated) {
  CheckMode();
  Translated = false;
  const std::string path = File->Get_Path();
  if (FMode == TOpenFileMode::ofmSystem) return std::make_shared<TShellOpenFile>(File, OpenOrRaise(path), path);
  NeedSnapshot();
  std::string shadowPath;
  if (SnapshotPath(path, shadowPath)) {
    const int handle = OpenOrRaise(shadowPath);
    Translated = true;
    return std::make_shared<TShellOpenFile>(File, handle, shadowPath);
  }
  int error = 0;
  const int handle = QNUtils::TWin32File::SafeFileOpen(path, error);
  if (handle < 0) return File;
  return std::make_shared<TShellOpenFile>(File, handle, path);
}

IShellFilePtr TOpenFileHelper::OpenPath(const std::string& Path, bool& Translated) {
  IShellDirectoryPtr directory;
  IShellFilePtr file;
  if (!FShellHelper->Lookup(Path, directory, file) || !file) {
    throw QNUtils::Exception(QNUtils::ResMsgFmt("MissingFile", Path));
  }
  return OpenFile(file, Translated);
}

}  // namespace QNShellHelper
