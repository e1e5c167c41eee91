// Delphi-compatible Format: "%" [index ":"] ["-"] [width] ["." precision] type, types
// d u e f g n m p s x (either case), "*" for index, width or precision, "%%" for a percent sign.
// Strict: a specifier that does not fit its argument, or a missing argument, raises
// EConvertError. Never pass outside text as the format. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "QNUtils/UExceptions.h"

namespace QNUtils {

// One argument of Format, as Delphi's array of const element. Integers keep whether they were
// 32-bit (Integer) or 64-bit (Int64), since "%x" of -1 differs (8 or 16 digits). Booleans are
// refused at compile time: Delphi's "%s" refuses them too, so callers say what text they want.
class TFormatArg {
 public:
  enum class TKind { Integer, Int64, Float, String, Pointer };

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  TFormatArg(T Value) {  // NOLINT(google-explicit-constructor): used as an implicit list element
    // Signed types up to 32 bits and unsigned up to 16 bits fit Integer; the others are Int64
    // (a Cardinal of 4000000000 stays positive under "%d").
    if constexpr ((std::is_signed_v<T> && sizeof(T) <= 4) || (!std::is_signed_v<T> && sizeof(T) <= 2)) {
      FKind = TKind::Integer;
    } else {
      FKind = TKind::Int64;
    }
    FInt = static_cast<std::int64_t>(Value);
  }
  TFormatArg(bool) = delete;
  TFormatArg(char Value) : FKind(TKind::String), FText(1, Value) {}
  TFormatArg(double Value) : FKind(TKind::Float), FFloat(Value) {}
  TFormatArg(float Value) : FKind(TKind::Float), FFloat(Value) {}
  TFormatArg(long double Value) : FKind(TKind::Float), FFloat(static_cast<double>(Value)) {}
  TFormatArg(std::string_view Value) : FKind(TKind::String), FText(Value) {}
  TFormatArg(const std::string& Value) : FKind(TKind::String), FText(Value) {}
  TFormatArg(const char* Value) : FKind(TKind::String), FText(Value ? Value : "") {}
  TFormatArg(const void* Value) : FKind(TKind::Pointer), FInt(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(Value))) {}

  TKind Kind() const { return FKind; }
  std::int64_t AsInt() const { return FInt; }
  double AsFloat() const { return FFloat; }
  const std::string& AsText() const { return FText; }

 private:
  TKind FKind;
  std::int64_t FInt = 0;
  double FFloat = 0;
  std::string FText;
};

// Formats Args by Fmt. Raises EConvertError ("Format '%s' invalid or incompatible with
// argument", "No argument for format '%s'") when they do not fit. Extra arguments are ignored.
std::string FormatArgs(std::string_view Fmt, std::span<const TFormatArg> Args);

template <class... A>
std::string Format(std::string_view Fmt, const A&... Args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(Fmt, {});
  } else {
    const TFormatArg list[] = {TFormatArg(Args)...};
    return FormatArgs(Fmt, list);
  }
}

}  // namespace QNUtils
