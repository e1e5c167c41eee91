// A whole restore of a 256 MiB version over a KLX connection to a server on 127.0.0.1 that
// serves its stored forms from memory: the block hashes or chunk ids listed first, then the
// replies, each chunk or block decoded (inflate, AES or triple DES), hashed again, written and
// the file put on disk and renamed. Chunk engine (FastCDC 4 MiB type, 4 MiB chunks) and the
// fixed-block engine (4 MiB blocks), with and without pass phrase.
// MB/s of file data, wall clock. Counter "peakMiB": the most resident memory the process gained
// during the restores (the server's reply buffers included), above what it held before.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "Peer/UPeerKLX.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBlockHashUtils.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UQNChunk.h"
#include "QNCore/URestore.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;

namespace {

constexpr int CHUNK_SIZE = 4194304;
constexpr int DISTINCT = 8;
constexpr int CHUNKS = 64;  // 256 MiB
const char* const LEVEL1 = "5EBE2294ECD0E0F08EAB7690D2A6EE69";

std::int64_t StatusMiB(const char* Field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(Field, 0) == 0) return std::stoll(line.substr(std::string(Field).size())) / 1024;
  return 0;
}

// The resident high-water mark starts again from the present size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A version of CHUNKS chunks or blocks, DISTINCT different ones in turn, as a server keeps it.
struct TServedVersion {
  std::vector<TBytes> Stored;
  std::vector<std::string> Hashes;
};

TServedVersion MakeVersion(TQNChunkType Type, bool Encrypted) {
  TServedVersion version;
  std::mt19937_64 rng(42);
  TQNConfig config;
  config.SetChunkType(Type);
  config.SetMD5HexPassPhrase(Encrypted ? LEVEL1 : "");
  config.SetCompress(true);
  for (int i = 0; i < DISTINCT; ++i) {
    TBytes plain(CHUNK_SIZE);
    for (std::size_t j = 0; j < plain.size(); j += 8) {
      const std::uint64_t v = rng();
      std::memcpy(plain.data() + j, &v, 8);
    }
    if (TQNChunkTypeHelper::IsLegacy(Type)) {
      version.Hashes.push_back(
          QuickObfuscatedHash(plain.data(), plain.size(), Encrypted ? NextPassPhraseLevel(LEVEL1) : ""));
      if (Encrypted) {
        TBytes stored(DES_DataSize(plain.size(), true));
        stored.resize(DES_Encrypt(plain.data(), stored.data(), plain.size(), LEVEL1));
        version.Stored.push_back(std::move(stored));
      } else {
        version.Stored.push_back(std::move(plain));
      }
    } else {
      TQNChunk chunk(config, 0, std::move(plain));
      version.Hashes.push_back(TQNHasher::DigestToString(chunk.GetHash()));
      version.Stored.push_back(chunk.Write());
    }
  }
  return version;
}

void Serve(QNTestPeer::TPeerKLXServer& Server, const TServedVersion& Version, int TypeId) {
  auto next = std::make_shared<int>(0);
  auto reply = [&Version, next](int MaxSize, bool& More) {
    std::vector<TKLXVariant> blocks;
    std::int64_t size = 0;
    while (*next < CHUNKS) {
      const TBytes& stored = Version.Stored[static_cast<std::size_t>(*next % DISTINCT)];
      if (!blocks.empty() && size + static_cast<std::int64_t>(stored.size()) > MaxSize) break;
      size += static_cast<std::int64_t>(stored.size());
      blocks.emplace_back(stored);
      ++*next;
    }
    More = *next < CHUNKS;
    return TKLXVariant(TKLXArray::OfVector(std::move(blocks)));
  };
  Server.Handle("PrepareFirst", [&Version](TKLXVariants& A) {
    std::vector<TKLXVariant> hashes;
    for (int i = 0; i < CHUNKS; ++i) hashes.emplace_back(Version.Hashes[static_cast<std::size_t>(i % DISTINCT)]);
    A[1] = CHUNK_SIZE;
    A[2] = TKLXArray::OfVector(std::move(hashes));
    return TKLXVariant(false);
  });
  Server.Handle("Restore", [next, reply, TypeId](TKLXVariants& A) {
    *next = 0;
    bool more = false;
    A[2] = static_cast<std::uint32_t>(TypeId);
    A[3] = reply(A[1].AsInteger(), more);
    return TKLXVariant(more);
  });
  Server.Handle("ReceiveData", [reply](TKLXVariants& A) {
    bool more = false;
    A[1] = reply(A[0].AsInteger(), more);
    return TKLXVariant(more);
  });
  Server.Handle("Cancel", [](TKLXVariants&) { return TKLXVariant(); });
}

// Args: chunk type (ordinal), pass phrase.
void BM_RestoreVersion(benchmark::State& State) {
  TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
  const auto type = static_cast<TQNChunkType>(State.range(0));
  const bool encrypted = State.range(1) != 0;
  const TServedVersion served = MakeVersion(type, encrypted);
  QNTests::TTempFolder folder;
  const TKLXXMLLibrary library(QNUtils::ModuleBaseDir() + "quenlar.lib.xml");
  QNTestPeer::TPeerKLXServer server(library);
  Serve(server, served, TQNChunkTypeHelper::GetTypeId(type));
  // Without the diff restore (protocol 6): the destination left by one run is no local copy for
  // the next. The restore needs no account: a connected session serves.
  server.SetLibraryVersion(1, 5);
  TActiveVyr session;
  session.Connect("127.0.0.1", server.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  TConnection& connection = *session.GetConnection();
  const std::int64_t size = std::int64_t{CHUNKS} * CHUNK_SIZE;
  TFile file(nullptr, nullptr, 3, "bench.bin", 10);
  const std::string level3 = encrypted ? NextPassPhraseLevel(NextPassPhraseLevel(LEVEL1)) : "";
  const TVersion version(nullptr, &file, 4, 0, 0, 1600000000, type, size, 1, 0, level3);
  const std::int64_t before = StatusMiB("VmRSS:");
  ResetPeak();
  for (auto _ : State) Restore(connection, version, folder / "bench.bin", encrypted ? LEVEL1 : "", TDeleteMode::dmDelete);
  State.counters["peakMiB"] = static_cast<double>(StatusMiB("VmHWM:") - before);
  session.Disconnect();
  State.SetBytesProcessed(State.iterations() * size);
}

constexpr auto FCDC_4M = static_cast<std::int64_t>(TQNChunkType::DYNAMIC_FCDC_4M_1_XXHASH);
constexpr auto FIXED_4M_MD5 = static_cast<std::int64_t>(TQNChunkType::FIXED_4M_MD5);

BENCHMARK(BM_RestoreVersion)
    ->Args({FCDC_4M, 0})
    ->Args({FCDC_4M, 1})
    ->Args({FIXED_4M_MD5, 0})
    ->Args({FIXED_4M_MD5, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
