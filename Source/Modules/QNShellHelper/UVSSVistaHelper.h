// The coordinator over an in-process snapshot service (QNPlatform::TSnapshotBackEnd). On Linux
// the only service is "none", so this back-end reports every volume as unsupported; it is the
// seam where an in-process service would go. One thread uses an object.
#pragma once

#include <memory>

#include "QNShellHelper/UVSSVersionHelper.h"

namespace QNShellHelper {

class TVSSC_VISTA final : public TVSSC_Base {
 public:
  explicit TVSSC_VISTA(std::unique_ptr<QNPlatform::TSnapshotBackEnd> BackEnd);

  void Connect() override;
  // Releases the service; later calls fail with E_UNEXPECTED.
  void Disconnect() override;
  HRESULT StartSnapshotSet(TGUID& SnapshotSetId) override;
  HRESULT AddToSnapshotSet(const std::string& VolumeName, TGUID& SnapshotId) override;
  // Sets the active mark when the snapshots were taken.
  HRESULT DoSnapshotSet() override;
  HRESULT QuerySnapshotStatus(HRESULT& HrResult) override;
  HRESULT GetSnapshotPath(const TGUID& SnapshotId, std::string& SnapshotPath) override;
  // With the active mark: completes the backup first (its failure is logged and ignored).
  HRESULT DeleteSnapshots(const TGUID& SetGUID) override;
  HRESULT IsVolumeSupported(const std::string& VolumeName, bool& Supported) override;
  HRESULT IsVolumeSnapshotted(const std::string& VolumeName, bool& Snapshotted) override;

 private:
  std::unique_ptr<QNPlatform::TSnapshotBackEnd> FBackEnd;
  bool FActive = false;
};

}  // namespace QNShellHelper
