// Walking a large real tree (/usr/share): the directory iterator against a plain
// readdir + fstatat loop over the same open folders, and the tree comparator over the tree
// against itself (every level listed on both sides, every name compared). Entries per second;
// the file system's caches are warm after the first iteration.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "QNCore/DirTraverseWin32.h"
#include "QNCore/UCompareTree.h"
#include "QNCore/UQNIOUtils.h"

using namespace QNCore;

namespace {

const std::string Tree = "/usr/share";

// Every entry below the open folder Fd, links not followed.
std::int64_t PlainWalk(int Fd) {
  DIR* dir = fdopendir(Fd);
  if (!dir) {
    close(Fd);
    return 0;
  }
  std::int64_t count = 0;
  while (const dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++count;
    if (S_ISDIR(info.st_mode)) {
      const int child =
          openat(dirfd(dir), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) count += PlainWalk(child);
    }
  }
  closedir(dir);
  return count;
}

std::int64_t TraverseWalk(const std::string& RelPath) {
  TDirTraverseWin32 traverse(Tree, RelPath, "");
  std::int64_t count = 0;
  IDirEntryPtr entry;
  while (traverse.Next(entry)) {
    ++count;
    if (entry->GetFileType() == TFileType::FILE_TYPE_DIRECTORY) {
      count += TraverseWalk(TQNPath::CombineEx(RelPath, entry->GetName()));
    }
  }
  return count;
}

void BM_PlainReaddirFstatat(benchmark::State& State) {
  std::int64_t entries = 0;
  for (auto _ : State) {
    const int fd = open(Tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      State.SkipWithError("cannot open the tree");
      return;
    }
    entries += PlainWalk(fd);
  }
  State.SetItemsProcessed(entries);
}

void BM_DirTraverseWin32(benchmark::State& State) {
  std::int64_t entries = 0;
  for (auto _ : State) entries += TraverseWalk("");
  State.SetItemsProcessed(entries);
}

class TTreeFactory final : public TRelativeDirTraverseFatory {
 public:
  std::unique_ptr<TDirTraverse> CreateDirTraverse(const std::string& RelPath,
                                                  const std::string& Selector) override {
    return std::make_unique<TDirTraverseWin32>(Tree, RelPath, Selector);
  }
};

void BM_CompareTreeWithItself(benchmark::State& State) {
  TTreeFactory factory;
  TCompareTree tree;
  std::int64_t results = 0;
  for (auto _ : State) {
    tree.Start(&factory, &factory, "",
               std::make_shared<QNShellHelper::TCompareFileTimeParams>(0, 0), "");
    while (tree.Next()) ++results;
  }
  State.SetItemsProcessed(results);
}

}  // namespace

BENCHMARK(BM_PlainReaddirFstatat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirTraverseWin32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareTreeWithItself)->Unit(benchmark::kMillisecond);
