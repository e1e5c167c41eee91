// A whole backup set over a real tree, run through the batch engine as the suite runs it: a copy
// of about 1 GiB of /usr/share (text, images, compressed files; tens of thousands of files) made
// once into a temporary folder, one backup set over it with the target LocalAndRemote, backed up
// to the peer program QNTestPeer (a process of its own on 127.0.0.1 with a store folder) and to a
// local backup folder in Version mode. The runs, in this order, share the tree, the peer and the
// catalog:
//   Stat            every entry of the tree listed and stat'ed (readdir + fstatat), nothing read
//   PlainRead       every file of the tree read once with read(2) in 1 MiB blocks
//   FirstBackup     everything new to the server and to the local folder
//   UnchangedBackup nothing changed since
//   ChangedBackup   1% of the files (every hundredth) grown by a few bytes
//   ServerRestore   every file from the server into a new folder (no date check)
//   LocalRestore    every file from the local backup folder into a new folder
// Stat and PlainRead are the physical limit of the engine's runs on this machine.
//
// QN_BENCH_TREE names another tree; QN_BENCH_MIB the size of the copy in MiB (default 1024; files
// are taken in path order until it is reached). The peer's journal does not wait for the disk
// (--no-sync: a real server's flushes are not the client's cost, and the peer's would be most of a
// small file's time) unless QN_BENCH_PEER_SYNC=1. Links, special files and unreadable files are
// left out. Every timed run but Stat starts cold: every file below the bench's folder (tree,
// peer store, local backup, catalog cache) is written out and dropped from the page cache first;
// the folders' entries stay cached. Wall clock, one run each.
// Counters: MB_per_s and files_per_s over the whole tree (bytes and files of the copy per second
// of the run, whatever the run had to do), files (what the run handled: files backed up, copied
// or restored, both parts together), local_s and remote_s (the two parts of a batch), errors and
// warnings of the batch, PeakRSS_MiB (the client process's resident high-water mark above its
// size before the run) and PeerRSS_MiB (the peer's resident high-water mark during the run), and
// StoreMiB (what the peer's journal grew by).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerProcess.h"
#include "QNCore/UAccount.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBatch.h"
#include "QNCore/UBatchEngine.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNLogHelper/UDiary.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
namespace fs = std::filesystem;
using QNBench::TPeakMemory;

