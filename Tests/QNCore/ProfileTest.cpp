// Profiles and schedule tasks: the stored encoding of every value (written out by hand below and
// read back by a fresh process), the tolerant reading of stored values, the lists of one user
// and of all users, statuses, and the secrets a profile keeps only when told to.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "Platform/Settings/USettingsStore.h"
#include "QNCore/UError.h"
#include "QNCore/UProfile.h"
#include "QNUtils/UNTUtils.h"

using namespace QNCore;
using QNPlatform::TSettingsBatch;
using QNPlatform::TSettingsTree;

namespace {

// The user's profiles key, written out rather than taken from the code under test.
std::string ProfilesKey() {
  return "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Profiles\\" + QNUtils::CurrentUserSid();
}

// MD5 of "alice@backup.example.com@9055".
constexpr const char* ALICE_ID = "D2A116B51C02D4E289F7148DC634D36D";
// MD5 of the UTF-8 of "secret" and of "phrase".
constexpr const char* SECRET_HASH = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
constexpr const char* PHRASE_HASH = "385AA5385E83EFC5D83C7588EE5FB7E8";

TSettingsTree UserStore() {
  return QNPlatform::OpenUserSettings()->Snapshot();
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // psSystem lists read only this process's own root, never the machine's real homes.
    SetProfileAccounts([] {
      return std::vector<QNPlatform::TAccount>{{.Name = "", .Home = "/nonexistent", .Uid = geteuid()}};
    });
  }
  void TearDown() override {
    SetProfileAccounts({});
    DropUserProfiles();
  }

  // A profile key of alice's written value by value, as another version may have left it.
  static void WriteStored(const std::map<std::string, std::string>& Values,
                          const std::string& Id = ALICE_ID) {
    TSettingsBatch batch;
    for (const auto& [name, value] : Values) {
      const std::size_t slash = name.rfind('\\');
      const std::string key = ProfilesKey() + "\\" + Id +
                              (slash == std::string::npos ? "" : "\\" + name.substr(0, slash));
      batch.WriteString(key, slash == std::string::npos ? name : name.substr(slash + 1), value);
    }
    QNPlatform::OpenUserSettings()->Write(batch);
  }

  QNTests::TTestFolder FFolder;
};

// Alice's profile with every value away from its default.
IProfilePtr MakeAlice(IProfiles& Profiles) {
  IProfilePtr alice = Profiles.CreateProfile("alice", "backup.example.com", 9055);
  alice->SetUseSSL(true);
  alice->SetPassword("secret");
  alice->SetSavePassword(true);
  alice->SetAutoConnect(true);
  alice->SetPassPhrase(std::string("phrase"));
  alice->SetPatternFilters("*.tmp");
  alice->SetOpenFileMode(TOpenFileMode::ofmSystem);
  alice->SetProxyMode(TProxyMode::pmHTTP);
  alice->SetProxyHostname("proxy.example.com");
  alice->SetProxyPort(3128);
  alice->SetFProxyUsername("pu");
  alice->SetProxyPassword("proxy-pw");
  alice->SetDefaultBackupSetID("42");
  alice->SetDaysBeforePurgeDeletedFiles(30);
  alice->SetWorkingHourFrom(QNUtils::TDateTime((8 * 60 + 15) / 1440.0));
  alice->SetWorkingHourTo(QNUtils::TDateTime((17 * 60 + 45) / 1440.0));
  alice->SetOperatingRangeRestriction(TOperatingRangeRestriction::PauseInWorkedHours);
  alice->SetShutdownAfterBackup(true);
  alice->SetLocalBackupPath("/srv/backup");
  alice->SetClientAutoConnectNetworkShare(false);
  alice->SetChunkerTypeFiltersStr("*.iso=DYNAMIC_FCDC_2M_1_XXHASH");

  IScheduleTaskPtr weekly = alice->AddScheduleTask(TScheduleTaskType::sttWeekly);
  weekly->SetAction(TScheduleAction::saBackupFull);
  for (TDayOfWeek day : {TDayOfWeek::dowMonday, TDayOfWeek::dowWednesday, TDayOfWeek::dowSunday}) {
    weekly->SetDaysOfWeek(day, true);
  }
  weekly->AddHour(90);
  weekly->AddHour(1350);
  weekly->SetLocalBackupPos(TBackupTarget::LocalAndRemote);
  IScheduleTaskPtr hourly = alice->AddScheduleTask(TScheduleTaskType::sttHourly);
  hourly->SetAction(TScheduleAction::saRestoreFull);
  hourly->SetMinute(45);
  hourly->SetDaysOfMonth(1, true);
  hourly->SetDaysOfMonth(31, true);

  auto share = std::make_shared<TProfileNetworkConnection>();
  share->SetLocalName("/mnt/backup");
  share->SetRemoteName("//nas/backup");
  share->SetUserName("bob");
  share->SetPassword("share-pw");
  share->SetTag(CNX_TAG_LOCAL_BACKUP);
  alice->GetNetworkConnexions().push_back(share);
  return alice;
}

