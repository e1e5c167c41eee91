#include "Platform/NetShares/UNetShares.h"

#include "QNUtils/UFormat.h"

namespace QNPlatform {

std::string NetErrorText(TNetResult Code) {
  switch (Code) {
    case NET_NO_ERROR:
      return "The operation completed successfully.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_BAD_NETPATH:
      return "The network path was not found.";
    case ERROR_BAD_NET_NAME:
      return "The network name cannot be found.";
    case ERROR_ALREADY_ASSIGNED:
      return "The local device name is already in use.";
    case ERROR_INVALID_PASSWORD:
      return "The network password is not correct.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_BAD_DEVICE:
      return "The device name is invalid.";
    case ERROR_DEVICE_ALREADY_REMEMBERED:
      return "The local device name has a remembered connection to another network resource.";
    case ERROR_EXTENDED_ERROR:
      return "A network-specific error occurred.";
    case ERROR_SESSION_CREDENTIAL_CONFLICT:
      return "The share is already connected under another user name; connections to one share "
             "under two "
             "user names are not allowed.";
    case ERROR_NO_NETWORK:
      return "The network is not present or not started.";
    case ERROR_LOGON_FAILURE:
      return "The user name or password is incorrect.";
    case ERROR_NOT_CONNECTED:
      return "This network connection does not exist.";
    case ERROR_OPEN_FILES:
      return "This network connection has files open.";
    default:
      return QNUtils::Format("Network error %d.", Code);
  }
}

bool IsDriveName(const std::string& Name) {
  return Name.size() == 2 && Name[1] == ':' &&
         ((Name[0] >= 'A' && Name[0] <= 'Z') || (Name[0] >= 'a' && Name[0] <= 'z'));
}

}  // namespace QNPlatform
