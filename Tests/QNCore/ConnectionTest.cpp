// The protocol stack of a session's connection against the test peer: the protocol level the
// answered base library version gives and the features it offers, a refused library, the root
// certificate file the server is verified against, and the progress events.
#include <gtest/gtest.h>

#include <filesystem>

#include "Common/TTestFolder.h"
#include "Peer/UPeerKLX.h"
#include "Peer/UPeerPKI.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;
using QNUtils::ResMsg;

namespace {

constexpr TProtocolFeature FEATURES[] = {
    TProtocolFeature::pfVersionBlockHashes, TProtocolFeature::pfMaxVersionCount,
    TProtocolFeature::pfBackupSetEntryEx,   TProtocolFeature::pfLookup,
    TProtocolFeature::pfCatalogPartEx,      TProtocolFeature::pfDiffRestore,
    TProtocolFeature::pfProtocol8};

// The settings of the table, with RootCertFile as given.
void LoadSettings(const std::string& RootCertFile = "") {
  TEnvironment::LoadFrom(
      [&](std::string_view Name) { return Name == "RootCertFile" ? RootCertFile : std::string(); });
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml") { LoadSettings(); }
  ~ConnectionTest() override { LoadSettings(); }

  void Connect(TActiveVyr& Session, const TPeerKLXServer& Peer,
               const std::string& Hostname = "127.0.0.1", bool UseSSL = false) {
    Session.Connect(Hostname, Peer.Port(), UseSSL, TProxyMode::pmNoProxy, "", 0, "", "");
  }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
};

TEST_F(ConnectionTest, ProtocolLevelAndFeaturesFollowTheAnsweredLibraryVersion) {
  struct TRow {
    std::uint16_t Major, Minor;
    std::uint8_t Level;
    const char* Features;  // '1' for each of the features 1 to 7 that is offered
  };
  const TRow rows[] = {
      {1, 0, 1, "0000000"},   {1, 2, 3, "1100000"},   {1, 3, 4, "1110000"},
      {1, 5, 6, "1111100"},   {1, 6, 7, "1111110"},   {1, 7, 8, "1111111"},
      {1, 8, 255, "1111111"}, {2, 0, 255, "1111111"}, {0, 9, 255, "1111111"},
  };
  TPeerKLXServer peer(FLibrary);
  for (const TRow& row : rows) {
    const std::string name = std::to_string(row.Major) + "." + std::to_string(row.Minor);
    peer.SetLibraryVersion(row.Major, row.Minor);
    TActiveVyr session;
    Connect(session, peer);
    EXPECT_EQ(session.Get_Protocol(), row.Level) << name;
    std::string offered;
    for (TProtocolFeature feature : FEATURES) {
      offered += session.IsFeatureSupported(feature) ? '1' : '0';
      EXPECT_EQ(session.GetConnection()->HasProtocolFeature(feature),
                session.IsFeatureSupported(feature));
    }
    EXPECT_EQ(offered, row.Features) << name;
    session.Disconnect();
    EXPECT_EQ(session.Get_Protocol(), 0) << name;
    EXPECT_FALSE(session.IsFeatureSupported(TProtocolFeature::pfVersionBlockHashes)) << name;
  }
  // The client offers 1.7 and reads the server's own version back.
  const TKLXVariants query = peer.LastArguments("KLXQueryLibrary");
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[0].AsString(), "{1FEE911D-7F0B-4F0A-A434-BDE548DC5B59}");
  EXPECT_EQ(query[1].AsInteger(), 1);
  EXPECT_EQ(query[2].AsInteger(), 7);
}