struct TStoredValue {
  const char* Name;  // value name, after the subkey of the profile key it sits in
  const char* Type;  // as the registry view stores it: every value is text
  std::string Text;
};

// Alice's profile as it must be stored, in the order Save writes it. The encrypted values are
// Base64 of DES-ECB (the stored-password form) under the first 8 bytes of the LMD digest of the
// key text, worked out with Tests/Data/Chunks/lmd_reference.py and OpenSSL's des-ecb: key "alice"
// for Password (of SECRET_HASH), PassPhrase (of PHRASE_HASH) and ProxyPassword (of "proxy-pw");
// key "Quenlar-Scheduleralice" for SchedulerPassword (of SECRET_HASH); key "bob" for the share's
// "share-pw".
const std::vector<TStoredValue> ALICE_VALUES = {
    {"Username", "string", "alice"},
    {"Hostname", "string", "backup.example.com"},
    {"PatternFilters", "string", "*.tmp"},
    {"Port", "integer", "9055"},
    {"UseSSL", "Boolean", "1"},
    {"DeleteMode", "integer", "0"},
    {"OpenFileMode", "integer", "0"},
    {"PassPhrase", "encrypted", "fiWCtqh7cI4amkotispRg+YSbFiSbB5H9STYKmPg1g6gY+IgUY2Dqg=="},
    {"Password", "encrypted", "W9zdDI9v8OhSkSzHvwxVbsYGd3sm4Qf8xyH9Bq4FqHigY+IgUY2Dqg=="},
    {"AutoConnect", "Boolean", "1"},
    {"SchedulerPassword", "encrypted", "nvNWpoS7hIkg+zef6daYfQnOPpbpjx1K6n1N/fGzc5E/XrR8q7O9Qw=="},
    {"ProxyMode", "integer", "1"},
    {"ProxyHostname", "string", "proxy.example.com"},
    {"ProxyPort", "integer", "3128"},
    {"ProxyUsername", "string", "pu"},
    {"ProxyPassword", "encrypted", "NrYNFV+UdoygY+IgUY2Dqg=="},
    {"DefaultBackupSetId", "string", "42"},
    {"DaysBeforePurgeDeletedFiles", "integer", "30"},
    {"WorkingHourFrom", "integer, ms of the day", "29700000"},  // 08:15
    {"WorkingHourTo", "integer, ms of the day", "63900000"},    // 17:45
    {"OperatingRangeRestriction", "integer", "1"},
    {"ShutdownAfterBackup", "Boolean", "1"},
    {"LocalBackupPath", "string", "/srv/backup"},
    {"ClientAutoConnectNetworkShare", "Boolean", "0"},
    {"ChunkerTypeFilters", "string", "*.iso=DYNAMIC_FCDC_2M_1_XXHASH"},
};

const std::string NO_DAYS_OF_MONTH =
    "0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0";
const std::vector<TStoredValue> ALICE_SUBKEY_VALUES = {
    {"Schedule\\0\\SaveSetId", "integer", "0"},
    {"Schedule\\0\\SaveSetName", "string", ""},
    {"Schedule\\0\\Type", "integer", "3"},    // sttWeekly
    {"Schedule\\0\\Action", "integer", "2"},  // saBackupFull
    {"Schedule\\0\\Minute", "integer", "0"},
    {"Schedule\\0\\DaysOfWeek", "Booleans", "-1;0;-1;0;0;0;-1"},
    {"Schedule\\0\\DaysOfMonth", "Booleans", NO_DAYS_OF_MONTH},
    {"Schedule\\0\\Hours", "minutes", "90;1350"},
    {"Schedule\\0\\LocalBackupPos", "integer", "2"},  // LocalAndRemote
    {"Schedule\\1\\Type", "integer", "1"},            // sttHourly
    {"Schedule\\1\\Action", "integer", "4"},          // saRestoreFull
    {"Schedule\\1\\Minute", "integer", "45"},
    {"Schedule\\1\\DaysOfWeek", "Booleans", "0;0;0;0;0;0;0"},
    {"Schedule\\1\\DaysOfMonth", "Booleans",
     "-1;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;-1"},
    {"Schedule\\1\\Hours", "minutes", ""},
    {"Schedule\\1\\LocalBackupPos", "integer", "0"},
    {"NetworkConnections\\0\\LocalName", "string", "/mnt/backup"},
    {"NetworkConnections\\0\\RemoteName", "string", "//nas/backup"},
    {"NetworkConnections\\0\\UserNameName", "string", "bob"},
    {"NetworkConnections\\0\\EncrypedPassword", "encrypted", "KkzRVPVbw2ulP4OVtIFvcg=="},
    {"NetworkConnections\\0\\Tag", "string", "#localbackup"},
};

