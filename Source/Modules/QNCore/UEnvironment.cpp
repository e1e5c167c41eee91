#include "QNCore/UEnvironment.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include "Platform/Files/UFolders.h"
#include "QNCore/UMd5.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

namespace {

constexpr const char* BASE_KEY = "\\SOFTWARE\\Dravik\\Vyr\\2.0";
constexpr int MIN_BUFFER_SIZE = 10485760;
constexpr int MIN_CATALOG_ENTRIES = 3000000;

// The numbers are single words that a reader sees old or new; texts are no single words, so a
// Reload must not replace them under a reader.
std::mutex TextsLock;

std::optional<int> ParseInteger(std::string_view Text) {
  int value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size()) return std::nullopt;
  return value;
}

class TLoader {
 public:
  explicit TLoader(const TEnvironment::TReader& Reader) : FReader(Reader) {}
  int Integer(std::string_view Name, int Default) {
    const std::string text = FReader(Name);
    return text.empty() ? Default : ParseInteger(text).value_or(Default);
  }
  bool Boolean(std::string_view Name, bool Default) { return Integer(Name, Default ? 1 : 0) != 0; }
  std::string Text(std::string_view Name, std::string_view Default) {
    std::string text = FReader(Name);
    return text.empty() ? std::string(Default) : text;
  }

 private:
  const TEnvironment::TReader& FReader;
};

}  // namespace

TEnvironment::TValues TEnvironment::FValues;

std::string TEnvironment::GetRootCertFile() {
  std::lock_guard guard(TextsLock);
  return FValues.RootCertFile;
}

std::string TEnvironment::GetSchedulerKeyWord() {
  std::lock_guard guard(TextsLock);
  return FValues.SchedulerKeyWord;
}

void TEnvironment::LoadFrom(const TReader& Reader) {
  TLoader load(Reader);
  TValues& v = FValues;
  try {
    v.MaxInBufferSize = std::max(load.Integer("MaxInBufferSize", 10485760), MIN_BUFFER_SIZE);
    v.MaxOutBufferSize = std::max(load.Integer("MaxOutBufferSize", 10485760), MIN_BUFFER_SIZE);
    v.BlockSize = load.Integer("BlockSize", 4194304);
    v.MinBlockSize = load.Integer("MinBlockSize", 65536);
    v.PerReadMaxSize = load.Integer("PerReadMaxSize", 16384);
    v.PerWriteMaxSize = load.Integer("PerWriteMaxSize", 16384);
    v.PingDelay = load.Integer("PingDelay", 180000);
    v.ConnectTimeOut = load.Integer("ConnectTimeOut", 60000);
    v.ReadTimeOut = load.Integer("ReadTimeOut", 300000);
    v.DeflateTrigger = load.Integer("DeflateTrigger", 50);
    v.MaxCatalogEntries = load.Integer("MaxCatalogEntries", 3000000);
    v.MaxCatalogEntriesPerRound = load.Integer("MaxCatalogEntriesPerRound", 65536);
    std::string rootCertFile = load.Text("RootCertFile", "dravikca.crt");
    {
      std::lock_guard guard(TextsLock);
      v.RootCertFile.swap(rootCertFile);
    }
    v.MaxEmptyBlocksCount = load.Integer("MaxEmptyBlocksCount", 4096);
    v.MaxPacketBuildingTime = load.Integer("MaxPacketBuildingTime", 150000);
    v.MaxHashesPerLookup = load.Integer("MaxHashesPerLookup", 1024);
    v.MinDateFilter_MinAccountSize = load.Integer("MinDateFilter_MinAccountSize", 50);
    v.MinDateFilter_MinAge = load.Integer("MinDateFilter_MinAge", 24);
    v.AutoRefreshRemoteStatus = load.Boolean("AutoRefreshRemoteStatus", DEFAULT_AUTO_REFRESH_REMOTE_STATUS);
    v.RestartJobsOnReboot = load.Boolean("RestartJobsOnReboot", true);
    v.AutoUpdate = load.Boolean("AutoUpdate", true);
    v.StartAgentWithScheduler = load.Boolean("StartAgentWithScheduler", true);
    std::string schedulerKeyWord = load.Text("SchedulerKeyWord", "Quenlar-Scheduler");
    {
      std::lock_guard guard(TextsLock);
      v.SchedulerKeyWord.swap(schedulerKeyWord);
    }
  } catch (...) {
    // The load never raises nor reports: the settings read so far keep their new values.
  }
  v.MaxCatalogEntries = std::max(v.MaxCatalogEntries, MIN_CATALOG_ENTRIES);
}

void TEnvironment::Reload() { LoadOverriden(); }

void LoadOverriden() {
  const std::string key = TEnvironment::GetAdvancedKey();
  TEnvironment::LoadFrom([&key](std::string_view Name) {
    return QNUtils::RegReadString(QNUtils::TRootKey::LocalMachine, key, Name, "");
  });
}

void TEnvironment::SaveTo(const TWriter& Writer) {
  Writer("RestartJobsOnReboot", FValues.RestartJobsOnReboot ? "1" : "0");
  Writer("AutoUpdate", FValues.AutoUpdate ? "1" : "0");
}

void TEnvironment::Save() {
  const std::string key = GetAdvancedKey();
  SaveTo([&key](std::string_view Name, std::string_view Value) {
    QNUtils::RegWriteString(QNUtils::TRootKey::LocalMachine, key, Name, Value);
  });
}

std::string TEnvironment::GetAdvancedKey() { return std::string(BASE_KEY) + "\\Advanced"; }
std::string TEnvironment::GetDefaultKey() { return std::string(BASE_KEY) + "\\Default"; }
std::string TEnvironment::GetAllProfiles() { return std::string(BASE_KEY) + "\\Profiles"; }
std::string TEnvironment::GetProfiles(std::string_view WindowsID) { return GetAllProfiles() + "\\" + std::string(WindowsID); }
std::string TEnvironment::GetUsers() { return std::string(BASE_KEY) + "\\Users"; }

std::string TEnvironment::GetProfileName(std::string_view Username, std::string_view Hostname, std::uint16_t Port) {
  return WideStrToUTFMD5AnsiHex(QNUtils::WideLowerCase(QNUtils::Format("%s@%s@%u", Username, Hostname, Port)));
}

std::string TEnvironment::GetCacheFileName(std::string_view Username, std::string_view Hostname, std::uint16_t Port) {
  std::string folder;
  if (geteuid() == 0) {
    folder = QNPlatform::MachineDataDir() + "/Cache";
  } else if (const std::string cache = QNPlatform::UserCacheDir(); !cache.empty()) {
    folder = QNPlatform::WithoutTrailingSlash(cache) + "/quenlar/Cache";
  } else {
    return {};
  }
  return folder + "/" + GetProfileName(Username, Hostname, Port);
}

std::string TEnvironment::GetMessagesFileName() { return QNUtils::ModuleBaseDir() + "Messages/ActiveVyr.txt"; }

}  // namespace QNCore

namespace {
// QNCore's initialisation: its message table and the settings, before any unit uses them.
const bool LOADED = [] {
  QNUtils::LoadModuleMessages("ActiveVyr");
  QNCore::LoadOverriden();
  return true;
}();
}  // namespace
