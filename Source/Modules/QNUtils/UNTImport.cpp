#include "QNUtils/UNTImport.h"

#include <sys/resource.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include "Platform/Power/UPower.h"
#include "QNUtils/ULogger.h"

namespace QNUtils {

namespace {

// os-release values may be quoted with double or single quotes, with backslash escapes.
std::string Unquote(std::string_view Value) {
  if (Value.size() < 2 || (Value.front() != '"' && Value.front() != '\'') || Value.back() != Value.front()) {
    return std::string(Value);
  }
  std::string result;
  for (std::size_t i = 1; i + 1 < Value.size(); ++i) {
    if (Value[i] == '\\' && i + 2 < Value.size()) ++i;
    result += Value[i];
  }
  return result;
}

// Leading decimal number of Text, moving Text past it and one following separator.
int TakeNumber(std::string_view& Text) {
  int value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc()) return 0;
  Text.remove_prefix(static_cast<std::size_t>(end - Text.data()));
  if (!Text.empty() && Text.front() == '.') Text.remove_prefix(1);
  return value;
}

std::string ReadFile(const char* Path) {
  std::ifstream file(Path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The inhibitor a thread holds between SetThreadExecutionState calls.
thread_local std::unique_ptr<QNPlatform::IKeepAwakeHold> ThreadAwakeHold;

}  // namespace

TOSVersion ParseOSVersion(std::string_view KernelRelease, std::string_view OSRelease) {
  TOSVersion version;
  version.KernelRelease = std::string(KernelRelease);
  std::string_view rest = KernelRelease;
  version.Kernel.Major = TakeNumber(rest);
  version.Kernel.Minor = TakeNumber(rest);
  version.KernelPatch = TakeNumber(rest);
  std::string name;
  std::istringstream lines{std::string(OSRelease)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equal = line.find('=');
    if (line.starts_with('#') || equal == std::string::npos) continue;
    const std::string key = line.substr(0, equal);
    const std::string value = Unquote(std::string_view(line).substr(equal + 1));
    if (key == "PRETTY_NAME") version.Name = value;
    if (key == "NAME") name = value;
    if (key == "ID") version.Id = value;
    if (key == "VERSION_ID") version.VersionId = value;
  }
  if (version.Name.empty()) version.Name = name.empty() ? "Linux" : name;
  return version;
}

const TOSVersion& OSVersion() {
  static const TOSVersion version = [] {
    utsname names{};
    const std::string release = uname(&names) == 0 ? names.release : "";
    std::string osRelease = ReadFile("/etc/os-release");
    if (osRelease.empty()) osRelease = ReadFile("/usr/lib/os-release");
    return ParseOSVersion(release, osRelease);
  }();
  return version;
}

TWindowsVersion WindowsVersion() { return TWindowsVersion::osUnknown; }
TWindowsFamily WindowsFamily() { return TWindowsFamily::famNT; }
TVersionRec WindowsVersionRec() { return OSVersion().Kernel; }
int WindowsBuild() { return OSVersion().KernelPatch; }
TVersionRec WindowsServicePack() { return {}; }

void SetThreadExecutionState(std::uint32_t Flags) {
  const std::shared_ptr<QNPlatform::IKeepAwake> keepAwake = QNPlatform::KeepAwake();
  if (!keepAwake->Available()) {
    TLogger::Warn("SetThreadExecutionState not available, ignored");
    return;
  }
  if ((Flags & ES_CONTINUOUS) == 0) return;
  if ((Flags & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED)) == 0) {
    ThreadAwakeHold.reset();
  } else if (!ThreadAwakeHold) {
    ThreadAwakeHold = keepAwake->Inhibit("Backup running");
    if (!ThreadAwakeHold) TLogger::Warn("Sleep inhibitor could not be taken, the machine may sleep");
  }
}

bool LowerProcessClass() {
  constexpr int BelowNormal = 10;
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return false;
  return current >= BelowNormal || setpriority(PRIO_PROCESS, 0, BelowNormal) == 0;
}

bool IsWow64() {
  if constexpr (sizeof(void*) == 8) {
    return false;
  } else {
    utsname names{};
    return uname(&names) == 0 && std::string_view(names.machine).find("64") != std::string_view::npos;
  }
}

}  // namespace QNUtils
