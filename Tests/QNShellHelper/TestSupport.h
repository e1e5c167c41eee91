// A temporary folder per test, with the suite's settings, run and data folders pointed into it,
// and small file helpers for building trees.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace QNShellHelperTest
