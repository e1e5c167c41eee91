// TQNJson: the exact JSON writer of the back-end's request texts. Every request text is built
// from these pieces, so the bytes sent are known exactly. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "QNUtils/UDateUtils.h"

namespace QNCore {

class TQNJson {
 public:
  TQNJson() = delete;

  static std::string Null() { return "null"; }
  // "null" for an empty Source when EmptyAsNull; otherwise Source in double quotes, with \b \t
  // \n \f \r, the double quote, the slash and the backslash escaped, every other control
  // character (U+0000 to U+001F, U+007F) as \u00XX, and U+0085, U+2028, U+2029 as \uXXXX.
  // Source is UTF-8; other characters pass unchanged.
  static std::string EncodeString(std::string_view Source, bool EmptyAsNull);
  // "null" when Nullable and Value equals NullValue; otherwise the decimal digits.
  static std::string EncodeInteger(std::int64_t Value, bool Nullable = false, std::int64_t NullValue = 0);
  // "" when Value is empty (the member is left out); otherwise "Name":EncodeString(Value).
  // Name is one of our own member names and is not escaped.
  static std::string StringTuple(std::string_view Name, std::string_view Value);
  static std::string IntTuple(std::string_view Name, std::int32_t Value);
  static std::string IntegerTuple(std::string_view Name, std::int32_t Value) { return IntTuple(Name, Value); }
  static std::string Int64Tuple(std::string_view Name, std::int64_t Value);
  // "" when Value is 0 or less; otherwise Int64Tuple of its Unix time in whole seconds (a local
  // Value is converted to UTC first unless InputIsUTC).
  static std::string DateTimeToUnixUtcTuple(std::string_view Name, QNUtils::TDateTime Value, bool InputIsUTC);
  // The non-empty tuples joined with ",".
  static std::string Members(std::initializer_list<std::string> Tuples);
  static std::string NewObject(std::initializer_list<std::string> Tuples);
  static std::string NewArray(std::initializer_list<std::string> Tuples);
  // The same for a list built at run time.
  template <class TList>
  static std::string MembersOf(const TList& Tuples) {
    std::string text;
    for (const std::string& tuple : Tuples) {
      if (tuple.empty()) continue;
      if (!text.empty()) text += ',';
      text += tuple;
    }
    return text;
  }
};

}  // namespace QNCore
