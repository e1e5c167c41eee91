// A temporary folder for one test, with the settings roots, run folders and trash pointed into it
// (tests run in parallel), removed with everything in it at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TSystemTestFolder {
 public:
  TSystemTestFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quenlar-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
    setenv("QUENLAR_MACHINE_DIR", (FPath + "/machine").c_str(), 1);
    setenv("QUENLAR_RUN_DIR", (FPath + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (FPath + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (FPath + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (FPath + "/runtime").c_str(), 1);
  }
  TSystemTestFolder(const TSystemTestFolder&) = delete;
  TSystemTestFolder& operator=(const TSystemTestFolder&) = delete;
  ~TSystemTestFolder() {
    std::error_code ignored;
    // Read-only entries made by a test must not stop the clean-up.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(FPath, ignored);
  }

  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

  // Writes Text to the file Name in the folder and returns its path.
  std::string Write(const std::string& Name, const std::string& Text) const {
    const std::string path = *this / Name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << Text;
    return path;
  }

 private:
  std::string FPath;
};
