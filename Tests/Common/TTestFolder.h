// Temporary folders for tests, and the small file helpers the tests build their trees with.
// A TTempFolder is a fresh folder, reached by its real path, removed with everything in it
// (read-only folders too) at its end. A TTestFolder also points every folder variable the suites
// read (settings, run and data folders, TMPDIR) inside it while it lives, so that tests run in
// parallel never share a file. Tests of one process run one after the other, so changing the
// environment here is safe; a folder is used by one thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QNTests {

// Writes Bytes to the file Path (its folders created, an earlier file replaced); returns Path.
inline std::string WriteFile(const std::string& Path, std::string_view Bytes) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  return Path;
}

inline std::string WriteFile(const std::string& Path, const std::vector<std::uint8_t>& Bytes) {
  return WriteFile(Path,
                   std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
}

// The content of the file Path; empty when it cannot be read.
inline std::string ReadFile(const std::string& Path) {
  std::ifstream file(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& Path) {
  const std::string text = ReadFile(Path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class TTempFolder {
 public:
  // A new folder under the temporary folder ($TMPDIR or /tmp); throws std::runtime_error when
  // it cannot be made.
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlar-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    // The shell view does not follow links: the tree is reached by its real path.
    std::error_code failed;
    const std::filesystem::path real = std::filesystem::canonical(pattern, failed);
    FPath = failed ? pattern : real.string();
  }
  ~TTempFolder() {
    // A test may leave read-only folders behind; they must not stop the clean-up.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FPath, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Relative) const { return FPath + "/" + Relative; }
  // Writes Bytes to the file Relative (its folders created) and returns its path.
  std::string Write(const std::string& Relative, std::string_view Bytes) const {
    return WriteFile(*this / Relative, Bytes);
  }

 private:
  std::string FPath;
};

// The folder variables of the suites.
inline constexpr const char* FOLDER_VARIABLES[] = {"QUENLAR_MACHINE_DIR", "QUENLAR_RUN_DIR", "XDG_CONFIG_HOME",
                                                   "XDG_DATA_HOME",       "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR",
                                                   "TMPDIR"};

class TTestFolder : public TTempFolder {
 public:
  // Points each folder variable at a folder of its own inside (see Folder), made already; the
  // earlier values come back at the end.
  TTestFolder() {
    for (const char* name : FOLDER_VARIABLES) {
      const char* old = std::getenv(name);
      FSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      const std::string folder = Folder(name);
      std::filesystem::create_directories(folder);
      setenv(name, folder.c_str(), 1);
    }
  }
  ~TTestFolder() {
    for (const auto& [name, value] : FSaved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // The folder the variable Variable (one of FOLDER_VARIABLES) points to: "<Path>/env/<Variable>".
  std::string Folder(const std::string& Variable) const { return *this / ("env/" + Variable); }

  // For a test that root runs partly as another user: "<Path>/home", made and given to User and
  // Group, with the test folder opened for that user to reach it. "" when it cannot be given.
  std::string HomeOf(uid_t User, gid_t Group) const {
    const std::string home = *this / "home";
    std::error_code failed;
    std::filesystem::create_directories(home, failed);
    std::filesystem::permissions(Path(), std::filesystem::perms(0755), failed);
    return chown(home.c_str(), User, Group) == 0 ? home : std::string();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

}  // namespace QNTests
