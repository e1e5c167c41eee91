// The abstract snapshot coordinator that the snapshot helper drives: open a set, add volumes,
// take the snapshots, tell where each can be read, delete the set. Back-ends: TVSSC_VISTA (an
// in-process snapshot service) and TVSSx64Helper (a configured command tool). One thread uses an
// object.
#pragma once

#include <string>

#include "Platform/Snapshot/USnapshotBackEnd.h"
#include "QNUtils/UExceptions.h"

namespace QNShellHelper {

using QNPlatform::HRESULT;
using QNPlatform::TGUID;

// A failed coordinator call; the code is the HRESULT.
class EVSSError : public QNUtils::EOSError {
 public:
  using EOSError::EOSError;
  const char* ClassName() const noexcept override { return "EVSSError"; }
};
// Raises EVSSError naming Operation when Value is a failure.
void CheckHResult(HRESULT Value, const char* Operation);

// Volumes are mount points with a trailing "/".
class TVSSC_Base {
 public:
  TVSSC_Base() = default;
  TVSSC_Base(const TVSSC_Base&) = delete;
  TVSSC_Base& operator=(const TVSSC_Base&) = delete;
  virtual ~TVSSC_Base() = default;

  // How a service back-end is reached; kept for the service back-ends that need it.
  virtual int GetConnectKind() { return FConnectKind; }
  virtual void SetConnectKind(int Value) { FConnectKind = Value; }
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual HRESULT StartSnapshotSet(TGUID& SnapshotSetId) = 0;
  virtual HRESULT AddToSnapshotSet(const std::string& VolumeName, TGUID& SnapshotId) = 0;
  virtual HRESULT DoSnapshotSet() = 0;
  virtual HRESULT QuerySnapshotStatus(HRESULT& HrResult) = 0;
  // Where the snapshot can be read, with a trailing "/".
  virtual HRESULT GetSnapshotPath(const TGUID& SnapshotId, std::string& SnapshotPath) = 0;
  virtual HRESULT DeleteSnapshots(const TGUID& SetGUID) = 0;
  virtual HRESULT IsVolumeSupported(const std::string& VolumeName, bool& Supported) = 0;
  virtual HRESULT IsVolumeSnapshotted(const std::string& VolumeName, bool& Snapshotted) = 0;

 private:
  int FConnectKind = 0;
};

}  // namespace QNShellHelper
