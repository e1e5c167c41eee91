// The fixture of the diary tests: a test folder of its own (every folder the diary and its lock
// look at pointed into it) with the diary settings set to a file inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "QNLogHelper/UDiaryRes.h"

namespace QNLogHelperTests {

using TBytes = std::vector<std::uint8_t>;
using QNTests::ReadBytes;
using QNTests::WriteFile;

class TDiaryTestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    FSettings.File = FFolder / "Diary/Diary.dat";
    FSettings.LockTimeOut = 20000;
    QNLogHelper::SetDiarySettings(FSettings);
  }

  // Changes one setting of the test's diary settings.
  template <class F>
  void ChangeSettings(F Change) {
    Change(FSettings);
    QNLogHelper::SetDiarySettings(FSettings);
  }
  const std::string& DiaryFile() const { return FSettings.File; }

  QNTests::TTestFolder FFolder;
  QNLogHelper::TDiarySettings FSettings;
};

}  // namespace QNLogHelperTests
