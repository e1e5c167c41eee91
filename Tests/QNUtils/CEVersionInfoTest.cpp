#include "QNUtils/CEVersionInfo.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <cstring>

#include "Common/TTestFolder.h"
#include "QNUtils/UUtils.h"

using namespace QNUtils;

namespace {

// The bytes of a literal with its inner zero bytes, without the terminating one.
template <std::size_t N>
std::string Bytes(const char (&Literal)[N]) {
  return std::string(Literal, N - 1);
}

// A minimal ELF64 file laid out by hand: the header, the bytes of one section named Name, the
// section-name table, then three section headers (null, Name, names).
std::string HandMadeElf(const std::string& Name, const std::string& Contents) {
  const std::string names = std::string("\0", 1) + Name + std::string("\0.shstrtab\0", 11);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  header.e_shstrndx = 2;
  const std::uint64_t contentsAt = sizeof header, namesAt = contentsAt + Contents.size();
  header.e_shoff = namesAt + names.size();
  Elf64_Shdr sections[3]{};
  sections[1].sh_name = 1;
  sections[1].sh_type = SHT_PROGBITS;
  sections[1].sh_offset = contentsAt;
  sections[1].sh_size = Contents.size();
  sections[2].sh_name = static_cast<Elf64_Word>(1 + Name.size() + 1);
  sections[2].sh_type = SHT_STRTAB;
  sections[2].sh_offset = namesAt;
  sections[2].sh_size = names.size();
  std::string file(reinterpret_cast<const char*>(&header), sizeof header);
  file += Contents + names;
  file.append(reinterpret_cast<const char*>(sections), sizeof sections);
  return file;
}

class VersionInfoFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& Bytes) { return FDir.Write("file" + std::to_string(FCount++), Bytes); }
  QNTests::TTempFolder FDir;
  int FCount = 0;
};

void ExpectNotAvailable(const TCEVersionInfo& Info) {
  for (const std::string* text :
       {&Info.CompanyName(), &Info.FileDescription(), &Info.FileVersion(), &Info.Internalname(),
        &Info.LegalCopyright(), &Info.LegalTradeMarks(), &Info.OriginalFilename(), &Info.ProductName(),
        &Info.ProductVersion(), &Info.Comments(), &Info.MajorVersion(), &Info.MinorVersion(), &Info.Release(),
        &Info.Build()}) {
    EXPECT_EQ(*text, "<info not available>");
  }
}

}  // namespace

TEST_F(VersionInfoFile, ReadsTheSectionOfAHandMadeFile) {
  const std::string contents =
      Bytes("QNVERSION\0CompanyName\0Dravik\0FileVersion\0" "2.6.12.345\0Comments\0caf\xC3\xA9\0Unknown\0x\0");
  TCEVersionInfo info;
  info.GetInfo(Write(HandMadeElf(".qnversion", contents)));
  EXPECT_EQ(info.CompanyName(), "Dravik");
  EXPECT_EQ(info.FileVersion(), "2.6.12.345");
  EXPECT_EQ(info.Comments(), "caf\xC3\xA9");
  EXPECT_EQ(info.ProductName(), "");  // missing value
  EXPECT_EQ(info.MajorVersion(), "2");
  EXPECT_EQ(info.MinorVersion(), "6");
  EXPECT_EQ(info.Release(), "12");
  EXPECT_EQ(info.Build(), "345");
}

TEST_F(VersionInfoFile, FilesWithoutVersionTexts) {
  TCEVersionInfo info;
  const std::string good = Bytes("QNVERSION\0FileVersion\0" "1.0\0");
  for (const std::string& bytes : {std::string(), std::string("plain text"), HandMadeElf(".data", good),
                                   HandMadeElf(".qnversion", Bytes("NOTOURS\0")), HandMadeElf(".qnversion", good).substr(0, 100)}) {
    info.GetInfo(Write(bytes));
    ExpectNotAvailable(info);
  }
  info.GetInfo(FDir.Path() + "/missing");
  ExpectNotAvailable(info);
  info.GetInfo(FDir.Path());  // a folder
  ExpectNotAvailable(info);
}

TEST(VersionInfo, SplitFileVersion) {
  const struct {
    const char* Version;
    std::array<std::string, 4> Parts;
  } cases[] = {
      {"2.6.12.345", {"2", "6", "12", "345"}},
      {"2,6,12,345", {"2", "6", "12", "345"}},
      {"2.6", {"2", "", "", "6"}},
      {"1.2.3.4.5", {"1", "2", "3", "4.5"}},
      {"2645", {"<info not available>", "<info not available>", "<info not available>", "<info not available>"}},
      {"", {"<info not available>", "<info not available>", "<info not available>", "<info not available>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TCEVersionInfo::SplitFileVersion(c.Version), c.Parts) << c.Version;
}

TEST(VersionInfo, DeliverablesCarryTheirTexts) {
  const TCEVersionInfo program;  // the running test program
  EXPECT_EQ(program.Internalname(), "TestQNUtils");
  EXPECT_EQ(program.OriginalFilename(), "TestQNUtils");
  EXPECT_EQ(program.CompanyName(), "Dravik");
  EXPECT_EQ(program.ProductName(), "Quenlar");
  EXPECT_FALSE(program.FileVersion().empty());
  EXPECT_EQ(program.FileVersion(), program.ProductVersion());
  TCEVersionInfo library;
  library.GetInfo(ModuleBaseDir() + "libQNUtils.so");
  EXPECT_EQ(library.Internalname(), "QNUtils");
  EXPECT_EQ(library.OriginalFilename(), "libQNUtils.so");
  EXPECT_EQ(library.MajorVersion(), program.MajorVersion());
}
