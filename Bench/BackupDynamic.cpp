// A whole backup of a 256 MiB file by the chunk engine over a KLX connection to the test peer on
// 127.0.0.1, every chunk new to the server: cutting, hashing, lookups, stored forms on the pool,
// packets and the wire. The peer answers DynamicSave without keeping the chunks, so the peak
// resident size (counter "peakMiB", the process's high-water mark) is the client's.
// MB/s of file data, wall clock.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "Common/TTestFolder.h"
#include "Peer/UPeerKLX.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackupDynamic.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;

namespace {

constexpr std::int64_t FILE_SIZE = std::int64_t{256} << 20;

// Random bytes, or words with blanks and line ends (compresses about as text does); written a
// MiB at a time so that making the file adds nothing to the peak.
std::string MakeFile(const QNTests::TTempFolder& Folder, bool Compressible) {
  const std::string path = Folder / (Compressible ? "text.bin" : "random.bin");
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(Compressible ? 7 : 8);
  static const char* const WORDS[] = {"backup", "chunk", "server", "version", "file", "catalog", "restore", "the"};
  std::string block;
  for (std::int64_t written = 0; written < FILE_SIZE; written += static_cast<std::int64_t>(block.size())) {
    block.clear();
    while (block.size() < (1u << 20)) {
      if (Compressible) {
        block += WORDS[rng() % 8];
        block += rng() % 12 ? ' ' : '\n';
      } else {
        const std::uint64_t v = rng();
        block.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
    block.resize(1u << 20);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

std::int64_t PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) / 1024;
  return 0;
}

// A server that holds no chunk and keeps nothing: every chunk travels, and only the client's
// memory grows.
void ServeWithoutKeeping(QNTestPeer::TPeerKLXServer& Server) {
  Server.Handle("Lookup", [](TKLXVariants& A) {
    A[3] = TKLXArray::OfVector({});
    return TKLXVariant();
  });
  Server.Handle("DynamicSave", [](TKLXVariants& A) {
    A[16] = std::int64_t{3};
    A[17] = TKLXArray::OfVector({std::int64_t{1}, std::int64_t{2}, std::int64_t{3}});
    if (A[15].AsBool()) {
      A[18] = std::int64_t{4};
      A[19] = std::int64_t{1};
      A[21] = std::int64_t{0};
    }
    return TKLXVariant();
  });
  Server.Handle("Cancel", [](TKLXVariants&) { return TKLXVariant(); });
}

// Args: chunk type (ordinal), pass phrase, compressible data.
void BM_BackupNewFile(benchmark::State& State) {
  TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
  QNTests::TTempFolder folder;
  const std::string path = MakeFile(folder, State.range(2) != 0);
  const TKLXXMLLibrary library(QNUtils::ModuleBaseDir() + "quenlar.lib.xml");
  QNTestPeer::TPeerKLXServer server(library);
  ServeWithoutKeeping(server);
  // The engine needs no account: a connected session serves.
  TActiveVyr session;
  session.Connect("127.0.0.1", server.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  TConnection& connection = *session.GetConnection();
  const auto type = static_cast<TQNChunkType>(State.range(0));
  const std::string level1 = State.range(1) ? "5EBE2294ECD0E0F08EAB7690D2A6EE69" : "";
  for (auto _ : State) {
    TNewFile newFile;
    newFile.FileSystemType = TFileSystemType::fstWin32;
    newFile.PathStrings = {"/", "bench", "file.bin"};
    TBackupDynamic engine(type, connection, path, level1, FILE_SIZE);
    engine.SetNewFile(&newFile);
    engine.Backup();
  }
  session.Disconnect();
  State.SetBytesProcessed(State.iterations() * FILE_SIZE);
  State.counters["peakMiB"] = static_cast<double>(PeakResidentMiB());
}

constexpr auto FCDC_4M = static_cast<std::int64_t>(TQNChunkType::DYNAMIC_FCDC_4M_1_XXHASH);
constexpr auto FIXED_1M = static_cast<std::int64_t>(TQNChunkType::FIXED_1M_XXHASH);

BENCHMARK(BM_BackupNewFile)
    ->Args({FCDC_4M, 0, 0})
    ->Args({FCDC_4M, 1, 0})
    ->Args({FCDC_4M, 1, 1})
    ->Args({FIXED_1M, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
