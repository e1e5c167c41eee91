// The running system's version, detected once per process (kernel release and os-release), and
// the system services bound at run time: the execution state that keeps the machine awake,
// process priority, the 32-on-64-bit test. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QNUtils {

// The suite compares versions by this order; every Linux system is osUnknown, the newest, so
// that each "later than" test takes the modern branch.
enum class TWindowsVersion {
  osWindows95, osWindows98, osWindowsMe, osWindowsNT35, osWindowsNT4, osWindows2000, osWindowsXP,
  osWindowsServer2003, osWindowsVista, osWindowsServer2008, osWindowsSeven, osWindowsServer2008R2,
  osWindows8, osWindowsServer2012, osWindows8_1, osWindowsServer2012R2, osUnknown
};
// Linux is a multi-user system with per-user security: famNT.
enum class TWindowsFamily { famUnknown, fam9x, famNT };

struct TVersionRec {
  int Major = 0;
  int Minor = 0;
  friend bool operator==(const TVersionRec&, const TVersionRec&) = default;
};

// The system as detected: the kernel's release ("6.1.0-18-amd64": major 6, minor 1, patch 0)
// and the distribution's os-release fields.
struct TOSVersion {
  std::string KernelRelease;
  TVersionRec Kernel;
  int KernelPatch = 0;
  std::string Name;       // PRETTY_NAME, else NAME, else "Linux"
  std::string Id;         // ID ("debian")
  std::string VersionId;  // VERSION_ID ("12")
};

// Detection from the texts themselves (uname's release, the os-release file), for tests.
TOSVersion ParseOSVersion(std::string_view KernelRelease, std::string_view OSRelease);
// The running system's, detected on first call.
const TOSVersion& OSVersion();

TWindowsVersion WindowsVersion();
TWindowsFamily WindowsFamily();
TVersionRec WindowsVersionRec();  // the kernel's major and minor
int WindowsBuild();               // the kernel's patch level
TVersionRec WindowsServicePack(); // always 0.0: distributions have no service packs

// Flags of SetThreadExecutionState.
inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000;

// With ES_CONTINUOUS: a system or display requirement makes the calling thread hold a sleep
// inhibitor until a later call without them (or the thread's end) releases it. Without
// ES_CONTINUOUS there is nothing to do on Linux (no idle timer to reset). Logs the Warning
// "SetThreadExecutionState not available, ignored" when the system has no inhibitor.
void SetThreadExecutionState(std::uint32_t Flags);

// Lowers the process's priority to below normal (nice 10, unless it is already lower); true on
// success.
bool LowerProcessClass();
// True for a 32-bit process on a 64-bit kernel.
bool IsWow64();

}  // namespace QNUtils
