// The session against the test peer: logins with a password or a profile and the server's
// answers to them, the offline fallback and what it leaves for later logins, logout saving the
// profile, host-name checks, the current and default settings, the language and the profile
// lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "Common/TLogWatch.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerStore.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UError.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;
using QNUtils::ResMsg;

namespace {

// MD5 of the UTF-8 of "secret"; a password hash that is nobody's.
constexpr const char* SECRET_HASH = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
constexpr const char* STALE_HASH = "00112233445566778899AABBCCDDEEFF";

// A port of 127.0.0.1 that refuses connections: bound, never listening, held until the end.
class TClosedPort {
 public:
  TClosedPort() : FSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      FPort = ntohs(address.sin_port);
    }
  }
  ~TClosedPort() { close(FSocket); }
  std::uint16_t Port() const { return FPort; }

 private:
  int FSocket;
  std::uint16_t FPort = 0;
};

std::string ErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "<no error>";
}

int Calls(const TPeerKLXServer& Peer, const std::string& Procedure) {
  const auto log = Peer.CallLog();
  return static_cast<int>(std::count(log.begin(), log.end(), Procedure));
}

class ActiveVyrTest : public ::testing::Test {
 protected:
  ActiveVyrTest()
      : FLibrary(QNUtils::ModuleBaseDir() + "quenlar.lib.xml"),
        FPeer(FLibrary),
        FStore(FPeer, "bob", SECRET_HASH) {
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    // The list of all users reads this process's own root only.
    SetProfileAccounts([] {
      return std::vector<QNPlatform::TAccount>{{.Name = "", .Home = "/nonexistent", .Uid = geteuid()}};
    });
  }
  ~ActiveVyrTest() override {
    SetProfileAccounts({});
    DropUserProfiles();
  }

  void Connect(TActiveVyr& Session) {
    Session.Connect("127.0.0.1", FPeer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  }
  // The current user's profile of User on 127.0.0.1:Port, from the shared list, with the
  // password "secret" stored.
  static IProfilePtr Profile(const std::string& User, std::uint16_t Port) {
    std::lock_guard guard(UserProfilesSync());
    IProfilePtr profile = UserProfiles()->CreateProfile(User, "127.0.0.1", Port);
    profile->SetPassword("secret");
    return profile;
  }
  // The user's default profile as stored now.
  static IProfilePtr StoredDefault() { return TProfiles(TProfileScope::psUser).GetDefault(); }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
  TPeerKLXServer FPeer;
  TPeerStore FStore;
};

TEST_F(ActiveVyrTest, APasswordLoginOpensTheAccountOnTheProfileOfItsServer) {
  TActiveVyr session;
  EXPECT_EQ(ErrorOf([&] { session.Login("bob", "secret"); }), ResMsg("NotConnected"));
  EXPECT_EQ(session.GetOnLineConnectionErrorMessage(), ResMsg("NotConnected"));
  Connect(session);
  EXPECT_EQ(session.Get_Protocol(), 8);
  TAccount& account = session.Login("bob", "secret");
  EXPECT_EQ(session.GetAccount(), &account);
  EXPECT_EQ(session.GetLoggedMode(), TLoggedMode::OnLine);
  EXPECT_EQ(account.GetCacheStrategy(), TCacheStrategy::csReadWrite);
  EXPECT_EQ(account.GetConnection(), session.GetConnection());
  EXPECT_EQ(account.GetEmail(), "bob@example.invalid");
  EXPECT_EQ(account.GetDefaultVersionCount(), 10);
  EXPECT_NE(FPeer.LastArguments("TryLogin")[0].AsString().find(std::string("\"password\":\"") +
                                                               SECRET_HASH + "\""),
            std::string::npos);
  // The profile found for the user on this server took the connection's settings.
  const IProfilePtr& profile = account.GetProfile();
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->GetProfileID(),
            TEnvironment::GetProfileName("bob", "127.0.0.1", FPeer.Port()));
  EXPECT_EQ(profile->GetUTFMD5HexPassword(), SECRET_HASH);
  EXPECT_FALSE(profile->GetUseSSL());
  {
    std::lock_guard guard(UserProfilesSync());
    EXPECT_EQ(UserProfiles()->GetProfile(profile->GetProfileID()), profile);
  }