TEST_F(ConnectionTest, AnUnofferedFeatureRaisesDeprecated) {
  TPeerKLXServer peer(FLibrary);
  peer.SetLibraryVersion(1, 5);
  TActiveVyr session;
  Connect(session, peer);
  TConnection& connection = *session.GetConnection();
  EXPECT_NO_THROW(connection.CheckProtocolFeature(TProtocolFeature::pfCatalogPartEx));
  try {
    connection.CheckProtocolFeature(TProtocolFeature::pfDiffRestore);
    FAIL() << "feature 6 is above level 6";
  } catch (const EKLXDeprecated& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("ProtocolUnsupportedFeature", 6));
  }
  // Values outside the table are no features, even where every feature is offered.
  peer.SetLibraryVersion(2, 0);
  session.Disconnect();
  Connect(session, peer);
  for (int ordinal : {0, 8, 255}) {
    EXPECT_FALSE(
        session.GetConnection()->HasProtocolFeature(static_cast<TProtocolFeature>(ordinal)))
        << ordinal;
  }
}

TEST_F(ConnectionTest, AServerWithoutTheBaseLibraryIsRefused) {
  const TKLXXMLLibrary other(
      TKLXXMLLibrary::TFromText(),
      R"(<library guid="{00000000-0000-0000-0000-0000000000AB}" major-version="1" )"
      R"(minor-version="7"/>)");
  TPeerKLXServer peer(other);
  TActiveVyr session;
  try {
    Connect(session, peer);
    FAIL() << "the library query was refused";
  } catch (const QNUtils::Exception& E) {
    EXPECT_EQ(E.Message(), ResMsg("IncompatibleServer"));
  }
  EXPECT_EQ(session.GetConnection(), nullptr);
  EXPECT_EQ(session.Get_Protocol(), 0);
  EXPECT_FALSE(session.Get_Connected());
}

TEST_F(ConnectionTest, TheServerIsVerifiedAgainstTheRootCertificateFileBesideThePrograms) {
  const TPeerPKI pki(FFolder.Path());
  TPeerKLXServer peer(FLibrary, &pki.Good());
  // The setting names a file relative to the installation folder.
  const std::string relative =
      std::filesystem::relative(pki.CAFile(), QNUtils::ModuleBaseDir()).string();
  struct TRow {
    const char* Name;
    std::string Setting;
    bool Connects;
  };
  const TRow rows[] = {{"root file present", relative, true},
                       {"root file missing", relative + ".none", false}};
  for (const TRow& row : rows) {
    LoadSettings(row.Setting);
    EXPECT_EQ(TConnection::RootCertFileName().empty(), !row.Connects) << row.Name;
    TActiveVyr session;
    if (row.Connects) {
      Connect(session, peer, "localhost", true);
      EXPECT_TRUE(session.Get_Connected()) << row.Name;
      EXPECT_TRUE(session.CurrentUseSSL()) << row.Name;
    } else {
      // Without the file the system's roots are asked, and none of them signed the peer's.
      try {
        Connect(session, peer, "localhost", true);
        ADD_FAILURE() << row.Name << ": connected";
      } catch (const EIOException& E) {
        EXPECT_EQ(E.Message().rfind(ResMsg("SSLConnectError"), 0), 0u)
            << row.Name << ": " << E.Message();
      }
      EXPECT_EQ(session.GetConnection(), nullptr) << row.Name;
    }
  }
}

TEST_F(ConnectionTest, ProgressGoesToTheSessionsHandlerWithTheConnectionAsSender) {
  TPeerKLXServer peer(FLibrary);
  TActiveVyr session;
  Connect(session, peer);
  TConnection* connection = session.GetConnection();
  connection->FireProgress(TFileOperation::foBackup, 1, 2);  // no handler: nothing happens
  void* sender = nullptr;
  std::int64_t position = 0, size = 0;
  TFileOperation operation = TFileOperation::foBackup;
  session.SetOnProgressEvent(
      [&](void* Sender, TFileOperation Operation, std::int64_t Position, std::int64_t Size) {
        sender = Sender;
        operation = Operation;
        position = Position;
        size = Size;
      });
  connection->FireProgress(TFileOperation::foRestore, 10, 20);
  EXPECT_EQ(sender, connection);
  EXPECT_EQ(operation, TFileOperation::foRestore);
  EXPECT_EQ(position, 10);
  EXPECT_EQ(size, 20);
}

}  // namespace
