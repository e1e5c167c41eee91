// What the traversal and comparison suites share: setting a file's times exactly, and a
// traverse factory over a real folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "QNCore/DirTraverseWin32.h"
#include "QNCore/UCompareTree.h"
#include "QNUtils/UDateUtils.h"

namespace QNCoreTest {

// Sets the last-access and last-write times of Path (a link itself, not its target) to Utc.
inline void SetTimes(const std::string& Path, QNUtils::TDateTime Utc) {
  const std::int64_t msecs = QNUtils::DateTimeToUnixMSecs(Utc);
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(msecs / 1000);
  times[0].tv_nsec = static_cast<long>(msecs % 1000) * 1'000'000;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

// Lists the folders below Root, as the local-folder engine does.
class TFolderTraverseFactory final : public QNCore::TRelativeDirTraverseFatory {
 public:
  explicit TFolderTraverseFactory(std::string Root) : FRoot(std::move(Root)) {}
  std::unique_ptr<QNCore::TDirTraverse> CreateDirTraverse(const std::string& RelPath,
                                                          const std::string& Selector) override {
    return std::make_unique<QNCore::TDirTraverseWin32>(FRoot, RelPath, Selector);
  }

 private:
  std::string FRoot;
};

}  // namespace QNCoreTest
