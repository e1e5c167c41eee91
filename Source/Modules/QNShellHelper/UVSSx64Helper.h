// The coordinator over the configured snapshot command tool (QNPlatform's tool protocol): the
// tool takes a persistent set of the volumes on its command line, writes a script of
// "SET SHADOW_..." lines, and deletes the set with "-dx=". A snapshot goes to the volume its
// script names, or, when the script names none, to the volume at its place on the command line
// (PairSnapshotShadows). One thread uses an object; the tool runs on it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Platform/Snapshot/USnapshotTool.h"
#include "QNShellHelper/UVSSVersionHelper.h"

namespace QNShellHelper {

class TVSSx64Helper final : public TVSSC_Base {
 public:
  explicit TVSSx64Helper(QNPlatform::TSnapshotToolConfig Config);

  void Connect() override {}
  void Disconnect() override { FDrives.clear(); }
  // The tool makes the set; its identifier is known after DoSnapshotSet.
  HRESULT StartSnapshotSet(TGUID& SnapshotSetId) override;
  // The snapshot identifier holds the volume's place in the set (1 for the first).
  HRESULT AddToSnapshotSet(const std::string& VolumeName, TGUID& SnapshotId) override;
  // Runs the tool; a non-zero exit code raises ("Vhadow Error: retrun code %d"), after the set
  // it may have made is recorded so that it can be deleted.
  HRESULT DoSnapshotSet() override;
  HRESULT QuerySnapshotStatus(HRESULT& HrResult) override;
  HRESULT GetSnapshotPath(const TGUID& SnapshotId, std::string& SnapshotPath) override;
  HRESULT DeleteSnapshots(const TGUID& SetGUID) override;
  // A mount point of a local device ("/dev/...") with a file system the tool can snapshot.
  HRESULT IsVolumeSupported(const std::string& VolumeName, bool& Supported) override;
  HRESULT IsVolumeSnapshotted(const std::string& VolumeName, bool& Snapshotted) override;

  const std::string& SnapshotSetID() const { return FSnapShotSetID; }

 private:
  // Runs the tool with Arguments and returns its exit code.
  int RunTool(const std::vector<std::string>& Arguments);
  // Takes the set identifier and the devices of the volumes from the script text.
  void ReadScript(const std::string& Text);
  // The volumes of the set as the tool names them, in set order.
  std::vector<std::string> ToolVolumes() const;

  QNPlatform::TSnapshotToolConfig FConfig;
  // Volume (mount point with "/") to device folder (with "/"; empty until known), in set order.
  std::vector<std::pair<std::string, std::string>> FDrives;
  std::string FSnapShotSetID;
};

// The volume as the tool's command line and script name it: the mount point without its
// trailing "/" ("/" for the root).
std::string ToolVolumeName(const std::string& VolumeName);

}  // namespace QNShellHelper
