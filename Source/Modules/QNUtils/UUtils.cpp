#include "QNUtils/UUtils.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "QNUtils/UExceptions.h"

namespace QNUtils {

std::string ModuleFileName() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length < 0) RaiseLastOSError(errno);
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string ModuleBaseDir() {
  const std::string file = ModuleFileName();
  return file.substr(0, file.rfind('/') + 1);
}

// Placeholder until the settings store lands: every value is missing and writes are dropped.
std::string RegReadString(TRootKey, std::string_view, std::string_view, std::string_view Default) {
  return std::string(Default);
}
int RegReadInteger(TRootKey, std::string_view, std::string_view, int Default) { return Default; }
void RegWriteString(TRootKey, std::string_view, std::string_view, std::string_view) {}
void RegWriteInteger(TRootKey, std::string_view, std::string_view, int) {}

}  // namespace QNUtils
