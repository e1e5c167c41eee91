#include "QNShellHelper/UVSSVersionHelper.h"

#include "QNUtils/UFormat.h"

namespace QNShellHelper {

void CheckHResult(HRESULT Value, const char* Operation) {
  if (QNPlatform::Succeeded(Value)) return;
  throw EVSSError(QNUtils::Format("%s failed (0x%.8x)", Operation, static_cast<std::uint32_t>(Value)), Value);
}

}  // namespace QNShellHelper
