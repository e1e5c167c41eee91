// One snapshot set of a list of volumes for one batch: which volumes are snapshotted, where each
// snapshot can be read, and the deletion of the set when the helper is finished with (after an
// error too). The back-end is the configured command tool when there is one, else the
// in-process service ("none" on Linux). No thread of its own; calls block the batch thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Snapshot/USnapshotTool.h"
#include "QNShellHelper/UVSSVersionHelper.h"

namespace QNShellHelper {

// "SnapshotError": the message-table text with the cause's message and code.
using QNUtils::Exception;
QN_DECLARE_EXCEPTION(ESnapshotError, Exception);

// True when snapshots can be taken here: a snapshot tool is configured and executable, or the
// in-process service is available.
bool IsVSSAvailable(const QNPlatform::TSnapshotToolConfig& Config);
// ShadowDrive followed by Path without its volume root (VolumeRoot with a trailing "/"):
// "/home/u/a.txt", "/home/" and "/snap/1/" give "/snap/1/u/a.txt"; "/home" gives "/snap/1/".
// Path is returned unchanged when it does not lie under VolumeRoot.
std::string SubstituteDrive(const std::string& Path, const std::string& VolumeRoot, const std::string& ShadowDrive);
// The command-tool back-end when a tool is configured, else the in-process one.
std::unique_ptr<TVSSC_Base> CreateVSSCBase(const QNPlatform::TSnapshotToolConfig& Config);

class TVolumeSnapshotData {
 public:
  explicit TVolumeSnapshotData(std::string Drive) : FDrive(std::move(Drive)) {}
  const std::string& Drive() const { return FDrive; }
  const std::string& ShadowDrive() const { return FShadowDrive; }
  bool Supported() const { return FSupported; }
  bool Snapshotted() const { return FSnapshotted; }

 private:
  friend class TSnapshotHelper;
  std::string FDrive;
  TGUID FSnapshotId;
  bool FAdded = false;  // the set accepted the volume
  std::string FShadowDrive;
  bool FSupported = true;
  bool FSnapshotted = false;
};

// Waits of the snapshot: the retry of a set that another batch is still making, and the status
// of the set being made.
struct TSnapshotTimings {
  int SetRetryDelayMs = 1000;
  int SetRetryLimitMs = 60000;
  int StatusPollMs = 1000;
  int StatusLimitMs = 600000;
};

using TVSSCFactory = std::function<std::unique_ptr<TVSSC_Base>()>;

class TSnapshotHelper {
 public:
  explicit TSnapshotHelper(const QNPlatform::TSnapshotToolConfig& Config);
  // For tests: back-ends from Factory, availability as given.
  TSnapshotHelper(TVSSCFactory Factory, bool Available, TSnapshotTimings Timings = {});
  ~TSnapshotHelper();
  TSnapshotHelper(const TSnapshotHelper&) = delete;
  TSnapshotHelper& operator=(const TSnapshotHelper&) = delete;

  // Deletes the set (if one was made), then a fresh back-end.
  void Reset();
  void Finalize();
  // Snapshots the supported volumes of DrivesList (mount points with a trailing "/"); true on
  // success or when nothing was asked, false when no volume could be snapshotted. Raises
  // ESnapshotError; no snapshot is active then.
  bool SnapshotDrives(const std::vector<std::string>& DrivesList);
  bool IsDriveSupported(const std::string& Drive);
  // Exact names; null when the drive is not in the list.
  const TVolumeSnapshotData* FindDriveSnapshot(const std::string& Drive) const;
  bool IsSnapshotActive(const std::string& Drive, std::string& ShadowDrive) const;
  bool IsSnapshotActive(const std::string& Drive) const;
  bool HasActiveSnapshots() const { return FActive; }
  void CloseActiveSnapshots() { Reset(); }
  const std::vector<TVolumeSnapshotData>& Volumes() const { return FVolumes; }

 private:
  void StartSnapshotSet();
  bool PerformSnapshot();
  // Waits for the end of the set's making, within StatusLimitMs; the final status.
  HRESULT WaitForStatus();
  // Deletes a set that was opened, whether or not it was completed; errors are logged.
  void DeleteSnapshotSet() noexcept;

  TVSSCFactory FFactory;
  bool FAvailable;
  TSnapshotTimings FTimings;
  std::unique_ptr<TVSSC_Base> FVSSC;
  TGUID FSnapshotSetGUID;
  bool FSetOpen = false;
  std::vector<TVolumeSnapshotData> FVolumes;
  bool FActive = false;
};

}  // namespace QNShellHelper
