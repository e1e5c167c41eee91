// A whole backup and a whole restore of one large file through the engines and a logged-in
// session, against the peer program QNTestPeer run as a process of its own on 127.0.0.1 with a
// store folder: what a client sees end to end (reading, cutting, hashing, compression, the wire,
// the peer's store and journal). Chunk engine (FastCDC 4 MiB type) and the legacy fixed-block
// engine (4 MiB MD5 blocks), on data that compresses (text-like) and data that does not (random).
// Beside them, the plain read speed of the same file on this machine, read once with read(2) in
// 1 MiB blocks.
//
// The file is 1 GiB unless the variable QN_BENCH_MIB gives its size in MiB (a quick run:
// QN_BENCH_MIB=64). Every timed run starts cold: the file it reads (the source for a plain read and
// a backup, every file of the peer's store for a restore) is flushed and dropped from the page
// cache with posix_fadvise(POSIX_FADV_DONTNEED) first. Each backup goes to a fresh store, so
// every chunk is new to the server.
// MB/s of file data, wall clock, one run each. Counter "PeakRSS_MiB": the client process's
// resident high-water mark (VmHWM of /proc/self/status, reset through /proc/self/clear_refs before
// the run) above its resident size (VmRSS) before it; the peer's memory is not in it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerProcess.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackup.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/URestore.h"

using namespace QNCore;
using QNBench::DropFromCache;
using QNBench::DropTreeFromCache;
using QNBench::TPeakMemory;

namespace {

constexpr std::size_t BLOCK = 1 << 20;

std::int64_t FileSize() {
  const char* mib = std::getenv("QN_BENCH_MIB");
  const std::int64_t value = mib && *mib ? std::atoll(mib) : 1024;
  return (value > 0 ? value : 1024) << 20;
}

bool SameContent(const std::string& A, const std::string& B) {
  std::ifstream a(A, std::ios::binary), b(B, std::ios::binary);
  std::vector<char> x(BLOCK), y(BLOCK);
  while (a && b) {
    a.read(x.data(), static_cast<std::streamsize>(BLOCK));
    b.read(y.data(), static_cast<std::streamsize>(BLOCK));
    if (a.gcount() != b.gcount() || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(a.gcount())) != 0)
      return false;
  }
  return a.eof() && b.eof();
}

// Random bytes, or letters of a small alphabet in words of random length (deflate roughly halves
// it, as it does text); made a block at a time so that the file never sits in memory.
std::string MakeSource(const QNTests::TTempFolder& Folder, bool Compressible) {
  const std::string path = Folder / (Compressible ? "source-text.bin" : "source-random.bin");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(Compressible ? 11 : 12);
  std::vector<char> block(BLOCK);
  for (std::int64_t left = FileSize(); left > 0; left -= static_cast<std::int64_t>(BLOCK)) {
    for (std::size_t i = 0; i < BLOCK; i += 8) {
      std::uint64_t v = rng();
      if (Compressible)
        for (std::size_t j = 0; j < 8; ++j, v >>= 5) block[i + j] = (v & 31) < 4 ? ' ' : static_cast<char>('a' + (v & 15));
      else
        std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, BLOCK)));
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

// Args: chunk type (ordinal, unused by the plain read), compressible.
struct TCase {
  explicit TCase(const benchmark::State& State)
      : Type(static_cast<TQNChunkType>(State.range(0))), Source(MakeSource(Folder, State.range(1) != 0)) {
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    Folder.Write("accounts", "bench plain:password\n");
  }
  ~TCase() {
    Session.Disconnect();
    DropUserProfiles();
  }

