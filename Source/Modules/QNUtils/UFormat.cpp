#include "QNUtils/UFormat.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QNUtils/UTextCodec.h"

namespace QNUtils {
namespace {

using TKind = TFormatArg::TKind;

[[noreturn]] void RaiseInvalid(std::string_view Fmt) {
  throw EConvertError("Format '" + std::string(Fmt) + "' invalid or incompatible with argument");
}

[[noreturn]] void RaiseNoArgument(std::string_view Fmt) {
  throw EConvertError("No argument for format '" + std::string(Fmt) + "'");
}

// Number of UTF-16 code units of the UTF-8 text's leading code points, and the byte length
// that keeps at most MaxUnits of them without splitting a code point.
std::size_t Utf8PrefixForUnits(const std::string& Text, std::size_t MaxUnits) {
  std::size_t units = 0, pos = 0;
  while (pos < Text.size()) {
    const unsigned char lead = static_cast<unsigned char>(Text[pos]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t cpUnits = len == 4 ? 2 : 1;
    if (units + cpUnits > MaxUnits) break;
    units += cpUnits;
    pos = std::min(Text.size(), pos + len);
  }
  return pos;
}

std::string WithMinDigits(std::string Digits, int Precision) {
  if (Precision > 0 && Digits.size() < static_cast<std::size_t>(Precision)) {
    Digits.insert(0, static_cast<std::size_t>(Precision) - Digits.size(), '0');
  }
  return Digits;
}

std::string Hex(std::uint64_t Value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), digits[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  return out;
}

// Inserts "," every three digits of the integral part of a plain decimal text.
std::string WithThousands(const std::string& Fixed) {
  const std::size_t start = (Fixed[0] == '-') ? 1 : 0;
  std::size_t end = Fixed.find('.');
  if (end == std::string::npos) end = Fixed.size();
  std::string out = Fixed.substr(0, start);
  for (std::size_t i = start; i < end; ++i) {
    out += Fixed[i];
    const std::size_t left = end - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out + Fixed.substr(end);
}

// The first 18 significant digits of a value, as Delphi's float conversion sees them, rounded
// half away from zero at a chosen digit. (The C library rounds the exact binary value instead,
// so that 0.125 would give 0.12 where Delphi gives 0.13.)
struct TDecimalDigits {
  std::string Digits;  // significant digits, without the point
  int IntDigits;       // digits before the point; 0 or less for a value below 1

  explicit TDecimalDigits(double Value) {
    constexpr int Significant = 18;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", Significant - 1, std::fabs(Value));
    Digits = std::string(1, buffer[0]) + std::string(buffer + 2, Significant - 1);
    IntDigits = std::atoi(std::strchr(buffer, 'e') + 1) + 1;
    if (Digits.find_first_not_of('0') == std::string::npos) IntDigits = 1;
  }

  // Keeps Keep digits (none when Keep < 0), rounding; a carry out of the first digit adds one.
  void RoundTo(int Keep) {
    if (Keep < 0) {
      Digits.clear();
      return;
    }
    if (static_cast<std::size_t>(Keep) >= Digits.size()) return;
    const bool up = Digits[static_cast<std::size_t>(Keep)] >= '5';
    Digits.resize(static_cast<std::size_t>(Keep));
    if (!up) return;
    int k = Keep - 1;
    while (k >= 0 && Digits[static_cast<std::size_t>(k)] == '9') Digits[static_cast<std::size_t>(k--)] = '0';
    if (k >= 0) {
      ++Digits[static_cast<std::size_t>(k)];
    } else {
      Digits.insert(Digits.begin(), '1');
      ++IntDigits;
    }
  }
};

std::string WithSign(double Value, std::string Text) {
  const bool zero = Text.find_first_not_of("0.") == std::string::npos;
  return Value < 0 && !zero ? "-" + Text : Text;
}

// Value with Decimals places.
std::string FixedText(double Value, int Decimals) {
  TDecimalDigits decimal(Value);
  decimal.RoundTo(decimal.IntDigits + Decimals);
  std::string& digits = decimal.Digits;
  int intDigits = decimal.IntDigits;
  // Leading zeros when the value is below 1, trailing ones up to the number of places.
  if (intDigits <= 0) {
    digits.insert(0, static_cast<std::size_t>(1 - intDigits), '0');
    intDigits = 1;
  }
  const std::size_t wanted = static_cast<std::size_t>(intDigits + Decimals);
  if (digits.size() < wanted) digits.append(wanted - digits.size(), '0');
  std::string text = digits.substr(0, static_cast<std::size_t>(intDigits));
  if (Decimals > 0) text += "." + digits.substr(static_cast<std::size_t>(intDigits));
  return WithSign(Value, text);
}

// Value with Significant digits and an exponent of at least three digits: 1.23450000000000E+003.
std::string ExponentText(double Value, int Significant) {
  TDecimalDigits decimal(Value);
  decimal.RoundTo(Significant);
  std::string digits = decimal.Digits;
  digits.resize(static_cast<std::size_t>(Significant), '0');
  const int exponent = digits.find_first_not_of('0') == std::string::npos ? 0 : decimal.IntDigits - 1;
  std::string text = digits.substr(0, 1);
  if (Significant > 1) text += "." + digits.substr(1);
  std::string power = std::to_string(std::abs(exponent));
  if (power.size() < 3) power.insert(0, 3 - power.size(), '0');
  return WithSign(Value, text + (exponent < 0 ? "E-" : "E+") + power);
}

// The shorter of fixed and scientific with Significant digits, trailing zeros removed, as
// Delphi writes it: scientific when the value has more integral digits than Significant or is
// below 0.0001; the exponent without "+" and without leading zeros (1E20, 1.5E-7).
std::string GeneralText(double Value, int Significant) {
  TDecimalDigits decimal(Value);
  decimal.RoundTo(Significant);
  std::string digits = decimal.Digits;
  const std::size_t last = digits.find_last_not_of('0');
  if (last == std::string::npos) return "0";
  digits.resize(last + 1);
  const int intDigits = decimal.IntDigits;
  std::string text;
  if (intDigits > Significant || intDigits < -3) {
    text = digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    text += "E" + std::to_string(intDigits - 1);
  } else if (intDigits <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-intDigits), '0') + digits;
  } else {
    const std::size_t integral = static_cast<std::size_t>(intDigits);
    if (digits.size() < integral) digits.append(integral - digits.size(), '0');
    text = digits.substr(0, integral);
    if (digits.size() > integral) text += "." + digits.substr(integral);
  }
  return WithSign(Value, text);
}

std::string FloatText(char Type, double Value, int Precision) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
  switch (Type) {
    case 'E':
      // Delphi: Precision significant digits (15 by default).
      return ExponentText(Value, Precision < 0 ? 15 : std::clamp(Precision, 1, 18));
    case 'F':
    case 'N':
    case 'M': {
      const int decimals = Precision < 0 ? 2 : std::min(Precision, 18);
      std::string text = FixedText(Value, decimals);
      if (Type == 'F') return text;
      text = WithThousands(text);
      if (Type == 'M') {
        return text[0] == '-' ? "-$" + text.substr(1) : "$" + text;
      }
      return text;
    }
    default:  // 'G'
      return GeneralText(Value, Precision < 0 ? 15 : std::clamp(Precision, 1, 18));
  }
}

struct TSpecifier {
  bool LeftJustify = false;
  int Width = -1;
  int Precision = -1;
  char Type = 0;
};

}  // namespace

