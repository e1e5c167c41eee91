// What the benchmarks of whole transfers share: a process's resident high-water mark over a run,
// and cold starts (a file's pages written out and dropped from the page cache).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace QNBench {

// A field of /proc/<Pid>/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
inline std::int64_t StatusKiB(const std::string& Pid, const char* Field) {
  std::ifstream status("/proc/" + Pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(Field, 0) == 0) return std::stoll(line.substr(std::strlen(Field)));
  return 0;
}

// Measures a process's resident peak over a run (this one unless a pid is given): the high-water
// mark starts again from the present size when it is made.
class TPeakMemory {
 public:
  explicit TPeakMemory(pid_t Pid = 0) : FPid(Pid ? std::to_string(Pid) : "self"), FBefore(StatusKiB(FPid, "VmRSS:")) {
    std::ofstream("/proc/" + FPid + "/clear_refs") << "5";
  }
  // The peak above the size at the start.
  double MiB() const { return static_cast<double>(StatusKiB(FPid, "VmHWM:") - FBefore) / 1024.0; }
  // The peak itself.
  double TotalMiB() const { return static_cast<double>(StatusKiB(FPid, "VmHWM:")) / 1024.0; }

 private:
  std::string FPid;
  std::int64_t FBefore;
};

// Written pages first reach the disk, or DONTNEED would leave them cached.
inline void DropFromCache(const std::string& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

inline void DropTreeFromCache(const std::string& Folder) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder, failed))
    if (entry.is_regular_file(failed) && !entry.is_symlink(failed)) DropFromCache(entry.path().string());
}

}  // namespace QNBench
