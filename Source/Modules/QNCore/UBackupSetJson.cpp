#include "QNCore/UBackupSetJson.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "QNCore/UCatalog.h"
#include "QNCore/UQNJson.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

namespace {

using nlohmann::json;

// The value of Key the way descriptors were first read: found anywhere in Text (so "mode" is
// found inside "local"), running from the double quote that must follow the colon at once to
// the next double quote, without escapes; none when the key is absent, empty when a quote is
// missing.
std::optional<std::string> TolerantValue(const std::string& Text, const std::string& Key) {
  const std::string tag = "\"" + Key + "\":";
  const std::size_t at = Text.find(tag);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t open = at + tag.size();
  if (open >= Text.size() || Text[open] != '"') return std::string();
  const std::size_t close = Text.find('"', open + 1);
  if (close == std::string::npos) return std::string();
  return Text.substr(open + 1, close - open - 1);
}

std::optional<std::string> StringMember(const json& Object, const char* Key) {
  const auto it = Object.find(Key);
  if (it == Object.end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : std::string();
}

struct TDescriptor {
  std::string Name;
  std::optional<std::string> Target, Mode;
};

TDescriptor ReadJson(const std::string& Text) {
  const json object = json::parse(Text, nullptr, false);
  if (!object.is_object()) {
    return {TolerantValue(Text, "name").value_or(std::string()), TolerantValue(Text, "target"),
            TolerantValue(Text, "mode")};
  }
  TDescriptor d{StringMember(object, "name").value_or(std::string()), StringMember(object, "target"), std::nullopt};
  const auto local = object.find("local");
  if (local != object.end() && local->is_object()) d.Mode = StringMember(*local, "mode");
  if (!d.Mode) d.Mode = StringMember(object, "mode");
  return d;
}

}  // namespace

void TBackupSetJson::Parse(TBackupSet* BackupSet, const std::string& Text) {
  QNUtils::QNAssert(BackupSet != nullptr, "TBackupSetJson.Parse: no backup set");
  if (Text.empty() || Text.front() != '{') {
    BackupSet->Set_Name(Text);
    BackupSet->SetBackupTarget(TBackupTarget::RemoteOnly);
    BackupSet->SetLocalBackupMode(TLocalBackupMode::Version);
    return;
  }
  const TDescriptor d = ReadJson(Text);
  BackupSet->Set_Name(d.Name);
  BackupSet->SetBackupTarget(EnumFromName<TBackupTarget>(d.Target.value_or("RemoteOnly")).value_or(TBackupTarget::RemoteOnly));
  BackupSet->SetLocalBackupMode(
      EnumFromName<TLocalBackupMode>(d.Mode.value_or("Version")).value_or(TLocalBackupMode::Version));
}

std::string TBackupSetJson::ToString(const TBackupSet& BackupSet) {
  const std::string& name = BackupSet.Name();
  const TBackupTarget target = BackupSet.BackupTarget();
  if (target == TBackupTarget::RemoteOnly && (name.empty() || name.front() != '{')) return name;
  std::string text = "{\"name\":" + TQNJson::EncodeString(name, false) + ",\"target\":\"" +
                     std::string(EnumName(target)) + "\"";
  if (target == TBackupTarget::LocalAndRemote || target == TBackupTarget::LocalOnly)
    text += ",\"local\":{\"mode\":\"" + std::string(EnumName(BackupSet.LocalBackupMode())) + "\"}";
  return text + "}";
}

}  // namespace QNCore
