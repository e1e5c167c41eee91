#include "QNUtils/UFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

using namespace QNUtils;

TEST(Format, SmokeLogLine) {
  EXPECT_EQ(Format("%0:s %2:4.4s [%1:6x] %3:s", "T", 0x1A2B, "WARNING", "msg"), "T WARN [  1A2B] msg");
  EXPECT_THROW(Format("%d", "text"), EConvertError);
}

namespace {

struct TFormatCase {
  const char* Name;
  std::function<std::string()> Run;
  const char* Expected;
};

}  // namespace

TEST(Format, TableOfCases) {
  const TFormatCase cases[] = {
      // The technical log's line and file name.
      {"log line", [] { return Format("%0:s %2:4.4s [%1:6x] %3:s", "2026-03-05", 0xABC, "INFO", "m"); },
       "2026-03-05 INFO [   ABC] m"},
      {"level cut to four", [] { return Format("%0:4.4s|%0:4.4s", "ERROR"); }, "ERRO|ERRO"},
      {"short level padded", [] { return Format("[%4.4s]", "AB"); }, "[  AB]"},
      {"wide thread id", [] { return Format("[%6x]", 0x1234567); }, "[1234567]"},
      {"file name", [] { return Format("%s.%2.2d.log", "QNClient", 0); }, "QNClient.00.log"},
      {"file name 31", [] { return Format("%s.%2.2d.log", "QNClient", 31); }, "QNClient.31.log"},
      {"file name extra args", [] { return Format("%s.%2.2d.log", "QNClient", 7, "tag"); }, "QNClient.07.log"},
      // Integers.
      {"hex eight digits", [] { return Format("%08.8x", 5); }, "00000005"},
      {"dword twice", [] { return Format("%d(%08.8x)", 5, 5); }, "5(00000005)"},
      {"hresult", [] { return Format("%08.8x", static_cast<std::int32_t>(0x80004005u)); }, "80004005"},
      {"hex of -1 Integer", [] { return Format("%x", -1); }, "FFFFFFFF"},
      {"hex of -1 Int64", [] { return Format("%x", std::int64_t{-1}); }, "FFFFFFFFFFFFFFFF"},
      {"lower-case type", [] { return Format("%X|%x", 255, 255); }, "FF|FF"},
      {"left aligned", [] { return Format("%-8d|", 42); }, "42      |"},
      {"right aligned", [] { return Format("%8d|", -42); }, "     -42|"},
      {"precision pads digits", [] { return Format("%.3d", -7); }, "-007"},
      {"unsigned of -1", [] { return Format("%u", -1); }, "4294967295"},
      {"cardinal stays positive", [] { return Format("%d", 4000000000u); }, "4000000000"},
      {"int64", [] { return Format("%d", std::int64_t{-9000000000}); }, "-9000000000"},
      {"width smaller than text", [] { return Format("%2d", 12345); }, "12345"},
      // Floats.
      {"fixed", [] { return Format("%5.2f", 3.14159); }, " 3.14"},
      {"fixed default two", [] { return Format("%f", 2.0); }, "2.00"},
      {"number no decimals", [] { return Format("%.0n", 1234567.0); }, "1,234,567"},
      {"number rounds half away", [] { return Format("%.0n", 1234.5); }, "1,235"},
      {"number negative", [] { return Format("%.1n", -1234.25); }, "-1,234.3"},
      {"number small", [] { return Format("%.0n", 999.0); }, "999"},
      {"fixed half away from zero", [] { return Format("%.2f", 0.125); }, "0.13"},
      {"fixed negative half", [] { return Format("%.0f", -2.5); }, "-3"},
      {"general", [] { return Format("%g", 0.5); }, "0.5"},
      {"general large", [] { return Format("%g", 1e20); }, "1E20"},
      {"general small", [] { return Format("%g", 1.5e-7); }, "1.5E-7"},
      // General rounds the decimal digits half away from zero, like fixed and exponent.
      {"general rounds half away", [] { return Format("%.2g", 0.125); }, "0.13"},
      {"general rounds half away above one", [] { return Format("%.3g", 1.125); }, "1.13"},
      {"general carries", [] { return Format("%.1g", 9.5); }, "1E1"},
      {"general drops trailing zeros", [] { return Format("%g", 2.5); }, "2.5"},
      {"general integral", [] { return Format("%g", 1234567.0); }, "1234567"},
      {"general ten thousandth is fixed", [] { return Format("%g", 0.0001); }, "0.0001"},
      {"general below it is scientific", [] { return Format("%g", 0.00001234); }, "1.234E-5"},
      {"general precision digits", [] { return Format("%.3g", 1234.0); }, "1.23E3"},
      {"general zero", [] { return Format("%g", 0.0); }, "0"},
      {"general negative", [] { return Format("%g", -0.75); }, "-0.75"},
      {"general nan", [] { return Format("%g", std::nan("")); }, "NAN"},
      {"exponent", [] { return Format("%e", 1234.5); }, "1.23450000000000E+003"},
      {"exponent precision", [] { return Format("%.3e", -0.00123); }, "-1.23E-003"},
      {"exponent rounds half away", [] { return Format("%.3e", 1.125); }, "1.13E+000"},
      {"exponent carries", [] { return Format("%.2e", 9.96); }, "1.0E+001"},
      {"exponent of zero", [] { return Format("%.2e", 0.0); }, "0.0E+000"},
      {"exponent large", [] { return Format("%.1e", 1.5e300); }, "2E+300"},
      // Texts.
      {"precision cuts text", [] { return Format("%.3s", "abcdef"); }, "abc"},
      {"precision counts characters", [] { return Format("%.2s|", "\xC3\xA9\xC3\xA9\xC3\xA9"); }, "\xC3\xA9\xC3\xA9|"},
      {"width counts characters", [] { return Format("%3s|", "\xC3\xA9"); }, "  \xC3\xA9|"},
      {"char", [] { return Format("%s", 'x'); }, "x"},
      {"percent", [] { return Format("100%%"); }, "100%"},
      {"percent between", [] { return Format("%d%%%s", 5, "x"); }, "5%x"},
      {"no specifier", [] { return Format("plain"); }, "plain"},
      // Indexes and stars.
      {"index reuse", [] { return Format("%0:s-%0:s-%1:s", "a", "b"); }, "a-a-b"},
      {"index then next", [] { return Format("%1:s %s %0:s %s", "a", "b", "c"); }, "b c a b"},
      {"star width", [] { return Format("%*d|", 5, 42); }, "   42|"},
      {"star left", [] { return Format("%-*d|", 5, 42); }, "42   |"},
      {"star precision", [] { return Format("%.*f", 1, 2.25); }, "2.3"},
      {"star index is absolute", [] { return Format("%*:s", 1, "a", "b"); }, "a"},
      {"fixed carries", [] { return Format("%.0f", 99.5); }, "100"},
      {"binary value below the half", [] { return Format("%.2f", 9.995); }, "9.99"},
      {"fixed below one", [] { return Format("%.3f", 0.0625); }, "0.063"},
      {"fixed rounds to zero", [] { return Format("%.1f", -0.04); }, "0.0"},
      {"fixed large", [] { return Format("%.1f", 123456789012.25); }, "123456789012.3"},
      {"fixed huge", [] { return Format("%.0f", 1e20); }, "100000000000000000000"},
      {"number millions", [] { return Format("%n", 1234567.891); }, "1,234,567.89"},
      {"money", [] { return Format("%m", -1234.5); }, "-$1,234.50"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(c.Run(), c.Expected) << c.Name;
    } catch (const std::exception& E) {
      ADD_FAILURE() << c.Name << ": " << E.what();
    }
  }
}

