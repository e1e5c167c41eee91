#include "QNUtils/UEnvInfo.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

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

std::string ReadText(const char* FileName) {
  std::ifstream in(FileName);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

}  // namespace

std::string TEnvInfo::DescribeOS(const std::string& OsReleaseText, const std::string& KernelName,
                                 const std::string& KernelRelease) {
  std::string name;
  std::istringstream lines(OsReleaseText);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
  }
  if (name.empty()) name = KernelName;
  return KernelRelease.empty() ? name : name + " " + KernelRelease;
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
    std::string osRelease = ReadText("/etc/os-release");
    if (osRelease.empty()) osRelease = ReadText("/usr/lib/os-release");
    d.FOS = DescribeOS(osRelease, known ? system.sysname : "Linux", known ? system.release : "");
    d.FUser = GetCurrentUserName();
    return d;
  }();
  return data;
}

}  // namespace QNUtils