std::string FormatArgs(std::string_view Fmt, std::span<const TFormatArg> Args) {
  std::string out;
  out.reserve(Fmt.size() + 16 * Args.size());
  std::size_t next = 0;  // the argument an unindexed specifier takes
  std::size_t i = 0;

  auto takeArg = [&]() -> const TFormatArg& {
    if (next >= Args.size()) RaiseNoArgument(Fmt);
    return Args[next++];
  };
  // A number of the specifier, or "*" taking an integer argument; -1 when absent.
  auto readNumber = [&]() -> int {
    if (i < Fmt.size() && Fmt[i] == '*') {
      ++i;
      const TFormatArg& arg = takeArg();
      if (arg.Kind() != TKind::Integer) RaiseInvalid(Fmt);
      return static_cast<int>(arg.AsInt());
    }
    if (i >= Fmt.size() || Fmt[i] < '0' || Fmt[i] > '9') return -1;
    long value = 0;
    while (i < Fmt.size() && Fmt[i] >= '0' && Fmt[i] <= '9') {
      value = value * 10 + (Fmt[i++] - '0');
      if (value > 1'000'000) RaiseInvalid(Fmt);
    }
    return static_cast<int>(value);
  };

  while (i < Fmt.size()) {
    const std::size_t percent = Fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(Fmt.substr(i));
      break;
    }
    out.append(Fmt.substr(i, percent - i));
    i = percent + 1;
    if (i >= Fmt.size()) RaiseInvalid(Fmt);
    if (Fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }

    TSpecifier conv;
    int number = readNumber();
    if (i < Fmt.size() && Fmt[i] == ':') {
      if (number < 0) RaiseInvalid(Fmt);
      next = static_cast<std::size_t>(number);
      ++i;
      number = -1;
    }
    if (number < 0) {
      if (i < Fmt.size() && Fmt[i] == '-') {
        conv.LeftJustify = true;
        ++i;
      }
      number = readNumber();
    }
    conv.Width = number;
    if (i < Fmt.size() && Fmt[i] == '.') {
      ++i;
      conv.Precision = readNumber();
      if (conv.Precision < 0) conv.Precision = 0;
    }
    if (i >= Fmt.size()) RaiseInvalid(Fmt);
    conv.Type = static_cast<char>(std::toupper(static_cast<unsigned char>(Fmt[i++])));

    const TFormatArg& arg = takeArg();
    std::string text;
    switch (conv.Type) {
      case 'D':
      case 'U': {
        if (arg.Kind() != TKind::Integer && arg.Kind() != TKind::Int64) RaiseInvalid(Fmt);
        std::int64_t value = arg.AsInt();
        bool negative = false;
        std::uint64_t magnitude;
        if (conv.Type == 'U') {
          magnitude = arg.Kind() == TKind::Integer ? static_cast<std::uint32_t>(value) : static_cast<std::uint64_t>(value);
        } else {
          negative = value < 0;
          magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        }
        text = WithMinDigits(std::to_string(magnitude), conv.Precision);
        if (negative) text.insert(0, 1, '-');
        break;
      }
      case 'X': {
        if (arg.Kind() != TKind::Integer && arg.Kind() != TKind::Int64) RaiseInvalid(Fmt);
        const std::uint64_t bits = arg.Kind() == TKind::Integer ? static_cast<std::uint32_t>(arg.AsInt())
                                                                : static_cast<std::uint64_t>(arg.AsInt());
        text = WithMinDigits(Hex(bits), conv.Precision);
        break;
      }
      case 'E':
      case 'F':
      case 'G':
      case 'N':
      case 'M':
        if (arg.Kind() != TKind::Float) RaiseInvalid(Fmt);
        text = FloatText(conv.Type, arg.AsFloat(), conv.Precision);
        break;
      case 'P':
        if (arg.Kind() != TKind::Pointer) RaiseInvalid(Fmt);
        text = WithMinDigits(Hex(static_cast<std::uint64_t>(arg.AsInt())), 2 * static_cast<int>(sizeof(void*)));
        break;
      case 'S':
        if (arg.Kind() != TKind::String) RaiseInvalid(Fmt);
        text = arg.AsText();
        if (conv.Precision >= 0) text.resize(Utf8PrefixForUnits(text, static_cast<std::size_t>(conv.Precision)));
        break;
      default:
        RaiseInvalid(Fmt);
    }
    const std::size_t length = Utf16Length(text);
    if (conv.Width > 0 && length < static_cast<std::size_t>(conv.Width)) {
      const std::string pad(static_cast<std::size_t>(conv.Width) - length, ' ');
      text = conv.LeftJustify ? text + pad : pad + text;
    }
    out += text;
  }
  return out;
}

}  // namespace QNUtils