TEST(Format, ArgumentsThatDoNotFitRaise) {
  const struct {
    const char* Name;
    std::function<std::string()> Run;
    const char* Message;
  } cases[] = {
      {"%d with text", [] { return Format("%d", "text"); }, "Format '%d' invalid or incompatible with argument"},
      {"%s with integer", [] { return Format("%s", 5); }, "Format '%s' invalid or incompatible with argument"},
      {"%x with float", [] { return Format("%x", 1.5); }, "Format '%x' invalid or incompatible with argument"},
      {"%f with integer", [] { return Format("%f", 1); }, "Format '%f' invalid or incompatible with argument"},
      {"missing argument", [] { return Format("%s %s", "a"); }, "No argument for format '%s %s'"},
      {"no arguments", [] { return Format("%d"); }, "No argument for format '%d'"},
      {"index past the end", [] { return Format("%3:s", "a"); }, "No argument for format '%3:s'"},
      {"unknown type", [] { return Format("%k", 1); }, "Format '%k' invalid or incompatible with argument"},
      {"trailing percent", [] { return Format("50%", 1); }, "Format '50%' invalid or incompatible with argument"},
      {"cut specifier", [] { return Format("%-5", 1); }, "Format '%-5' invalid or incompatible with argument"},
      {"star with text", [] { return Format("%*d", "x", 1); }, "Format '%*d' invalid or incompatible with argument"},
      {"huge width", [] { return Format("%99999999d", 1); }, "Format '%99999999d' invalid or incompatible with argument"},
  };
  for (const auto& c : cases) {
    try {
      c.Run();
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), c.Message) << c.Name;
    }
  }
}
