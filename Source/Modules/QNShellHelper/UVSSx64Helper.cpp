#include "QNShellHelper/UVSSx64Helper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "Platform/Files/UFolders.h"
#include "QNShellHelper/UConsoleApp.h"
#include "QNShellHelper/UShellFileSystem.h"
#include "QNShellHelper/UVolumeInfo.h"
#include "QNUtils/ULogger.h"

namespace QNShellHelper {
namespace {

// The script file the tool writes; removed when the object dies.
class TScriptFile {
 public:
  TScriptFile() {
    FPath = QNPlatform::TempDir() + "/qnshadow-XXXXXX";
    const int fd = mkstemp(FPath.data());
    if (fd < 0) QNUtils::RaiseLastOSError(errno);
    close(fd);
  }
  TScriptFile(const TScriptFile&) = delete;
  TScriptFile& operator=(const TScriptFile&) = delete;
  ~TScriptFile() { unlink(FPath.c_str()); }
  const std::string& Path() const { return FPath; }
  // The text, or empty when the file is larger than a script can be (not a script then).
  std::string Read() const {
    std::ifstream file(FPath, std::ios::binary);
    std::string text(QNPlatform::MaxSnapshotScriptSize + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text.size() > QNPlatform::MaxSnapshotScriptSize ? std::string() : text;
  }

 private:
  std::string FPath;
};

}  // namespace

std::string ToolVolumeName(const std::string& VolumeName) { return QNPlatform::WithoutTrailingSlash(VolumeName); }

TVSSx64Helper::TVSSx64Helper(QNPlatform::TSnapshotToolConfig Config) : FConfig(std::move(Config)) {}

HRESULT TVSSx64Helper::StartSnapshotSet(TGUID& SnapshotSetId) {
  SnapshotSetId = TGUID();
  return QNPlatform::S_OK;
}

HRESULT TVSSx64Helper::AddToSnapshotSet(const std::string& VolumeName, TGUID& SnapshotId) {
  FDrives.emplace_back(VolumeName, std::string());
  SnapshotId = TGUID();
  SnapshotId.D1 = static_cast<std::uint32_t>(FDrives.size());
  return QNPlatform::S_OK;
}

HRESULT TVSSx64Helper::IsVolumeSupported(const std::string& VolumeName, bool& Supported) {
  Supported = false;
  TMountEntry mount;
  if (!TVolumeInfo::FindMountIn(TVolumeInfo::Mounts(), ToolVolumeName(VolumeName), mount) ||
      mount.MountPoint != ToolVolumeName(VolumeName)) {
    return QNPlatform::S_OK;
  }
  Supported = mount.Source.starts_with("/dev/") &&
              std::find(FConfig.FileSystems.begin(), FConfig.FileSystems.end(), mount.FileSystem) != FConfig.FileSystems.end();
  return QNPlatform::S_OK;
}

int TVSSx64Helper::RunTool(const std::vector<std::string>& Arguments) {
  TConsoleApp tool(QNPlatform::SnapshotToolFile(FConfig), Arguments);
  tool.SetTimeoutMs(FConfig.TimeoutMs);
  tool.SetTotalTimeoutMs(FConfig.TotalTimeoutMs);
  // The lines only go to the technical log.
  tool.OnStdOutLine = [](const std::string&) {};
  tool.OnStdErrLine = [](const std::string&) {};
  return tool.Execute();
}

std::vector<std::string> TVSSx64Helper::ToolVolumes() const {
  std::vector<std::string> names;
  for (const auto& drive : FDrives) names.push_back(ToolVolumeName(drive.first));
  return names;
}

void TVSSx64Helper::ReadScript(const std::string& Text) {
  const QNPlatform::TSnapshotScript script = QNPlatform::ParseSnapshotScript(Text);
  FSnapShotSetID = script.SetId;
  QNUtils::TLogger::Debug("SHADOW_SET_ID=%s", FSnapShotSetID);
  if (FSnapShotSetID.empty()) return;
  const std::vector<std::string> names = ToolVolumes();
  const std::vector<const QNPlatform::TSnapshotScriptShadow*> shadows =
      QNPlatform::PairSnapshotShadows(script, names);
  for (std::size_t i = 0; i < FDrives.size(); ++i) {
    const QNPlatform::TSnapshotScriptShadow* shadow = shadows[i];
    if (!shadow || !IsFolder(shadow->Device)) {
      QNUtils::TLogger::Warn("No usable snapshot device for volume %s", names[i]);
      continue;
    }
    std::string& device = FDrives[i].second;
    device = shadow->Device.back() == '/' ? shadow->Device : shadow->Device + "/";
    QNUtils::TLogger::Debug("Drive %s ==> SHADOW_ID=%s, SHADOW_DEVICE=%s", names[i], shadow->Id,
                            device);
  }
}

HRESULT TVSSx64Helper::DoSnapshotSet() {
  FSnapShotSetID.clear();
  if (FDrives.empty()) {
    QNUtils::TLogger::Debug("No drive available for the snapshot, Exit.");
    return QNPlatform::E_UNEXPECTED;
  }
  const TScriptFile script;
  const int exitCode = RunTool(QNPlatform::SnapshotCreateArguments(script.Path(), ToolVolumes()));
  ReadScript(script.Read());
  if (exitCode != 0) throw EVSSError(QNUtils::Format("Vhadow Error: retrun code %d", exitCode), exitCode);
  return FSnapShotSetID.empty() ? QNPlatform::E_UNEXPECTED : QNPlatform::S_OK;
}

HRESULT TVSSx64Helper::QuerySnapshotStatus(HRESULT& HrResult) {
  if (FSnapShotSetID.empty()) return QNPlatform::E_UNEXPECTED;
  HrResult = QNPlatform::VSS_S_ASYNC_FINISHED;
  return QNPlatform::S_OK;
}

HRESULT TVSSx64Helper::GetSnapshotPath(const TGUID& SnapshotId, std::string& SnapshotPath) {
  SnapshotPath.clear();
  if (SnapshotId.D1 < 1 || SnapshotId.D1 > FDrives.size()) return QNPlatform::E_UNEXPECTED;
  SnapshotPath = FDrives[SnapshotId.D1 - 1].second;
  return SnapshotPath.empty() ? QNPlatform::E_UNEXPECTED : QNPlatform::S_OK;
}

HRESULT TVSSx64Helper::IsVolumeSnapshotted(const std::string& VolumeName, bool& Snapshotted) {
  Snapshotted = std::any_of(FDrives.begin(), FDrives.end(),
                            [&](const auto& Drive) { return Drive.first == VolumeName && !Drive.second.empty(); });
  return QNPlatform::S_OK;
}

HRESULT TVSSx64Helper::DeleteSnapshots(const TGUID&) {
  if (FSnapShotSetID.empty()) return QNPlatform::S_OK;
  const int exitCode = RunTool(QNPlatform::SnapshotDeleteArguments(FSnapShotSetID));
  if (exitCode != 0) throw EVSSError(QNUtils::Format("Snapshot set %s not deleted: return code %d", FSnapShotSetID, exitCode), exitCode);
  FSnapShotSetID.clear();
  return QNPlatform::S_OK;
}

}  // namespace QNShellHelper
