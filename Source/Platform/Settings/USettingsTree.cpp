#include "Platform/Settings/USettingsTree.h"

#include <algorithm>
#include <unordered_map>

namespace QNPlatform {

namespace {

constexpr char KeySeparator = '\\';

std::string Fold(std::string_view Text) {
  std::string result(Text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool SameText(std::string_view A, std::string_view B) { return A.size() == B.size() && Fold(A) == Fold(B); }

// Characters written as %XX: always '%', line ends and NUL; plus those of Extra anywhere, and
// those of Leading at the start only.
std::string Encode(std::string_view Text, std::string_view Extra, std::string_view Leading = {}) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    const bool escape = c == '%' || c == '\n' || c == '\r' || c == '\0' ||
                        Extra.find(c) != std::string_view::npos ||
                        (i == 0 && Leading.find(c) != std::string_view::npos);
    if (escape) {
      const auto byte = static_cast<unsigned char>(c);
      result += '%';
      result += Digits[byte >> 4];
      result += Digits[byte & 15];
    } else {
      result += c;
    }
  }
  return result;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' not followed by two hexadecimal digits is kept as it is: only we write these files,
// and a hand edit should not lose text.
std::string Decode(std::string_view Text) {
  std::string result;
  result.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '%' && i + 2 < Text.size() && HexDigit(Text[i + 1]) >= 0 && HexDigit(Text[i + 2]) >= 0) {
      result += static_cast<char>(HexDigit(Text[i + 1]) * 16 + HexDigit(Text[i + 2]));
      i += 2;
    } else {
      result += Text[i];
    }
  }
  return result;
}

}  // namespace

TSettingsBatch& TSettingsBatch::WriteString(std::string_view KeyPath, std::string_view Name, std::string_view Value) {
  FOps.push_back({TKind::WriteString, std::string(KeyPath), std::string(Name), std::string(Value)});
  return *this;
}

TSettingsBatch& TSettingsBatch::CreateKey(std::string_view KeyPath) {
  FOps.push_back({TKind::CreateKey, std::string(KeyPath), {}, {}});
  return *this;
}

TSettingsBatch& TSettingsBatch::DeleteValue(std::string_view KeyPath, std::string_view Name) {
  FOps.push_back({TKind::DeleteValue, std::string(KeyPath), std::string(Name), {}});
  return *this;
}

TSettingsBatch& TSettingsBatch::DeleteKey(std::string_view KeyPath) {
  FOps.push_back({TKind::DeleteKey, std::string(KeyPath), {}, {}});
  return *this;
}

std::string TSettingsTree::NormalizeKeyPath(std::string_view KeyPath) {
  std::string result;
  std::size_t start = 0;
  while (start <= KeyPath.size()) {
    std::size_t end = KeyPath.find(KeySeparator, start);
    if (end == std::string_view::npos) end = KeyPath.size();
    if (end > start) {
      if (!result.empty()) result += KeySeparator;
      result.append(KeyPath.substr(start, end - start));
    }
    start = end + 1;
  }
  return result;
}

const TSettingsTree::TKey* TSettingsTree::FindKey(std::string_view KeyPath) const {
  const auto found = FKeys.find(Fold(NormalizeKeyPath(KeyPath)));
  return found == FKeys.end() ? nullptr : &found->second;
}

TSettingsTree::TKey& TSettingsTree::ObtainKey(std::string_view KeyPath) {
  std::string path = NormalizeKeyPath(KeyPath);
  auto [position, added] = FKeys.try_emplace(Fold(path));
  if (added) position->second.Path = std::move(path);
  return position->second;
}

std::optional<std::string> TSettingsTree::ReadString(std::string_view KeyPath, std::string_view Name) const {
  if (const TKey* key = FindKey(KeyPath)) {
    for (const auto& [name, value] : key->Values) {
      if (SameText(name, Name)) return value;
    }
  }
  return std::nullopt;
}

bool TSettingsTree::ValueExists(std::string_view KeyPath, std::string_view Name) const {
  return ReadString(KeyPath, Name).has_value();
}

bool TSettingsTree::KeyExists(std::string_view KeyPath) const {
  const std::string folded = Fold(NormalizeKeyPath(KeyPath));
  if (folded.empty() || FKeys.contains(folded)) return true;
  const auto next = FKeys.lower_bound(folded + KeySeparator);
  return next != FKeys.end() && next->first.starts_with(folded + KeySeparator);
}

