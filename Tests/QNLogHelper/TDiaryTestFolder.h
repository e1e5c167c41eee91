// A temporary folder per test, with every folder the diary and its lock look at pointed into it,
// and the diary settings set to a file inside it; removed at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "QNLogHelper/UDiaryRes.h"

namespace QNLogHelperTests {

using TBytes = std::vector<std::uint8_t>;

inline TBytes ReadBytes(const std::string& FileName) {
  std::ifstream file(FileName, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& FileName, const TBytes& Bytes) {
  std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

class TDiaryTestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qnlog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FRoot = pattern;
    for (const char* name : {"QUENLAR_MACHINE_DIR", "QUENLAR_RUN_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* previous = std::getenv(name);
      FSavedEnvironment.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
      const std::string dir = FRoot + "/" + name;
      std::filesystem::create_directories(dir);
      setenv(name, dir.c_str(), 1);
    }
    FSettings.File = FRoot + "/Diary/Diary.dat";
    FSettings.LockTimeOut = 20000;
    QNLogHelper::SetDiarySettings(FSettings);
  }
  void TearDown() override {
    for (const auto& [name, value] : FSavedEnvironment) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(FRoot);
  }

  // Changes one setting of the test's diary settings.
  template <class F>
  void ChangeSettings(F Change) {
    Change(FSettings);
    QNLogHelper::SetDiarySettings(FSettings);
  }
  const std::string& DiaryFile() const { return FSettings.File; }

  std::string FRoot;
  QNLogHelper::TDiarySettings FSettings;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FSavedEnvironment;
};

}  // namespace QNLogHelperTests
