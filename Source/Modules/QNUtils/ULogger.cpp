// Placeholder until the rotating file appender lands: lines are dropped.
#include "QNUtils/ULogger.h"

namespace QNUtils {

TLogger* TLogger::GetLogger() { return nullptr; }
void TLogger::Log(TLogType, std::string_view) {}
void TLogger::Exception(const std::exception&) {}
TLogType TLogger::GetLogType() { return TLogType::Info; }
std::string TLogger::GetLogDir() { return {}; }
void TLogger::LogHeaderInfo() {}
TLogger* Logger() { return TLogger::GetLogger(); }
void SetProgramDataLog(bool) {}

}  // namespace QNUtils