std::vector<std::string> TSettingsTree::GetKeyNames(std::string_view KeyPath) const {
  const std::string folded = Fold(NormalizeKeyPath(KeyPath));
  const std::string prefix = folded.empty() ? std::string() : folded + KeySeparator;
  std::vector<std::string> names;
  std::string lastFolded;
  for (auto it = FKeys.lower_bound(prefix); it != FKeys.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.size() == prefix.size()) continue;  // only the root key itself can match so
    const std::string_view rest = std::string_view(it->second.Path).substr(prefix.size());
    const std::string name(rest.substr(0, rest.find(KeySeparator)));
    if (!names.empty() && Fold(name) == lastFolded) continue;
    lastFolded = Fold(name);
    names.push_back(name);
  }
  // The map orders by the whole folded path, where a separator sorts after some characters
  // of a name: sort the names themselves.
  std::sort(names.begin(), names.end(), [](const std::string& A, const std::string& B) { return Fold(A) < Fold(B); });
  names.erase(std::unique(names.begin(), names.end(), SameText), names.end());
  return names;
}

std::vector<std::string> TSettingsTree::GetValueNames(std::string_view KeyPath) const {
  std::vector<std::string> names;
  if (const TKey* key = FindKey(KeyPath)) {
    for (const auto& value : key->Values) names.push_back(value.first);
  }
  return names;
}

void TSettingsTree::Apply(const TSettingsBatch& Batch) {
  for (const TSettingsBatch::TOp& op : Batch.FOps) {
    switch (op.Kind) {
      case TSettingsBatch::TKind::WriteString: {
        TKey& key = ObtainKey(op.KeyPath);
        const auto existing = std::find_if(key.Values.begin(), key.Values.end(),
                                           [&](const auto& value) { return SameText(value.first, op.Name); });
        if (existing != key.Values.end()) {
          existing->second = op.Value;
        } else {
          key.Values.emplace_back(op.Name, op.Value);
        }
        break;
      }
      case TSettingsBatch::TKind::CreateKey:
        ObtainKey(op.KeyPath);
        break;
      case TSettingsBatch::TKind::DeleteValue: {
        const auto found = FKeys.find(Fold(NormalizeKeyPath(op.KeyPath)));
        if (found != FKeys.end()) {
          std::erase_if(found->second.Values, [&](const auto& value) { return SameText(value.first, op.Name); });
        }
        break;
      }
      case TSettingsBatch::TKind::DeleteKey: {
        const std::string folded = Fold(NormalizeKeyPath(op.KeyPath));
        if (folded.empty()) {
          FKeys.clear();
          break;
        }
        FKeys.erase(folded);
        const std::string prefix = folded + KeySeparator;
        auto it = FKeys.lower_bound(prefix);
        while (it != FKeys.end() && it->first.starts_with(prefix)) it = FKeys.erase(it);
        break;
      }
    }
  }
}

std::string TSettingsTree::Serialize() const {
  std::string text = "; Quenlar settings\n";
  for (const auto& entry : FKeys) {
    const TKey& key = entry.second;
    text += '[';
    text += Encode(key.Path, "]");
    text += "]\n";
    for (const auto& [name, value] : key.Values) {
      text += Encode(name, "=", "[;");
      text += '=';
      text += Encode(value, {});
      text += '\n';
    }
  }
  return text;
}

TSettingsTree TSettingsTree::Parse(std::string_view Text) {
  TSettingsTree tree;
  TKey* current = &tree.ObtainKey({});
  // Where each name already read sits in its key (by folded name): a damaged or foreign file of
  // a million values must not cost a search through its key per line.
  std::map<const TKey*, std::unordered_map<std::string, std::size_t>> positions;
  std::size_t start = 0;
  while (start < Text.size()) {
    std::size_t end = Text.find('\n', start);
    if (end == std::string_view::npos) end = Text.size();
    std::string_view line = Text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      current = &tree.ObtainKey(Decode(line.substr(1, line.size() - 2)));
      continue;
    }
    const std::size_t equal = line.find('=');
    if (equal == std::string_view::npos) continue;
    // A name that comes again keeps its first spelling and takes the later value, as a write.
    std::string name = Decode(line.substr(0, equal));
    const auto [position, added] = positions[current].try_emplace(Fold(name), current->Values.size());
    if (added) {
      current->Values.emplace_back(std::move(name), Decode(line.substr(equal + 1)));
    } else {
      current->Values[position->second].second = Decode(line.substr(equal + 1));
    }
  }
  // The root key entry made for values before any header is only kept when it holds some.
  if (const auto root = tree.FKeys.find(std::string()); root != tree.FKeys.end() && root->second.Values.empty()) {
    tree.FKeys.erase(root);
  }
  return tree;
}

}  // namespace QNPlatform
