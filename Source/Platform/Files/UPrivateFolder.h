// A folder of one program run that no other user can reach: made new under the temporary folder
// (mkdtemp, mode 0700), its files created new inside it through its descriptor (never over an
// existing file, never through a link), so that what a program downloads there and then starts
// cannot be swapped by anyone else. Not copyable; one thread uses it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Process/UFileDescriptor.h"

namespace QNPlatform {

class TPrivateFolder {
 public:
  // Makes "<TempDir>/<Prefix>XXXXXX". Raises QNUtils::EOSError (with the errno) when the folder
  // cannot be made or opened.
  explicit TPrivateFolder(std::string_view Prefix);
  // Removes the files it created and the folder, unless Keep was called.
  ~TPrivateFolder();
  TPrivateFolder(const TPrivateFolder&) = delete;
  TPrivateFolder& operator=(const TPrivateFolder&) = delete;

  const std::string& Path() const { return FPath; }
  // Creates the file Name, new, for reading and writing, into Fd. Raises QNUtils::EOSError.
  void Create(const std::string& Name, mode_t Mode, TFileDescriptor& Fd);
  // What the folder holds outlives it (a program started from it still needs its files).
  void Keep() { FKeep = true; }

 private:
  std::string FPath;
  TFileDescriptor FFolder;
  std::vector<std::string> FNames;
  bool FKeep = false;
};

}  // namespace QNPlatform