void ExpectStored(const TSettingsTree& Tree, const std::vector<TStoredValue>& Values) {
  const std::string key = ProfilesKey() + "\\" + ALICE_ID;
  for (const TStoredValue& value : Values) {
    const std::string name = value.Name;
    const std::size_t slash = name.rfind('\\');
    const std::string path = slash == std::string::npos ? key : key + "\\" + name.substr(0, slash);
    EXPECT_EQ(Tree.ReadString(path, name.substr(slash + 1)), value.Text)
        << value.Name << " (" << value.Type << ")";
  }
}

}  // namespace

// The reading side of the test below, in a fresh process: the stored texts and what they load as.
TEST(DISABLED_ProfileChild, ReadsTheSavedProfile) {
  const TSettingsTree tree = UserStore();
  std::vector<std::string> order;
  for (const TStoredValue& value : ALICE_VALUES) order.push_back(value.Name);
  EXPECT_EQ(tree.GetValueNames(ProfilesKey() + "\\" + ALICE_ID), order);
  ExpectStored(tree, ALICE_VALUES);
  ExpectStored(tree, ALICE_SUBKEY_VALUES);
  EXPECT_EQ(tree.ReadString(ProfilesKey(), "Default"), ALICE_ID);

  TProfiles profiles(TProfileScope::psUser);
  ASSERT_EQ(profiles.GetProfilesCount(), 1);
  const IProfilePtr alice = profiles.GetDefault();
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->GetProfileID(), ALICE_ID);
  EXPECT_EQ(alice->GetWindowsID(), QNUtils::CurrentUserSid());
  EXPECT_EQ(alice->GetUsername(), "alice");
  EXPECT_EQ(alice->GetHostname(), "backup.example.com");
  EXPECT_EQ(alice->GetPort(), 9055);
  EXPECT_TRUE(alice->GetUseSSL());
  EXPECT_TRUE(alice->GetSavePassword());
  EXPECT_TRUE(alice->GetAutoConnect());
  EXPECT_FALSE(alice->GetReadOnly());
  EXPECT_EQ(alice->GetUTFMD5HexPassword(), SECRET_HASH);
  EXPECT_EQ(alice->GetSchedulerPassword(), SECRET_HASH);
  EXPECT_EQ(alice->GetUTFMD5HexPassPhrase(), PHRASE_HASH);
  EXPECT_FALSE(alice->GetPassPhraseRequired());
  // MD5 of MD5 of the 16 bytes PHRASE_HASH denotes.
  EXPECT_EQ(alice->GetPassPhraseHash(), "A0B41BED0442931E7EE3CAA5ACE25B15");
  EXPECT_EQ(alice->GetPatternFilters(), "*.tmp");
  EXPECT_EQ(alice->GetDeleteMode(), TDeleteMode::dmDelete);
  EXPECT_EQ(alice->GetOpenFileMode(), TOpenFileMode::ofmSystem);
  EXPECT_EQ(alice->GetProxyMode(), TProxyMode::pmHTTP);
  EXPECT_EQ(alice->GetProxyHostname(), "proxy.example.com");
  EXPECT_EQ(alice->GetProxyPort(), 3128);
  EXPECT_EQ(alice->GetProxyUsername(), "pu");
  EXPECT_EQ(alice->GetProxyPassword(), "proxy-pw");
  EXPECT_EQ(alice->GetDefaultBackupSetID(), "42");
  EXPECT_EQ(alice->GetDaysBeforePurgeDeletedFiles(), 30);
  EXPECT_EQ(QNUtils::DateTimeToMSecs(alice->GetWorkingHourFrom()), 29700000);
  EXPECT_EQ(QNUtils::DateTimeToMSecs(alice->GetWorkingHourTo()), 63900000);
  EXPECT_EQ(alice->GetOperatingRangeRestriction(), TOperatingRangeRestriction::PauseInWorkedHours);
  EXPECT_TRUE(alice->GetShutdownAfterBackup());
  EXPECT_EQ(alice->GetLocalBackupPath(), "/srv/backup");
  EXPECT_FALSE(alice->GetClientAutoConnectNetworkShare());
  EXPECT_EQ(alice->GetChunkerTypeFactory()->GetChunkerType("/data/disk.iso"),
            TQNChunkType::DYNAMIC_FCDC_2M_1_XXHASH);

  ASSERT_EQ(alice->GetScheduleTasksCount(), 2);
  const IScheduleTaskPtr weekly = alice->GetScheduleTasks(0);
  EXPECT_EQ(weekly->GetTaskType(), TScheduleTaskType::sttWeekly);
  EXPECT_EQ(weekly->GetAction(), TScheduleAction::saBackupFull);
  EXPECT_TRUE(weekly->GetDaysOfWeek(TDayOfWeek::dowSunday));
  EXPECT_FALSE(weekly->GetDaysOfWeek(TDayOfWeek::dowTuesday));
  ASSERT_EQ(weekly->GetHoursCount(), 2);
  EXPECT_EQ(weekly->GetHours(1), 1350);
  EXPECT_EQ(weekly->GetLocalBackupPos(), TBackupTarget::LocalAndRemote);
  const IScheduleTaskPtr hourly = alice->GetScheduleTasks(1);
  EXPECT_EQ(hourly->GetMinute(), 45);
  EXPECT_TRUE(hourly->GetDaysOfMonth(31));
  EXPECT_FALSE(hourly->GetDaysOfMonth(30));

  ASSERT_EQ(alice->GetNetworkConnexions().size(), 1u);
  const INetworkConnection& share = *alice->GetNetworkConnexions()[0];
  EXPECT_EQ(share.GetLocalName(), "/mnt/backup");
  EXPECT_EQ(share.GetRemoteName(), "//nas/backup");
  EXPECT_EQ(share.GetUserName(), "bob");
  EXPECT_EQ(share.GetPassword(), "share-pw");
  EXPECT_EQ(share.GetTag(), CNX_TAG_LOCAL_BACKUP);
}

