// The command-tool snapshot protocol: a helper program configured for the machine (an LVM or
// btrfs script in a deployment) takes a persistent snapshot set of the volumes named on its
// command line and writes a script file of "SET SHADOW_..." lines that says where each snapshot
// can be read; the same program deletes the set again. This unit knows the configuration, the
// command lines and the script file; running the program is the caller's. Re-entrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QNPlatform {

struct TSnapshotToolConfig {
  // The helper program; empty when the machine has none. A relative name is taken from the
  // installation folder.
  std::string ToolPath;
  // The longest time the program may stay silent before it is stopped.
  int TimeoutMs = 180000;
  // The longest time it may run at all (a program that writes without end is stopped too).
  int TotalTimeoutMs = 1800000;
  // Kernel file-system names (as /proc/self/mountinfo writes them) the helper can snapshot.
  std::vector<std::string> FileSystems = {"ext2", "ext3", "ext4", "xfs", "btrfs"};
};

// The machine's configuration: Advanced settings "SnapshotTool", "SnapshotToolTimeout" (ms),
// "SnapshotToolTotalTimeout" (ms) and "SnapshotFileSystems" (comma-separated); every value has the
// default above.
TSnapshotToolConfig ReadSnapshotToolConfig();
// ToolPath made absolute; empty when none is configured.
std::string SnapshotToolFile(const TSnapshotToolConfig& Config);
// True when a helper is configured and executable.
bool IsSnapshotToolAvailable(const TSnapshotToolConfig& Config);

// "-p" "-script=<ScriptFile>" then one argument per volume: take a persistent set.
std::vector<std::string> SnapshotCreateArguments(const std::string& ScriptFile, const std::vector<std::string>& Volumes);
// "-dx=<SetId>": delete the set.
std::vector<std::string> SnapshotDeleteArguments(const std::string& SetId);

// One snapshot of the script: "SET SHADOW_ID_<n>", "SET SHADOW_DEVICE_<n>" and
// "SET SHADOW_VOLUME_<n>" (the volume as it was given on the command line).
struct TSnapshotScriptShadow {
  int Index = 0;
  std::string Id, Device, Volume;
};
struct TSnapshotScript {
  std::string SetId;  // "SET SHADOW_SET_ID"; empty when missing or not a plain identifier
  std::vector<TSnapshotScriptShadow> Shadows;  // by index, those with a device
};
// The script files are outside data: lines that are not name=value, unknown names and
// out-of-range indexes are ignored, and a text larger than MaxSnapshotScriptSize gives an empty
// script.
constexpr std::size_t MaxSnapshotScriptSize = 64 * 1024;
TSnapshotScript ParseSnapshotScript(std::string_view Text);

// The snapshot of each of Volumes (named as on the command line, in that order): the one whose
// "SET SHADOW_VOLUME_<n>" names the volume; else, when none does, the n-th (n the volume's place
// on the command line, from 1) provided it names no volume, since a tool that writes only the
// identifier and device keys lists its snapshots in command-line order. Null for a volume named
// by two snapshots, or left without one. The pointers point into Script.
std::vector<const TSnapshotScriptShadow*> PairSnapshotShadows(
    const TSnapshotScript& Script, const std::vector<std::string>& Volumes);

}  // namespace QNPlatform