  // A second login of the session is refused before the server hears of it.
  const int logins = Calls(FPeer, "TryLogin");
  EXPECT_EQ(ErrorOf([&] { session.Login("bob", "secret"); }), ResMsg("AlreadyLoggedIn"));
  EXPECT_EQ(Calls(FPeer, "TryLogin"), logins);
  EXPECT_EQ(ErrorOf([&] {
              session.Connect("127.0.0.1", FPeer.Port(), false, TProxyMode::pmNoProxy, "", 0, "",
                              "");
            }),
            ResMsg("AlreadyConnected"));
  EXPECT_EQ(session.GetAccount(), &account);
}

TEST_F(ActiveVyrTest, EachLoginCodeOfTheServerHasItsMessage) {
  FStore.AddAccount({"carl", SECRET_HASH, 8, "disabled", "account disabled"});
  FStore.AddAccount({"eve", SECRET_HASH, 6, "logged_in", "logged in from pc7"});
  FStore.AddAccount({"dora", SECRET_HASH, 42, "locked", "try later"});
  struct TRow {
    const char* Name;
    const char* User;
    const char* Password;
    std::string Message;
  };
  const TRow rows[] = {
      {"wrong password", "bob", "wrong", ResMsg("BadCredentials")},
      {"unknown user", "zed", "secret", ResMsg("BadCredentials")},
      {"disabled account", "carl", "secret", ResMsg("DisabledAccount")},
      {"logged in elsewhere", "eve", "secret",
       ResMsg("AlreadyLoggedIn") + "\r\n\r\nlogged in from pc7"},
      {"a code of the server's own", "dora", "secret", "try later [42-locked]"},
  };
  for (const TRow& row : rows) {
    TActiveVyr session;
    Connect(session);
    EXPECT_EQ(ErrorOf([&] { session.Login(row.User, row.Password); }), row.Message) << row.Name;
    EXPECT_EQ(session.GetOnLineConnectionErrorMessage(), row.Message) << row.Name;
    EXPECT_EQ(session.GetAccount(), nullptr) << row.Name;
    EXPECT_EQ(session.GetLoggedMode(), TLoggedMode::None) << row.Name;
    EXPECT_TRUE(session.Get_Connected()) << row.Name;
  }
}

TEST_F(ActiveVyrTest, AProfileLoginTakesTheFirstPasswordItHas) {
  const IProfilePtr profile = Profile("bob", FPeer.Port());
  struct TRow {
    const char* Name;
    const char* ClearPassword;
    bool FromScheduler;
    bool LogsIn;
  };
  // The scheduler password is the hash of "secret"; the stored password hash is stale.
  const TRow rows[] = {
      {"the clear password", "secret", false, true},
      {"the clear password before the scheduler's", "wrong", true, false},
      {"the scheduler password", "", true, true},
      {"the stored password", "", false, false},
  };
  for (const TRow& row : rows) {
    profile->SetUTFMD5HexPassword(STALE_HASH);
    TActiveVyr session;
    Connect(session);
    if (row.LogsIn) {
      EXPECT_EQ(session.LoginProfile(profile, row.ClearPassword, row.FromScheduler).GetProfile(),
                profile)
          << row.Name;
      EXPECT_EQ(profile->GetUTFMD5HexPassword(), SECRET_HASH)
          << row.Name << ": the hash that logged in";
    } else {
      EXPECT_EQ(
          ErrorOf([&] { session.LoginProfile(profile, row.ClearPassword, row.FromScheduler); }),
          ResMsg("BadCredentials"))
          << row.Name;
    }
  }
  // Login(Profile, Modes) asks for the scheduler password the same way.
  profile->SetUTFMD5HexPassword(STALE_HASH);
  TActiveVyr session;
  EXPECT_THROW(session.Login(profile, {TLoginModeRequest::OnLine}), ERuntime);
  session.Login(profile, {TLoginModeRequest::OnLine, TLoginModeRequest::SchedulerPassword});
  EXPECT_EQ(session.GetLoggedMode(), TLoggedMode::OnLine);
  EXPECT_EQ(session.CurrentPort(), FPeer.Port());

  // Without any password nothing is sent.
  const int logins = Calls(FPeer, "TryLogin");
  IProfilePtr none;
  {
    std::lock_guard guard(UserProfilesSync());
    none = UserProfiles()->CreateProfile("ann", "127.0.0.1", FPeer.Port());
  }
  TActiveVyr other;
  Connect(other);
  for (bool fromScheduler : {false, true}) {
    EXPECT_EQ(ErrorOf([&] { other.LoginProfile(none, "", fromScheduler); }),
              ResMsg("PasswordRequired"));
  }
  EXPECT_EQ(Calls(FPeer, "TryLogin"), logins);
}

