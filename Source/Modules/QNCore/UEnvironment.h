// The machine-wide tuning settings of QNCore (the Advanced key), the registry key paths, the
// naming rule of profiles and catalog cache files, and the constants the client and scheduler
// share. Process-wide values without a lock: loaded at start-up and by Reload, read from any
// thread (a reader may see a mix of old and new values during a Reload).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "QNUtils/UDateUtils.h"

namespace QNCore {

inline constexpr std::array<int, 8> ATTEMTPS_RETRIES_WAIT_TIME = {0,       120000,  300000,  900000,
                                                                  1800000, 3600000, 3600000, 7200000};
inline constexpr int ATTEMPTS_BEFORE_SIGNAL = 4;
inline constexpr int ATTEMTPS_MAX_RETRIES = 10;
inline constexpr int ATTEMPTS_LOOSENESS_DELAY = 300000;
// Failed attempts of one job in all: an attempt longer than an hour starts the count of
// ATTEMTPS_MAX_RETRIES again, so a job that always fails late needs a bound of its own.
inline constexpr int ATTEMPTS_MAX_TOTAL = 20;
inline constexpr std::int64_t DEFAULT_AUTO_DISCONNECT_DELAY = 10800000;
// Times of day as fractions of a day (06:30 and 19:30).
inline constexpr QNUtils::TDateTime DEFAULT_WORKING_HOUR_FROM{(6 * 60 + 30) / 1440.0};
inline constexpr QNUtils::TDateTime DEFAULT_WORKING_HOUR_TO{(19 * 60 + 30) / 1440.0};
inline constexpr int DEFAULT_PURGE_RETENTION = 90;
inline constexpr int DEFAULT_SHUTDOWN_TIMEOUT = 300;
inline constexpr bool DEFAULT_AUTO_REFRESH_REMOTE_STATUS = true;

class TEnvironment {
 public:
  TEnvironment() = delete;

  // Reads a value of the Advanced key as text; empty when absent.
  using TReader = std::function<std::string(std::string_view ValueName)>;
  // Writes a value of the Advanced key as text.
  using TWriter = std::function<void(std::string_view ValueName, std::string_view Value)>;

  // Loads every Advanced value from the settings store (see LoadFrom). Never raises.
  static void Reload();
  // Loads every Advanced value in table order through Reader, applying the buffer floors as
  // each buffer value is read and the catalog floor at the end. An absent or empty value gives
  // the default; a value that is no number gives its default too, so every setting ends usable.
  // A reader that raises ends the load (the values read so far stay). Never raises.
  static void LoadFrom(const TReader& Reader);
  // Writes "RestartJobsOnReboot" and "AutoUpdate" ("1"/"0") to the Advanced key; the store's
  // errors reach the caller.
  static void Save();
  static void SaveTo(const TWriter& Writer);

