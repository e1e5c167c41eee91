// The system's event log, where a service reports what an administrator must see without its
// technical log: its fatal errors and its stop. Entries go to syslog(3) under the service's name,
// errors at LOG_ERR, the success entry at LOG_NOTICE, so that the journal of the unit shows them.
// Safe for concurrent use.
#pragma once

#include <string>

namespace QNPlatform {

enum class TEventType { Success, Error };

class IEventLog {
 public:
  IEventLog() = default;
  IEventLog(const IEventLog&) = delete;
  IEventLog& operator=(const IEventLog&) = delete;
  virtual ~IEventLog() = default;

  // Message is written as it is (never read as a format). Never raises: a log that cannot be
  // written loses the entry.
  virtual void Write(TEventType Type, const std::string& Message) = 0;
};

// syslog(3) with Source as the ident, the daemon facility and the process id in each entry. One
// object a process: the ident is the process's while it lives.
class TSyslogEventLog : public IEventLog {
 public:
  explicit TSyslogEventLog(std::string Source);
  ~TSyslogEventLog() override;

  void Write(TEventType Type, const std::string& Message) override;

 private:
  // openlog keeps the pointer: the text must outlive every entry.
  const std::string FSource;
};

}  // namespace QNPlatform
