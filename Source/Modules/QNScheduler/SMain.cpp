// QNScheduler: the scheduler service, a foreground process of the systemd unit that QNControl
// installs. The exit code tells how it ended (see UService.h).
#include <iostream>
#include <string>
#include <vector>

#include "Platform/EventLog/UEventLog.h"
#include "Platform/ServiceHost/UServiceHost.h"
#include "QNScheduler/UService.h"

int main(int argc, char** argv) {
  // Before any thread: the stop signals must reach no thread but through this object.
  QNPlatform::TStopSignals stops;
  QNPlatform::TSyslogEventLog eventLog(QNScheduler::SERVICE_NAME);
  QNScheduler::TServiceContext context;
  context.EventLog = &eventLog;
  context.Stops = &stops;
  context.Messages = &std::cerr;
  const int code =
      QNScheduler::RunService(std::vector<std::string>(argv + 1, argv + argc), context);
  // A failed service may have left threads behind that its objects would wait for.
  if (code != QNScheduler::EXIT_STOPPED) QNScheduler::TServiceContext::EndProcess(code);
  return code;
}
