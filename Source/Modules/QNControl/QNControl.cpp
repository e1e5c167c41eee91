// QNControl: the console program that installs, starts, stops and removes the scheduler service
// as a systemd unit. Run as root; the exit code tells the result.
#include <string>
#include <vector>

#include "Platform/ServiceControl/USystemdServiceManager.h"
#include "QNControl/UControl.h"

int main(int argc, char** argv) {
  QNPlatform::TSystemdServiceManager services;
  const std::vector<std::string> params(argv + 1, argv + argc);
  return QNControl::RunControl(params, QNControl::SystemContext(services));
}
