#include "QNShellHelper/UUTCHelper.h"

#include <limits>

#include "QNShellHelper/UVolumeInfo.h"
#include "QNUtils/UExceptions.h"

namespace QNShellHelper {
namespace {

constexpr std::int64_t UnixFileTimeSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
constexpr std::int64_t FileTimePerSecond = 10'000'000;
constexpr std::int64_t EpsilonMSecs = 1'728;                  // 0.00002 day
constexpr std::int64_t MSecsPerHour = 3'600'000;
// 10000-01-01 00:00 UTC as FILETIME: later values have no date-time.
constexpr TFileTime MaxFileTime = 2'650'467'744'000'000'000ull;

}  // namespace

std::shared_ptr<ICompareFileTimeParams> TUTCHelper::GetCompareFileTimeFunction(std::string_view AFormatSyle) {
  if (TVolumeInfo::IsNativeUTCFormat(AFormatSyle)) return std::make_shared<TCompareFileTimeParams>(0, 0);
  return std::make_shared<TCompareFileTimeParams>(2, 1);
}

bool TUTCHelper::SameFileTime(TDateTime LValue, TDateTime RValue, int Tolerance, int OptTimeShiftHours) {
  if (Tolerance < 0) return true;
  const std::int64_t left = QNUtils::DateTimeToMSecs(LValue);
  const std::int64_t right = QNUtils::DateTimeToMSecs(RValue);
  const std::int64_t d = left > right ? left - right : right - left;
  const std::int64_t tolerance = static_cast<std::int64_t>(Tolerance) * 1000;
  if (d <= EpsilonMSecs || d <= tolerance) return true;
  if (OptTimeShiftHours > 0) {
    const std::int64_t e = d - OptTimeShiftHours * MSecsPerHour;
    if (e >= 0 && e <= tolerance + EpsilonMSecs) return true;
  }
  return false;
}

TTimeResult TUTCHelper::CompareFileTime(TDateTime LValue, TDateTime RValue, int Tolerance, int OptTimeShiftHours) {
  if (LValue == RValue) return TTimeResult::Egal;
  if (!(LValue.Value > 0)) return TTimeResult::LeftInvalid;
  if (!(RValue.Value > 0)) return TTimeResult::RightInvalid;
  if (!SameFileTime(LValue, RValue, Tolerance, OptTimeShiftHours)) {
    return QNUtils::DateTimeToMSecs(RValue) > QNUtils::DateTimeToMSecs(LValue) ? TTimeResult::RigthNewer
                                                                               : TTimeResult::LeftNewer;
  }
  return TTimeResult::Egal;
}

TTimeResult TUTCHelper::CompareFileTime(TDateTime LValue, TDateTime RValue, const ICompareFileTimeParams* Params) {
  QNUtils::QNAssert(Params != nullptr, "UUTCHelper: missing file time comparison parameters");
  return CompareFileTime(LValue, RValue, Params->GetTolerance(), Params->GetOptShiftHours());
}

std::int64_t TUTCHelper::SafeFileTimeToUnix(TFileTime FileTime) {
  if (FileTime == 0) return 0;
  return static_cast<std::int64_t>(FileTime / FileTimePerSecond) - UnixFileTimeSeconds;
}

TFileTime TUTCHelper::SafeUnixToFileTime(std::int64_t AValue) {
  constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / FileTimePerSecond - UnixFileTimeSeconds;
  // Before 1601 or past the range there is no FILETIME: "no time".
  if (AValue == 0 || AValue < -UnixFileTimeSeconds || AValue > maxSeconds) return 0;
  return static_cast<TFileTime>((AValue + UnixFileTimeSeconds) * FileTimePerSecond);
}

TDateTime TUTCHelper::SafeUnixToDateTime(std::int64_t AValue) {
  constexpr std::int64_t limit = 253'402'300'800;  // 10000-01-01 in Unix seconds
  if (AValue == 0 || AValue >= limit || AValue <= -limit) return TDateTime();
  return QNUtils::UnixMSecsToDateTime(AValue * 1000);
}

std::int64_t TUTCHelper::SafeDateTimeToUnix(TDateTime AValue) {
  if (AValue.Value == 0) return 0;
  // Whole seconds, the fraction cut off as SafeFileTimeToUnix does, so that a date-time and the
  // FILETIME it came from give the same second.
  const std::int64_t msecs = QNUtils::DateTimeToUnixMSecs(AValue);
  return msecs >= 0 ? msecs / 1000 : -((-msecs + 999) / 1000);
}

TDateTime TUTCHelper::SafeFileTimeToDateTime(TFileTime FileTime) {
  if (FileTime == 0 || FileTime >= MaxFileTime) return TDateTime();
  return QNUtils::FileTimeToDateTime(FileTime);
}

std::string TUTCHelper::SafeDateTimeToStr(TDateTime AValue) {
  if (AValue.Value == 0) return {};
  return QNUtils::FormatDateTime("ddddd tt", AValue);
}

std::string TUTCHelper::SafeUTCDateTimeToLocalStr(TDateTime AValue) {
  if (AValue.Value == 0) return {};
  return QNUtils::FormatDateTime("ddddd tt", QNUtils::UTCToLocal(AValue));
}

}  // namespace QNShellHelper
