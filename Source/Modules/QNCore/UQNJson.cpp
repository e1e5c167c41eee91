#include "QNCore/UQNJson.h"

#include <cmath>

#include "QNUtils/UFormat.h"

namespace QNCore {

std::string TQNJson::EncodeString(std::string_view Source, bool EmptyAsNull) {
  if (Source.empty() && EmptyAsNull) return Null();
  std::string text = "\"";
  text.reserve(Source.size() + 2);
  for (std::size_t i = 0; i < Source.size(); ++i) {
    const auto c = static_cast<unsigned char>(Source[i]);
    switch (c) {
      case '\b': text += "\\b"; continue;
      case '\t': text += "\\t"; continue;
      case '\n': text += "\\n"; continue;
      case '\f': text += "\\f"; continue;
      case '\r': text += "\\r"; continue;
      case '"': text += "\\\""; continue;
      case '/': text += "\\/"; continue;
      case '\\': text += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      text += QNUtils::Format("\\u%.4x", static_cast<int>(c));
    } else if (c == 0xC2 && i + 1 < Source.size() && static_cast<unsigned char>(Source[i + 1]) == 0x85) {
      text += "\\u0085";
      ++i;
    } else if (c == 0xE2 && i + 2 < Source.size() && static_cast<unsigned char>(Source[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(Source[i + 2]) == 0xA8 || static_cast<unsigned char>(Source[i + 2]) == 0xA9)) {
      text += static_cast<unsigned char>(Source[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      text += static_cast<char>(c);
    }
  }
  text += '"';
  return text;
}

std::string TQNJson::EncodeInteger(std::int64_t Value, bool Nullable, std::int64_t NullValue) {
  if (Nullable && Value == NullValue) return Null();
  return std::to_string(Value);
}

std::string TQNJson::StringTuple(std::string_view Name, std::string_view Value) {
  if (Value.empty()) return {};
  return "\"" + std::string(Name) + "\":" + EncodeString(Value, false);
}

std::string TQNJson::IntTuple(std::string_view Name, std::int32_t Value) { return Int64Tuple(Name, Value); }

std::string TQNJson::Int64Tuple(std::string_view Name, std::int64_t Value) {
  return "\"" + std::string(Name) + "\":" + std::to_string(Value);
}

std::string TQNJson::DateTimeToUnixUtcTuple(std::string_view Name, QNUtils::TDateTime Value, bool InputIsUTC) {
  if (Value.Value <= 0) return {};
  const QNUtils::TDateTime utc = InputIsUTC ? Value : QNUtils::LocalToUTC(Value);
  const std::int64_t ms = QNUtils::DateTimeToUnixMSecs(utc);
  // Whole seconds, rounded down also before 1970.
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return Int64Tuple(Name, seconds);
}

std::string TQNJson::Members(std::initializer_list<std::string> Tuples) { return MembersOf(Tuples); }

std::string TQNJson::NewObject(std::initializer_list<std::string> Tuples) { return "{" + Members(Tuples) + "}"; }

std::string TQNJson::NewArray(std::initializer_list<std::string> Tuples) { return "[" + Members(Tuples) + "]"; }

}  // namespace QNCore