TEST_F(ActiveVyrTest, AnUnreachableServerLeavesAReadOnlyAccountForThatLoginOnly) {
  const TClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  const IProfilePtr down = Profile("bob", closed.Port());
  TActiveVyr session;

  // Online only: the error reaches the caller and nothing is left.
  std::string message = ErrorOf([&] { session.Login(down, {TLoginModeRequest::OnLine}); });
  EXPECT_NE(message, "<no error>");
  EXPECT_EQ(session.GetOnLineConnectionErrorMessage(), message);
  EXPECT_EQ(session.GetConnection(), nullptr);
  EXPECT_EQ(session.GetAccount(), nullptr);
  EXPECT_EQ(session.GetLoggedMode(), TLoggedMode::None);

  // Online if possible: offline from the cache, with a warning.
  const QNTests::TLogWatch watch;
  session.Login(down, {TLoginModeRequest::OnLineIfPosssible});
  message = session.GetOnLineConnectionErrorMessage();
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(watch.LevelOf("Cannot login, continue offline: " + message), "WARN");
  EXPECT_EQ(session.GetLoggedMode(), TLoggedMode::OffLine);
  EXPECT_EQ(session.Get_Protocol(), PROTOCOL_ANY);
  ASSERT_NE(session.GetAccount(), nullptr);
  EXPECT_EQ(session.GetAccount()->GetCacheStrategy(), TCacheStrategy::csRead);
  EXPECT_EQ(session.GetAccount()->GetProfile(), down);
  EXPECT_EQ(session.GetAccount()->GetUsername(), "bob");
  EXPECT_EQ(session.GetAccount()->GetConnection(), nullptr);
  EXPECT_EQ(session.GetCacheStrategy(), TCacheStrategy::csReadWrite);
  // Logging out of an offline login has nothing to end.
  session.LogoutKeepCatalog();
  EXPECT_NE(session.GetAccount(), nullptr);
  EXPECT_EQ(FPeer.ConnectionCount(), 0);

  // A later login of the same session goes online again, and its account writes the cache.
  const IProfilePtr up = Profile("bob", FPeer.Port());
  session.Login(up, {TLoginModeRequest::OnLine});
  EXPECT_EQ(session.GetLoggedMode(), TLoggedMode::OnLine);
  EXPECT_EQ(session.Get_Protocol(), 8);
  ASSERT_NE(session.GetAccount(), nullptr);
  EXPECT_EQ(session.GetAccount()->GetCacheStrategy(), TCacheStrategy::csReadWrite);

  // Asking for no online login logs the online session out and works offline.
  session.Login(up, {TLoginModeRequest::OffLine});
  EXPECT_EQ(Calls(FPeer, "Logout"), 1);
  EXPECT_EQ(session.GetLoggedMode(), TLoggedMode::OffLine);
  EXPECT_FALSE(session.Get_Connected());
  EXPECT_EQ(session.GetAccount()->GetCacheStrategy(), TCacheStrategy::csRead);
}

TEST_F(ActiveVyrTest, LogoutSavesAWritableProfileAsTheDefault) {
  // A login by password: the profile of the shared list.
  TActiveVyr session;
  Connect(session);
  const IProfilePtr profile = session.Login("bob", "secret").GetProfile();
  EXPECT_EQ(StoredDefault(), nullptr);
  session.LogoutKeepCatalog();
  EXPECT_EQ(Calls(FPeer, "Logout"), 1);
  EXPECT_FALSE(session.Get_Connected());
  EXPECT_NE(session.GetAccount(), nullptr) << "the account stays for its catalog";
  const IProfilePtr stored = StoredDefault();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetProfileID(), profile->GetProfileID());
  EXPECT_EQ(stored->GetUsername() + "@" + stored->GetHostname(), "bob@127.0.0.1");
  session.Logout();
  EXPECT_EQ(session.GetAccount(), nullptr);
  EXPECT_EQ(Calls(FPeer, "Logout"), 1);
  session.ReloadProfiles();
  ASSERT_NE(session.Get_DefaultProfile(), nullptr);
  EXPECT_EQ(session.Get_DefaultProfile()->GetProfileID(), profile->GetProfileID());

  // A read-only profile (of the list of all users) is not saved.
  TProfileValues values;
  values.WindowsID = QNUtils::CurrentUserSid();
  values.Username = "bob";
  values.Hostname = "localhost";
  values.Port = FPeer.Port();
  values.UTFMD5HexPassword = SECRET_HASH;
  values.ReadOnly = true;
  const auto readOnly = std::make_shared<TProfile>(values);
  TActiveVyr other;
  other.Login(readOnly, {TLoginModeRequest::OnLine});
  other.Logout();
  EXPECT_EQ(Calls(FPeer, "Logout"), 2);
  EXPECT_EQ(StoredDefault()->GetProfileID(), profile->GetProfileID());
}

