// What the running program is and where it runs: the technical log writes it in its header and
// the login sends it to the server as the client description. Filled once, on first use, from
// the program's own file (/proc/self/exe) and the system; read-only afterwards, so any thread
// may read it.
#pragma once

#include <string>

#include "QNUtils/UNTImport.h"

namespace QNUtils {

class TEnvInfo {
 public:
  // File name of the running program (for the client: QNClient).
  static const std::string& Application() { return Get().FApplication; }
  // "FileVersion" of the running program's version texts.
  static const std::string& Version() { return Get().FVersion; }
  // The machine architecture this build runs on ("x86_64", "aarch64", ...).
  static const std::string& Architecture() { return Get().FArchitecture; }
  // Folder of the running program, without a trailing "/".
  static const std::string& Path() { return Get().FPath; }
  // Computer name; "Not detected!" when unknown.
  static const std::string& Host() { return Get().FHost; }
  // One line: the distribution's name and version, then the kernel release.
  static const std::string& OS() { return Get().FOS; }
  static const std::string& User() { return Get().FUser; }
  static const std::string& LegalCopyRight() { return Get().FLegalCopyRight; }

  // The one-line operating-system text of a detected system version: its name, then the
  // kernel release.
  static std::string DescribeOS(const TOSVersion& Version);

 private:
  struct TData {
    std::string FApplication, FVersion, FArchitecture, FPath, FHost, FOS, FUser, FLegalCopyRight;
  };
  static const TData& Get();
};

}  // namespace QNUtils
