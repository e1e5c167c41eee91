// The event log of tests: it keeps the entries written, in order. Safe for concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Platform/EventLog/UEventLog.h"

namespace QNPlatform {

class TFakeEventLog : public IEventLog {
 public:
  struct TEntry {
    TEventType Type;
    std::string Message;
    bool operator==(const TEntry&) const = default;
  };

  void Write(TEventType Type, const std::string& Message) override;
  std::vector<TEntry> Entries() const;

 private:
  mutable std::mutex FLock;
  std::vector<TEntry> FEntries;
};

}  // namespace QNPlatform