  static int GetMaxInBufferSize() { return FValues.MaxInBufferSize; }
  static int GetMaxOutBufferSize() { return FValues.MaxOutBufferSize; }
  static int GetIdealBlockSize() { return FValues.BlockSize; }
  static int GetMinBlockSize() { return FValues.MinBlockSize; }
  static int GetPerReadMaxSize() { return FValues.PerReadMaxSize; }
  static int GetPerWriteMaxSize() { return FValues.PerWriteMaxSize; }
  static int GetPingDelay() { return FValues.PingDelay; }
  static int GetConnectTimeOut() { return FValues.ConnectTimeOut; }
  static int GetReadTimeOut() { return FValues.ReadTimeOut; }
  static int GetDeflateTrigger() { return FValues.DeflateTrigger; }
  static int GetMaxCatalogEntries() { return FValues.MaxCatalogEntries; }
  static int GetMaxCatalogEntriesPerRound() { return FValues.MaxCatalogEntriesPerRound; }
  // A file name relative to the installation folder ("dravikca.crt"). A copy: a Reload on
  // another thread may replace the text meanwhile.
  static std::string GetRootCertFile();
  // The certificate of the publisher whose signature an update installer must carry, a file name
  // relative to the installation folder ("updatesigner.crt"); a copy, as GetRootCertFile.
  static std::string GetUpdateSignerCert();
  // The fixed word of 17 characters in front of the user name in the key of the profiles'
  // "SchedulerPassword" values. A setting rather than a constant in the code; every program of the
  // machine must read the same value, or none reads what another wrote.
  static std::string GetSchedulerKeyWord();
  static int GetMaxEmptyBlocksCount() { return FValues.MaxEmptyBlocksCount; }
  static int GetMaxPacketBuildingTime() { return FValues.MaxPacketBuildingTime; }
  static int GetMaxHashesPerLookup() { return FValues.MaxHashesPerLookup; }
  // GiB.
  static std::int64_t GetMinDateFilter_MinAccountSize() { return FValues.MinDateFilter_MinAccountSize; }
  // Months.
  static int GetMinDateFilter_MinAge() { return FValues.MinDateFilter_MinAge; }
  static bool GetAutoRefreshRemoteStatus() { return FValues.AutoRefreshRemoteStatus; }
  static bool GetRestartJobsOnReboot() { return FValues.RestartJobsOnReboot; }
  static bool GetAutoUpdate() { return FValues.AutoUpdate; }
  // Changes the in-memory value only; Save writes it.
  static void SetAutoUpdate(bool Value) { FValues.AutoUpdate = Value; }
  static bool GetStartAgentWithScheduler() { return FValues.StartAgentWithScheduler; }

  static std::string GetAdvancedKey();
  static std::string GetDefaultKey();
  static std::string GetAllProfiles();
  static std::string GetProfiles(std::string_view WindowsID);
  static std::string GetUsers();
  static std::string GetDefaultHostnameValue() { return "Hostname"; }
  static std::string GetDefaultPortValue() { return "Port"; }
  static std::string GetDefaultUseSSLValue() { return "UseSSL"; }
  static std::string GetDefaultProxyModeValue() { return "ProxyMode"; }
  static std::string GetDefaultProxyHostnameValue() { return "ProxyHostname"; }
  static std::string GetDefaultProxyPortValue() { return "ProxyPort"; }

  // The profile id: the MD5 of the UTF-8 form of "user@host@port" with every letter in lower
  // case (not A to Z only), as 32 upper-case hexadecimal digits. Names that differ only in case
  // share one id.
  static std::string GetProfileName(std::string_view Username, std::string_view Hostname, std::uint16_t Port);
  // The profile id in the cache folder of the process's user: "<XDG cache folder>/quenlar/Cache/"
  // for a user, "<machine data folder>/Cache/" for root (the service's sessions). Never beside the
  // programs: the catalog names every file of the user. "" for a user without a home, who then
  // keeps no cache.
  static std::string GetCacheFileName(std::string_view Username, std::string_view Hostname, std::uint16_t Port);
  // The installation folder followed by "Messages/ActiveVyr.txt".
  static std::string GetMessagesFileName();

 private:
  struct TValues {
    int MaxInBufferSize = 0, MaxOutBufferSize = 0, BlockSize = 0, MinBlockSize = 0, PerReadMaxSize = 0,
        PerWriteMaxSize = 0, PingDelay = 0, ConnectTimeOut = 0, ReadTimeOut = 0, DeflateTrigger = 0,
        MaxCatalogEntries = 0, MaxCatalogEntriesPerRound = 0;
    std::string RootCertFile, UpdateSignerCert, SchedulerKeyWord;
    int MaxEmptyBlocksCount = 0, MaxPacketBuildingTime = 0, MaxHashesPerLookup = 0;
    std::int64_t MinDateFilter_MinAccountSize = 0;
    int MinDateFilter_MinAge = 0;
    bool AutoRefreshRemoteStatus = false, RestartJobsOnReboot = false, AutoUpdate = false,
         StartAgentWithScheduler = false;
  };
  // Zero, false or empty until the first load.
  static TValues FValues;
};

// The load QNCore's initialisation runs once (TEnvironment::Reload calls it).
void LoadOverriden();

}  // namespace QNCore
