#include "Peer/UTestFolder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace QNTestPeer {

namespace {
constexpr const char* UNSET = "\x01";
constexpr const char* VARIABLES[] = {"QUENLAR_MACHINE_DIR", "QUENLAR_RUN_DIR", "XDG_CONFIG_HOME",
                                     "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};
}  // namespace

TTestFolder::TTestFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qnpeer-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a test folder");
  FPath = pattern;
  for (const char* name : VARIABLES) {
    const char* old = std::getenv(name);
    FSaved.emplace_back(name, old ? old : UNSET);
    const std::string folder = FPath + "/" + name;
    std::filesystem::create_directories(folder);
    setenv(name, folder.c_str(), 1);
  }
}

TTestFolder::~TTestFolder() {
  for (const auto& [name, value] : FSaved) {
    if (value == UNSET) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

}  // namespace QNTestPeer
