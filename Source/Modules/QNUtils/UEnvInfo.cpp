#include "QNUtils/UEnvInfo.h"

#include <sys/utsname.h>

#include "QNUtils/CEVersionInfo.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

namespace QNUtils {
namespace {

// The architecture this build was compiled for; the running kernel's machine name otherwise.
std::string BuildArchitecture(const std::string& Machine) {
#if defined(__x86_64__)
  (void)Machine;
  return "x86_64";
#elif defined(__aarch64__)
  (void)Machine;
  return "aarch64";
#elif defined(__i386__)
  (void)Machine;
  return "x86";
#else
  return Machine;
#endif
}

}  // namespace

std::string TEnvInfo::DescribeOS(const TOSVersion& Version) {
  return Version.KernelRelease.empty() ? Version.Name : Version.Name + " " + Version.KernelRelease;
}

const TEnvInfo::TData& TEnvInfo::Get() {
  static const TData data = [] {
    TData d;
    const TCEVersionInfo version;
    d.FVersion = version.FileVersion();
    d.FLegalCopyRight = version.LegalCopyright();
    std::string program;
    try {
      program = ModuleFileName();
    } catch (const std::exception&) {
      // Without /proc the program's file stays unknown; the other texts still serve.
    }
    const std::size_t slash = program.rfind('/');
    d.FApplication = slash == std::string::npos ? program : program.substr(slash + 1);
    d.FPath = slash == std::string::npos ? std::string() : program.substr(0, slash);
    utsname system{};
    const bool known = uname(&system) == 0;
    d.FArchitecture = BuildArchitecture(known ? system.machine : "");
    d.FHost = GetComputerName();
    d.FOS = DescribeOS(OSVersion());
    d.FUser = GetCurrentUserName();
    return d;
  }();
  return data;
}

}  // namespace QNUtils
