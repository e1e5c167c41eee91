// The in-process snapshot service seam: what a snapshot coordinator asks of the system to take,
// locate and delete a set of volume snapshots. Linux offers no such service to a user process, so
// the only implementation here is "none", which reports snapshots as unavailable; snapshots are
// then taken through a configured command tool (USnapshotTool.h). One thread uses an object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace QNPlatform {

// Result codes in the form the coordinators speak: negative is a failure.
using HRESULT = std::int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = static_cast<HRESULT>(0x80042316u);
constexpr bool Succeeded(HRESULT Value) { return Value >= 0; }

// Identifier of a snapshot or a snapshot set; all zeros is "none".
struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0, D3 = 0;
  std::uint8_t D4[8] = {};
  bool IsNull() const;
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

class TSnapshotBackEnd {
 public:
  TSnapshotBackEnd() = default;
  TSnapshotBackEnd(const TSnapshotBackEnd&) = delete;
  TSnapshotBackEnd& operator=(const TSnapshotBackEnd&) = delete;
  virtual ~TSnapshotBackEnd() = default;

  // False when the machine has no such service; every other call then fails with E_NOTIMPL.
  virtual bool IsAvailable() const = 0;
  // Prepares a snapshot (the writers' metadata). Every call below returns within the service's
  // own time limit, so a caller never waits without end.
  virtual HRESULT Initialize() = 0;
  virtual HRESULT StartSnapshotSet(TGUID& SetId) = 0;
  // Volume: a mount point with a trailing "/".
  virtual HRESULT AddToSnapshotSet(const std::string& Volume, TGUID& SnapshotId) = 0;
  virtual HRESULT IsVolumeSupported(const std::string& Volume, bool& Supported) = 0;
  // Prepares the backup and takes the snapshots of the set.
  virtual HRESULT DoSnapshotSet() = 0;
  // Status of the last DoSnapshotSet: VSS_S_ASYNC_PENDING, VSS_S_ASYNC_FINISHED or a failure.
  virtual HRESULT QuerySnapshotStatus(HRESULT& Status) = 0;
  // The folder where the snapshot's image of its volume can be read.
  virtual HRESULT GetSnapshotDevice(const TGUID& SnapshotId, std::string& Device) = 0;
  virtual HRESULT IsVolumeSnapshotted(const std::string& Volume, bool& Snapshotted) = 0;
  virtual HRESULT BackupComplete() = 0;
  virtual HRESULT DeleteSnapshots(const TGUID& SetId) = 0;
};

// The "none" service: not available, every operation fails with E_NOTIMPL.
std::unique_ptr<TSnapshotBackEnd> CreateNoSnapshotBackEnd();

}  // namespace QNPlatform
