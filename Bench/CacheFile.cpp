// Writing and paging a catalog cache file of 1,000,001 entry records (1000 directories of 333
// files with two versions each, the root, 10 backup sets and 1000 set entries), as a logout
// writes it and a login pages it. Records are made while they are written and each page is
// dropped before the next, so the resident size shows what the writer and the pager hold.
// Counters: file_bytes; peak_rss_mib, the process's peak resident size (getrusage) so far.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "Platform/Files/UFolders.h"
#include "QNCore/UCache.h"

using namespace QNCore;

namespace {

constexpr int Directories = 1000, FilesPerDirectory = 333, VersionsPerFile = 2;

// A folder of the benchmark's own, removed at the end of the process.
const std::string& Folder() {
  static const struct TFolder {
    std::string Path;
    TFolder() {
      Path = QNPlatform::TempDir() + "/quenlar-bench-XXXXXX";
      if (!mkdtemp(Path.data())) Path.clear();
    }
    ~TFolder() {
      std::error_code ignored;
      if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
    }
  } folder;
  return folder.Path;
}

std::string CacheName() {
  return Folder() + "/Cache/3DA30356CC17E3EEF628D9142689711A";
}

std::int64_t WriteCache() {
  TCacheWriter writer(CacheName());
  TCacheCatalogRec rec;
  rec.Id = 1;
  rec.FSType = 1;
  writer.AddEntry(rec);
  std::int64_t id = 1, records = 1;
  for (int d = 0; d < Directories; ++d) {
    TCacheCatalogRec dir;
    dir.Id = ++id;
    dir.EntryType = TCacheEntryType::cetDirectory;
    dir.Parent = 1;
    dir.Name = "Folder " + std::to_string(d);
    writer.AddEntry(dir);
    for (int f = 0; f < FilesPerDirectory; ++f) {
      TCacheCatalogRec file;
      file.Id = ++id;
      file.EntryType = TCacheEntryType::cetFile;
      file.Parent = dir.Id;
      file.Name = "Document number " + std::to_string(f) + ".docx";
      file.MaxVersionCount = 5;
      writer.AddEntry(file);
      for (int v = 0; v < VersionsPerFile; ++v) {
        TCacheCatalogRec version;
        version.Id = ++id;
        version.EntryType = TCacheEntryType::cetVersion;
        version.Parent = file.Id;
        version.Size = id * 1000;
        version.Order = v + 1;
        version.Win32Attributes = 0x20;
        if (v == 1) version.UTF3MD5HexPassPhrase = "0123456789ABCDEF0123456789ABCDEF";
        version.CreationDate = version.LastAccessDate = version.LastWriteDate = 1600000000 + id;
        version.ChunkerId = 4194304;
        writer.AddEntry(version);
      }
      records += 1 + VersionsPerFile;
    }
    ++records;
  }
  for (int s = 0; s < 10; ++s) {
    writer.AddBackupSet(
        {100 + s, "{\"name\":\"Set " + std::to_string(s) + "\",\"target\":\"RemoteOnly\"}"});
  }
  for (int s = 0; s < 10; ++s) {
    for (int e = 0; e < 100; ++e) writer.AddBackupSetEntry({100 + s, 2 + s * 100 + e, false});
  }
  writer.Commit(1);
  return records;
}

void ReportFile(benchmark::State& State) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  State.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(CacheName()));
  State.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CacheWrite(benchmark::State& State) {
  std::int64_t records = 0;
  for (auto _ : State) records = WriteCache();
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * records);
  ReportFile(State);
}

void BM_CachePaging(benchmark::State& State) {
  const std::int64_t records = WriteCache();
  TFileSystemRecs fileSystems;
  TDirectoryRecs directories;
  TFileRecs files;
  TVersionRecs versions;
  TBackupSetRecs sets;
  TBackupSetEntryRecs setEntries;
  std::int64_t pages = 0;
  for (auto _ : State) {
    const std::shared_ptr<TCacheFile> cache = TCacheFile::Load(CacheName());
    if (!cache->GetIsValid()) {
      State.SkipWithError("the cache file is not valid");
      break;
    }
    while (cache->GetRecs(fileSystems, directories, files, versions, sets, setEntries)) ++pages;
    ++pages;
    benchmark::DoNotOptimize(versions.data());
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * records);
  State.counters["pages"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
  ReportFile(State);
}

}  // namespace

BENCHMARK(BM_CacheWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachePaging)->Unit(benchmark::kMillisecond);
