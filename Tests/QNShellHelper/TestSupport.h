// What the shell tests need beyond the common test helpers: reading an open file, mount table
// lines in the kernel's form, and the open file descriptors of the process.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace QNShellHelperTest {

inline std::string ReadHandle(int Handle) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = pread(Handle, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// One mount table line in the kernel's form.
inline std::string MountLine(int Id, const std::string& MountPoint, const std::string& FileSystem,
                             const std::string& Source) {
  return std::to_string(Id) + " 1 8:" + std::to_string(Id) + " / " + MountPoint +
         " rw,relatime shared:" + std::to_string(Id) + " - " + FileSystem + " " + Source + " rw\n";
}

// The file descriptors the process holds now.
inline int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    --count;  // the listing's own
  }
  return count;
}

}  // namespace QNShellHelperTest
