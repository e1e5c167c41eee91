#include "Platform/EventLog/UFakeEventLog.h"

namespace QNPlatform {

void TFakeEventLog::Write(TEventType Type, const std::string& Message) {
  std::lock_guard guard(FLock);
  FEntries.push_back({Type, Message});
}

std::vector<TFakeEventLog::TEntry> TFakeEventLog::Entries() const {
  std::lock_guard guard(FLock);
  return FEntries;
}

}  // namespace QNPlatform
