#include "QNCore/UQNIOUtils.h"

#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"

namespace QNCore {

std::string TQNPath::DoCombineEx(std::string_view A, std::string_view B) {
  if (A.find('\0') != std::string_view::npos || B.find('\0') != std::string_view::npos) {
    throw QNUtils::EArgumentException("Illegal characters in path");
  }
  if (A.empty()) return std::string(B);
  if (B.empty()) return std::string(A);
  std::string path;
  path.reserve(A.size() + 1 + B.size());
  path.append(A);
  if (!IsPathSeparator(A.back())) path += '/';
  path.append(B);
  return path;
}

std::string TQNPath::CombineEx(std::string_view A, std::string_view B) {
  try {
    return DoCombineEx(A, B);
  } catch (const std::exception& e) {
    throw QNUtils::Exception(QNUtils::Format("%s in TPath('%s','%s')", e.what(), A, B));
  }
}

}  // namespace QNCore