namespace {

using TClock = std::chrono::steady_clock;
constexpr std::size_t BLOCK = 1 << 20;

double Seconds(TClock::duration D) { return std::chrono::duration<double>(D).count(); }

std::string SourceTree() {
  const char* tree = std::getenv("QN_BENCH_TREE");
  return tree && *tree ? tree : "/usr/share";
}

std::int64_t TreeBudget() {
  const char* mib = std::getenv("QN_BENCH_MIB");
  const std::int64_t value = mib && *mib ? std::atoll(mib) : 1024;
  return (value > 0 ? value : 1024) << 20;
}

// Every regular file below Root that can be read, by its path relative to Root, in path order.
std::vector<std::pair<std::string, std::int64_t>> ListFiles(const fs::path& Root) {
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::error_code failed;
  for (auto it = fs::recursive_directory_iterator(Root, fs::directory_options::skip_permission_denied, failed);
       it != fs::recursive_directory_iterator(); it.increment(failed)) {
    if (failed) break;
    if (it->is_symlink(failed) || !it->is_regular_file(failed)) continue;
    if (access(it->path().c_str(), R_OK) != 0) continue;
    // The iterator's paths begin with Root's: cut it off rather than resolve both (fs::relative).
    files.emplace_back(it->path().string().substr(Root.string().size() + 1),
                       static_cast<std::int64_t>(it->file_size(failed)));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The entries below the open folder Fd (links not followed), each stat'ed, and with Read every
// regular file read through; Bytes counts what was read.
std::int64_t Walk(int Fd, bool Read, std::vector<char>& Buffer, std::int64_t& Bytes) {
  DIR* dir = fdopendir(Fd);
  if (!dir) {
    close(Fd);
    return 0;
  }
  std::int64_t entries = 0;
  while (const dirent* item = readdir(dir)) {
    if (item->d_name[0] == '.' && (item->d_name[1] == 0 || (item->d_name[1] == '.' && item->d_name[2] == 0))) continue;
    struct stat info {};
    if (fstatat(dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++entries;
    if (S_ISDIR(info.st_mode)) {
      const int child = openat(dirfd(dir), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) entries += Walk(child, Read, Buffer, Bytes);
    } else if (Read && S_ISREG(info.st_mode)) {
      const int file = openat(dirfd(dir), item->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (file < 0) continue;
      for (ssize_t n; (n = read(file, Buffer.data(), Buffer.size())) > 0;) Bytes += n;
      close(file);
    }
  }
  closedir(dir);
  return entries;
}

// Counts the diary's errors and warnings, prints the first few, and notes when the batch's
// server part starts.
class TDiaryWatch final : public QNLogHelper::IAppender {
 public:
  void Append(QNLogHelper::TSeverity Severity, const std::string& Message, std::int32_t, bool) override {
    if (Message == FStartingRemote) FRemoteStart = TClock::now();
    if (Severity < QNLogHelper::SEVERITY_WARNING) return;
    if (++FShown <= 5) std::cerr << "  batch: " << Message << "\n";
  }
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}

  const std::string FStartingRemote = QNUtils::ResMsg("Batch.StartingRemote");
  TClock::time_point FRemoteStart{};
  int FShown = 0;
};

struct TRunResult {
  double Secs = 0, LocalSecs = 0, RemoteSecs = 0;
  int Files = 0, Errors = 0, Warnings = 0;
  TBatchStatus Status = TBatchStatus::NONE;
};

// The tree, the peer on its store, the session logged in to it and the backup set: made on first
// use, for every run of the process.
class TBench {
 public:
  TBench() {
    TEnvironment::Reload();
    const fs::path from = fs::canonical(SourceTree());
    const std::int64_t budget = TreeBudget();
    const auto start = TClock::now();
    for (const auto& [relative, size] : ListFiles(from)) {
      if (FBytes + size > budget) break;
      const fs::path target = fs::path(Tree()) / relative;
      std::error_code failed;
      fs::create_directories(target.parent_path(), failed);
      if (failed || !fs::copy_file(from / relative, target, failed) || failed) continue;
      FFiles.push_back(relative);
      FBytes += size;
    }
    std::cerr << "BatchTree: " << FFiles.size() << " files, " << (FBytes >> 20) << " MiB of " << from.string()
              << " copied in " << Seconds(TClock::now() - start) << " s to " << Tree() << "\n";
    Folder.Write("accounts", "bench plain:password\n");
    std::vector<std::string> peer = {"--accounts", Folder / "accounts", "--store", Store()};
    const char* sync = std::getenv("QN_BENCH_PEER_SYNC");
    if (!sync || std::string(sync) != "1") peer.push_back("--no-sync");
    FPeer = std::make_unique<QNTestPeer::TPeerProcess>(peer);
    if (!FPeer->Started()) throw std::runtime_error("the test peer did not start");
    FSession.Connect("127.0.0.1", FPeer->Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    TAccount& account = FSession.Login("bench", "password");
    account.GetProfile()->SetOpenFileMode(QNShellHelper::TOpenFileMode::ofmSystem);
    fs::create_directories(LocalBackup());
    account.GetProfile()->SetLocalBackupPath(LocalBackup());
    TCatalog& catalog = account.GetCatalog();
    TDirectory* folder = catalog.AddDirectory(Tree());
    FSet = catalog.CreateBackupSet("Tree");
    FSet->SetBackupTarget(TBackupTarget::LocalAndRemote);
    FSet->SetLocalBackupMode(TLocalBackupMode::Version);
    FSet->Save();
    FSet->AddEntry(*folder, false);
  }
  ~TBench() {
    FSession.Disconnect();
    DropUserProfiles();
  }

  std::string Tree() const { return Folder / "tree"; }
  std::string Store() const { return Folder / "store"; }
  std::string LocalBackup() const { return Folder / "local-backup"; }
  std::int64_t Bytes() const { return FBytes; }
  std::int64_t FileCount() const { return static_cast<std::int64_t>(FFiles.size()); }
  pid_t PeerPid() const { return FPeer->Pid(); }

  // One batch, cold, timed from the engine's start to its end.
  TRunResult Run(TBatchMode Mode, TBackupTarget Target, const std::string& TargetDir) {
    QNBench::DropTreeFromCache(Folder.Path());
    auto context = std::make_shared<TBacthObserver>();
    auto watch = std::make_shared<TDiaryWatch>();
    context->GetAppender()->RegisterAppender(watch);
    TEngineHelper engine(&FSession, context);
    engine.SetMode(Mode);
    engine.SetBackupSet(FSet);
    engine.SetBackupTarget(Target);
    engine.SetTargetDir(TargetDir);
    const auto start = TClock::now();
    engine.ExecuteLocalAndRemote();
    const auto end = TClock::now();
    TRunResult result;
    result.Secs = Seconds(end - start);
    if (watch->FRemoteStart != TClock::time_point{}) {
      result.LocalSecs = Seconds(watch->FRemoteStart - start);
      result.RemoteSecs = Seconds(end - watch->FRemoteStart);
    } else {
      result.LocalSecs = result.Secs;
    }
    const auto state = context->GetBatchState();
    result.Files = state->GetFileBackupedCount() + state->GetNewFileBackupedCount() + state->GetFileRestoredCount();
    result.Errors = state->GetErrorCount();
    result.Warnings = state->GetWarningCount();
    result.Status = state->GetStatus();
    context->Clear();
    return result;
  }

  TRunResult Backup() { return Run({TBatchModeElt::bmBackup}, TBackupTarget::Default, ""); }

  // The first backup runs once, before any other run that needs the server or the local folder.
  bool EnsureBackedUp() {
    if (FBackedUp) return false;
    FBackedUp = true;
    return true;
  }

  // Every hundredth file grows by a line that names the round: a new size and a new time.
  int ChangeOnePercent() {
    ++FChangeRound;
    int changed = 0;
    for (std::size_t i = 0; i < FFiles.size(); i += 100) {
      std::ofstream(fs::path(Tree()) / FFiles[i], std::ios::binary | std::ios::app)
          << "changed in round " << FChangeRound << "\n";
      ++changed;
    }
    return changed;
  }

  // Every file of the tree below Restored with the same size, and the same bytes for the changed
  // ones and a sample of the others.
  bool CheckRestored(const std::string& Restored) const {
    std::vector<char> a(BLOCK), b(BLOCK);
    for (std::size_t i = 0; i < FFiles.size(); ++i) {
      const fs::path source = fs::path(Tree()) / FFiles[i];
      const fs::path copy = fs::path(Restored) / FFiles[i];
      std::error_code failed;
      if (fs::file_size(copy, failed) != fs::file_size(source, failed) || failed) {
        std::cerr << "  restored: " << copy.string() << " missing or of another size\n";
        return false;
      }
      if (i % 10 != 0) continue;
      std::ifstream x(source, std::ios::binary), y(copy, std::ios::binary);
      while (x && y) {
        x.read(a.data(), static_cast<std::streamsize>(BLOCK));
        y.read(b.data(), static_cast<std::streamsize>(BLOCK));
        if (x.gcount() != y.gcount() || !std::equal(a.begin(), a.begin() + x.gcount(), b.begin())) {
          std::cerr << "  restored: " << copy.string() << " differs\n";
          return false;
        }
      }
    }
    return true;
  }

  QNTests::TTestFolder Folder;

 private:
  std::vector<std::string> FFiles;
  std::int64_t FBytes = 0;
  std::unique_ptr<QNTestPeer::TPeerProcess> FPeer;
  TActiveVyr FSession;
  TBackupSet* FSet = nullptr;
  bool FBackedUp = false;
  int FChangeRound = 0;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

// What the peer keeps is its journal (catalog records and chunks, appended).
std::int64_t StoredBytes(const TBench& Bench) {
  std::error_code failed;
  const auto size = fs::file_size(Bench.Store() + "/journal", failed);
  return failed ? 0 : static_cast<std::int64_t>(size);
}

void TreeRates(benchmark::State& State, double Secs) {
  const TBench& bench = Bench();
  State.counters["MB_per_s"] = Secs > 0 ? static_cast<double>(bench.Bytes()) / 1e6 / Secs : 0;
  State.counters["files_per_s"] = Secs > 0 ? static_cast<double>(bench.FileCount()) / Secs : 0;
  State.counters["tree_files"] = static_cast<double>(bench.FileCount());
  State.counters["tree_MiB"] = static_cast<double>(bench.Bytes() >> 20);
}

void BM_Stat(benchmark::State& State) {
  TBench& bench = Bench();
  std::vector<char> buffer;
  std::int64_t entries = 0, bytes = 0;
  for (auto _ : State) {
    const auto start = TClock::now();
    const int fd = open(bench.Tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    entries = Walk(fd, false, buffer, bytes);
    const double secs = Seconds(TClock::now() - start);
    State.SetIterationTime(secs);
    TreeRates(State, secs);
  }
  State.counters["entries"] = static_cast<double>(entries);
}

void BM_PlainRead(benchmark::State& State) {
  TBench& bench = Bench();
  std::vector<char> buffer(BLOCK);
  std::int64_t bytes = 0;
  for (auto _ : State) {
    QNBench::DropTreeFromCache(bench.Tree());
    bytes = 0;
    const TPeakMemory peak;
    const auto start = TClock::now();
    const int fd = open(bench.Tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Walk(fd, true, buffer, bytes);
    const double secs = Seconds(TClock::now() - start);
    State.SetIterationTime(secs);
    TreeRates(State, secs);
    State.counters["PeakRSS_MiB"] = peak.MiB();
  }
  if (bytes != bench.Bytes()) State.SkipWithError("the read found another size than the copy");
}

void Report(benchmark::State& State, const TRunResult& Result, const TPeakMemory& Peak, const TPeakMemory& Peer,
            std::int64_t StoreGrowth) {
  State.SetIterationTime(Result.Secs);
  TreeRates(State, Result.Secs);
  State.counters["files"] = Result.Files;
  State.counters["local_s"] = Result.LocalSecs;
  State.counters["remote_s"] = Result.RemoteSecs;
  State.counters["errors"] = Result.Errors;
  State.counters["warnings"] = Result.Warnings;
  State.counters["PeakRSS_MiB"] = Peak.MiB();
  State.counters["PeerRSS_MiB"] = Peer.TotalMiB();
  State.counters["StoreMiB"] = static_cast<double>(StoreGrowth) / (1 << 20);
  if (Result.Errors > 0) State.SkipWithError(("the batch ended " + std::string(TBatchStatusHelper::ToString(Result.Status))).c_str());
}

// A backup run; Prepare (untimed) changes the tree first.
template <class TPrepare>
void BackupRun(benchmark::State& State, bool First, TPrepare Prepare) {
  TBench& bench = Bench();
  for (auto _ : State) {
    if (bench.EnsureBackedUp() != First) {
      if (First) {
        State.SkipWithError("the first backup runs once per process");
        return;
      }
      // Run alone (a filter): the first backup comes first, untimed.
      bench.Backup();
    }
    Prepare(bench);
    const std::int64_t stored = StoredBytes(bench);
    const TPeakMemory peak;
    const TPeakMemory peer(bench.PeerPid());
    const TRunResult result = bench.Backup();
    Report(State, result, peak, peer, StoredBytes(bench) - stored);
  }
}

void BM_FirstBackup(benchmark::State& State) {
  BackupRun(State, true, [](TBench&) {});
}

void BM_UnchangedBackup(benchmark::State& State) {
  BackupRun(State, false, [](TBench&) {});
}

void BM_ChangedBackup(benchmark::State& State) {
  BackupRun(State, false, [&State](TBench& Bench) { State.counters["changed"] = Bench.ChangeOnePercent(); });
}

// A full restore into a new folder, from the server (Remote) or from the local backup folder.
void RestoreRun(benchmark::State& State, TBackupTarget Target) {
  TBench& bench = Bench();
  if (bench.EnsureBackedUp()) bench.Backup();
  int round = 0;
  for (auto _ : State) {
    const std::string restored = bench.Folder / ("restore-" + std::to_string(++round));
    fs::create_directories(restored);
    const TPeakMemory peak;
    const TPeakMemory peer(bench.PeerPid());
    // Every file from the chosen part, even those the tree still holds unchanged (which a restore
    // to another folder would otherwise copy from the tree).
    const TRunResult result = bench.Run({TBatchModeElt::bmRestore, TBatchModeElt::bmRestoreTo, TBatchModeElt::bmNoCheckDateTime},
                                        Target, restored);
    Report(State, result, peak, peer, 0);
    // The set's folder comes back as a folder of the same name in the target folder.
    if (!bench.CheckRestored(restored + "/" + fs::path(bench.Tree()).filename().string())) State.SkipWithError("the restored tree differs from the source");
    fs::remove_all(restored);
  }
}

void BM_ServerRestore(benchmark::State& State) { RestoreRun(State, TBackupTarget::RemoteOnly); }
void BM_LocalRestore(benchmark::State& State) { RestoreRun(State, TBackupTarget::LocalOnly); }

#define TREE_RUN(Function) BENCHMARK(Function)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)

TREE_RUN(BM_Stat);
TREE_RUN(BM_PlainRead);
TREE_RUN(BM_FirstBackup);
TREE_RUN(BM_UnchangedBackup);
TREE_RUN(BM_ChangedBackup);
TREE_RUN(BM_ServerRestore);
TREE_RUN(BM_LocalRestore);

}  // namespace
