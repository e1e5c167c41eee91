// The file copier: the content arrives whole under the destination's name or not at all; a
// cancelled or failed copy leaves no temporary file and keeps what the destination held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "Common/TTestFolder.h"
#include "Platform/Files/UFileCopy.h"

using namespace QNPlatform;
using QNTests::ReadFile;
using QNTests::TTestFolder;

namespace {

// The names in Folder: a copy must leave nothing beside its destination.
std::vector<std::string> Names(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& Path) {
  struct stat info {};
  EXPECT_EQ(stat(Path.c_str(), &info), 0) << Path;
  return info.st_mode & 07777;
}

class FileCopyTest : public ::testing::Test {
 protected:
  FileCopyTest() { std::filesystem::create_directories(FFolder / "out"); }
  // Content of Size bytes that differ from one step of the copy to the next.
  static std::string Content(std::size_t Size) {
    std::string text(Size, '\0');
    for (std::size_t i = 0; i < Size; ++i) text[i] = static_cast<char>('a' + (i / 4093) % 26);
    return text;
  }
  TTestFolder FFolder;
};

TEST_F(FileCopyTest, CopiesTheContentWithTheSourceModeAndReportsEachStep) {
  const std::string content = Content((5 << 19) + 17);  // 2.5 MiB and a little
  const std::string source = FFolder.Write("src.bin", content);
  ASSERT_EQ(chmod(source.c_str(), 0666), 0);
  const mode_t umaskBefore = umask(027);
  std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  const TFileCopyResult result = CopyFileWithProgress(source, FFolder / "out/copy.bin", [&](std::int64_t Done, std::int64_t Total) {
    steps.emplace_back(Done, Total);
    return true;
  });
  umask(umaskBefore);
  ASSERT_TRUE(result.Succeeded()) << result.SystemText;
  EXPECT_EQ(ReadFile(FFolder / "out/copy.bin"), content);
  EXPECT_EQ(ModeOf(FFolder / "out/copy.bin"), 0640u) << "0666 less the umask";
  const std::int64_t size = static_cast<std::int64_t>(content.size());
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {0, size}, {1 << 20, size}, {2 << 20, size}, {size, size}};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(Names(FFolder / "out"), std::vector<std::string>{"copy.bin"});
}

TEST_F(FileCopyTest, PrivateCopiesAreTheOwnersOnlyAndReplaceTheDestination) {
  const std::string source = FFolder.Write("src.txt", "new");
  ASSERT_EQ(chmod(source.c_str(), 0644), 0);
  const std::string dest = FFolder.Write("out/copy.txt", "the old and longer content");
  ASSERT_TRUE(CopyFileWithProgress(source, dest, nullptr, TFileCopyMode::Private).Succeeded());
  EXPECT_EQ(ReadFile(dest), "new");
  EXPECT_EQ(ModeOf(dest), 0600u);
  EXPECT_EQ(Names(FFolder / "out"), std::vector<std::string>{"copy.txt"});
}

TEST_F(FileCopyTest, ACancelKeepsThePreviousCopyAndLeavesNoTemporaryFile) {
  const std::string source = FFolder.Write("big.bin", Content(3 << 20));
  const std::string dest = FFolder.Write("out/copy.bin", "previous copy");
  for (const int cancelAt : {0, 1}) {  // before the first byte, and in the middle
    int calls = 0;
    const TFileCopyResult result =
        CopyFileWithProgress(source, dest, [&](std::int64_t, std::int64_t) { return calls++ < cancelAt; });
    EXPECT_TRUE(result.Canceled()) << cancelAt;
    EXPECT_EQ(result.Error, 0) << cancelAt;
    EXPECT_EQ(ReadFile(dest), "previous copy") << cancelAt;
    EXPECT_EQ(Names(FFolder / "out"), std::vector<std::string>{"copy.bin"}) << cancelAt;
  }
}

TEST_F(FileCopyTest, InTwoStepsTheDestinationChangesOnlyAtTheCommit) {
  const std::string source = FFolder.Write("src.txt", "new");
  const std::string dest = FFolder.Write("out/copy.txt", "old");
  {
    TFileCopy copy;
    ASSERT_TRUE(copy.Copy(source, dest, nullptr).Succeeded());
    EXPECT_EQ(ReadFile(dest), "old");
    EXPECT_EQ(Names(FFolder / "out").size(), 2u) << "the complete copy waits beside it";
  }
  EXPECT_EQ(ReadFile(dest), "old") << "a copy never committed goes";
  EXPECT_EQ(Names(FFolder / "out"), std::vector<std::string>{"copy.txt"});
  TFileCopy copy;
  EXPECT_EQ(copy.Commit().Error, EINVAL) << "nothing to commit";
  ASSERT_TRUE(copy.Copy(source, dest, nullptr).Succeeded());
  ASSERT_TRUE(copy.Commit().Succeeded());
  EXPECT_EQ(ReadFile(dest), "new");
  EXPECT_EQ(Names(FFolder / "out"), std::vector<std::string>{"copy.txt"});
}

TEST_F(FileCopyTest, ACallbackThatThrowsRemovesTheTemporaryFile) {
  const std::string source = FFolder.Write("src.txt", "data");
  EXPECT_THROW(CopyFileWithProgress(source, FFolder / "out/copy.txt",
                                    [](std::int64_t, std::int64_t) -> bool { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_TRUE(Names(FFolder / "out").empty());
}

TEST_F(FileCopyTest, FailuresCarryTheErrnoAndTheSystemText) {
  const std::string source = FFolder.Write("src.txt", "data");
  std::filesystem::create_directories(FFolder / "out/folder");
  const struct {
    std::string Source, Dest;
    int Error;
  } rows[] = {
      {FFolder / "missing.txt", FFolder / "out/copy.txt", ENOENT},  // no source
      {FFolder / "out", FFolder / "out/copy.txt", EISDIR},         // a folder is no file to copy
      {source, FFolder / "nowhere/copy.txt", ENOENT},              // the destination's folder is missing
      {source, FFolder / "out/folder", EISDIR},                    // a folder is never replaced
  };
  for (const auto& row : rows) {
    const TFileCopyResult result = CopyFileWithProgress(row.Source, row.Dest, nullptr);
    EXPECT_EQ(result.Status, TFileCopyResult::TStatus::Failed) << row.Source << " -> " << row.Dest;
    EXPECT_EQ(result.Error, row.Error) << row.Source << " -> " << row.Dest;
    EXPECT_EQ(result.SystemText, std::strerror(row.Error)) << row.Source << " -> " << row.Dest;
  }
  EXPECT_EQ(Names(FFolder / "out"), std::vector<std::string>{"folder"});
  EXPECT_TRUE(Names(FFolder / "out/folder").empty());
}

}  // namespace
