// The Advanced settings: defaults, floors, unusable values, the two values Save writes, the
// key paths and the profile id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <stdexcept>

#include "Common/TTestFolder.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;

namespace {

class EnvironmentTest : public ::testing::Test {
 protected:
  static void Load(const std::map<std::string, std::string>& Values) {
    TEnvironment::LoadFrom([&Values](std::string_view Name) {
      const auto it = Values.find(std::string(Name));
      return it == Values.end() ? std::string() : it->second;
    });
  }
  // Where the cache files of the process's user lie (the rule itself is tested with the cache).
  std::string CacheFolder() const {
    return geteuid() == 0 ? FFolder.Folder("QUENLAR_MACHINE_DIR") + "/Cache/"
                          : FFolder.Folder("XDG_CACHE_HOME") + "/quenlar/Cache/";
  }
  QNTests::TTestFolder FFolder;
};

TEST_F(EnvironmentTest, NoAdvancedKeyGivesEveryDefault) {
  TEnvironment::Reload();
  EXPECT_EQ(TEnvironment::GetMaxInBufferSize(), 10485760);
  EXPECT_EQ(TEnvironment::GetMaxOutBufferSize(), 10485760);
  EXPECT_EQ(TEnvironment::GetIdealBlockSize(), 4194304);
  EXPECT_EQ(TEnvironment::GetMinBlockSize(), 65536);
  EXPECT_EQ(TEnvironment::GetPerReadMaxSize(), 16384);
  EXPECT_EQ(TEnvironment::GetPerWriteMaxSize(), 16384);
  EXPECT_EQ(TEnvironment::GetPingDelay(), 180000);
  EXPECT_EQ(TEnvironment::GetConnectTimeOut(), 60000);
  EXPECT_EQ(TEnvironment::GetReadTimeOut(), 300000);
  EXPECT_EQ(TEnvironment::GetDeflateTrigger(), 50);
  EXPECT_EQ(TEnvironment::GetMaxCatalogEntries(), 3000000);
  EXPECT_EQ(TEnvironment::GetMaxCatalogEntriesPerRound(), 65536);
  EXPECT_EQ(TEnvironment::GetRootCertFile(), "dravikca.crt");
  EXPECT_EQ(TEnvironment::GetMaxEmptyBlocksCount(), 4096);
  EXPECT_EQ(TEnvironment::GetMaxPacketBuildingTime(), 150000);
  EXPECT_EQ(TEnvironment::GetMaxHashesPerLookup(), 1024);
  EXPECT_EQ(TEnvironment::GetMinDateFilter_MinAccountSize(), 50);
  EXPECT_EQ(TEnvironment::GetMinDateFilter_MinAge(), 24);
  EXPECT_TRUE(TEnvironment::GetAutoRefreshRemoteStatus());
  EXPECT_TRUE(TEnvironment::GetRestartJobsOnReboot());
  EXPECT_EQ(TEnvironment::GetSchedulerKeyWord(), "Quenlar-Scheduler");
  EXPECT_TRUE(TEnvironment::GetAutoUpdate());
  EXPECT_TRUE(TEnvironment::GetStartAgentWithScheduler());
}

TEST_F(EnvironmentTest, FloorsAndStoredValues) {
  struct TRow {
    const char* Name;
    const char* Stored;
    int (*Getter)();
    int Expected;
  };
  const TRow rows[] = {
      {"MaxInBufferSize", "1000", TEnvironment::GetMaxInBufferSize, 10485760},
      {"MaxInBufferSize", "20971520", TEnvironment::GetMaxInBufferSize, 20971520},
      {"MaxOutBufferSize", "-5", TEnvironment::GetMaxOutBufferSize, 10485760},
      {"MaxCatalogEntries", "10", TEnvironment::GetMaxCatalogEntries, 3000000},
      {"MaxCatalogEntries", "5000000", TEnvironment::GetMaxCatalogEntries, 5000000},
      {"PingDelay", "1000", TEnvironment::GetPingDelay, 1000},
      {"BlockSize", "not a number", TEnvironment::GetIdealBlockSize, 4194304},
      {"DeflateTrigger", "", TEnvironment::GetDeflateTrigger, 50},
  };
  for (const TRow& row : rows) {
    Load({{row.Name, row.Stored}});
    EXPECT_EQ(row.Getter(), row.Expected) << row.Name << "=" << row.Stored;
  }
}

TEST_F(EnvironmentTest, BooleansAreAnyNonZeroNumber) {
  Load({{"AutoUpdate", "0"}, {"RestartJobsOnReboot", "7"}, {"StartAgentWithScheduler", "0"},
        {"RootCertFile", "other.crt"}});
  EXPECT_FALSE(TEnvironment::GetAutoUpdate());
  EXPECT_TRUE(TEnvironment::GetRestartJobsOnReboot());
  EXPECT_EQ(TEnvironment::GetSchedulerKeyWord(), "Quenlar-Scheduler");
  EXPECT_FALSE(TEnvironment::GetStartAgentWithScheduler());
  EXPECT_EQ(TEnvironment::GetRootCertFile(), "other.crt");
}

TEST_F(EnvironmentTest, AFailingReadEndsTheLoadButTheCatalogFloorHolds) {
  Load({});
  TEnvironment::LoadFrom([](std::string_view Name) -> std::string {
    if (Name == "PingDelay") throw std::runtime_error("store failure");
    if (Name == "MaxInBufferSize") return "20971520";
    if (Name == "ReadTimeOut") return "1";
    return "";
  });
  EXPECT_EQ(TEnvironment::GetMaxInBufferSize(), 20971520);
  EXPECT_EQ(TEnvironment::GetReadTimeOut(), 300000);  // not reached: keeps the earlier value
  EXPECT_EQ(TEnvironment::GetMaxCatalogEntries(), 3000000);
}

TEST_F(EnvironmentTest, AReloadDuringAReadOfTheRootCertificateFileIsSafe) {
  // Long enough to live on the heap, so that a torn read would touch freed memory.
  const std::string a = "/etc/quenlar/roots/first-certificate-authority.crt";
  const std::string b = "/etc/quenlar/roots/second-certificate-authority-with-a-longer-name.crt";
  std::atomic<bool> done{false};
  std::thread reloads([&] {
    for (int i = 0; i < 20000; ++i) Load({{"RootCertFile", i % 2 ? a : b}});
    done = true;
  });
  int wrong = 0;
  while (!done) {
    const std::string seen = TEnvironment::GetRootCertFile();
    wrong += seen != a && seen != b && seen != "dravikca.crt";
  }
  reloads.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(EnvironmentTest, SaveWritesExactlyTwoValues) {
  Load({{"AutoUpdate", "1"}, {"RestartJobsOnReboot", "0"}});
  TEnvironment::SetAutoUpdate(false);
  std::map<std::string, std::string> written;
  TEnvironment::SaveTo([&](std::string_view Name, std::string_view Value) { written[std::string(Name)] = Value; });
  const std::map<std::string, std::string> expected = {{"AutoUpdate", "0"}, {"RestartJobsOnReboot", "0"}};
  EXPECT_EQ(written, expected);
}

TEST_F(EnvironmentTest, SaveGoesToTheAdvancedKeyOfTheStore) {
  using QNUtils::TRootKey;
  const std::string key = TEnvironment::GetAdvancedKey();
  QNUtils::RegWriteString(TRootKey::LocalMachine, key, "MaxInBufferSize", "1000");
  QNUtils::RegWriteString(TRootKey::LocalMachine, key, "PingDelay", "1234");
  QNUtils::RegWriteString(TRootKey::LocalMachine, key, "MaxCatalogEntries", "10");
  QNUtils::RegWriteString(TRootKey::LocalMachine, key, "RootCertFile", "other.crt");
  QNUtils::RegWriteString(TRootKey::LocalMachine, key, "AutoUpdate", "0");
  QNUtils::RegWriteString(TRootKey::LocalMachine, key, "RestartJobsOnReboot", "5");
  TEnvironment::Reload();
  EXPECT_EQ(TEnvironment::GetMaxInBufferSize(), 10485760);
  EXPECT_EQ(TEnvironment::GetPingDelay(), 1234);
  EXPECT_EQ(TEnvironment::GetMaxCatalogEntries(), 3000000);
  EXPECT_EQ(TEnvironment::GetRootCertFile(), "other.crt");
  EXPECT_FALSE(TEnvironment::GetAutoUpdate());
  EXPECT_TRUE(TEnvironment::GetRestartJobsOnReboot());
  EXPECT_EQ(TEnvironment::GetSchedulerKeyWord(), "Quenlar-Scheduler");
  EXPECT_EQ(TEnvironment::GetReadTimeOut(), 300000);

  TEnvironment::SetAutoUpdate(true);
  TEnvironment::Save();
  auto stored = [&](const char* Name) { return QNUtils::RegReadString(TRootKey::LocalMachine, key, Name, "absent"); };
  EXPECT_EQ(stored("AutoUpdate"), "1");
  EXPECT_EQ(stored("RestartJobsOnReboot"), "1");
  // Everything else stays as stored: neither the floors nor the defaults are written back.
  EXPECT_EQ(stored("MaxInBufferSize"), "1000");
  EXPECT_EQ(stored("PingDelay"), "1234");
  EXPECT_EQ(stored("MaxCatalogEntries"), "10");
  EXPECT_EQ(stored("ReadTimeOut"), "absent");
  EXPECT_EQ(stored("StartAgentWithScheduler"), "absent");
  // The user's own settings are not the machine's.
  EXPECT_EQ(QNUtils::RegReadString(TRootKey::CurrentUser, key, "AutoUpdate", "absent"), "absent");
  TEnvironment::Reload();
  EXPECT_TRUE(TEnvironment::GetAutoUpdate());
}

TEST_F(EnvironmentTest, KeyPathsAndValueNames) {
  EXPECT_EQ(TEnvironment::GetAdvancedKey(), "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Advanced");
  EXPECT_EQ(TEnvironment::GetDefaultKey(), "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Default");
  EXPECT_EQ(TEnvironment::GetAllProfiles(), "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Profiles");
  EXPECT_EQ(TEnvironment::GetProfiles("1000"), "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Profiles\\1000");
  EXPECT_EQ(TEnvironment::GetUsers(), "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Users");
  EXPECT_EQ(TEnvironment::GetDefaultHostnameValue(), "Hostname");
  EXPECT_EQ(TEnvironment::GetDefaultPortValue(), "Port");
  EXPECT_EQ(TEnvironment::GetDefaultUseSSLValue(), "UseSSL");
  EXPECT_EQ(TEnvironment::GetDefaultProxyModeValue(), "ProxyMode");
  EXPECT_EQ(TEnvironment::GetDefaultProxyHostnameValue(), "ProxyHostname");
  EXPECT_EQ(TEnvironment::GetDefaultProxyPortValue(), "ProxyPort");
}

TEST_F(EnvironmentTest, ProfileIdIgnoresLetterCase) {
  // MD5 of "bob@backup.example.com@9055", worked out independently.
  EXPECT_EQ(TEnvironment::GetProfileName("bob", "backup.example.com", 9055), "3DA30356CC17E3EEF628D9142689711A");
  EXPECT_EQ(TEnvironment::GetProfileName("BoB", "Backup.EXAMPLE.com", 9055), "3DA30356CC17E3EEF628D9142689711A");
  EXPECT_NE(TEnvironment::GetProfileName("bob", "backup.example.com", 9056), "3DA30356CC17E3EEF628D9142689711A");
  EXPECT_EQ(TEnvironment::GetCacheFileName("BOB", "backup.example.com", 9055),
            CacheFolder() + "3DA30356CC17E3EEF628D9142689711A");
  EXPECT_EQ(TEnvironment::GetMessagesFileName(), QNUtils::ModuleBaseDir() + "Messages/ActiveVyr.txt");
}

// Every letter is lower-cased, not A to Z only. Expected: MD5 of the UTF-8 of the lower-case
// text, worked out independently.
TEST_F(EnvironmentTest, ProfileIdLowerCasesEveryLetter) {
  const struct {
    const char* Username;
    const char* Hostname;
    const char* Id;
  } rows[] = {
      {"j\xC3\xA9r\xC3\xB4me", "sauvegarde.exemple.fr", "3697E8CF2444799C2571F2E873CC808E"},   // jérôme
      {"J\xC3\xA9r\xC3\xB4me", "Sauvegarde.Exemple.FR", "3697E8CF2444799C2571F2E873CC808E"},   // Jérôme
      {"J\xC3\x89R\xC3\x94ME", "SAUVEGARDE.EXEMPLE.FR", "3697E8CF2444799C2571F2E873CC808E"},   // JÉRÔME
      {"STRA\xC3\x9F" "E", "\xCE\xA9MEGA.example", "84CE8A6E4C3A1D6C4F4962B7ADC395C8"},         // STRAßE, ΩMEGA
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TEnvironment::GetProfileName(row.Username, row.Hostname, 9055), row.Id) << row.Username;
    EXPECT_EQ(TEnvironment::GetCacheFileName(row.Username, row.Hostname, 9055),
              CacheFolder() + row.Id);
  }
}

TEST(EnvironmentConstantsTest, SharedConstants) {
  const std::array<int, 8> waits = {0, 120000, 300000, 900000, 1800000, 3600000, 3600000, 7200000};
  EXPECT_EQ(ATTEMTPS_RETRIES_WAIT_TIME, waits);
  EXPECT_EQ(ATTEMPTS_BEFORE_SIGNAL, 4);
  EXPECT_EQ(ATTEMTPS_MAX_RETRIES, 10);
  EXPECT_EQ(ATTEMPTS_LOOSENESS_DELAY, 300000);
  EXPECT_EQ(DEFAULT_AUTO_DISCONNECT_DELAY, 10800000);
  EXPECT_EQ(QNUtils::DateTimeToMSecs(DEFAULT_WORKING_HOUR_FROM), (6 * 60 + 30) * 60000);
  EXPECT_EQ(QNUtils::DateTimeToMSecs(DEFAULT_WORKING_HOUR_TO), (19 * 60 + 30) * 60000);
  EXPECT_EQ(DEFAULT_PURGE_RETENTION, 90);
  EXPECT_EQ(DEFAULT_SHUTDOWN_TIMEOUT, 300);
}

}  // namespace
