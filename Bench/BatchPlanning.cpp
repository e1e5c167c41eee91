// Planning a backup of one backup-set folder holding Arg files (folders of 1000 files each, on
// disk in a temporary folder) against a catalog built in memory: with every file unchanged
// (the catalog holds each one with the local date and size, nothing to back up) and with every
// file new (the catalog holds only the folders). Wall time of Reset, with a fresh planner and
// shell view each time so that the folders are listed again. Counters: actions planned, and
// peak_rss_MiB, the process's peak resident size so far (getrusage), which includes the
// catalogs of the earlier runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Common/TTestFolder.h"
#include "QNCore/UAccount.h"
#include "QNCore/UBatch.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UProfile.h"

using namespace QNCore;

namespace {

constexpr int FilesPerFolder = 1000;
constexpr std::int64_t Written = 1'600'000'000;  // Unix seconds of every file

// The files on disk, made once per size.
struct TTree {
  QNTests::TTestFolder Folder;
  int Files;

  explicit TTree(int AFiles) : Files(AFiles) {
    const timespec times[2] = {{Written, 0}, {Written, 0}};
    for (int f = 0; f < Files; ++f) {
      const std::string path = FilePath(f);
      if (f % FilesPerFolder == 0) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      QNTests::WriteFile(path, "");
      utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  }
  std::string Root() const { return Folder / "set"; }
  std::string FolderName(int File) const { return "folder " + std::to_string(File / FilesPerFolder); }
  std::string FileName(int File) const { return "document number " + std::to_string(File) + ".docx"; }
  std::string FilePath(int File) const { return Root() + "/" + FolderName(File) + "/" + FileName(File); }
};

TTree& Tree(int Files) {
  static std::map<int, std::unique_ptr<TTree>> trees;
  auto& tree = trees[Files];
  if (!tree) tree = std::make_unique<TTree>(Files);
  return *tree;
}

// The catalog of the tree, with one set whose one entry is the tree's folder.
struct TCatalogOf {
  TAccount Account{nullptr, "bob", "", std::make_shared<TProfile>(TProfileValues()), TCacheStrategy::csRead};
  TCatalog Catalog{Account, nullptr};
  TBackupSet* Set = nullptr;

  TCatalogOf(const TTree& Tree, bool WithFiles) {
    std::int64_t id = 0;
    TEntry* setFolder = Catalog.NewDirectory(Catalog.Win32FileSystem(), ++id, "/");
    for (const auto& part : std::filesystem::path(Tree.Root()).relative_path())
      setFolder = Catalog.NewDirectory(*setFolder, ++id, part.string());
    Set = Catalog.AddBackupSet(++id, "Documents");
    Set->AppendEntry(*setFolder, false);
    TDirectory* folder = nullptr;
    for (int f = 0; f < Tree.Files; ++f) {
      if (f % FilesPerFolder == 0) folder = Catalog.NewDirectory(*setFolder, ++id, Tree.FolderName(f));
      if (!WithFiles) continue;
      TFile* file = Catalog.NewFile(*folder, ++id, Tree.FileName(f), 5);
      TVersionRec version;
      version.Id = ++id;
      version.File_ = file->Id();
      version.Order = 1;
      version.LastWriteDate = version.CreationDate = version.LastAccessDate = Written;
      version.ChunkerId = 4194304;  // FIXED_4M_MD5
      Catalog.NewVersion(*file, version);
    }
  }
};

// Args: the number of files; 1 when the catalog holds them (unchanged), 0 when all are new.
void BM_PlanBackup(benchmark::State& State) {
  const TTree& tree = Tree(static_cast<int>(State.range(0)));
  const bool unchanged = State.range(1) != 0;
  const TCatalogOf catalog(tree, unchanged);
  int actions = 0;
  for (auto _ : State) {
    State.PauseTiming();
    {
      TBatchHelper helper;
      helper.SetBackupSet(catalog.Set);
      const auto list = std::make_shared<TBatchActions>();
      State.ResumeTiming();
      helper.Reset(list, {TBatchModeElt::bmBackup});
      State.PauseTiming();
      actions = list->GetTotalCount();
    }
    State.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  State.counters["actions"] = actions;
  State.counters["files_per_s"] = benchmark::Counter(static_cast<double>(tree.Files), benchmark::Counter::kIsIterationInvariantRate);
  State.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_PlanBackup)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
