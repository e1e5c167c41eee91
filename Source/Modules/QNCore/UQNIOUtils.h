// The path joiner that the directory iterator, the tree comparator and the local-folder engine
// all use, so that a relative path built in one place is the same text in another (exclusions
// and pruning compare these texts). Class methods only; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace QNCore {

class TQNPath {
 public:
  TQNPath() = delete;

  // Paths are POSIX paths: '/' is the only separator. '\' and ':' are ordinary characters of a
  // Linux name, so a name ending with one of them is joined like any other name.
  static bool IsPathSeparator(char C) { return C == '/'; }
  // "" and B give B; A and "" give A; A ending with '/' gives A + B; else A + '/' + B.
  // A NUL character cannot be part of a path (the system would cut the path there): it raises
  // EArgumentException "Illegal characters in path".
  static std::string DoCombineEx(std::string_view A, std::string_view B);
  // DoCombineEx, whose failures are raised again as an Exception with the text
  // "%s in TPath('%s','%s')" (the message, A, B).
  static std::string CombineEx(std::string_view A, std::string_view B);
};

}  // namespace QNCore
