// The version texts of a program or library file. The build compiles them into every
// deliverable as a named ELF section (see qn_version_info in the build), where they stand in for
// the version resource; GetInfo reads them back from the file itself, never from the process.
// Not shared between threads; each reader is a plain value.
#pragma once

#include <array>
#include <string>

namespace QNUtils {

// The ten version-text names, in the order the section and the reader know them.
inline constexpr std::array<const char*, 10> InfoStr = {
    "CompanyName",      "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTradeMarks",  "OriginalFilename", "ProductName", "ProductVersion", "Comments"};

// The ELF section that holds the texts: "QNVERSION" and a zero byte, then name and value pairs,
// each a zero-terminated UTF-8 text, ended by an empty name.
inline constexpr const char* VERSION_SECTION = ".qnversion";
inline constexpr const char* VERSION_MAGIC = "QNVERSION";
inline constexpr const char* INFO_NOT_AVAILABLE = "<info not available>";

class TCEVersionInfo {
 public:
  // Reads the running program's file (/proc/self/exe).
  TCEVersionInfo();
  // Reads FileName. A file that cannot be read, is no ELF file or has no version section gives
  // "<info not available>" for the ten texts and the four version parts; never raises.
  void GetInfo(const std::string& FileName);

  const std::string& CompanyName() const { return FCompanyName; }
  const std::string& FileDescription() const { return FFileDescription; }
  const std::string& FileVersion() const { return FFileVersion; }
  const std::string& Internalname() const { return FInternalname; }
  const std::string& LegalCopyright() const { return FLegalCopyright; }
  const std::string& LegalTradeMarks() const { return FLegalTradeMarks; }
  const std::string& OriginalFilename() const { return FOriginalFilename; }
  const std::string& ProductName() const { return FProductName; }
  const std::string& ProductVersion() const { return FProductVersion; }
  const std::string& Comments() const { return FComments; }
  const std::string& MajorVersion() const { return FMajorVersion; }
  const std::string& MinorVersion() const { return FMinorVersion; }
  const std::string& Release() const { return FRelease; }
  const std::string& Build() const { return FBuild; }

  // The four parts of a file version (major, minor, release, build), split at "." or else at
  // ","; without either (or empty) all four are "<info not available>". With fewer separators
  // the missing parts are empty and the rest after the last one found goes to the build.
  static std::array<std::string, 4> SplitFileVersion(const std::string& FileVersion);

 private:
  std::string* Field(std::size_t InfoIndex);
  std::string FCompanyName, FFileDescription, FFileVersion, FInternalname, FLegalCopyright, FLegalTradeMarks,
      FOriginalFilename, FProductName, FProductVersion, FComments;
  std::string FMajorVersion, FMinorVersion, FRelease, FBuild;
};

}  // namespace QNUtils
