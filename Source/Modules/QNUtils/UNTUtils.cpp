#include "QNUtils/UNTUtils.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Platform/Power/UPower.h"

namespace QNUtils {

bool GetCurrentUserSid(char* Buffer, std::size_t& Size) {
  const std::string sid = CurrentUserSid();
  if (!Buffer || Size < sid.size() + 1) return false;
  std::memcpy(Buffer, sid.c_str(), sid.size() + 1);
  Size = sid.size() + 1;
  return true;
}

std::string CurrentUserSid() { return std::to_string(geteuid()); }

bool ShutDown(std::string_view MachineName, std::string_view Message, unsigned Timeout, bool Force, bool Reboot) {
  if (!MachineName.empty() && MachineName != "localhost" && MachineName != GetComputerName()) return false;
  QNPlatform::TShutdownRequest request;
  request.Message = std::string(Message);
  request.TimeoutSeconds = Timeout;
  request.Force = Force;
  request.Reboot = Reboot;
  return QNPlatform::PowerControl()->ShutDown(request);
}

bool CreateAsyncPipe(int& ReadPipe, int& WritePipe, std::size_t Size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // The kernel rounds the size up to a page; a refused size keeps the default, which is larger.
  fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(Size == 0 ? 4096 : Size));
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ReadPipe = fds[0];
  WritePipe = fds[1];
  return true;
}

std::string GetComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "Not detected!";
  return name;
}

std::string GetCurrentUserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

}  // namespace QNUtils
