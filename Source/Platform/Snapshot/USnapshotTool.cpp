#include "Platform/Snapshot/USnapshotTool.h"

#include <unistd.h>

#include <charconv>
#include <map>

#include "QNUtils/UUtils.h"

namespace QNPlatform {
namespace {

constexpr const char* AdvancedKey = "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Advanced";
constexpr int MaxShadowIndex = 999;
constexpr std::size_t MaxSetIdLength = 256;

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t' || Text.back() == '\r')) Text.remove_suffix(1);
  return Text;
}

// A set identifier goes back onto the tool's command line: only printable characters without
// blanks are taken as one.
bool IsPlainIdentifier(std::string_view Text) {
  if (Text.empty() || Text.size() > MaxSetIdLength) return false;
  for (const char c : Text) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// "SET SHADOW_DEVICE_12" with Prefix "SET SHADOW_DEVICE_" gives 12; 0 when it is not that form.
int ShadowIndex(std::string_view Name, std::string_view Prefix) {
  if (Name.substr(0, Prefix.size()) != Prefix) return 0;
  const std::string_view digits = Name.substr(Prefix.size());
  int index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size() || index < 1 || index > MaxShadowIndex) return 0;
  return index;
}

}  // namespace

TSnapshotToolConfig ReadSnapshotToolConfig() {
  using namespace QNUtils;
  TSnapshotToolConfig config;
  config.ToolPath = RegReadString(TRootKey::LocalMachine, AdvancedKey, "SnapshotTool", "");
  config.TimeoutMs = RegReadInteger(TRootKey::LocalMachine, AdvancedKey, "SnapshotToolTimeout", config.TimeoutMs);
  config.TotalTimeoutMs =
      RegReadInteger(TRootKey::LocalMachine, AdvancedKey, "SnapshotToolTotalTimeout", config.TotalTimeoutMs);
  const std::string systems = RegReadString(TRootKey::LocalMachine, AdvancedKey, "SnapshotFileSystems", "");
  if (!systems.empty()) {
    config.FileSystems.clear();
    std::string_view rest = systems;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = Trim(rest.substr(0, comma));
      if (!name.empty()) config.FileSystems.emplace_back(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return config;
}

std::string SnapshotToolFile(const TSnapshotToolConfig& Config) {
  if (Config.ToolPath.empty() || Config.ToolPath.front() == '/') return Config.ToolPath;
  return QNUtils::ModuleBaseDir() + Config.ToolPath;
}

bool IsSnapshotToolAvailable(const TSnapshotToolConfig& Config) {
  const std::string file = SnapshotToolFile(Config);
  return !file.empty() && access(file.c_str(), X_OK) == 0;
}

std::vector<std::string> SnapshotCreateArguments(const std::string& ScriptFile, const std::vector<std::string>& Volumes) {
  std::vector<std::string> arguments = {"-p", "-script=" + ScriptFile};
  arguments.insert(arguments.end(), Volumes.begin(), Volumes.end());
  return arguments;
}

std::vector<std::string> SnapshotDeleteArguments(const std::string& SetId) { return {"-dx=" + SetId}; }

TSnapshotScript ParseSnapshotScript(std::string_view Text) {
  TSnapshotScript script;
  if (Text.size() > MaxSnapshotScriptSize) return script;
  std::map<int, TSnapshotScriptShadow> shadows;
  while (!Text.empty()) {
    const std::size_t end = Text.find('\n');
    const std::string_view line = Text.substr(0, end);
    Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
    const std::size_t equal = line.find('=');
    if (equal == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, equal));
    const std::string_view value = Trim(line.substr(equal + 1));
    if (name == "SET SHADOW_SET_ID") {
      script.SetId = IsPlainIdentifier(value) ? std::string(value) : std::string();
    } else if (const int id = ShadowIndex(name, "SET SHADOW_ID_")) {
      shadows[id].Id = value;
    } else if (const int device = ShadowIndex(name, "SET SHADOW_DEVICE_")) {
      shadows[device].Device = value;
    } else if (const int volume = ShadowIndex(name, "SET SHADOW_VOLUME_")) {
      shadows[volume].Volume = value;
    }
  }
  for (auto& [index, shadow] : shadows) {
    if (shadow.Device.empty()) continue;
    shadow.Index = index;
    script.Shadows.push_back(std::move(shadow));
  }
  return script;
}

std::vector<const TSnapshotScriptShadow*> PairSnapshotShadows(
    const TSnapshotScript& Script, const std::vector<std::string>& Volumes) {
  std::vector<const TSnapshotScriptShadow*> pairs;
  for (std::size_t place = 0; place < Volumes.size(); ++place) {
    const TSnapshotScriptShadow* named = nullptr;
    const TSnapshotScriptShadow* placed = nullptr;
    int names = 0;
    for (const TSnapshotScriptShadow& shadow : Script.Shadows) {
      if (shadow.Volume == Volumes[place]) {
        named = &shadow;
        ++names;
      } else if (shadow.Volume.empty() && shadow.Index == static_cast<int>(place) + 1) {
        placed = &shadow;
      }
    }
    pairs.push_back(names == 1 ? named : names == 0 ? placed : nullptr);
  }
  return pairs;
}

}  // namespace QNPlatform
