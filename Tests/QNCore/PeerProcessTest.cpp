// The peer program as the demo runs it, a process of its own on a store folder: killed outright
// after a backup it acknowledged and started again, it restores the version byte for byte through
// the engines and a real session; it serves TLS under the root it writes for its clients, stops
// cleanly when asked, and refuses a wrong command line.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "Peer/UPeerClient.h"
#include "Peer/UPeerProcess.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackup.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UMd5.h"
#include "QNCore/UProfile.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/URestore.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;

namespace {

// Bytes that do not compress, with a stretch repeated, from a fixed seed.
std::string Content(unsigned Seed) {
  std::mt19937 random(Seed);
  std::string bytes(200000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes + bytes.substr(0, 70000) + "end";
}

class PeerProcessTest : public ::testing::Test {
 protected:
  PeerProcessTest() {
    // Fixed blocks of 64 KiB keep the legacy versions small.
    TEnvironment::LoadFrom([](std::string_view Name) { return Name == "BlockSize" ? std::string("65536") : std::string(); });
    FFolder.Write("accounts", "bob plain:password\n");
  }
  ~PeerProcessTest() override {
    FSession.Disconnect();
    DropUserProfiles();
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
  }

  std::vector<std::string> Arguments(bool Durable = true) const {
    std::vector<std::string> arguments = {"--accounts", FFolder / "accounts", "--store", FFolder / "store"};
    if (!Durable) arguments.push_back("--no-sync");
    return arguments;
  }
  // A session of its own on Peer, logged in.
  TConnection& LogIn(const TPeerProcess& Peer) {
    FSession.Disconnect();
    FSession.Connect("127.0.0.1", Peer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    FSession.Login("bob", "password");
    return *FSession.GetConnection();
  }

  QNTests::TTestFolder FFolder;
  TActiveVyr FSession;
};

// For each engine, with and without pass phrase: the backup is acknowledged, the peer killed at
// once and started again on its folder; the version is in the catalog it then serves and restores
// from the server alone (the source is gone) byte for byte. A peer that does not wait for the
// disk (--no-sync) loses nothing either when it is killed.
TEST_F(PeerProcessTest, KilledAfterAnAcknowledgedBackupRestoresTheVersion) {
  const struct {
    TQNChunkType Type;
    const char* PassPhrase;
    bool Durable;
  } rows[] = {
      {TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH, "", true},
      {TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH, "secret", true},
      {TQNChunkType::FIXED_64K_MD5, "", true},
      {TQNChunkType::FIXED_64K_MD5, "secret", true},
      {TQNChunkType::DYNAMIC_FCDC_1M_2_XXHASH, "", false},
      {TQNChunkType::FIXED_64K_MD5, "secret", false},
  };
  unsigned seed = 0;
  for (const auto& row : rows) {
    const std::string name =
        TQNChunkTypeHelper::ToString(row.Type) + (*row.PassPhrase ? "-encrypted" : "") + (row.Durable ? "" : "-no-sync");
    SCOPED_TRACE(name);
    const std::string content = Content(++seed);
    const std::string source = FFolder.Write("src/" + name, content);
    const std::string level1 = *row.PassPhrase ? UTFMD5HexPassPhraseOf(row.PassPhrase) : "";
    std::int64_t versionId = 0;
    {
      TPeerProcess peer(Arguments(row.Durable));
      ASSERT_TRUE(peer.Started());
      const std::unique_ptr<TCustomBackup> engine =
          TBackupFactory::CreateBackupObject(row.Type, LogIn(peer), source, level1, std::int64_t{1} << 40);
      TNewFile newFile;
      newFile.FileSystemType = TFileSystemType::fstWin32;
      newFile.PathStrings = {"/", "src", name};
      engine->SetNewFile(&newFile);
      engine->Backup();
      versionId = engine->NewVersion().Id;
      ASSERT_GT(versionId, 0);
      peer.Kill();
    }
    // The session's connection died with the peer; leaving it reports that, as a client sees it.
    try {
      FSession.Disconnect();
    } catch (const std::exception&) {
    }
    std::filesystem::remove(source);
    TPeerProcess again(Arguments(row.Durable));
    ASSERT_TRUE(again.Started());
    TConnection& connection = LogIn(again);
    const TCatalogListing listing = ReadCatalog(connection.GetBackEnd(), 1000);
    const TVersionRec* stored = nullptr;
    for (const TVersionRec& v : listing.Versions)
      if (v.Id == versionId) stored = &v;
    ASSERT_NE(stored, nullptr) << "the version is in the catalog";
    EXPECT_EQ(stored->Size, static_cast<std::int64_t>(content.size()));
    TEntry root(nullptr, nullptr, 0);
    TDirectory folder(nullptr, &root, 1, FFolder / "src");
    TFile file(nullptr, &folder, stored->File_, name, 10);
    const TVersion version(nullptr, &file, stored->Id, stored->CreationDate, stored->LastAccessDate,
                           stored->LastWriteDate, TQNChunkTypeHelper::FromTypeId(stored->ChunkerId), stored->Size,
                           stored->Order, stored->Win32Attributes, stored->UTF3MD5HexPassPhrase);
    const std::string destination = FFolder / ("out/" + name);
    Restore(connection, version, destination, level1, TDeleteMode::dmDelete);
    EXPECT_TRUE(QNTests::ReadFile(destination) == content) << "the restored file differs";
    FSession.Disconnect();
    EXPECT_EQ(again.Terminate(), 0);
  }
}

// With --tls the peer writes the root its certificate chains to where it is told; a client that
// trusts that root logs in, one that does not is refused.
TEST_F(PeerProcessTest, ServesTLSUnderTheRootItWrites) {
  const std::string caFile = FFolder / "peer-ca.crt";
  TPeerProcess peer({"--accounts", FFolder / "accounts", "--tls", "--ca", caFile});
  ASSERT_TRUE(peer.Started());
  const TKLXXMLLibrary library(QNUtils::ModuleBaseDir() + "quenlar.lib.xml");
  const auto trusting = MakeTestFacade(TEST_TIMEOUT, 600000, caFile);
  trusting->Connect("127.0.0.1", peer.Port(), true, TProxyMode::pmNoProxy, "", 0, "", "");
  TBackEnd backEnd(*trusting, library);
  EXPECT_EQ(backEnd.TryLogin("bob", WideStrToUTFMD5AnsiHex("password"))->GetCode(), 0);
  trusting->Disconnect();
  const auto stranger = MakeTestFacade(TEST_TIMEOUT, 600000, FFolder / "accounts");
  EXPECT_ANY_THROW(stranger->Connect("127.0.0.1", peer.Port(), true, TProxyMode::pmNoProxy, "", 0, "", ""));
  EXPECT_EQ(peer.Terminate(SIGINT), 0);
}

// The command lines the peer refuses, with their exit codes (2 for the command line itself, 1
// for what it names), and a second peer on a store that one already serves.
TEST_F(PeerProcessTest, RefusesWhatItCannotServe) {
  const std::string accounts = FFolder / "accounts", bad = FFolder.Write("bad", "bob password\n");
  const struct {
    std::vector<std::string> Arguments;
    int Exit;
  } rows[] = {
      {{}, 2},
      {{"--accounts"}, 2},
      {{"--accounts", accounts, "--bogus"}, 2},
      {{"--accounts", accounts, "--tls"}, 2},
      {{"--accounts", accounts, "--no-sync"}, 2},
      {{"--accounts", accounts, "--ca", FFolder / "ca.crt"}, 2},
      {{"--accounts", accounts, "--listen", "127.0.0.1"}, 2},
      {{"--accounts", accounts, "--listen", "127.0.0.1:70000"}, 2},
      {{"--accounts", accounts, "--listen", "10.1.2.3:0"}, 1},
      {{"--accounts", FFolder / "missing"}, 1},
      {{"--accounts", bad}, 1},
  };
  for (const auto& row : rows) {
    TPeerProcess peer(row.Arguments);
    EXPECT_FALSE(peer.Started()) << ::testing::PrintToString(row.Arguments);
    EXPECT_EQ(peer.Terminate(), row.Exit) << ::testing::PrintToString(row.Arguments);
  }
  TPeerProcess first(Arguments());
  ASSERT_TRUE(first.Started());
  TPeerProcess second(Arguments());
  EXPECT_FALSE(second.Started());
  EXPECT_EQ(second.Terminate(), 1);
  EXPECT_EQ(first.Terminate(), 0);
}

}  // namespace
