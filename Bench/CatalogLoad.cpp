// Loading a catalog of 1,000,002 entries (the file system, the drive, 1000 folders of 333 files
// with two versions each) at login: from the test peer on 127.0.0.1 in pages of the
// MaxCatalogEntriesPerRound setting (65536), and from the cache file while the peer confirms its
// hash. Wall time of GetCatalog. Counters: catalog_MiB, the heap the loaded catalog holds
// (mallinfo2, so meaningful in a build without sanitizers); peak_rss_MiB, the process's peak
// resident size so far, which includes the peer's own store of the catalog.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <string>

#include "Common/TTestFolder.h"
#include "Peer/UPeerStore.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;

namespace {

constexpr int Folders = 1000, FilesPerFolder = 333, VersionsPerFile = 2;

// The peer with the catalog, and a cache file of it written by a logout.
struct TPeer {
  QNTests::TTestFolder Folder;
  TKLXXMLLibrary Library{QNUtils::ModuleBaseDir() + "quenlar.lib.xml"};
  QNTestPeer::TPeerKLXServer Server{Library};
  QNTestPeer::TPeerStore Store{Server, "bob", "5F4DCC3B5AA765D61D8327DEB882CF99"};

  TPeer() {
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    std::vector<QNTestPeer::TPeerStore::TEntry> entries = {{1, 0, "", false, 1, 0}, {2, 1, "/", false, 1, 0}};
    std::vector<QNTestPeer::TPeerStore::TVersion> versions;
    std::int64_t id = 2;
    for (int d = 0; d < Folders; ++d) {
      const std::int64_t folder = ++id;
      entries.push_back({folder, 2, "Folder " + std::to_string(d), false, 1, 0});
      for (int f = 0; f < FilesPerFolder; ++f) {
        const std::int64_t file = ++id;
        entries.push_back({file, folder, "Document number " + std::to_string(f) + ".docx", true, 1, 5});
        for (int v = 0; v < VersionsPerFile; ++v) {
          QNTestPeer::TPeerStore::TVersion version;
          version.Id = ++id;
          version.File = file;
          version.Size = id * 1000;
          version.Order = v + 1;
          version.Attributes = 0x20;
          if (v == 1) version.PassPhraseHash = "0123456789ABCDEF0123456789ABCDEF";
          version.Times[0] = version.Times[1] = version.Times[2] = (1600000000 + id) * 1000;
          version.ChunkerId = 4194304;
          versions.push_back(std::move(version));
        }
      }
    }
    Store.Seed(entries, versions);
    TActiveVyr session;
    Login(session).GetCatalog();
    session.Logout();
  }

  TAccount& Login(TActiveVyr& Session) const {
    Session.Connect("127.0.0.1", Server.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    return Session.Login("bob", "password");
  }
};

TPeer& Peer() {
  static TPeer peer;
  return peer;
}

// Arg: 1 to load from the cache file, 0 from the peer.
void BM_LoadCatalog(benchmark::State& State) {
  TPeer& peer = Peer();
  const bool fromCache = State.range(0) != 0;
  std::size_t held = 0;
  int entries = 0;
  for (auto _ : State) {
    State.PauseTiming();
    {
      TActiveVyr session;
      session.SetCacheStrategy(fromCache ? TCacheStrategy::csReadWrite : TCacheStrategy::csNone);
      TAccount& account = peer.Login(session);
      const std::size_t before = mallinfo2().uordblks;
      State.ResumeTiming();
      entries = account.GetCatalog().GetEntriesCount();
      State.PauseTiming();
      held = mallinfo2().uordblks - before;
      session.Disconnect();
    }
    State.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  State.counters["entries"] = entries;
  State.counters["catalog_MiB"] = static_cast<double>(held) / 1048576.0;
  State.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_LoadCatalog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
