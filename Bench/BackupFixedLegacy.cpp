// A legacy fixed-block backup of a 256 MiB file of random bytes against the test peer in memory,
// with the default 4 MiB blocks, without and with pass phrase (triple DES): MB/s of file data, and
// the process's peak resident memory (the peer keeps every block it receives, so most of it is
// the peer's). Without pass phrase the protocol lets the packets be deflated, which costs most.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <random>

#include "Common/TTestFolder.h"
#include "Peer/UPeerStore.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackupFixedLegacy.h"
#include "QNCore/UMd5.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;

namespace {

constexpr std::size_t FILE_SIZE = std::size_t{256} << 20;

void BM_LegacyBackup(benchmark::State& State) {
  QNTests::TTestFolder folder;
  TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
  std::string content(FILE_SIZE, '\0');
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(content.data() + i, &word, 8);
  }
  const std::string path = folder.Write("big.bin", content);
  content.clear();
  content.shrink_to_fit();
  const std::string passPhrase = State.range(0) ? UTFMD5HexPassPhraseOf("bench") : "";

  TKLXXMLLibrary library(QNUtils::ModuleBaseDir() + "quenlar.lib.xml");
  for (auto _ : State) {
    State.PauseTiming();
    // A fresh peer each time: every block goes with its bytes.
    auto server = std::make_unique<TPeerKLXServer>(library);
    auto store = std::make_unique<TPeerStore>(*server, "bench", WideStrToUTFMD5AnsiHex("bench"));
    TActiveVyr session;
    session.Connect("127.0.0.1", server->Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    session.Login("bench", "bench");
    TConnection& connection = *session.GetConnection();
    TNewFile newFile;
    newFile.FileSystemType = TFileSystemType::fstWin32;
    newFile.PathStrings = {"/", "big.bin"};
    State.ResumeTiming();
    TBackupFixedLegacy engine(connection, path, passPhrase, std::int64_t{1} << 40);
    engine.SetNewFile(&newFile);
    engine.Backup();
    State.PauseTiming();
    session.Disconnect();
    DropUserProfiles();
    State.ResumeTiming();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(FILE_SIZE));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  State.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

BENCHMARK(BM_LegacyBackup)->Arg(0)->Arg(1)->ArgName("pass_phrase")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
