#include "QNShellHelper/USnapshotHelper.h"

#include <chrono>
#include <thread>

#include "QNShellHelper/UVSSVistaHelper.h"
#include "QNShellHelper/UVSSx64Helper.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNShellHelper {
namespace {

using TClock = std::chrono::steady_clock;

void Sleep(int Milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds)); }

bool LimitPassed(TClock::time_point Start, int LimitMs) {
  return TClock::now() - Start >= std::chrono::milliseconds(LimitMs);
}

std::string CommaText(const std::vector<std::string>& List) {
  std::string text;
  for (const std::string& item : List) text += (text.empty() ? "" : ",") + item;
  return text;
}

}  // namespace

bool IsVSSAvailable(const QNPlatform::TSnapshotToolConfig& Config) {
  return QNPlatform::IsSnapshotToolAvailable(Config) || QNPlatform::CreateNoSnapshotBackEnd()->IsAvailable();
}

std::string SubstituteDrive(const std::string& Path, const std::string& VolumeRoot, const std::string& ShadowDrive) {
  // The root written without its "/" ("/home" of "/home/") is the root, not a path elsewhere.
  if (Path.size() + 1 == VolumeRoot.size() && VolumeRoot.starts_with(Path)) return ShadowDrive;
  if (VolumeRoot.empty() || Path.compare(0, VolumeRoot.size(), VolumeRoot) != 0) return Path;
  return ShadowDrive + Path.substr(VolumeRoot.size());
}

std::unique_ptr<TVSSC_Base> CreateVSSCBase(const QNPlatform::TSnapshotToolConfig& Config) {
  if (QNPlatform::IsSnapshotToolAvailable(Config)) return std::make_unique<TVSSx64Helper>(Config);
  return std::make_unique<TVSSC_VISTA>(QNPlatform::CreateNoSnapshotBackEnd());
}

TSnapshotHelper::TSnapshotHelper(const QNPlatform::TSnapshotToolConfig& Config)
    : TSnapshotHelper([Config] { return CreateVSSCBase(Config); }, IsVSSAvailable(Config)) {}

TSnapshotHelper::TSnapshotHelper(TVSSCFactory Factory, bool Available, TSnapshotTimings Timings)
    : FFactory(std::move(Factory)), FAvailable(Available), FTimings(Timings) {
  Reset();
}

TSnapshotHelper::~TSnapshotHelper() { Finalize(); }

void TSnapshotHelper::Reset() {
  Finalize();
  FVSSC = FFactory();
}

void TSnapshotHelper::Finalize() {
  if (FVSSC) {
    DeleteSnapshotSet();
    FActive = false;
    try {
      FVSSC->Disconnect();
    } catch (const std::exception& E) {
      QNUtils::TLogger::Warn("Snapshot back-end not disconnected: %s", std::string(E.what()));
    }
    FVSSC.reset();
  }
  FVolumes.clear();
  FSnapshotSetGUID = TGUID();
}

void TSnapshotHelper::DeleteSnapshotSet() noexcept {
  if (!FSetOpen || !FVSSC) return;
  FSetOpen = false;
  try {
    CheckHResult(FVSSC->DeleteSnapshots(FSnapshotSetGUID), "DeleteSnapshots");
  } catch (const std::exception& E) {
    // The set outlives us then; nothing more can be done than to say so.
    QNUtils::TLogger::Error("Snapshot set not deleted: %s", std::string(E.what()));
  }
}

bool TSnapshotHelper::SnapshotDrives(const std::vector<std::string>& DrivesList) {
  QNUtils::TLogger::Debug("TSnapshotHelper.SnapshotDrives (DriveList:%s)", CommaText(DrivesList));
  Reset();
  for (const std::string& drive : DrivesList) {
    if (IsDriveSupported(drive)) {
      FVolumes.emplace_back(drive);
    } else {
      QNUtils::TLogger::Debug("Can not create VSS snapshot for drive %s", drive);
    }
  }
  // Volumes asked for but none usable is a failed snapshot, not an empty success.
  return DrivesList.empty() ? true : PerformSnapshot();
}

bool TSnapshotHelper::IsDriveSupported(const std::string& Drive) {
  bool supported = false;
  return FVSSC && QNPlatform::Succeeded(FVSSC->IsVolumeSupported(Drive, supported)) && supported;
}

