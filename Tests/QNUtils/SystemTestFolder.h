// A temporary folder for one test with the settings roots, run folders and data folders pointed
// into it (tests run in parallel), removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "UTempFolder.h"

class TSystemTestFolder : public TTempFolder {
 public:
  TSystemTestFolder() {
    setenv("QUENLAR_MACHINE_DIR", (*this / "machine").c_str(), 1);
    setenv("QUENLAR_RUN_DIR", (*this / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*this / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (*this / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (*this / "runtime").c_str(), 1);
  }
  ~TSystemTestFolder() {
    // A test may leave read-only folders behind; they must not stop the clean-up.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(), ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
  }

  std::string operator/(const std::string& Name) const { return Path() + "/" + Name; }

  // Writes Text to the file Name (its folders created) and returns its path.
  std::string Write(const std::string& Name, const std::string& Text) const {
    std::filesystem::create_directories(std::filesystem::path(*this / Name).parent_path());
    return TTempFolder::Write(Name, Text);
  }
};