TEST_F(ProfileTest, SavedProfileIsStoredAsSpecifiedAndReadBackByAFreshProcess) {
  TProfiles profiles(TProfileScope::psUser);
  MakeAlice(profiles)->Save(true);
  QNTests::TTestChild child("DISABLED_ProfileChild.ReadsTheSavedProfile");
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ProfileTest, StoredValuesReadTolerantly) {
  struct TCase {
    const char* Name;
    std::map<std::string, std::string> Stored;  // over a complete profile of alice
    std::function<void(IProfile&)> Check;
  };
  const std::vector<TCase> cases = {
      {"OpenFileMode 1 reads as 2",
       {{"OpenFileMode", "1"}},
       [](IProfile& P) { EXPECT_EQ(P.GetOpenFileMode(), TOpenFileMode::ofmVSSAlways); }},
      {"OpenFileMode absent reads as 2",
       {},
       [](IProfile& P) { EXPECT_EQ(P.GetOpenFileMode(), TOpenFileMode::ofmVSSAlways); }},
      {"ProxyMode 7 reads as no proxy and clears the proxy",
       {{"ProxyMode", "7"},
        {"ProxyHostname", "p"},
        {"ProxyPort", "8080"},
        {"ProxyUsername", "u"},
        {"ProxyPassword", "NrYNFV+UdoygY+IgUY2Dqg=="}},
       [](IProfile& P) {
         EXPECT_EQ(P.GetProxyMode(), TProxyMode::pmNoProxy);
         EXPECT_EQ(P.GetProxyHostname(), "");
         EXPECT_EQ(P.GetProxyPort(), 0);
         EXPECT_EQ(P.GetProxyUsername(), "");
         EXPECT_EQ(P.GetProxyPassword(), "");
       }},
      {"SOCKS 4 keeps the proxy but reads no password",
       {{"ProxyMode", "2"},
        {"ProxyHostname", "p"},
        {"ProxyPort", "1080"},
        {"ProxyPassword", "NrYNFV+UdoygY+IgUY2Dqg=="}},
       [](IProfile& P) {
         EXPECT_EQ(P.GetProxyMode(), TProxyMode::pmSOCKSv4);
         EXPECT_EQ(P.GetProxyHostname(), "p");
         EXPECT_EQ(P.GetProxyPort(), 1080);
         EXPECT_EQ(P.GetProxyPassword(), "");
       }},
      {"SOCKS 5 reads the password",
       {{"ProxyMode", "3"}, {"ProxyPassword", "NrYNFV+UdoygY+IgUY2Dqg=="}},
       [](IProfile& P) { EXPECT_EQ(P.GetProxyPassword(), "proxy-pw"); }},
      {"purge delay 0 is never",
       {{"DaysBeforePurgeDeletedFiles", "0"}},
       [](IProfile& P) { EXPECT_EQ(P.GetDaysBeforePurgeDeletedFiles(), -1); }},
      {"purge delay absent is 90",
       {},
       [](IProfile& P) { EXPECT_EQ(P.GetDaysBeforePurgeDeletedFiles(), 90); }},
      {"working hours -1 and absent are 06:30 and 19:30",
       {{"WorkingHourFrom", "-1"}},
       [](IProfile& P) {
         EXPECT_EQ(QNUtils::DateTimeToMSecs(P.GetWorkingHourFrom()), 23400000);
         EXPECT_EQ(QNUtils::DateTimeToMSecs(P.GetWorkingHourTo()), 70200000);
       }},
      {"defaults of the other values",
       {},
       [](IProfile& P) {
         EXPECT_FALSE(P.GetSavePassword());
         EXPECT_TRUE(P.GetPassPhraseRequired());
         EXPECT_FALSE(P.GetUseSSL());
         EXPECT_TRUE(P.GetClientAutoConnectNetworkShare());
         EXPECT_EQ(P.GetScheduleTasksCount(), 0);
       }},
      {"a stored Password is what makes it saved",
       {{"Password", "W9zdDI9v8OhSkSzHvwxVbsYGd3sm4Qf8xyH9Bq4FqHigY+IgUY2Dqg=="}},
       [](IProfile& P) {
         EXPECT_TRUE(P.GetSavePassword());
         EXPECT_EQ(P.GetUTFMD5HexPassword(), SECRET_HASH);
         EXPECT_EQ(P.GetSchedulerPassword(),
                   SECRET_HASH);  // no scheduler password: the password hash
       }},
      {"an old task's action, minute and start times",
       {{"Schedule\\0\\Action", "5"},
        {"Schedule\\0\\Minute", "75"},
        {"Schedule\\0\\Hours", "1500;abc;-5;30"},
        {"Schedule\\1\\Action", "3"}},
       [](IProfile& P) {
         ASSERT_EQ(P.GetScheduleTasksCount(), 2);
         const IScheduleTaskPtr task = P.GetScheduleTasks(0);
         EXPECT_EQ(task->GetAction(), TScheduleAction::saBackupFull);
         EXPECT_EQ(task->GetMinute(), 15);
         ASSERT_EQ(task->GetHoursCount(),
                   2);  // a day and 60 minutes is 60; "abc" and -5 are skipped
         EXPECT_EQ(task->GetHours(0), 60);
         EXPECT_EQ(task->GetHours(1), 30);
         EXPECT_EQ(P.GetScheduleTasks(1)->GetAction(), TScheduleAction::saRestoreFull);
       }},
      {"day flags: missing items, words and numbers",
       {{"Schedule\\0\\DaysOfWeek", "-1;0;5;True;x"}},
       [](IProfile& P) {
         const IScheduleTaskPtr task = P.GetScheduleTasks(0);
         const bool expected[] = {true, false, true, true, false, false, false};
         for (int day = 0; day < 7; ++day) {
           EXPECT_EQ(task->GetDaysOfWeek(static_cast<TDayOfWeek>(day)), expected[day]) << day;
         }
       }},
      {"backup-set ids keep their sign and all 64 bits",
       {{"Schedule\\0\\SaveSetId", "-5"},
        {"Schedule\\1\\SaveSetId", "4294967301"},
        {"Schedule\\1\\SaveSetName", "Documents"}},
       [](IProfile& P) {
         EXPECT_EQ(P.GetScheduleTasks(0)->GetBackupSetId(), -5);
         EXPECT_EQ(P.GetScheduleTasks(1)->GetBackupSetId(), 4294967301);
         EXPECT_EQ(P.GetScheduleTasks(1)->GetBackupSetName(), "Documents");
       }},
      {"tasks come in list order past ten",
       {{"Schedule\\10\\Minute", "10"}, {"Schedule\\2\\Minute", "2"}, {"Schedule\\1\\Minute", "1"}},
       [](IProfile& P) {
         ASSERT_EQ(P.GetScheduleTasksCount(), 3);
         EXPECT_EQ(P.GetScheduleTasks(1)->GetMinute(), 2);
         EXPECT_EQ(P.GetScheduleTasks(2)->GetMinute(), 10);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    QNPlatform::OpenUserSettings()->DeleteKey(ProfilesKey());
    std::map<std::string, std::string> stored = {
        {"Username", "alice"}, {"Hostname", "backup.example.com"}, {"Port", "9055"}};
    stored.insert(c.Stored.begin(), c.Stored.end());
    WriteStored(stored);
    const std::shared_ptr<TProfile> profile =
        TProfile::Load(QNUtils::CurrentUserSid(), ALICE_ID, false);
    ASSERT_NE(profile, nullptr);
    c.Check(*profile);
  }
}

TEST_F(ProfileTest, KeysWithoutAWholeProfileAreSkipped) {
  WriteStored({{"Username", "alice"}, {"Hostname", "h"}, {"Port", "1"}}, "A");
  WriteStored({{"Username", "alice"}, {"Hostname", "h"}}, "B");  // no port
  WriteStored({{"Username", "alice"}, {"Hostname", "h"}, {"Port", "0"}}, "C");
  WriteStored({{"Username", "alice"}, {"Hostname", "h"}, {"Port", "70000"}},
              "D");  // no port number
  WriteStored({{"Hostname", "h"}, {"Port", "1"}}, "E");
  TProfiles profiles(TProfileScope::psUser);
  ASSERT_EQ(profiles.GetProfilesCount(), 1);
  EXPECT_EQ(profiles.GetProfiles(0)->GetPort(), 1);
}

// Mended: the scheduler's copy of the password hash was stored even when the user chose not to
// save the password.
TEST_F(ProfileTest, APasswordNotSavedLeavesNoHashOfItInTheStore) {
  TProfiles profiles(TProfileScope::psUser);
  IProfilePtr alice = MakeAlice(profiles);
  alice->Save(false);
  const std::string key = ProfilesKey() + "\\" + ALICE_ID;
  EXPECT_TRUE(UserStore().ValueExists(key, "SchedulerPassword"));
  EXPECT_FALSE(UserStore().ValueExists(ProfilesKey(), "Default"));

  alice->SetSavePassword(false);
  alice->Save(false);
  const TSettingsTree tree = UserStore();
  EXPECT_FALSE(tree.ValueExists(key, "Password"));
  EXPECT_FALSE(tree.ValueExists(key, "SchedulerPassword"));
  EXPECT_EQ(tree.ReadString(key, "AutoConnect"), "0");
  EXPECT_EQ(alice->GetSchedulerPassword(), SECRET_HASH);  // this process still knows it

  const std::shared_ptr<TProfile> reread =
      TProfile::Load(QNUtils::CurrentUserSid(), ALICE_ID, false);
  ASSERT_NE(reread, nullptr);
  EXPECT_FALSE(reread->GetSavePassword());
  EXPECT_FALSE(reread->GetAutoConnect());
  EXPECT_EQ(reread->GetUTFMD5HexPassword(), "");
  EXPECT_EQ(reread->GetSchedulerPassword(), "");
  EXPECT_EQ(reread->GetUTFMD5HexPassPhrase(), PHRASE_HASH);
}

TEST_F(ProfileTest, SaveReplacesTasksAndSharesAndDeleteRemovesTheProfile) {
  TProfiles profiles(TProfileScope::psUser);
  IProfilePtr alice = MakeAlice(profiles);
  for (int minute = 0; minute < 10; ++minute)
    alice->AddScheduleTask(TScheduleTaskType::sttHourly)->SetMinute(minute);
  alice->GetNetworkConnexions().push_back(std::make_shared<TProfileNetworkConnection>());
  alice->Save(true);
  ASSERT_EQ(UserStore().GetKeyNames(ProfilesKey() + "\\" + ALICE_ID + "\\Schedule").size(), 12u);

  alice->DeleteScheduleTask(0);
  alice->GetNetworkConnexions().erase(alice->GetNetworkConnexions().begin());
  alice->Save(false);
  const std::shared_ptr<TProfile> reread =
      TProfile::Load(QNUtils::CurrentUserSid(), ALICE_ID, false);
  ASSERT_EQ(reread->GetScheduleTasksCount(), 11);
  for (int i = 1; i < 11; ++i) EXPECT_EQ(reread->GetScheduleTasks(i)->GetMinute(), i - 1) << i;
  ASSERT_EQ(reread->GetNetworkConnexions().size(), 1u);
  EXPECT_EQ(reread->GetNetworkConnexions()[0]->GetRemoteName(), "");

  reread->Delete();
  EXPECT_FALSE(UserStore().KeyExists(ProfilesKey() + "\\" + ALICE_ID));
  EXPECT_EQ(UserStore().ReadString(ProfilesKey(), "Default"), ALICE_ID);  // left as it was
}

TEST_F(ProfileTest, ProfileListsOfTheUserAndOfAllUsers) {
  {
    TProfiles profiles(TProfileScope::psUser);
    EXPECT_EQ(profiles.CreateProfile("", "h", 1), nullptr);
    EXPECT_EQ(profiles.CreateProfile("u", "", 1), nullptr);
    EXPECT_EQ(profiles.CreateProfile("u", "h", 0), nullptr);
    const IProfilePtr fresh = profiles.CreateProfile("bob", "h", 1);
    EXPECT_EQ(fresh->GetDaysBeforePurgeDeletedFiles(), -1);
    EXPECT_EQ(fresh->GetOpenFileMode(), TOpenFileMode::ofmVSSAlways);
    EXPECT_EQ(fresh->GetProxyMode(), TProxyMode::pmNoProxy);
    EXPECT_TRUE(fresh->GetClientAutoConnectNetworkShare());
    EXPECT_FALSE(fresh->GetReadOnly());
    EXPECT_EQ(fresh->GetWindowsID(), QNUtils::CurrentUserSid());
    EXPECT_EQ(profiles.CreateProfile("BOB", "H", 1),
              fresh);  // the same id: names differ in case only
    MakeAlice(profiles)->Save(true);
    fresh->Save(false);
  }
  TProfiles user(TProfileScope::psUser);
  ASSERT_EQ(user.GetProfilesCount(), 2);
  EXPECT_EQ(user.GetDefault()->GetUsername(), "alice");
  EXPECT_EQ(user.GetProfile("d2a116b51c02d4e289f7148dc634d36d")->GetUsername(), "alice");
  EXPECT_EQ(user.FindProfile(ALICE_ID, "nobody"), nullptr);
  EXPECT_EQ(user.FindProfile(ALICE_ID, QNUtils::CurrentUserSid())->GetUsername(), "alice");

  TProfiles all(TProfileScope::psSystem);
  ASSERT_EQ(all.GetProfilesCount(), 2);
  const IProfilePtr alice = all.GetDefault();
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(alice->GetReadOnly());
  EXPECT_EQ(alice->GetSchedulerPassword(), SECRET_HASH);
  EXPECT_TRUE(all.CreateProfile("carol", "h", 1)->GetReadOnly());
  for (const std::function<void()>& change :
       std::vector<std::function<void()>>{[&] { alice->Save(false); }, [&] { alice->Delete(); }}) {
    try {
      change();
      ADD_FAILURE() << "a read-only profile was changed";
    } catch (const ERuntime& e) {
      EXPECT_STREQ(e.what(),
                   "This profile belongs to the list of all users: it cannot be saved or deleted.");
    }
  }

  // A false value in the machine's Users key hides the user's profiles from the list of all
  // users only.
  struct TSwitch {
    const char* Stored;
    int Count;
  };
  for (const TSwitch& s : {TSwitch{"0", 0}, TSwitch{"1", 2}, TSwitch{"", 2}, TSwitch{"no", 2}}) {
    QNPlatform::OpenMachineSettings()->WriteString("\\SOFTWARE\\Dravik\\Vyr\\2.0\\Users",
                                                   QNUtils::CurrentUserSid(), s.Stored);
    EXPECT_EQ(TProfiles(TProfileScope::psSystem).GetProfilesCount(), s.Count)
        << '"' << s.Stored << '"';
    EXPECT_EQ(TProfiles(TProfileScope::psUser).GetProfilesCount(), 2) << '"' << s.Stored << '"';
  }
}

TEST_F(ProfileTest, TheSharedListIsReadAgainOnlyAfterItWasDropped) {
  std::lock_guard guard(UserProfilesSync());
  const IProfilesPtr shared = UserProfiles();
  EXPECT_EQ(UserProfiles(), shared);
  TProfiles other(TProfileScope::psUser);
  MakeAlice(other)->Save(false);
  EXPECT_EQ(UserProfiles()->GetProfilesCount(), 0);
  DropUserProfiles();
  EXPECT_EQ(UserProfiles()->GetProfilesCount(), 1);
}

// Mended: one damaged profile made the whole list of all users fail, so that any user could
// keep every other user's tasks from running.
TEST_F(ProfileTest, ADamagedProfileIsLeftOutOfTheListOfAllUsersOnly) {
  WriteStored({{"Username", "alice"}, {"Hostname", "h"}, {"Port", "1"}}, "GOOD");
  WriteStored({{"Username", "alice"}, {"Hostname", "h"}, {"Port", "2"}, {"Password", "!!!!"}},
              "BAD");
  EXPECT_THROW(TProfiles(TProfileScope::psUser), QNUtils::Exception);
  const QNTests::TLogWatch watch;
  TProfiles all(TProfileScope::psSystem);
  ASSERT_EQ(all.GetProfilesCount(), 1);
  EXPECT_EQ(all.GetProfiles(0)->GetPort(), 1);
  EXPECT_EQ(watch.LevelOf("Profile BAD of user " + QNUtils::CurrentUserSid() +
                          " not read: Invalid Base64 Character"),
            "WARN");
}

TEST_F(ProfileTest, BatchStatusesAndActions) {
  TProfiles profiles(TProfileScope::psUser);
  IProfilePtr alice = profiles.CreateProfile("alice", "backup.example.com", 9055);
  EXPECT_EQ(alice->GetOverallBackupSetsStatus(), TBatchStatus::NONE);  // no tasks
  EXPECT_EQ(alice->GetBatchStatus(7), TBatchStatus::NONE);
  EXPECT_EQ(alice->GetBatchAction(7), TBatchSessionAction::Undefined);
  alice->SetBatchStatus(7, TBatchStatus::COMPLETED_WARNING);
  alice->SetBacthAction(7, TBatchSessionAction::Backup);
  const std::string key = ProfilesKey() + "\\" + ALICE_ID + "\\Status\\BackupSets\\7";
  EXPECT_EQ(UserStore().ReadString(key, "BatchStatus"), "COMPLETED_WARNING");
  EXPECT_EQ(UserStore().ReadString(key, "BatchAction"), "backup");
  EXPECT_EQ(alice->GetBatchStatus(7), TBatchStatus::COMPLETED_WARNING);
  EXPECT_EQ(alice->GetBatchAction(7), TBatchSessionAction::Backup);

  // Words that name nothing are logged and count as nothing.
  QNPlatform::OpenUserSettings()->Write(TSettingsBatch()
                                            .WriteString(key, "BatchStatus", "FINE")
                                            .WriteString(key, "BatchAction", "copy"));
  const QNTests::TLogWatch watch;
  EXPECT_EQ(alice->GetBatchStatus(7), TBatchStatus::NONE);
  EXPECT_EQ(alice->GetBatchAction(7), TBatchSessionAction::Undefined);
  EXPECT_EQ(watch.LevelOf("Can't read BatchStatus in registry"), "ERRO");
  EXPECT_EQ(watch.LevelOf("Can't read BatchAction in registry"), "ERRO");

  // The overall status of a profile's tasks' backup sets.
  alice->AddScheduleTask(TScheduleTaskType::sttDaily);
  alice->Save(false);
  const std::string firstTask = ProfilesKey() + "\\" + ALICE_ID + "\\Schedule\\0";
  const std::shared_ptr<TProfile> reread = [&] {
    QNPlatform::OpenUserSettings()->Write(
        TSettingsBatch().WriteString(firstTask, "SaveSetId", "7"));
    return TProfile::Load(QNUtils::CurrentUserSid(), ALICE_ID, false);
  }();
  reread->SetBatchStatus(7, TBatchStatus::PAUSED);
  EXPECT_EQ(reread->GetOverallBackupSetsStatus(), TBatchStatus::RUNNING);
  EXPECT_EQ(profiles.GetOverallBackupSetsStatus(),
            TBatchStatus::NONE);  // alice of this list has no set 7

  struct TCase {
    std::vector<TBatchStatus> Statuses;
    TBatchStatus Expected;
  };
  using enum TBatchStatus;
  const TCase cases[] = {
      {{}, NONE},
      {{PAUSED}, RUNNING},
      {{PENDING, NONE}, RUNNING},
      {{COMPLETED, RUNNING_WARNING}, COMPLETED_WARNING},
      {{COMPLETED_WARNING, RUNNING}, COMPLETED_WARNING},
      {{CANCELED, COMPLETED_WARNING}, COMPLETED_ERROR},
      {{ABORTED}, COMPLETED_ERROR},
      {{RUNNING_ERROR, COMPLETED}, COMPLETED_ERROR},
      {{RUNNING, COMPLETED}, COMPLETED},
  };
  for (const TCase& c : cases) {
    TBatchStatus overall = NONE;
    for (TBatchStatus status : c.Statuses) overall = CombineBatchStatus(overall, status);
    EXPECT_EQ(overall, c.Expected) << c.Statuses.size() << " statuses, first "
                                   << (c.Statuses.empty() ? "" : EnumName(c.Statuses[0]));
  }
}

TEST_F(ProfileTest, PasswordsPassPhrasesAndChunkerRules) {
  TProfileValues values;
  values.Username = "u";
  values.Hostname = "h";
  values.Port = 1;
  values.DaysBeforePurgeDeletedFiles = 0;
  TProfile profile(values);
  EXPECT_EQ(profile.GetDaysBeforePurgeDeletedFiles(), -1);
  EXPECT_TRUE(profile.GetPassPhraseRequired());
  EXPECT_EQ(profile.GetPassPhraseHash(), "");
  profile.SetPassPhrase(std::string());
  EXPECT_EQ(profile.GetUTFMD5HexPassPhrase(),
            "D41D8CD98F00B204E9800998ECF8427E");  // MD5 of nothing
  EXPECT_FALSE(profile.GetPassPhraseRequired());
  profile.SetPassPhrase(std::nullopt);
  EXPECT_TRUE(profile.GetPassPhraseRequired());

  profile.SetUTFMD5HexPassword(SECRET_HASH);
  EXPECT_EQ(profile.GetSchedulerPassword(), SECRET_HASH);
  profile.SetPassword("other");
  profile.SetUTFMD5HexPassword(SECRET_HASH);
  EXPECT_EQ(profile.GetSchedulerPassword(), "795F3202B17CB6BC3D4B771D8C6C9EAF");  // MD5 of "other"

  const QNTests::TLogWatch watch;
  profile.SetChunkerTypeFiltersStr("*.iso=DYNAMIC_FCDC_2M_1_XXHASH|*.img=NO_SUCH_TYPE");
  const auto factory = profile.GetChunkerTypeFactory();
  EXPECT_EQ(factory, profile.GetChunkerTypeFactory());  // built once
  EXPECT_EQ(factory->UserChunkerAssocArray().size(), 1u);
  EXPECT_EQ(watch.LevelOf("Invalid chunker association('*.img'==>'NO_SUCH_TYPE'), ingored"),
            "ERRO");
  profile.SetChunkerTypeFiltersStr("");
  EXPECT_TRUE(profile.GetChunkerTypeFactory()->UserChunkerAssocArray().empty());

  const IScheduleTaskPtr task = profile.AddScheduleTask(TScheduleTaskType::sttMonthly);
  EXPECT_EQ(task->GetBackupSetId(), 0);
  EXPECT_EQ(task->GetLocalBackupPos(), TBackupTarget::Default);
  for (TScheduleAction old :
       {TScheduleAction::saBackup_old, TScheduleAction::saRestore_old,
        TScheduleAction::saSynchronize_old, TScheduleAction::saSynchronizeFull_old}) {
    EXPECT_THROW(task->SetAction(old), QNUtils::EAssertionFailed);
  }
  EXPECT_THROW(task->SetDaysOfMonth(32, true), QNUtils::EArgumentOutOfRangeException);
  EXPECT_THROW(task->GetHours(0), QNUtils::EArgumentOutOfRangeException);
  EXPECT_THROW(profile.GetScheduleTasks(1), QNUtils::EArgumentOutOfRangeException);
}