TEST_F(ActiveVyrTest, HostNamesOfAnsiCharactersWithoutControlsOnly) {
  struct TRow {
    const char* Name;
    std::string Hostname;
    bool Valid;
    std::string Shown;  // as the refusal shows it
  };
  const TRow rows[] = {
      {"address", "127.0.0.1", true, ""},
      {"Latin-1 letter", "serveur-\xC3\xA9t\xC3\xA9.example", true, ""},
      {"euro sign (0x80 in Windows-1252)",
       "\xE2\x82\xAC"
       "uro.example",
       true, ""},
      {"empty", "", true, ""},
      {"Cyrillic", "\xD0\xB4.example", false, "\xD0\xB4.example"},
      {"invalid UTF-8", "a\xFF.example", false, "a\xEF\xBF\xBD.example"},
      {"tab", "a\tb.example", false, "a?b.example"},
      {"line feed", "a.example\n", false, "a.example?"},
      {"NUL", std::string("a\0b", 3), false, "a?b"},
      {"DEL", "a\x7F.example", false, "a?.example"},
      {"C1 control kept by Windows-1252 (U+0081)", "a\xC2\x81.example", false, "a?.example"},
  };
  for (const TRow& row : rows) EXPECT_EQ(IsValidHostname(row.Hostname), row.Valid) << row.Name;

  TActiveVyr::SetDefaultHostname("backup.example.com");
  for (const TRow& row : rows) {
    if (row.Valid) continue;
    const std::string refused = QNUtils::ResMsgFmt("HostnameInvalidChars", row.Shown);
    TActiveVyr session;
    EXPECT_EQ(ErrorOf([&] {
                session.Connect(row.Hostname, FPeer.Port(), false, TProxyMode::pmNoProxy, "", 0, "",
                                "");
              }),
              refused)
        << row.Name;
    EXPECT_EQ(session.GetConnection(), nullptr) << row.Name;
    EXPECT_EQ(ErrorOf([&] { TActiveVyr::SetDefaultHostname(row.Hostname); }), refused) << row.Name;
    EXPECT_EQ(TActiveVyr::GetDefaultHostname(), "backup.example.com") << row.Name;
  }
  EXPECT_EQ(FPeer.ConnectionCount(), 0);
}

TEST_F(ActiveVyrTest, DefaultSettingsAreReadAndWrittenInTheDefaultKey) {
  EXPECT_EQ(TActiveVyr::GetDefaultHostname(), "backup.dravik.com");
  EXPECT_EQ(TActiveVyr::GetDefaultPort(), 9055);
  EXPECT_TRUE(TActiveVyr::GetDefaultUseSSL());
  EXPECT_EQ(TActiveVyr::GetDefaultProxyMode(), TProxyMode::pmNoProxy);
  EXPECT_EQ(TActiveVyr::GetDefaultProxyHostname(), "");
  EXPECT_EQ(TActiveVyr::GetDefaultProxyPort(), 0);

  TActiveVyr::SetDefaultHostname("backup.example.com");
  TActiveVyr::SetDefaultPort(9443);
  TActiveVyr::SetDefaultUseSSL(false);
  TActiveVyr::SetDefaultProxyMode(TProxyMode::pmSOCKSv5);
  TActiveVyr::SetDefaultProxyHostname("proxy.example.com");
  TActiveVyr::SetDefaultProxyPort(1080);
  // Stored as the registry view stores every value: text, numbers in decimal.
  const std::string key = "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Default";
  const auto stored = [&](const char* Name) {
    return QNUtils::RegReadString(QNUtils::TRootKey::LocalMachine, key, Name, "<absent>");
  };
  EXPECT_EQ(stored("Hostname"), "backup.example.com");
  EXPECT_EQ(stored("Port"), "9443");
  EXPECT_EQ(stored("UseSSL"), "0");
  EXPECT_EQ(stored("ProxyMode"), "3");
  EXPECT_EQ(stored("ProxyHostname"), "proxy.example.com");
  EXPECT_EQ(stored("ProxyPort"), "1080");
  EXPECT_EQ(TActiveVyr::GetDefaultPort(), 9443);
  EXPECT_FALSE(TActiveVyr::GetDefaultUseSSL());
  EXPECT_EQ(TActiveVyr::GetDefaultProxyMode(), TProxyMode::pmSOCKSv5);
  EXPECT_EQ(TActiveVyr::GetDefaultProxyPort(), 1080);
  EXPECT_EQ(TActiveVyr::GetDefaultProxyUsername(), "");
  EXPECT_EQ(TActiveVyr::GetDefaultProxyPassword(), "");

  // Numbers that name no mode or no port.
  QNUtils::RegWriteString(QNUtils::TRootKey::LocalMachine, key, "ProxyMode", "7");
  QNUtils::RegWriteString(QNUtils::TRootKey::LocalMachine, key, "ProxyPort", "70000");
  QNUtils::RegWriteString(QNUtils::TRootKey::LocalMachine, key, "UseSSL", "2");
  EXPECT_EQ(TActiveVyr::GetDefaultProxyMode(), TProxyMode::pmNoProxy);
  EXPECT_EQ(TActiveVyr::GetDefaultProxyPort(), 0);
  EXPECT_TRUE(TActiveVyr::GetDefaultUseSSL());
}

