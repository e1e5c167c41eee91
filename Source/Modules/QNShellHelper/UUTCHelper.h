// File-time conversions that never fail on zero or invalid input, and the comparison of two
// last-write times under the rules of the file system that holds them (FAT keeps local times
// with two-second steps, so a time read back may be off by up to two seconds or by the hour of a
// daylight-saving change). Class methods only; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QNUtils/UDateUtils.h"

namespace QNShellHelper {

using QNUtils::TDateTime;
using QNUtils::TFileTime;

enum class TTimeResult { Egal, LeftNewer, RigthNewer, LeftInvalid, RightInvalid };

class ICompareFileTimeParams {
 public:
  virtual ~ICompareFileTimeParams() = default;
  virtual int GetTolerance() const = 0;      // seconds
  virtual int GetOptShiftHours() const = 0;  // hours
};

class TCompareFileTimeParams final : public ICompareFileTimeParams {
 public:
  TCompareFileTimeParams(int Tolerance, int OptShiftHours) : FTolerance(Tolerance), FOptShiftHours(OptShiftHours) {}
  int GetTolerance() const override { return FTolerance; }
  int GetOptShiftHours() const override { return FOptShiftHours; }

 private:
  int FTolerance;
  int FOptShiftHours;
};

class TUTCHelper {
 public:
  TUTCHelper() = delete;

  // Tolerance 2 and shift 1 for the local-time file systems (TVolumeInfo::IsNativeUTCFormat),
  // 0 and 0 for the others.
  static std::shared_ptr<ICompareFileTimeParams> GetCompareFileTimeFunction(std::string_view AFormatSyle);

  // Same within 1.728 s, within Tolerance seconds, or (OptTimeShiftHours > 0) when the
  // difference minus the shift lies in [0, Tolerance s + 1.728 s]; a negative Tolerance makes
  // every pair the same. Worked in whole milliseconds.
  static bool SameFileTime(TDateTime LValue, TDateTime RValue, int Tolerance, int OptTimeShiftHours);
  // Equal values are Egal (two zeros included); then a value not above 0 is invalid.
  static TTimeResult CompareFileTime(TDateTime LValue, TDateTime RValue, int Tolerance, int OptTimeShiftHours);
  // A missing Params is an internal consistency failure.
  static TTimeResult CompareFileTime(TDateTime LValue, TDateTime RValue, const ICompareFileTimeParams* Params);

  // 0 (and the zero FILETIME) mean "no time" in each direction. On Linux a file time of the
  // Unix epoch is a real time: it has a non-zero FILETIME and converts as any other.
  static std::int64_t SafeFileTimeToUnix(TFileTime FileTime);
  static TFileTime SafeUnixToFileTime(std::int64_t AValue);
  static TDateTime SafeUnixToDateTime(std::int64_t AValue);
  static std::int64_t SafeDateTimeToUnix(TDateTime AValue);
  // 0 for the zero FILETIME and for one beyond the calendar (year after 9999).
  static TDateTime SafeFileTimeToDateTime(TFileTime FileTime);
  // "ddddd tt"; empty for 0.
  static std::string SafeDateTimeToStr(TDateTime AValue);
  static std::string SafeUTCDateTimeToLocalStr(TDateTime AValue);
};

}  // namespace QNShellHelper
