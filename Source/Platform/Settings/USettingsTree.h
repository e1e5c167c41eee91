// The settings store's content in memory: keys addressed by "\"-separated paths (matched
// ignoring ASCII case, the first spelling kept), each with text values in creation order, and the
// text form the store files hold. A plain value type: not safe for concurrent mutation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QNPlatform {

// A list of changes applied together by ISettingsStore::Write (all or none become visible).
class TSettingsBatch {
 public:
  // Creates the key and its parents when missing.
  TSettingsBatch& WriteString(std::string_view KeyPath, std::string_view Name, std::string_view Value);
  TSettingsBatch& CreateKey(std::string_view KeyPath);
  // A missing value or key is no error.
  TSettingsBatch& DeleteValue(std::string_view KeyPath, std::string_view Name);
  // Deletes the key with all its sub-keys and values.
  TSettingsBatch& DeleteKey(std::string_view KeyPath);
  bool Empty() const { return FOps.empty(); }

 private:
  friend class TSettingsTree;
  enum class TKind { WriteString, CreateKey, DeleteValue, DeleteKey };
  struct TOp {
    TKind Kind;
    std::string KeyPath, Name, Value;
  };
  std::vector<TOp> FOps;
};

class TSettingsTree {
 public:
  // Reads. The root key (empty path) always exists; a key exists when it was created or holds a
  // value, or when one of its sub-keys does.
  std::optional<std::string> ReadString(std::string_view KeyPath, std::string_view Name) const;
  bool ValueExists(std::string_view KeyPath, std::string_view Name) const;
  bool KeyExists(std::string_view KeyPath) const;
  // Names of the direct sub-keys, sorted ignoring case (the registry's listing order).
  std::vector<std::string> GetKeyNames(std::string_view KeyPath) const;
  // Names of the key's values, in the order they were first written.
  std::vector<std::string> GetValueNames(std::string_view KeyPath) const;

  void Apply(const TSettingsBatch& Batch);

  // The store file's text: "[key path]" lines followed by "name=value" lines. '%' and the
  // characters a line cannot hold (line ends, NUL, '=' or a leading '[' / ';' in names, ']' in
  // paths) are written as %XX, so every text round-trips exactly.
  std::string Serialize() const;
  // Never fails: lines that are not understood (no "=" outside a section header) are skipped.
  static TSettingsTree Parse(std::string_view Text);

  // The canonical form of a key path: components without empty ones, joined by "\".
  static std::string NormalizeKeyPath(std::string_view KeyPath);

 private:
  struct TKey {
    std::string Path;  // normalized, first spelling
    std::vector<std::pair<std::string, std::string>> Values;
  };
  const TKey* FindKey(std::string_view KeyPath) const;
  TKey& ObtainKey(std::string_view KeyPath);

  // Keyed by the case-folded path, so that a key's sub-keys follow it in order.
  std::map<std::string, TKey> FKeys;
};

}  // namespace QNPlatform
