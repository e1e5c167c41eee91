// A temporary folder per test, with the suite's settings, run and data folders pointed into it,
// small file helpers for building trees, and the means to look at the process: its open file
// descriptors and the lines of its technical log.
#pragma once

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QNUtils/ULogger.h"
#include "QNUtils/UUtils.h"

extern char** environ;

namespace QNShellHelperTest {

class TTempFolder {
 public:
  TTempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/qnshell-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    char real[PATH_MAX];
    // The shell view does not follow links: the tree is reached by its real path.
    FPath = realpath(pattern.c_str(), real) ? real : pattern;
    for (const char* name : {"QUENLAR_MACHINE_DIR", "QUENLAR_RUN_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* old = std::getenv(name);
      FSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      const std::string folder = FPath + "/env/" + name;
      std::filesystem::create_directories(folder);
      setenv(name, folder.c_str(), 1);
    }
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  ~TTempFolder() {
    for (const auto& [name, value] : FSaved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Relative) const { return FPath + "/" + Relative; }

 private:
  std::string FPath;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

inline void WriteFile(const std::string& Path, const std::string& Text) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary) << Text;
}

inline std::string ReadFile(const std::string& Path) {
  std::ifstream file(Path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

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
  return std::to_string(Id) + " 1 8:" + std::to_string(Id) + " / " + MountPoint + " rw,relatime shared:" +
         std::to_string(Id) + " - " + FileSystem + " " + Source + " rw\n";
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

// Runs the disabled test Name of this program alone in a child process, so that the technical log
// starts inside that test's temporary folder; true when it passed.
inline bool RunAlone(const std::string& Name) {
  std::string program = QNUtils::ModuleFileName(), filter = "--gtest_filter=" + Name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lines of the process's technical log at Level ("WARN", "ERRO" ...) that end with Message,
// once at least Count of them are there or after 20 s (the log is written by a thread of its own).
// Valid in a test run by RunAlone, whose log lies in its temporary folder.
inline std::vector<std::string> LogLines(const std::string& Level, const std::string& Message,
                                         std::size_t Count = 1) {
  const std::string program = QNUtils::ModuleFileName();
  const std::string file =
      QNUtils::TLogger::GetLogDir() + "/" + program.substr(program.rfind('/') + 1) + ".00.log";
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 400 && lines.size() < Count; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines.clear();
    std::istringstream text(ReadFile(file));
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find(" " + Level + " [") != std::string::npos && line.ends_with(Message))
        lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace QNShellHelperTest
