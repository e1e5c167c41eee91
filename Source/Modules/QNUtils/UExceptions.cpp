#include "QNUtils/UExceptions.h"

#include <cstring>

namespace QNUtils {

std::string SysErrorMessage(int ErrorCode) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(ErrorCode, buffer, sizeof buffer);
  return text;
}

void RaiseLastOSError(int ErrorCode) {
  throw EOSError("System Error.  Code: " + std::to_string(ErrorCode) + ".\n" + SysErrorMessage(ErrorCode),
                 ErrorCode);
}

}  // namespace QNUtils
