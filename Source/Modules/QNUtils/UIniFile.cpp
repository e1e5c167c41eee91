#include "QNUtils/UIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "QNUtils/UExceptions.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNUtils {
namespace {

std::string_view Trim(std::string_view Text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!Text.empty() && blank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && blank(Text.back())) Text.remove_suffix(1);
  return Text;
}

std::string_view Unquote(std::string_view Value) {
  if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') && Value.back() == Value.front()) {
    return Value.substr(1, Value.size() - 2);
  }
  return Value;
}

}  // namespace

std::string DecodeProfileText(std::string_view Bytes) {
  if (Bytes.size() >= 2 && static_cast<unsigned char>(Bytes[0]) == 0xFF && static_cast<unsigned char>(Bytes[1]) == 0xFE) {
    std::u16string units;
    units.reserve(Bytes.size() / 2);
    // An odd trailing byte is no code unit; it is dropped.
    for (std::size_t i = 2; i + 1 < Bytes.size(); i += 2) {
      units += static_cast<char16_t>(static_cast<unsigned char>(Bytes[i]) | (static_cast<unsigned char>(Bytes[i + 1]) << 8));
    }
    return Utf16ToUtf8(units);
  }
  if (Bytes.size() >= 3 && Bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    // Invalid sequences become U+FFFD, like everything else the suite reads as UTF-8.
    return Utf16ToUtf8(Utf8ToUtf16(Bytes.substr(3)));
  }
  return AnsiToUtf8(Bytes);
}

TIniFile::TIniFile(const std::string& FileName) {
  const auto fail = [&](const std::string& Reason) {
    throw EInOutError("Cannot read \"" + FileName + "\": " + Reason);
  };
  const int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    fail(SysErrorMessage(errno));
  }
  std::string bytes;
  struct stat info {};
  int error = fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
  if (error == 0 && static_cast<std::size_t>(info.st_size) <= MaxFileSize) {
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > MaxFileSize) {
        error = got < 0 ? errno : EFBIG;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  } else if (error == 0) {
    error = EFBIG;
  }
  close(fd);
  if (error == EFBIG) fail("larger than " + std::to_string(MaxFileSize) + " bytes");
  if (error != 0) fail(SysErrorMessage(error));
  Parse(DecodeProfileText(bytes));
}

TIniFile TIniFile::FromBytes(std::string_view Bytes) {
  TIniFile file;
  file.Parse(DecodeProfileText(Bytes));
  return file;
}

std::size_t TIniFile::TNameHash::operator()(std::string_view Name) const {
  // FNV-1a over the names folded to one case, as SameText compares them.
  std::size_t hash = 14695981039346656037ull;
  for (const char c : Name) {
    hash ^= static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    hash *= 1099511628211ull;
  }
  return hash;
}

bool TIniFile::TSameName::operator()(std::string_view A, std::string_view B) const { return SameText(A, B); }

void TIniFile::Parse(std::string_view Text) {
  TSection* current = nullptr;
  std::size_t pos = 0;
  while (pos < Text.size()) {
    std::size_t end = Text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view line = Trim(Text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      // A section that appears twice is one section: its first keys keep counting.
      const auto [position, added] = FSectionIndex.try_emplace(std::string(name), FSections.size());
      if (added) FSections.push_back(TSection{std::string(name), {}, {}});
      current = &FSections[position->second];
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!current || equals == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    if (current->Keys.try_emplace(std::string(key), current->Values.size()).second) {
      current->Values.emplace_back(std::string(key), std::string(Unquote(Trim(line.substr(equals + 1)))));
    }
  }
}

const TIniFile::TSection* TIniFile::Find(std::string_view Section) const {
  const auto found = FSectionIndex.find(Section);
  return found == FSectionIndex.end() ? nullptr : &FSections[found->second];
}

bool TIniFile::SectionExists(std::string_view Section) const { return Find(Section) != nullptr; }

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& section : FSections) names.push_back(section.Name);
  return names;
}

std::vector<TIniFile::TKeyValue> TIniFile::ReadSectionValues(std::string_view Section) const {
  const TSection* section = Find(Section);
  return section ? section->Values : std::vector<TKeyValue>{};
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key, std::string_view Default) const {
  if (const TSection* section = Find(Section)) {
    if (const auto found = section->Keys.find(Key); found != section->Keys.end()) {
      return section->Values[found->second].second;
    }
  }
  return std::string(Default);
}

}  // namespace QNUtils