TEST_F(ActiveVyrTest, CurrentSettingsAreTheConnections) {
  TActiveVyr session;
  EXPECT_EQ(ErrorOf([&] { session.CurrentHostname(); }), ResMsg("NotConnected"));
  EXPECT_EQ(ErrorOf([&] { session.CurrentProxyPort(); }), ResMsg("NotConnected"));
  EXPECT_THROW(session.CheckConnected(), EIOException);
  Connect(session);
  EXPECT_NO_THROW(session.CheckConnected());
  EXPECT_EQ(session.CurrentHostname(), "127.0.0.1");
  EXPECT_EQ(session.CurrentPort(), FPeer.Port());
  EXPECT_FALSE(session.CurrentUseSSL());
  EXPECT_EQ(session.CurrentProxyMode(), TProxyMode::pmNoProxy);
  EXPECT_EQ(session.CurrentProxyHostname(), "");
  EXPECT_EQ(session.CurrentProxyPort(), 0);
  EXPECT_EQ(session.CurrentProxyUsername(), "");
  EXPECT_EQ(session.CurrentProxyPassword(), "");
  // A dropped network keeps the objects: the values stay, the checks fail.
  session.DisconnectNetwork();
  EXPECT_FALSE(session.Get_Connected());
  EXPECT_NE(session.GetConnection(), nullptr);
  EXPECT_EQ(session.CurrentPort(), FPeer.Port());
  EXPECT_THROW(session.CheckConnected(), EIOException);
  session.Disconnect();
  EXPECT_EQ(session.GetConnection(), nullptr);
}

TEST_F(ActiveVyrTest, OnlyAnotherLanguageLoadsTheMessageFile) {
  TActiveVyr session;
  const std::uint16_t current = session.Get_Language();
  const std::uint16_t other = current == 0x0C ? 0x07 : 0x0C;
  const std::string original = ResMsg("NotConnected");
  // A text of another origin in the process's table shows whether the file was loaded again.
  QNUtils::LoadMessagesFromFile(
      FFolder.Write("Override.txt", "[default]\nNotConnected=overridden\n"), "default");
  session.Set_Language(current);
  EXPECT_EQ(ResMsg("NotConnected"), "overridden");
  session.Set_Language(other);
  EXPECT_EQ(session.Get_Language(), other);
  EXPECT_EQ(TActiveVyr().Get_Language(), other) << "one language for the process";
  EXPECT_EQ(ResMsg("NotConnected"), original);
  session.Set_Language(current);
  EXPECT_EQ(session.Get_Language(), current);
}

TEST_F(ActiveVyrTest, ProfileLists) {
  TActiveVyr session;
  {
    std::lock_guard guard(UserProfilesSync());
    EXPECT_EQ(session.Get_Profiles(TProfileScope::psUser), UserProfiles());
  }
  const IProfilesPtr all = session.Get_Profiles(TProfileScope::psSystem);
  ASSERT_NE(all, nullptr);
  EXPECT_NE(session.Get_Profiles(TProfileScope::psSystem), all) << "a new list on each call";
  EXPECT_THROW(session.Get_Profiles(static_cast<TProfileScope>(7)), EIllegalArgument);
  EXPECT_EQ(session.Get_DefaultProfile(), nullptr);
}

}  // namespace
