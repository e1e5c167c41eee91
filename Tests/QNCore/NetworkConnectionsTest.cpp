#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/NetShares/UFakeNetShares.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UNetworkConnections.h"
#include "QNLogHelper/UDiary.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using QNPlatform::TFakeNetShares;
using QNUtils::ResMsgFmt;
using TOperation = QNPlatform::TFakeNetShares::TOperation;
using Lines = std::vector<std::string>;

namespace {

const char* const Share = "\\\\srv\\share";
const char* const Other = "\\\\srv\\other";

INetworkConnectionPtr Description(const std::string& Drive, const std::string& Remote,
                                  const std::string& User, const std::string& Password,
                                  const std::string& Tag = "") {
  auto cnx = std::make_shared<TCustomNetworkConnection>();
  cnx->SetLocalName(Drive);
  cnx->SetRemoteName(Remote);
  cnx->SetUserName(User);
  cnx->SetPassword(Password);
  cnx->SetTag(Tag);
  return cnx;
}

class NetworkConnectionsTest : public ::testing::Test {
 protected:
  NetworkConnectionsTest() {
    FShares->AddShare(Share, "bob", "pw-bob");
    FShares->AddShare(Other, "bob", "pw-bob");
    FManager->SetAppender(FAppender);
  }

  // The connections as the manager lists them: "Z: \\srv\share bob existing".
  Lines Listed() const {
    Lines result;
    for (const auto& c : FManager->GetConnections()) {
      result.push_back((c->GetLocalName().empty() ? "(no drive)" : c->GetLocalName()) + " " +
                       c->GetRemoteName() + " " + c->GetUserName() +
                       (c->GetExisting() ? " existing" : ""));
    }
    return result;
  }

  std::shared_ptr<TFakeNetShares> FShares = std::make_shared<TFakeNetShares>();
  std::shared_ptr<QNLogHelper::TStringAppender> FAppender =
      std::make_shared<QNLogHelper::TStringAppender>();
  std::unique_ptr<TNetworkConnectionManager> FManager =
      std::make_unique<TNetworkConnectionManager>(FShares);
};

}  // namespace

TEST(NetworkConnectionDescriptionTest, NamesAndText) {
  struct Row {
    std::string Drive, Remote, User, Tag, Name, Text;
  } rows[] = {
      {"Z:", Share, "bob", CNX_TAG_LOCAL_BACKUP,
       "Z:", "Z: => \\\\srv\\share (bob) tag:#localbackup"},
      {"", Share, "", "", Share, "(no drive) => \\\\srv\\share () tag:"},
  };
  for (const Row& row : rows) {
    const INetworkConnectionPtr cnx = Description(row.Drive, row.Remote, row.User, "", row.Tag);
    EXPECT_EQ(cnx->GetName(), row.Name) << row.Text;
    EXPECT_EQ(cnx->ToString(), row.Text);
  }
}

TEST(NetworkConnectionDescriptionTest, PasswordIsStoredUnderTheUserName) {
  TCustomNetworkConnection cnx;
  cnx.SetUserName("bob");
  cnx.SetPassword("pässwörd");
  EXPECT_EQ(cnx.GetEncypedPassword(), WideStrToUTFDES("bob", "pässwörd"));
  EXPECT_EQ(cnx.GetPassword(), "pässwörd");
  cnx.SetPassword("");
  EXPECT_EQ(cnx.GetEncypedPassword(), "");
  EXPECT_EQ(cnx.GetPassword(), "");

  // Set before the user name, the password was encrypted under the wrong key.
  TCustomNetworkConnection early;
  early.SetPassword("secret-password");
  early.SetUserName("bob");
  std::string decrypted;
  try {
    decrypted = early.GetPassword();
  } catch (const std::exception&) {
    decrypted = "(raised)";
  }
  EXPECT_NE(decrypted, "secret-password");
  // Without a user name there is nothing to decrypt with.
  early.SetUserName("");
  EXPECT_EQ(early.GetPassword(), "");
}

TEST(NetworkConnectionDescriptionTest, AssignCopiesWhatTheKindHolds) {
  TEstablishedNetworkConnection source;
  source.SetLocalName("Z:");
  source.SetRemoteName(Share);
  source.SetUserName("bob");
  source.SetPassword("pw");
  source.SetTag("t");
  source.SetComment("c");
  source.SetExisting(true);

  TEstablishedNetworkConnection fromEstablished;
  fromEstablished.Assign(source);
  EXPECT_EQ(fromEstablished.ToString(), source.ToString());
  EXPECT_EQ(fromEstablished.GetPassword(), "pw");
  EXPECT_EQ(fromEstablished.GetComment(), "c");
  EXPECT_TRUE(fromEstablished.GetExisting());

  TEstablishedNetworkConnection fromDescription;
  fromDescription.SetComment("kept");
  fromDescription.Assign(*Description("Y:", Other, "al", "pw"));
  EXPECT_EQ(fromDescription.ToString(), "Y: => \\\\srv\\other (al) tag:");
  EXPECT_EQ(fromDescription.GetComment(), "kept");
  EXPECT_FALSE(fromDescription.GetExisting());
}