const TVolumeSnapshotData* TSnapshotHelper::FindDriveSnapshot(const std::string& Drive) const {
  for (const TVolumeSnapshotData& volume : FVolumes) {
    if (volume.FDrive == Drive) return &volume;
  }
  return nullptr;
}

bool TSnapshotHelper::IsSnapshotActive(const std::string& Drive, std::string& ShadowDrive) const {
  ShadowDrive.clear();
  const TVolumeSnapshotData* volume = FActive ? FindDriveSnapshot(Drive) : nullptr;
  if (!volume || !volume->FSnapshotted) return false;
  ShadowDrive = volume->FShadowDrive;
  return true;
}

bool TSnapshotHelper::IsSnapshotActive(const std::string& Drive) const {
  std::string ignored;
  return IsSnapshotActive(Drive, ignored);
}

void TSnapshotHelper::StartSnapshotSet() {
  const TClock::time_point start = TClock::now();
  HRESULT result = FVSSC->StartSnapshotSet(FSnapshotSetGUID);
  while (result == QNPlatform::VSS_E_SNAPSHOT_SET_IN_PROGRESS && !LimitPassed(start, FTimings.SetRetryLimitMs)) {
    Sleep(FTimings.SetRetryDelayMs);
    result = FVSSC->StartSnapshotSet(FSnapshotSetGUID);
  }
  CheckHResult(result, "StartSnapshotSet");
  FSetOpen = true;
}

HRESULT TSnapshotHelper::WaitForStatus() {
  const TClock::time_point start = TClock::now();
  HRESULT status = QNPlatform::VSS_S_ASYNC_PENDING;
  while (true) {
    CheckHResult(FVSSC->QuerySnapshotStatus(status), "QuerySnapshotStatus");
    if (status != QNPlatform::VSS_S_ASYNC_PENDING) return status;
    if (LimitPassed(start, FTimings.StatusLimitMs)) {
      throw EVSSError(QNUtils::Format("Snapshot still pending after %d ms", FTimings.StatusLimitMs), status);
    }
    Sleep(FTimings.StatusPollMs);
  }
}

bool TSnapshotHelper::PerformSnapshot() {
  if (!FAvailable || FVolumes.empty()) return false;
  try {
    FVSSC->Connect();
    StartSnapshotSet();
    for (TVolumeSnapshotData& volume : FVolumes) {
      bool supported = false;
      if (QNPlatform::Succeeded(FVSSC->IsVolumeSupported(volume.FDrive, supported))) volume.FSupported = supported;
      if (!volume.FSupported) continue;
      TGUID id;
      if (QNPlatform::Succeeded(FVSSC->AddToSnapshotSet(volume.FDrive, id))) {
        volume.FSnapshotId = id;
        volume.FAdded = true;
      } else {
        QNUtils::TLogger::Warn("Volume %s not added to the snapshot set", volume.FDrive);
      }
    }
    CheckHResult(FVSSC->DoSnapshotSet(), "DoSnapshotSet");
    if (WaitForStatus() != QNPlatform::VSS_S_ASYNC_FINISHED) {
      DeleteSnapshotSet();
      return false;
    }
    for (TVolumeSnapshotData& volume : FVolumes) {
      // Only a volume of this set is read from it: another set's snapshot of a volume that this
      // set refused is no image of this batch's moment.
      if (!volume.FAdded) continue;
      bool snapshotted = false;
      if (!QNPlatform::Succeeded(FVSSC->IsVolumeSnapshotted(volume.FDrive, snapshotted)) || !snapshotted) continue;
      std::string path;
      if (QNPlatform::Succeeded(FVSSC->GetSnapshotPath(volume.FSnapshotId, path)) && !path.empty()) {
        volume.FShadowDrive = path;
        volume.FSnapshotted = true;
      }
    }
    FActive = true;
    return true;
  } catch (const std::exception& E) {
    FActive = false;
    for (TVolumeSnapshotData& volume : FVolumes) volume.FSnapshotted = false;
    DeleteSnapshotSet();
    const auto* osError = dynamic_cast<const QNUtils::EOSError*>(&E);
    throw ESnapshotError(QNUtils::ResMsgFmt("SnapshotError", std::string(E.what()), osError ? osError->ErrorCode() : 0));
  }
}

}  // namespace QNShellHelper
