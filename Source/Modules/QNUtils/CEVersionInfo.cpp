#include "QNUtils/CEVersionInfo.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

namespace QNUtils {
namespace {

// The version section is a few hundred bytes; anything much larger is not ours.
constexpr std::uint64_t MaxSectionSize = 64 * 1024;

class TFileReader {
 public:
  explicit TFileReader(const std::string& FileName) : FFd(open(FileName.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (FFd >= 0 && fstat(FFd, &info) == 0 && S_ISREG(info.st_mode)) FSize = static_cast<std::uint64_t>(info.st_size);
  }
  ~TFileReader() {
    if (FFd >= 0) close(FFd);
  }
  TFileReader(const TFileReader&) = delete;
  TFileReader& operator=(const TFileReader&) = delete;

  // Exactly Length bytes at Offset, or false when the file is shorter or unreadable.
  bool Read(std::uint64_t Offset, void* Buffer, std::uint64_t Length) const {
    if (Offset > FSize || Length > FSize - Offset) return false;
    auto* out = static_cast<char*>(Buffer);
    while (Length > 0) {
      const ssize_t got = pread(FFd, out, Length, static_cast<off_t>(Offset));
      if (got <= 0) return false;
      out += got;
      Offset += static_cast<std::uint64_t>(got);
      Length -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int FFd;
  std::uint64_t FSize = 0;
};

// The bytes of the section named Name, for one ELF class (its header and section-header types).
template <class THeader, class TSectionHeader>
std::optional<std::string> FindSection(const TFileReader& File, const char* Name) {
  THeader header;
  if (!File.Read(0, &header, sizeof header)) return std::nullopt;
  if (header.e_shentsize != sizeof(TSectionHeader) || header.e_shstrndx >= header.e_shnum) return std::nullopt;
  std::vector<TSectionHeader> sections(header.e_shnum);
  if (!File.Read(header.e_shoff, sections.data(), sizeof(TSectionHeader) * sections.size())) return std::nullopt;
  const TSectionHeader& names = sections[header.e_shstrndx];
  if (names.sh_size > MaxSectionSize) return std::nullopt;
  std::string nameTable(names.sh_size, '\0');
  if (!File.Read(names.sh_offset, nameTable.data(), nameTable.size())) return std::nullopt;
  for (const TSectionHeader& section : sections) {
    if (section.sh_name >= nameTable.size() || std::strcmp(nameTable.c_str() + section.sh_name, Name) != 0) continue;
    if (section.sh_type == SHT_NOBITS || section.sh_size > MaxSectionSize) return std::nullopt;
    std::string bytes(section.sh_size, '\0');
    if (!File.Read(section.sh_offset, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::string> ReadVersionSection(const std::string& FileName) {
  const TFileReader file(FileName);
  unsigned char ident[EI_NIDENT];
  if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  // Only files of this machine's byte order are read; the suite builds no others.
  const unsigned char native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != native) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return FindSection<Elf64_Ehdr, Elf64_Shdr>(file, VERSION_SECTION);
  if (ident[EI_CLASS] == ELFCLASS32) return FindSection<Elf32_Ehdr, Elf32_Shdr>(file, VERSION_SECTION);
  return std::nullopt;
}

}  // namespace

TCEVersionInfo::TCEVersionInfo() { GetInfo("/proc/self/exe"); }

std::string* TCEVersionInfo::Field(std::size_t InfoIndex) {
  std::string* const fields[] = {&FCompanyName,      &FFileDescription,  &FFileVersion, &FInternalname,
                                 &FLegalCopyright,   &FLegalTradeMarks,  &FOriginalFilename,
                                 &FProductName,      &FProductVersion,   &FComments};
  return fields[InfoIndex];
}

void TCEVersionInfo::GetInfo(const std::string& FileName) {
  const std::optional<std::string> section = ReadVersionSection(FileName);
  const std::size_t magicLength = std::strlen(VERSION_MAGIC) + 1;
  if (!section || section->compare(0, magicLength, VERSION_MAGIC, magicLength) != 0) {
    for (std::size_t i = 0; i < InfoStr.size(); ++i) *Field(i) = INFO_NOT_AVAILABLE;
    FMajorVersion = FMinorVersion = FRelease = FBuild = INFO_NOT_AVAILABLE;
    return;
  }
  for (std::size_t i = 0; i < InfoStr.size(); ++i) Field(i)->clear();
  // Name and value pairs; a text cut off by the end of the section ends the list.
  std::size_t pos = magicLength;
  const auto next = [&](std::string& Text) {
    const std::size_t end = section->find('\0', pos);
    if (end == std::string::npos) return false;
    Text = section->substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string name, value;
  while (next(name) && !name.empty() && next(value)) {
    for (std::size_t i = 0; i < InfoStr.size(); ++i) {
      if (name == InfoStr[i]) *Field(i) = value;
    }
  }
  const auto parts = SplitFileVersion(FFileVersion);
  FMajorVersion = parts[0];
  FMinorVersion = parts[1];
  FRelease = parts[2];
  FBuild = parts[3];
}

std::array<std::string, 4> TCEVersionInfo::SplitFileVersion(const std::string& FileVersion) {
  const char separator = FileVersion.find('.') != std::string::npos   ? '.'
                         : FileVersion.find(',') != std::string::npos ? ','
                                                                      : '\0';
  if (separator == '\0') return {INFO_NOT_AVAILABLE, INFO_NOT_AVAILABLE, INFO_NOT_AVAILABLE, INFO_NOT_AVAILABLE};
  std::array<std::string, 4> parts;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = FileVersion.find(separator, pos);
    if (end == std::string::npos) {
      parts[3] = FileVersion.substr(pos);
      return parts;
    }
    parts[i] = FileVersion.substr(pos, end - pos);
    pos = end + 1;
  }
  parts[3] = FileVersion.substr(pos);
  return parts;
}

}  // namespace QNUtils
