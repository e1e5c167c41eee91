#include "Platform/Files/UPrivateFolder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Files/UFolders.h"
#include "QNUtils/UExceptions.h"

namespace QNPlatform {

namespace {

[[noreturn]] void RaiseFileError(const std::string& Path, int Error) {
  throw QNUtils::EOSError(Path + ": " + QNUtils::SysErrorMessage(Error), Error);
}

}  // namespace

TPrivateFolder::TPrivateFolder(std::string_view Prefix) {
  std::string path = WithoutTrailingSlash(TempDir()) + "/" + std::string(Prefix) + "XXXXXX";
  if (!mkdtemp(path.data())) RaiseFileError(path, errno);
  FPath = path;
  FFolder.Reset(open(FPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!FFolder.IsOpen()) {
    const int error = errno;
    rmdir(FPath.c_str());
    RaiseFileError(FPath, error);
  }
}

TPrivateFolder::~TPrivateFolder() {
  if (FKeep) return;
  for (const std::string& name : FNames) unlinkat(FFolder.Get(), name.c_str(), 0);
  FFolder.Close();
  rmdir(FPath.c_str());
}

void TPrivateFolder::Create(const std::string& Name, mode_t Mode, TFileDescriptor& Fd) {
  Fd.Reset(openat(FFolder.Get(), Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode));
  if (!Fd.IsOpen()) RaiseFileError(FPath + "/" + Name, errno);
  FNames.push_back(Name);
}

}  // namespace QNPlatform
