// A read-only INI file with the rules of the Windows profile-file functions, which message and
// skin files were written for: UTF-16LE with byte-order mark, UTF-8 with byte-order mark, else
// Windows-1252; section and key names found without regard to case; within one section the
// first occurrence of a key counts; blanks around a value and one pair of enclosing quotes
// (double or single) removed. Lines beginning with ";" are comments; lines without "=" inside a
// section, and lines before the first section, are ignored. Texts come back as UTF-8.
// An object is immutable after construction, so it may be read from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QNUtils {

// Decodes the bytes of a profile file to UTF-8 by the byte-order-mark rule above.
std::string DecodeProfileText(std::string_view Bytes);

class TIniFile {
 public:
  using TKeyValue = std::pair<std::string, std::string>;
  // Larger files are refused: a profile file is a few kilobytes, a bigger one is not meant as one.
  static constexpr std::size_t MaxFileSize = 16 * 1024 * 1024;

  // Reads FileName. A missing file gives an empty file; a file that exists but cannot be read,
  // or is larger than MaxFileSize, raises EInOutError with the file name and the reason.
  explicit TIniFile(const std::string& FileName);
  // Parses the raw bytes of a file (test and in-memory use).
  static TIniFile FromBytes(std::string_view Bytes);

  bool SectionExists(std::string_view Section) const;
  // Section names in file order, each once (first spelling).
  std::vector<std::string> ReadSections() const;
  // Key/value pairs of Section in file order, each key once with its first value.
  std::vector<TKeyValue> ReadSectionValues(std::string_view Section) const;
  std::string ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const;

 private:
  TIniFile() = default;
  void Parse(std::string_view Text);

  // Names hashed and compared without regard to case (SameText), looked up by string_view.
  struct TNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view Name) const;
  };
  struct TSameName {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const;
  };
  // Positions by name, so that a file of many keys reads in one pass (skin files are large).
  using TNameIndex = std::unordered_map<std::string, std::size_t, TNameHash, TSameName>;

  struct TSection {
    std::string Name;
    std::vector<TKeyValue> Values;
    TNameIndex Keys;  // position of each key in Values
  };
  const TSection* Find(std::string_view Section) const;
  std::vector<TSection> FSections;
  TNameIndex FSectionIndex;  // position of each section in FSections
};

}  // namespace QNUtils
