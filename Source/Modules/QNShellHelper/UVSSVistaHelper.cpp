#include "QNShellHelper/UVSSVistaHelper.h"

#include "QNUtils/ULogger.h"

namespace QNShellHelper {

TVSSC_VISTA::TVSSC_VISTA(std::unique_ptr<QNPlatform::TSnapshotBackEnd> BackEnd) : FBackEnd(std::move(BackEnd)) {}

void TVSSC_VISTA::Connect() {
  QNUtils::TLogger::Debug("TVSSC_VISTA.Connect");
  CheckHResult(FBackEnd ? FBackEnd->Initialize() : QNPlatform::E_UNEXPECTED, "TVSSC_VISTA.Connect");
}

void TVSSC_VISTA::Disconnect() {
  QNUtils::TLogger::Debug("TVSSC_VISTA.Disconnect");
  FBackEnd.reset();
  FActive = false;
}

HRESULT TVSSC_VISTA::StartSnapshotSet(TGUID& SnapshotSetId) {
  return FBackEnd ? FBackEnd->StartSnapshotSet(SnapshotSetId) : QNPlatform::E_UNEXPECTED;
}

HRESULT TVSSC_VISTA::AddToSnapshotSet(const std::string& VolumeName, TGUID& SnapshotId) {
  return FBackEnd ? FBackEnd->AddToSnapshotSet(VolumeName, SnapshotId) : QNPlatform::E_UNEXPECTED;
}

HRESULT TVSSC_VISTA::DoSnapshotSet() {
  if (!FBackEnd) return QNPlatform::E_UNEXPECTED;
  const HRESULT result = FBackEnd->DoSnapshotSet();
  if (QNPlatform::Succeeded(result)) FActive = true;
  return result;
}

HRESULT TVSSC_VISTA::QuerySnapshotStatus(HRESULT& HrResult) {
  return FBackEnd ? FBackEnd->QuerySnapshotStatus(HrResult) : QNPlatform::E_UNEXPECTED;
}

HRESULT TVSSC_VISTA::GetSnapshotPath(const TGUID& SnapshotId, std::string& SnapshotPath) {
  if (!FBackEnd) return QNPlatform::E_UNEXPECTED;
  const HRESULT result = FBackEnd->GetSnapshotDevice(SnapshotId, SnapshotPath);
  if (QNPlatform::Succeeded(result) && (SnapshotPath.empty() || SnapshotPath.back() != '/')) SnapshotPath += '/';
  return result;
}

HRESULT TVSSC_VISTA::DeleteSnapshots(const TGUID& SetGUID) {
  if (!FBackEnd) return QNPlatform::E_UNEXPECTED;
  if (FActive) {
    const HRESULT completed = FBackEnd->BackupComplete();
    if (!QNPlatform::Succeeded(completed)) {
      QNUtils::TLogger::Warn("TVSSC_VISTA.BackupComplete Exception is ignored: %s",
                             QNUtils::Format("0x%.8x", static_cast<std::uint32_t>(completed)));
    }
  }
  return FBackEnd->DeleteSnapshots(SetGUID);
}

HRESULT TVSSC_VISTA::IsVolumeSupported(const std::string& VolumeName, bool& Supported) {
  Supported = false;
  return FBackEnd ? FBackEnd->IsVolumeSupported(VolumeName, Supported) : QNPlatform::E_UNEXPECTED;
}

HRESULT TVSSC_VISTA::IsVolumeSnapshotted(const std::string& VolumeName, bool& Snapshotted) {
  Snapshotted = false;
  return FBackEnd ? FBackEnd->IsVolumeSnapshotted(VolumeName, Snapshotted) : QNPlatform::E_UNEXPECTED;
}

}  // namespace QNShellHelper
