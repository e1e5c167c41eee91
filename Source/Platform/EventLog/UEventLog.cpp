#include "Platform/EventLog/UEventLog.h"

#include <syslog.h>

#include <utility>

namespace QNPlatform {

TSyslogEventLog::TSyslogEventLog(std::string Source) : FSource(std::move(Source)) {
  openlog(FSource.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

TSyslogEventLog::~TSyslogEventLog() {
  closelog();
}

void TSyslogEventLog::Write(TEventType Type, const std::string& Message) {
  syslog(Type == TEventType::Error ? LOG_ERR : LOG_NOTICE, "%s", Message.c_str());
}

}  // namespace QNPlatform
