// What the transfer engine suites share: a session logged in on the test peer (its settings at
// their defaults, every folder in a temporary one), the progress the engines report, and the check of
// a stored version against the file: every chunk the peer keeps is decoded with the chunk-store
// units and hashed again, so that a chunk stored under a wrong id, size or order fails the test.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "Peer/UPeerStore.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBackup.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UQNChunk.h"
#include "QNUtils/UUtils.h"

namespace QNCoreTest {

using namespace QNCore;

// The peer's account: "bob" with the password "password" (its MD5 hex).
inline const char* const PEER_PASSWORD_HASH = "5F4DCC3B5AA765D61D8327DEB882CF99";
// The pass phrase "secret": its level-1, level-2 and level-3 hashes (MD5 of the text's UTF-8
// bytes, then each time MD5 of the 16 bytes of the previous level).
inline const char* const SECRET_LEVEL1 = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
inline const char* const SECRET_LEVEL3 = "09C510DF26465AEE2F81E716DF44A3B7";

struct TProgress {
  TFileOperation Operation;
  std::int64_t Position, EstimatedSize;
  bool operator==(const TProgress&) const = default;
};

// XXH3-128 of Data in canonical byte order as upper-case hex, straight from the library: the
// id of a chunk stored without pass phrase.
inline std::string PlainXxh3Id(const TBytes& Data) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(Data.data(), Data.size()));
  return QNUtils::BytesToAnsiHex(canonical.digest, sizeof(canonical.digest));
}

class TBackupPeerTest : public ::testing::Test {
 protected:
  TBackupPeerTest()
      : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml"), FServer(FLibrary), FStore(FServer, "bob", PEER_PASSWORD_HASH) {
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    FSession.SetOnProgressEvent([this](void*, TFileOperation Operation, std::int64_t Position, std::int64_t Size) {
      std::lock_guard guard(FProgressLock);
      FProgress.push_back({Operation, Position, Size});
      if (FOnProgress) FOnProgress(FProgress.back());
    });
    SetProtocol(8);
  }
  ~TBackupPeerTest() override {
    FSession.Disconnect();
    // The shared profile list read this test's settings folder.
    DropUserProfiles();
  }

  // Logs in again, over a new connection on which the peer answers the base library version of
  // protocol Level (1 to 8), so that the session offers that level's features.
  void SetProtocol(std::uint8_t Level) {
    FServer.SetLibraryVersion(1, static_cast<std::uint16_t>(Level - 1));
    FSession.Disconnect();
    FSession.Connect("127.0.0.1", FServer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    FSession.Login("bob", "password");
    FConnection = FSession.GetConnection();
    FFacade = &FConnection->GetFacade();
    FBackEnd = &FConnection->GetBackEnd();
  }

  // A file of the temporary folder with Content and a last-write time of WriteTime (Unix seconds).
  std::string MakeFile(const std::string& Name, const TBytes& Content, std::int64_t WriteTime = 1700000000) {
    const std::string path = QNTests::WriteFile(FFolder / Name, Content);
    const timespec times[2] = {{static_cast<time_t>(WriteTime - 60), 0}, {static_cast<time_t>(WriteTime), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  // A new file under "/", "data": the path the server creates for it.
  static TNewFile NewFileRecord(const std::string& Name) {
    TNewFile file;
    file.FileSystemType = TFileSystemType::fstWin32;
    file.PathStrings = {"/", "data", Name};
    file.Path = "/data/" + Name;
    return file;
  }

  std::vector<TProgress> Progress() const {
    std::lock_guard guard(FProgressLock);
    return FProgress;
  }
  void ClearProgress() {
    std::lock_guard guard(FProgressLock);
    FProgress.clear();
  }
  // Called on the engine's threads with each report, under the progress lock.
  void OnProgress(std::function<void(const TProgress&)> Handler) {
    std::lock_guard guard(FProgressLock);
    FOnProgress = std::move(Handler);
  }
  int Calls(const std::string& Procedure) const {
    int count = 0;
    for (const std::string& call : FServer.CallLog()) count += call == Procedure;
    return count;
  }

  QNTestPeer::TPeerStore::TVersion StoredVersion(std::int64_t Id) const {
    for (const auto& version : FStore.Versions())
      if (version.Id == Id) return version;
    ADD_FAILURE() << "the peer has no version " << Id;
    return {};
  }

  // The content of the stored version, each chunk checked: its stored form is AES exactly with a
  // pass phrase, its data hash to the id it is stored under (the plain XXH3-128 of the library
  // without pass phrase) and have the size the version lists.
  TBytes StoredContent(const QNTestPeer::TPeerStore::TVersion& Version, const std::string& Level1) const {
    TQNConfig config;
    config.SetChunkType(TQNChunkTypeHelper::FromTypeId(Version.ChunkerId));
    config.SetMD5HexPassPhrase(Level1);
    TBytes content;
    EXPECT_EQ(Version.Hashes.size(), Version.Sizes.size());
    for (std::size_t i = 0; i < Version.Hashes.size() && i < Version.Sizes.size(); ++i) {
      const std::string& id = Version.Hashes[i];
      const TBytes stored = FStore.StoredBlock(id).value_or(TBytes());
      EXPECT_GE(stored.size(), 3u) << "chunk " << i;
      if (stored.size() < 3) continue;
      EXPECT_EQ(stored[0] == 0x04 && stored[1] == 0x02, !Level1.empty()) << "chunk " << i << " layers";
      const TBytes data = TQNChunk::FromStorage(config, 0, stored)->Data();
      EXPECT_EQ(TQNHasher::DigestToString(config.GetHasher().BlockHash(data.data(), data.size())), id) << "chunk " << i;
      if (Level1.empty()) {
        EXPECT_EQ(PlainXxh3Id(data), id) << "chunk " << i;
      }
      EXPECT_EQ(data.size(), Version.Sizes[i]) << "chunk " << i;
      content.insert(content.end(), data.begin(), data.end());
    }
    return content;
  }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
  QNTestPeer::TPeerKLXServer FServer;
  QNTestPeer::TPeerStore FStore;
  TActiveVyr FSession;
  // The session's, renewed by SetProtocol.
  TConnection* FConnection = nullptr;
  TCommFacade* FFacade = nullptr;
  TBackEnd* FBackEnd = nullptr;

 private:
  mutable std::mutex FProgressLock;
  std::vector<TProgress> FProgress;
  std::function<void(const TProgress&)> FOnProgress;
};

}  // namespace QNCoreTest