  // A peer on a fresh store, and the session logged in to it.
  TConnection& StartPeer() {
    Session.Disconnect();
    Peer.reset();
    std::filesystem::remove_all(Store());
    Peer = std::make_unique<QNTestPeer::TPeerProcess>(
        std::vector<std::string>{"--accounts", Folder / "accounts", "--store", Store()});
    if (!Peer->Started()) throw std::runtime_error("the test peer did not start");
    Session.Connect("127.0.0.1", Peer->Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    Session.Login("bench", "password");
    return *Session.GetConnection();
  }

  TVersionRec Backup(TConnection& Connection) {
    const std::unique_ptr<TCustomBackup> engine =
        TBackupFactory::CreateBackupObject(Type, Connection, Source, "", std::int64_t{1} << 40);
    TNewFile newFile;
    newFile.FileSystemType = TFileSystemType::fstWin32;
    newFile.PathStrings = {"/", "bench", std::filesystem::path(Source).filename().string()};
    engine->SetNewFile(&newFile);
    engine->Backup();
    return engine->NewVersion();
  }

  std::string Store() const { return Folder / "store"; }

  QNTests::TTestFolder Folder;
  TQNChunkType Type;
  std::string Source;
  std::unique_ptr<QNTestPeer::TPeerProcess> Peer;
  TActiveVyr Session;
};

void Report(benchmark::State& State, const TPeakMemory& Peak) {
  State.counters["PeakRSS_MiB"] = Peak.MiB();
  State.SetBytesProcessed(State.iterations() * FileSize());
}

void BM_PlainRead(benchmark::State& State) {
  TCase bench(State);
  std::vector<char> block(BLOCK);
  std::unique_ptr<TPeakMemory> peak;
  for (auto _ : State) {
    State.PauseTiming();
    DropFromCache(bench.Source);
    peak = std::make_unique<TPeakMemory>();
    State.ResumeTiming();
    const int fd = open(bench.Source.c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t total = 0;
    for (ssize_t n; (n = read(fd, block.data(), block.size())) > 0;) total += n;
    close(fd);
    if (total != FileSize()) State.SkipWithError("short read");
  }
  Report(State, *peak);
}

void BM_Backup(benchmark::State& State) {
  TCase bench(State);
  std::unique_ptr<TPeakMemory> peak;
  for (auto _ : State) {
    State.PauseTiming();
    TConnection& connection = bench.StartPeer();
    DropFromCache(bench.Source);
    peak = std::make_unique<TPeakMemory>();
    State.ResumeTiming();
    bench.Backup(connection);
  }
  Report(State, *peak);
}

void BM_Restore(benchmark::State& State) {
  TCase bench(State);
  TConnection& connection = bench.StartPeer();
  const TVersionRec stored = bench.Backup(connection);
  const std::string name = std::filesystem::path(bench.Source).filename().string();
  TEntry root(nullptr, nullptr, 0);
  TDirectory folder(nullptr, &root, 1, bench.Folder / "out");
  TFile file(nullptr, &folder, stored.File_, name, 10);
  const TVersion version(nullptr, &file, stored.Id, stored.CreationDate, stored.LastAccessDate, stored.LastWriteDate,
                         TQNChunkTypeHelper::FromTypeId(stored.ChunkerId), stored.Size, stored.Order,
                         stored.Win32Attributes, stored.UTF3MD5HexPassPhrase);
  const std::string destination = bench.Folder / ("out/" + name);
  std::filesystem::create_directories(bench.Folder / "out");
  std::unique_ptr<TPeakMemory> peak;
  for (auto _ : State) {
    State.PauseTiming();
    std::filesystem::remove(destination);
    DropTreeFromCache(bench.Store());
    peak = std::make_unique<TPeakMemory>();
    State.ResumeTiming();
    Restore(connection, version, destination, "", TDeleteMode::dmDelete);
  }
  if (!SameContent(destination, bench.Source)) State.SkipWithError("the restored file differs from the source");
  Report(State, *peak);
}

constexpr auto FCDC_4M = static_cast<std::int64_t>(TQNChunkType::DYNAMIC_FCDC_4M_1_XXHASH);
constexpr auto FIXED_4M_MD5 = static_cast<std::int64_t>(TQNChunkType::FIXED_4M_MD5);

BENCHMARK(BM_PlainRead)->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Each engine on each kind of data, once.
void EngineCases(benchmark::internal::Benchmark* Bench) {
  for (const std::int64_t type : {FCDC_4M, FIXED_4M_MD5})
    for (const std::int64_t compressible : {1, 0}) Bench->Args({type, compressible});
  Bench->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_Backup)->Apply(EngineCases);
BENCHMARK(BM_Restore)->Apply(EngineCases);

}  // namespace