TEST(NetworkUserNameTest, FullFormsCompareIgnoringCase) {
  const std::string pc = QNUtils::UUtils::GetComputerName();
  std::string lowerPc = pc;
  std::transform(lowerPc.begin(), lowerPc.end(), lowerPc.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  struct Row {
    std::string A, B;
    bool Equal;
  } rows[] = {
      {pc + "\\bob", "bob", true},
      {lowerPc + "\\Bob", "BOB", true},
      {"MicrosoftAccount\\bob", "bob", true},
      {"microsoftaccount\\bob", pc + "\\bob", true},
      {"DOM\\bob", "dom\\BOB", true},
      {"", "", true},
      {pc + "x\\bob", "bob", false},
      {"DOM\\bob", "bob", false},
      {"bob", "alice", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(TNetworkUserName::Equal(row.A, row.B), row.Equal) << row.A << " / " << row.B;
  EXPECT_EQ(TNetworkUserName::GetFullUserName(""), "");
}

TEST_F(NetworkConnectionsTest, RefreshListsTheMachinesConnections) {
  FShares->Connect("Y:", Share, "alice");
  FShares->Connect("", Other, "carol");
  FShares->Connect("X:", Other, "dave");
  FShares->SetCurrentUser("me");
  // The system answers "not connected" for the user of the first: the current user stands in.
  FShares->FailNext(TOperation::GetUser, QNPlatform::ERROR_NOT_CONNECTED);
  FManager->RefreshConnections();
  EXPECT_EQ(Listed(),
            (Lines{"Y: \\\\srv\\share me existing", "(no drive) \\\\srv\\other carol existing",
                   "X: \\\\srv\\other dave existing"}));
  EXPECT_EQ(FManager->FindByName("y:"), FManager->GetConnections()[0]);
  EXPECT_EQ(FManager->FindByName("\\\\SRV\\OTHER"), FManager->GetConnections()[1]);
  EXPECT_EQ(FManager->FindByName(""), nullptr);
  EXPECT_EQ(FManager->FindByName("W:"), nullptr);

  FShares->FailNext(TOperation::Enum, QNPlatform::ERROR_NO_NETWORK);
  FManager->RefreshConnections();
  EXPECT_TRUE(Listed().empty());
}

TEST_F(NetworkConnectionsTest, SameMappingIsReusedAndLeftMapped) {
  FShares->Connect("Z:", Share, "bob");
  EXPECT_EQ(
      FManager->OpenConnections({Description("z:", "\\\\SRV\\Share", "bob", "pw-bob")}, false), 1);
  EXPECT_EQ(Listed(), (Lines{"z: \\\\SRV\\Share bob existing"}));
  FManager->CloseConnections();
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(FShares->Calls().empty());
  EXPECT_EQ(FShares->Connections(), (Lines{"Z: \\\\srv\\share bob"}));
  EXPECT_EQ(FAppender->GetMessages(), "");
}

TEST_F(NetworkConnectionsTest, NewShareIsMappedWithItsPasswordAndRemovedAtClose) {
  EXPECT_EQ(FManager->OpenConnections({Description("Z:", Share, "bob", "pw-bob")}, false), 1);
  EXPECT_EQ(FShares->Connections(), (Lines{"Z: \\\\srv\\share bob"}));
  EXPECT_EQ(Listed(), (Lines{"Z: \\\\srv\\share bob"}));
  FManager.reset();  // AutoClose
  EXPECT_EQ(FShares->Calls(), (Lines{"Add Z: \\\\srv\\share bob", "Cancel Z: force"}));
  EXPECT_TRUE(FShares->Connections().empty());
}

TEST_F(NetworkConnectionsTest, WithoutAutoCloseTheMappingsStay) {
  FManager->SetAutoClose(false);
  EXPECT_EQ(FManager->OpenConnections({Description("Z:", Share, "bob", "pw-bob")}, true), 1);
  FManager.reset();
  EXPECT_EQ(FShares->Connections(), (Lines{"Z: \\\\srv\\share bob"}));
}

TEST_F(NetworkConnectionsTest, OtherUserOnTheSameShareWithoutForceIsReused) {
  FShares->Connect("Z:", Share, "alice");
  EXPECT_EQ(FManager->OpenConnections({Description("Z:", Share, "bob", "pw-bob")}, false), 1);
  EXPECT_EQ(Listed(), (Lines{"Z: \\\\srv\\share bob existing"}));
  EXPECT_TRUE(FShares->Calls().empty());
  EXPECT_EQ(FAppender->GetErrorCount(), 0);
}

// The user's own mapping that a forced one replaces is not lost: it shows again when the
// manager removes its own.
TEST_F(NetworkConnectionsTest, ForcedMappingGivesTheUsersMappingBackAtClose) {
  struct Row {
    const char* Case;
    std::string UsersRemote, UsersUser;
    int Warnings;  // the recreation is reported
  } rows[] = {
      {"same share, other user", Share, "alice", 0},
      {"other share", Other, "bob", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    FShares = std::make_shared<TFakeNetShares>();
    FShares->AddShare(Share, "bob", "pw-bob");
    FAppender->StartSession();
    FManager = std::make_unique<TNetworkConnectionManager>(FShares);
    FManager->SetAppender(FAppender);
    FShares->Connect("Z:", row.UsersRemote, row.UsersUser);
    const std::string users = "Z: " + row.UsersRemote + " " + row.UsersUser;

    EXPECT_EQ(FManager->OpenConnections({Description("Z:", Share, "bob", "pw-bob")}, true), 1);
    EXPECT_EQ(FShares->Connections(), (Lines{users + " (hidden)", "Z: \\\\srv\\share bob"}));
    EXPECT_EQ(Listed(), (Lines{"Z: \\\\srv\\share bob"}));
    EXPECT_EQ(FAppender->GetWarningCount(), row.Warnings);
    EXPECT_EQ(FAppender->GetErrorCount(), 0);

    FManager->CloseConnections();
    EXPECT_EQ(FShares->Connections(), (Lines{users}));
    EXPECT_EQ(FShares->Calls().back(), "Cancel Z: force");
  }
}

TEST_F(NetworkConnectionsTest, RecreationIsReportedWithItsReason) {
  FShares->Connect("Z:", Other, "bob");
  EXPECT_EQ(FManager->OpenConnections({Description("Z:", Share, "bob", "pw-bob")}, true), 1);
  EXPECT_EQ(FShares->Calls(),
            (Lines{"Add Z: \\\\srv\\share bob", "Add Z: \\\\srv\\share bob over"}));
  EXPECT_EQ(QNUtils::ResMsg("NetworkManager.Recreated").find("<missing"), std::string::npos);
  EXPECT_EQ(FAppender->GetMessages(),
            "[!] " +
                ResMsgFmt("NetworkManager.Recreated", "Z:", Share,
                          QNPlatform::NetErrorText(QNPlatform::ERROR_ALREADY_ASSIGNED)) +
                "\r\n");
}

TEST_F(NetworkConnectionsTest, FailuresAreReportedAndNotCounted) {
  FShares->Connect("Z:", Other, "bob");
  struct Row {
    const char* Case;
    INetworkConnectionPtr Cnx;
    bool Force;
    std::string Reason;
  } rows[] = {
      {"drive holds another share", Description("Z:", Share, "bob", "pw-bob"), false,
       ResMsgFmt("NetworkManager.AssignedDifferent", "Z:", "Z:", Other, "bob")},
      {"wrong password", Description("Y:", Share, "bob", "wrong"), true,
       QNPlatform::NetErrorText(QNPlatform::ERROR_LOGON_FAILURE)},
      {"unknown share", Description("Y:", "\\\\srv\\none", "bob", "pw-bob"), true,
       QNPlatform::NetErrorText(QNPlatform::ERROR_BAD_NET_NAME)},
  };
  for (const Row& row : rows) {
    FAppender->StartSession();
    EXPECT_EQ(FManager->OpenConnections({row.Cnx}, row.Force), 0) << row.Case;
    EXPECT_EQ(FAppender->GetMessages(),
              "[X] " +
                  ResMsgFmt("NetworkManager.CreateError", row.Cnx->GetLocalName(),
                            row.Cnx->GetRemoteName(), row.Reason) +
                  "\r\n")
        << row.Case;
  }
  EXPECT_EQ(FShares->Connections(), (Lines{"Z: \\\\srv\\other bob"}));
}

TEST_F(NetworkConnectionsTest, AnExceptionDoesNotStopTheOthers) {
  auto broken = std::make_shared<TCustomNetworkConnection>();
  broken->SetLocalName("Y:");
  broken->SetRemoteName(Other);
  broken->SetUserName("bob");
  broken->SetEncrypedPassword("*not base64*");
  try {
    FManager->OpenConnections({broken, Description("Z:", Share, "bob", "pw-bob")}, true);
    FAIL() << "no exception";
  } catch (const ENetworkConnectionManager& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot establish all network connexions: Invalid Base64 Character");
  }
  EXPECT_EQ(FShares->Connections(), (Lines{"Z: \\\\srv\\share bob"}));
  EXPECT_EQ(FAppender->GetErrorCount(), 1);
}

TEST_F(NetworkConnectionsTest, UntaggedDescriptionsKeepTheirOwnPlace) {
  FShares->Connect("X:", Other, "bob");
  FShares->AddShare("\\\\srv\\third", "bob", "pw-bob");
  const int count = FManager->OpenConnections(
      {Description("Z:", Share, "bob", "pw-bob"), Description("Y:", Other, "bob", "pw-bob", "#t"),
       Description("W:", "\\\\srv\\third", "bob", "pw-bob", "#T")},
      false);
  EXPECT_EQ(count, 3);
  // The same tag (ignoring case) replaces; no tag replaces nothing.
  EXPECT_EQ(Listed(), (Lines{"X: \\\\srv\\other bob existing", "Z: \\\\srv\\share bob",
                             "W: \\\\srv\\third bob"}));
  EXPECT_EQ(FManager->FindByTag("#T")->GetLocalName(), "W:");
}

TEST_F(NetworkConnectionsTest, CloseReportsWhatCannotBeRemoved) {
  FShares->Connect("X:", Other, "bob");
  FManager->OpenConnections(
      {Description("Z:", Share, "bob", "pw-bob"), Description("Y:", Share, "bob", "pw-bob")},
      false);
  FShares->FailNext(TOperation::Cancel, QNPlatform::ERROR_OPEN_FILES);
  FManager->CloseConnections();
  EXPECT_TRUE(Listed().empty());
  // From the last to the first; the user's X: stays.
  EXPECT_EQ(FShares->Calls(), (Lines{"Add Z: \\\\srv\\share bob", "Add Y: \\\\srv\\share bob",
                                     "Cancel Y: force", "Cancel Z: force"}));
  EXPECT_EQ(FShares->Connections(), (Lines{"X: \\\\srv\\other bob", "Y: \\\\srv\\share bob"}));
  EXPECT_EQ(FAppender->GetMessages(),
            "[!] " +
                ResMsgFmt("NetworkManager.CancelError",
                          "Y:", QNPlatform::NetErrorText(QNPlatform::ERROR_OPEN_FILES)) +
                "\r\n");
}

TEST_F(NetworkConnectionsTest, NextFreeDrive) {
  FShares->UseDrive("Z:");
  FShares->Connect("Y:", Share, "bob");
  EXPECT_EQ(FManager->GetNextFreeDrive(), "X:");
  // A listed connection holds a drive even when the system no longer shows it.
  FManager->OpenConnections({Description("X:", Share, "bob", "pw-bob")}, false);
  FShares->CancelConnection("X:", true);
  EXPECT_EQ(FManager->GetNextFreeDrive(), "W:");
  for (char letter = 'C'; letter <= 'W'; ++letter) FShares->UseDrive(std::string(1, letter) + ":");
  EXPECT_EQ(FManager->GetNextFreeDrive(), "");
}

TEST_F(NetworkConnectionsTest, TestMapsOnAScratchDriveAndRemovesIt) {
  struct Row {
    INetworkConnectionPtr Cnx;
    bool Result;
    std::string Reason;
    Lines Calls;
  } rows[] = {
      {Description("M:", Share, "bob", "pw-bob"),
       true,
       "",
       {"Add Y: \\\\srv\\share bob", "Cancel Y: force"}},
      {Description("", Share, "bob", "pw-bob"),
       true,
       "",
       {"Add (no drive) \\\\srv\\share bob", "Cancel \\\\srv\\share"}},
      {Description("M:", Share, "bob", "wrong"),
       false,
       QNPlatform::NetErrorText(QNPlatform::ERROR_LOGON_FAILURE),
       {"Add Y: \\\\srv\\share bob"}},
  };
  for (const Row& row : rows) {
    auto shares = std::make_shared<TFakeNetShares>();
    shares->AddShare(Share, "bob", "pw-bob");
    shares->UseDrive("Z:");
    TNetworkConnectionManager manager(shares);
    std::string reason;
    EXPECT_EQ(manager.TestConnection(*row.Cnx, reason), row.Result) << row.Cnx->ToString();
    EXPECT_EQ(reason, row.Reason);
    EXPECT_EQ(shares->Calls(), row.Calls);
    EXPECT_TRUE(shares->Connections().empty());
  }
}

TEST_F(NetworkConnectionsTest, TestOfAnExistingMappingMapsNothing) {
  FShares->Connect("", Share, "bob");
  std::string reason;
  EXPECT_TRUE(FManager->TestConnection(*Description("", Share, "BOB", "pw-bob"), reason));
  EXPECT_TRUE(FShares->Calls().empty());
}
