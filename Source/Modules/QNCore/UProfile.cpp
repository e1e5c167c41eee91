#include "QNCore/UProfile.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "QNCore/UCatalog.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UError.h"
#include "QNCore/UMd5.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNPlatform::ISettingsStore;
using QNPlatform::TSettingsBatch;
using QNPlatform::TSettingsTree;
// An account of the user database (QNCore::TAccount is the server account).
using TUserAccount = QNPlatform::TAccount;
using QNUtils::TLogger;

namespace {

constexpr int MINUTES_PER_DAY = 1440;

std::string SchedulerKey(std::string_view Username) {
  return TEnvironment::GetSchedulerKeyWord() + std::string(Username);
}

// A stored encrypted value; "" stays "" (the value was absent).
std::string Decrypt(std::string_view Key, const std::string& Stored) {
  return Stored.empty() ? std::string() : UTFDESToWideStr(Key, Stored);
}

// A decimal number, with an optional "+", and nothing else.
std::optional<std::int64_t> ParseInteger(std::string_view Text) {
  if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (Text.empty() || error != std::errc() || end != Text.data() + Text.size()) return std::nullopt;
  return value;
}

// Reads values of one key the way the registry's INI view does: an absent or empty value, and a
// number that is no decimal text, give the caller's default.
class TKeyReader {
 public:
  TKeyReader(const TSettingsTree& Tree, std::string Key) : FTree(Tree), FKey(std::move(Key)) {}
  std::string Text(std::string_view Name, std::string_view Default = {}) const {
    const std::optional<std::string> value = FTree.ReadString(FKey, Name);
    return value && !value->empty() ? *value : std::string(Default);
  }
  bool Exists(std::string_view Name) const { return !Text(Name).empty(); }
  std::int64_t Integer(std::string_view Name, std::int64_t Default) const {
    return ParseInteger(Text(Name)).value_or(Default);
  }
  bool Boolean(std::string_view Name, bool Default) const {
    return Integer(Name, Default ? 1 : 0) != 0;
  }
  // An ordinal of T; one outside the enumeration gives Default.
  template <class T>
  T Ordinal(std::string_view Name, T Default) const {
    return EnumFromOrdinal<T>(Integer(Name, static_cast<std::int64_t>(Default))).value_or(Default);
  }
  // A port: 1 to 65535, anything else 0.
  std::uint16_t Port(std::string_view Name) const {
    const std::int64_t value = Integer(Name, 0);
    return value > 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
  }
  // A time of day stored as milliseconds of the day; -1, absent or beyond a day gives Default.
  TDateTime TimeOfDay(std::string_view Name, TDateTime Default) const {
    const std::int64_t value = Integer(Name, -1);
    if (value < 0 || value >= QNUtils::MSecsPerDay) return Default;
    return TDateTime(static_cast<double>(value) / static_cast<double>(QNUtils::MSecsPerDay));
  }

 private:
  const TSettingsTree& FTree;
  std::string FKey;
};

// Adds the writes of one key's values to a batch, in the registry's text forms.
class TKeyWriter {
 public:
  TKeyWriter(TSettingsBatch& Batch, std::string Key) : FBatch(Batch), FKey(std::move(Key)) {}
  void Text(std::string_view Name, std::string_view Value) {
    FBatch.WriteString(FKey, Name, Value);
  }
  void Integer(std::string_view Name, std::int64_t Value) { Text(Name, std::to_string(Value)); }
  void Boolean(std::string_view Name, bool Value) { Text(Name, Value ? "1" : "0"); }
  void Delete(std::string_view Name) { FBatch.DeleteValue(FKey, Name); }

 private:
  TSettingsBatch& FBatch;
  std::string FKey;
};

std::vector<std::string_view> SplitItems(std::string_view Text) {
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    const std::size_t end = Text.find(';', start);
    items.push_back(
        Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return items;
    start = end + 1;
  }
}

// Count flags from "-1;0;...": a missing item, or one that is no Boolean text, is false; any
// number other than 0 is true.
template <std::size_t Count>
std::array<bool, Count> ReadBooleans(std::string_view Text) {
  std::array<bool, Count> flags{};
  const std::vector<std::string_view> items = SplitItems(Text);
  for (std::size_t i = 0; i < Count && i < items.size(); ++i) {
    if (const std::optional<std::int64_t> number = ParseInteger(items[i])) {
      flags[i] = *number != 0;
    } else {
      flags[i] = QNUtils::SameText(items[i], "True");
    }
  }
  return flags;
}

template <std::size_t Count>
std::string BooleansText(const std::array<bool, Count>& Flags) {
  std::string text;
  for (std::size_t i = 0; i < Count; ++i) {
    if (i > 0) text += ';';
    text += Flags[i] ? "-1" : "0";
  }
  return text;
}

// Subkeys numbered by their list position, in that order (the store lists "10" before "2");
// other names follow in the store's order.
std::vector<std::string> PositionalSubkeys(const TSettingsTree& Tree, std::string_view Key) {
  std::vector<std::string> names = Tree.GetKeyNames(Key);
  std::stable_sort(names.begin(), names.end(), [](const std::string& A, const std::string& B) {
    const std::optional<std::int64_t> a = ParseInteger(A), b = ParseInteger(B);
    if (a && b) return *a < *b;
    return a.has_value() && !b.has_value();
  });
  return names;
}

void CheckIndex(int Index, std::size_t Count, const char* What) {
  if (Index < 0 || static_cast<std::size_t>(Index) >= Count) {
    throw QNUtils::EArgumentOutOfRangeException(std::string(What) + " index out of bounds (" +
                                                std::to_string(Index) + ")");
  }
}

std::mutex AccountsLock;
TProfileAccounts Accounts;

std::vector<TUserAccount> ProfileAccounts() {
  std::lock_guard guard(AccountsLock);
  return Accounts ? Accounts() : QNPlatform::ListAccounts();
}

// The process's own root for its own uid (it follows the process's environment), else the
// root found from the user's home.
std::unique_ptr<ISettingsStore> OpenRootOf(const TUserAccount& Account) {
  if (Account.Uid == geteuid()) return QNPlatform::OpenUserSettings();
  return QNPlatform::OpenUserSettingsOf(Account.Uid, Account.Home);
}

std::optional<uid_t> UidOf(std::string_view WindowsID) {
  unsigned long long value = 0;
  const auto [end, error] =
      std::from_chars(WindowsID.data(), WindowsID.data() + WindowsID.size(), value);
  if (WindowsID.empty() || error != std::errc() || end != WindowsID.data() + WindowsID.size() ||
      value > std::numeric_limits<uid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

// The psUser list shared by the process.
IProfilesPtr SharedUserProfiles;

// The layer has no log: the store's notices (a private file or folder made private again)
// go to ours, as its text only.
const bool NOTICES_LOGGED = [] {
  QNPlatform::SetSettingsNoticeHandler(
      [](const std::string& Text) { TLogger::Warn(std::string_view(Text)); });
  return true;
}();

}  // namespace

TBatchStatus CombineBatchStatus(TBatchStatus Overall, TBatchStatus Status) {
  using enum TBatchStatus;
  const auto rank = [](TBatchStatus Value) {
    switch (Value) {
      case PENDING:
      case PAUSED:
      case RUNNING:
        return 1;
      case COMPLETED:
        return 2;
      case RUNNING_WARNING:
      case COMPLETED_WARNING:
        return 3;
      case RUNNING_ERROR:
      case CANCELED:
      case ABORTED:
      case COMPLETED_ERROR:
        return 4;
      default:
        return 0;
    }
  };
  static constexpr TBatchStatus BY_RANK[] = {NONE, RUNNING, COMPLETED, COMPLETED_WARNING,
                                             COMPLETED_ERROR};
  return BY_RANK[std::max(rank(Overall), rank(Status))];
}

std::unique_ptr<ISettingsStore> OpenProfilesRoot(std::string_view WindowsID) {
  const std::optional<uid_t> uid = UidOf(WindowsID);
  if (!uid)
    throw QNPlatform::ERegistryException("No account for user \"" + std::string(WindowsID) + "\"");
  if (*uid == geteuid()) return QNPlatform::OpenUserSettings();
  {
    std::lock_guard guard(AccountsLock);
    if (Accounts) {
      for (const TUserAccount& account : Accounts()) {
        if (account.Uid == *uid) return QNPlatform::OpenUserSettingsOf(account.Uid, account.Home);
      }
    }
  }
  return QNPlatform::OpenUserSettingsOf(*uid);
}

void SetProfileAccounts(TProfileAccounts Value) {
  std::lock_guard guard(AccountsLock);
  Accounts = std::move(Value);
}

// ---- TScheduleTask ------------------------------------------------------------------------

TScheduleTask::TScheduleTask(std::int64_t BackupSetId, std::string BackupSetName)
    : FBackupSetId(BackupSetId), FBackupSetName(std::move(BackupSetName)) {}

std::shared_ptr<TScheduleTask> TScheduleTask::Load(const TSettingsTree& Tree,
                                                   std::string_view Key) {
  const TKeyReader read(Tree, std::string(Key));
  auto task =
      std::make_shared<TScheduleTask>(read.Integer("SaveSetId", 0), read.Text("SaveSetName"));
  task->FTaskType = read.Ordinal("Type", TScheduleTaskType::sttNone);
  switch (const TScheduleAction action = read.Ordinal("Action", TScheduleAction::saNone)) {
    case TScheduleAction::saBackup_old:
    case TScheduleAction::saSynchronize_old:
    case TScheduleAction::saSynchronizeFull_old:
      task->FAction = TScheduleAction::saBackupFull;
      break;
    case TScheduleAction::saRestore_old:
      task->FAction = TScheduleAction::saRestoreFull;
      break;
    default:
      task->FAction = action;
  }
  const std::int64_t minute = read.Integer("Minute", 0) % 60;
  task->FMinute = static_cast<std::uint16_t>(minute < 0 ? minute + 60 : minute);
  task->FDaysOfWeek = ReadBooleans<7>(read.Text("DaysOfWeek"));
  task->FDaysOfMonth = ReadBooleans<31>(read.Text("DaysOfMonth"));
  const std::string hours = read.Text("Hours");
  for (const std::string_view item : SplitItems(hours)) {
    const std::optional<std::int64_t> minutes = ParseInteger(item);
    if (minutes && *minutes >= 0)
      task->FHours.push_back({static_cast<std::uint16_t>(*minutes % MINUTES_PER_DAY)});
  }
  task->FLocalBackupPos = read.Ordinal("LocalBackupPos", TBackupTarget::Default);
  return task;
}

void TScheduleTask::Save(TSettingsBatch& Batch, std::string_view Key) const {
  TKeyWriter write(Batch, std::string(Key));
  // The whole 64-bit id: the server's ids do not fit 32 bits, and a cut id would name another set.
  write.Integer("SaveSetId", FBackupSetId);
  write.Text("SaveSetName", FBackupSetName);
  write.Integer("Type", static_cast<int>(FTaskType));
  write.Integer("Action", static_cast<int>(FAction));
  write.Integer("Minute", FMinute);
  write.Text("DaysOfWeek", BooleansText(FDaysOfWeek));
  write.Text("DaysOfMonth", BooleansText(FDaysOfMonth));
  std::string hours;
  for (const THour& hour : FHours) {
    if (!hours.empty()) hours += ';';
    hours += std::to_string(hour.Hour);
  }
  write.Text("Hours", hours);
  write.Integer("LocalBackupPos", static_cast<int>(FLocalBackupPos));
}

void TScheduleTask::SetAction(TScheduleAction Action) {
  using enum TScheduleAction;
  QNUtils::QNAssert(Action != saBackup_old && Action != saRestore_old &&
                        Action != saSynchronize_old && Action != saSynchronizeFull_old,
                    "Task action deprecated");
  FAction = Action;
}

void TScheduleTask::SetBackupSet(const TBackupSet& BackupSet) {
  FBackupSetId = BackupSet.Id();
  FBackupSetName = BackupSet.Name();
}

TBackupSet* TScheduleTask::FindBackupSet(const TCatalog& Catalog) {
  for (int i = 0; i < Catalog.BackupSetsCount(); ++i) {
    TBackupSet* set = Catalog.Get_BackupSets(i);
    if (set->Id() != FBackupSetId) continue;
    FBackupSetName = set->Name();
    return set;
  }
  for (int i = 0; i < Catalog.BackupSetsCount(); ++i) {
    TBackupSet* set = Catalog.Get_BackupSets(i);
    if (!QNUtils::SameText(set->Name(), FBackupSetName)) continue;
    FBackupSetId = set->Id();
    return set;
  }
  return nullptr;
}

void TScheduleTask::DeleteHour(int Index) {
  CheckIndex(Index, FHours.size(), "Hour");
  FHours.erase(FHours.begin() + Index);
}

bool TScheduleTask::GetDaysOfWeek(TDayOfWeek Day) const {
  CheckIndex(static_cast<int>(Day), FDaysOfWeek.size(), "Day of week");
  return FDaysOfWeek[static_cast<std::size_t>(Day)];
}

void TScheduleTask::SetDaysOfWeek(TDayOfWeek Day, bool Value) {
  CheckIndex(static_cast<int>(Day), FDaysOfWeek.size(), "Day of week");
  FDaysOfWeek[static_cast<std::size_t>(Day)] = Value;
}

bool TScheduleTask::GetDaysOfMonth(int Day) const {
  CheckIndex(Day - 1, FDaysOfMonth.size(), "Day of month");
  return FDaysOfMonth[static_cast<std::size_t>(Day - 1)];
}

void TScheduleTask::SetDaysOfMonth(int Day, bool Value) {
  CheckIndex(Day - 1, FDaysOfMonth.size(), "Day of month");
  FDaysOfMonth[static_cast<std::size_t>(Day - 1)] = Value;
}

std::uint16_t TScheduleTask::GetHours(int Index) const {
  CheckIndex(Index, FHours.size(), "Hour");
  return FHours[static_cast<std::size_t>(Index)].Hour;
}

void TScheduleTask::SetHours(int Index, std::uint16_t Minutes) {
  CheckIndex(Index, FHours.size(), "Hour");
  FHours[static_cast<std::size_t>(Index)].Hour = Minutes;
}

// ---- TProfile -----------------------------------------------------------------------------

TProfile::TProfile(TProfileValues Values) : FValues(std::move(Values)) {
  if (FValues.DaysBeforePurgeDeletedFiles == 0) FValues.DaysBeforePurgeDeletedFiles = -1;
}

std::shared_ptr<TProfile> TProfile::Load(std::string_view WindowsID, std::string_view ProfileID,
                                         bool ReadOnly) {
  return Load(OpenProfilesRoot(WindowsID)->Snapshot(), WindowsID, ProfileID, ReadOnly);
}

std::shared_ptr<TProfile> TProfile::Load(const TSettingsTree& Tree, std::string_view WindowsID,
                                         std::string_view ProfileID, bool ReadOnly) {
  const std::string key = TEnvironment::GetProfiles(WindowsID) + "\\" + std::string(ProfileID);
  const TKeyReader read(Tree, key);
  TProfileValues v;
  v.WindowsID = std::string(WindowsID);
  v.Username = read.Text("Username");
  v.Hostname = read.Text("Hostname");
  v.Port = read.Port("Port");
  if (v.Username.empty() || v.Hostname.empty() || v.Port == 0) return nullptr;
  v.ReadOnly = ReadOnly;
  v.SavePassword = read.Exists("Password");
  v.UTFMD5HexPassword = Decrypt(v.Username, read.Text("Password"));
  std::string schedulerPassword = Decrypt(SchedulerKey(v.Username), read.Text("SchedulerPassword"));
  v.UTFMD5HexPassPhrase = Decrypt(v.Username, read.Text("PassPhrase"));
  v.PatternFilters = read.Text("PatternFilters");
  // The old "as required" mode (1) reads as "always", and so does any number that names no mode.
  v.OpenFileMode =
      read.Integer("OpenFileMode", 2) == 0 ? TOpenFileMode::ofmSystem : TOpenFileMode::ofmVSSAlways;
  v.ProxyMode = read.Ordinal("ProxyMode", TProxyMode::pmNoProxy);
  if (v.ProxyMode != TProxyMode::pmNoProxy) {
    v.ProxyHostname = read.Text("ProxyHostname");
    v.ProxyPort = read.Port("ProxyPort");
    v.ProxyUsername = read.Text("ProxyUsername");
    // SOCKS 4 knows no password.
    if (v.ProxyMode != TProxyMode::pmSOCKSv4)
      v.ProxyPassword = Decrypt(v.Username, read.Text("ProxyPassword"));
  }
  v.UseSSL = read.Boolean("UseSSL", false);
  v.AutoConnect = read.Boolean("AutoConnect", false);
  v.DefaultBackupSetID = read.Text("DefaultBackupSetId");
  v.DaysBeforePurgeDeletedFiles = static_cast<int>(
      std::clamp<std::int64_t>(read.Integer("DaysBeforePurgeDeletedFiles", DEFAULT_PURGE_RETENTION),
                               std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  v.WorkingHourFrom = read.TimeOfDay("WorkingHourFrom", DEFAULT_WORKING_HOUR_FROM);
  v.WorkingHourTo = read.TimeOfDay("WorkingHourTo", DEFAULT_WORKING_HOUR_TO);
  v.OperatingRangeRestriction =
      read.Ordinal("OperatingRangeRestriction", TOperatingRangeRestriction::None);
  v.ShutdownAfterBackup = read.Boolean("ShutdownAfterBackup", false);
  v.LocalBackupPath = read.Text("LocalBackupPath");
  v.ClientAutoConnectNetworkShare = read.Boolean("ClientAutoConnectNetworkShare", true);
  v.ChunkerTypeFilters = read.Text("ChunkerTypeFilters");

  auto profile = std::make_shared<TProfile>(std::move(v));
  profile->FSchedulerPassword = std::move(schedulerPassword);
  const std::string schedule = key + "\\Schedule";
  for (const std::string& name : PositionalSubkeys(Tree, schedule)) {
    profile->FScheduleTasks.push_back(TScheduleTask::Load(Tree, schedule + "\\" + name));
  }
  const std::string connections = key + "\\NetworkConnections";
  for (const std::string& name : PositionalSubkeys(Tree, connections)) {
    const TKeyReader share(Tree, connections + "\\" + name);
    auto connection = std::make_shared<TProfileNetworkConnection>();
    connection->SetLocalName(share.Text("LocalName"));
    connection->SetRemoteName(share.Text("RemoteName"));
    connection->SetUserName(share.Text("UserNameName"));
    connection->SetEncrypedPassword(share.Text("EncrypedPassword"));
    connection->SetTag(share.Text("Tag"));
    profile->FNetworkConnexions.push_back(std::move(connection));
  }
  return profile;
}

std::string TProfile::GetProfileID() const {
  return TEnvironment::GetProfileName(FValues.Username, FValues.Hostname, FValues.Port);
}

std::string TProfile::GetKey() const {
  return TEnvironment::GetProfiles(FValues.WindowsID) + "\\" + GetProfileID();
}

std::string TProfile::StatusKey(std::int64_t BackupSetId) const {
  return GetKey() + "\\Status\\BackupSets\\" + std::to_string(BackupSetId);
}

void TProfile::CheckWritable() const {
  if (FValues.ReadOnly) throw ERuntime(QNUtils::ResMsg("ProfileReadOnly"));
}

void TProfile::Save(bool Default) {
  CheckWritable();
  const std::string key = GetKey();
  const std::string& user = FValues.Username;
  TSettingsBatch batch;
  if (Default)
    batch.WriteString(TEnvironment::GetProfiles(FValues.WindowsID), "Default", GetProfileID());
  TKeyWriter write(batch, key);
  write.Text("Username", user);
  write.Text("Hostname", FValues.Hostname);
  write.Text("PatternFilters", FValues.PatternFilters);
  write.Integer("Port", FValues.Port);
  write.Boolean("UseSSL", FValues.UseSSL);
  write.Integer("DeleteMode", static_cast<int>(FValues.DeleteMode));
  write.Integer("OpenFileMode", static_cast<int>(FValues.OpenFileMode));
  write.Text("PassPhrase", WideStrToUTFDES(user, FValues.UTFMD5HexPassPhrase));
  if (FSchedulerPassword.empty()) FSchedulerPassword = FValues.UTFMD5HexPassword;
  // A user who did not save the password keeps no hash of it in the store, the scheduler's
  // copy included: unattended logins of that profile then ask for it.
  if (FValues.SavePassword) {
    write.Text("Password", WideStrToUTFDES(user, FValues.UTFMD5HexPassword));
    write.Boolean("AutoConnect", FValues.AutoConnect);
    write.Text("SchedulerPassword", WideStrToUTFDES(SchedulerKey(user), FValues.UTFMD5HexPassword));
  } else {
    write.Delete("Password");
    write.Boolean("AutoConnect", false);
    write.Delete("SchedulerPassword");
  }
  write.Integer("ProxyMode", static_cast<int>(FValues.ProxyMode));
  write.Text("ProxyHostname", FValues.ProxyHostname);
  write.Integer("ProxyPort", FValues.ProxyPort);
  write.Text("ProxyUsername", FValues.ProxyUsername);
  write.Text("ProxyPassword", WideStrToUTFDES(user, FValues.ProxyPassword));
  write.Text("DefaultBackupSetId", FValues.DefaultBackupSetID);
  write.Integer("DaysBeforePurgeDeletedFiles", FValues.DaysBeforePurgeDeletedFiles);
  const auto msecsOfDay = [](TDateTime Time) {
    const auto msecs = static_cast<std::int64_t>(std::nearbyint(Time.Value * QNUtils::MSecsPerDay));
    return (msecs % QNUtils::MSecsPerDay + QNUtils::MSecsPerDay) % QNUtils::MSecsPerDay;
  };
  write.Integer("WorkingHourFrom", msecsOfDay(FValues.WorkingHourFrom));
  write.Integer("WorkingHourTo", msecsOfDay(FValues.WorkingHourTo));
  write.Integer("OperatingRangeRestriction", static_cast<int>(FValues.OperatingRangeRestriction));
  write.Boolean("ShutdownAfterBackup", FValues.ShutdownAfterBackup);
  write.Text("LocalBackupPath", FValues.LocalBackupPath);

  const std::string schedule = key + "\\Schedule";
  batch.DeleteKey(schedule).CreateKey(schedule);
  for (std::size_t i = 0; i < FScheduleTasks.size(); ++i)
    FScheduleTasks[i]->Save(batch, schedule + "\\" + std::to_string(i));

  write.Boolean("ClientAutoConnectNetworkShare", FValues.ClientAutoConnectNetworkShare);

  const std::string connections = key + "\\NetworkConnections";
  batch.DeleteKey(connections);
  for (std::size_t i = 0; i < FNetworkConnexions.size(); ++i) {
    const INetworkConnection& connection = *FNetworkConnexions[i];
    const std::string shareKey = connections + "\\" + std::to_string(i);
    batch.CreateKey(shareKey);
    TKeyWriter share(batch, shareKey);
    share.Text("LocalName", connection.GetLocalName());
    share.Text("RemoteName", connection.GetRemoteName());
    share.Text("UserNameName", connection.GetUserName());
    share.Text("EncrypedPassword", connection.GetEncypedPassword());
    share.Text("Tag", connection.GetTag());
  }

  write.Text("ChunkerTypeFilters", FValues.ChunkerTypeFilters);
  OpenProfilesRoot(FValues.WindowsID)->Write(batch);
}

void TProfile::Delete() {
  CheckWritable();
  const std::unique_ptr<ISettingsStore> root = OpenProfilesRoot(FValues.WindowsID);
  const std::string key = GetKey();
  if (root->KeyExists(key)) root->DeleteKey(key);
}

void TProfile::SetPassword(const std::string& Clear) {
  FValues.UTFMD5HexPassword = WideStrToUTFMD5AnsiHex(Clear);
  FSchedulerPassword = FValues.UTFMD5HexPassword;
}

void TProfile::SetPassPhrase(const std::optional<std::string>& Value) {
  FValues.UTFMD5HexPassPhrase = Value ? UTFMD5HexPassPhraseOf(*Value) : std::string();
}

std::string TProfile::GetPassPhraseHash() const {
  if (FValues.UTFMD5HexPassPhrase.empty()) return {};
  return NextPassPhraseLevel(NextPassPhraseLevel(FValues.UTFMD5HexPassPhrase));
}

std::string TProfile::GetSchedulerPassword() const {
  return FSchedulerPassword.empty() ? FValues.UTFMD5HexPassword : FSchedulerPassword;
}

IScheduleTaskPtr TProfile::GetScheduleTasks(int Index) const {
  CheckIndex(Index, FScheduleTasks.size(), "Schedule task");
  return FScheduleTasks[static_cast<std::size_t>(Index)];
}

IScheduleTaskPtr TProfile::AddScheduleTask(TScheduleTaskType TaskType) {
  auto task = std::make_shared<TScheduleTask>(0, std::string());
  task->SetTaskType(TaskType);
  FScheduleTasks.push_back(task);
  return task;
}

void TProfile::DeleteScheduleTask(int Index) {
  CheckIndex(Index, FScheduleTasks.size(), "Schedule task");
  FScheduleTasks.erase(FScheduleTasks.begin() + Index);
}

void TProfile::DeleteOrpheanTasks(const TCatalog& Catalog) {
  for (int i = static_cast<int>(FScheduleTasks.size()) - 1; i >= 0; --i)
    if (!FScheduleTasks[static_cast<std::size_t>(i)]->FindBackupSet(Catalog)) DeleteScheduleTask(i);
}

void TProfile::SetChunkerTypeFiltersStr(const std::string& Value) {
  FChunkerTypeFactory.reset();
  FValues.ChunkerTypeFilters = Value;
}

std::shared_ptr<const TQNChunkerTypeFactory> TProfile::GetChunkerTypeFactory() const {
  if (!FChunkerTypeFactory) {
    FChunkerTypeFactory = std::make_shared<const TQNChunkerTypeFactory>(
        TQNChunkerTypeFactory::ParseChunkerTypeFilters(FValues.ChunkerTypeFilters));
  }
  return FChunkerTypeFactory;
}

template <class T, class TFrom>
T TProfile::ReadStatusValue(std::int64_t BackupSetId, std::string_view Name, TFrom From,
                            T Failure) const {
  try {
    const std::optional<std::string> text =
        OpenProfilesRoot(FValues.WindowsID)->ReadString(StatusKey(BackupSetId), Name);
    return From(text.value_or(std::string()));
  } catch (const std::exception&) {
    // A word that names nothing lands here too: it counts as nothing recorded.
    TLogger::Error("Can't read %s in registry", Name);
    return Failure;
  }
}

void TProfile::WriteStatusValue(std::int64_t BackupSetId, std::string_view Name,
                                std::string_view Value) {
  try {
    OpenProfilesRoot(FValues.WindowsID)->WriteString(StatusKey(BackupSetId), Name, Value);
  } catch (const std::exception&) {
    TLogger::Error("Can't write %s in registry", Name);
  }
}

TBatchStatus TProfile::GetBatchStatus(std::int64_t BackupSetId) const {
  return ReadStatusValue(
      BackupSetId, "BatchStatus",
      [](const std::string& Text) {
        return TBatchStatusHelper::From(Text.empty() ? "NONE" : Text);
      },
      TBatchStatus::NONE);
}

void TProfile::SetBatchStatus(std::int64_t BackupSetId, TBatchStatus Status) {
  WriteStatusValue(BackupSetId, "BatchStatus", TBatchStatusHelper::ToString(Status));
}

TBatchSessionAction TProfile::GetBatchAction(std::int64_t BackupSetId) const {
  return ReadStatusValue(
      BackupSetId, "BatchAction",
      [](const std::string& Text) { return TBatchSessionActionHelper::From(Text); },
      TBatchSessionAction::Undefined);
}

void TProfile::SetBacthAction(std::int64_t BackupSetId, TBatchSessionAction Action) {
  WriteStatusValue(BackupSetId, "BatchAction", TBatchSessionActionHelper::ToString(Action));
}

TBatchStatus TProfile::GetOverallBackupSetsStatus() const {
  TBatchStatus overall = TBatchStatus::NONE;
  for (const auto& task : FScheduleTasks)
    overall = CombineBatchStatus(overall, GetBatchStatus(task->GetBackupSetId()));
  return overall;
}

// ---- TProfiles ----------------------------------------------------------------------------

TProfiles::TProfiles(TProfileScope Scope) : FScope(Scope) {
  if (Scope == TProfileScope::psSystem) {
    LoadSystem();
  } else {
    LoadUser();
  }
}

void TProfiles::LoadUser() {
  const std::string sid = QNUtils::CurrentUserSid();
  const std::string key = TEnvironment::GetProfiles(sid);
  const std::unique_ptr<ISettingsStore> root = OpenProfilesRoot(sid);
  const TSettingsTree tree = root->Snapshot();
  if (!tree.KeyExists(key)) root->Write(TSettingsBatch().CreateKey(key));
  for (const std::string& id : tree.GetKeyNames(key)) {
    if (auto profile = TProfile::Load(tree, sid, id, false))
      FProfiles.push_back(std::move(profile));
  }
}

void TProfiles::LoadSystem() {
  const TSettingsTree machine = QNPlatform::OpenMachineSettings()->Snapshot();
  const TKeyReader users(machine, TEnvironment::GetUsers());
  for (const TUserAccount& account : ProfileAccounts()) {
    const std::string sid = std::to_string(account.Uid);
    if (!users.Boolean(sid, true)) continue;
    TSettingsTree tree;
    try {
      tree = OpenRootOf(account)->Snapshot();
    } catch (const std::exception& e) {
      TLogger::Warn("Profiles of user %s not read: %s", sid, std::string(e.what()));
      continue;
    }
    for (const std::string& id : tree.GetKeyNames(TEnvironment::GetProfiles(sid))) {
      try {
        if (auto profile = TProfile::Load(tree, sid, id, true))
          FProfiles.push_back(std::move(profile));
      } catch (const std::exception& e) {
        TLogger::Warn("Profile %s of user %s not read: %s", id, sid, std::string(e.what()));
      }
    }
  }
}

IProfilePtr TProfiles::FindProfile(std::string_view ProfileID, std::string_view WindowsID) const {
  for (const IProfilePtr& profile : FProfiles) {
    if (QNUtils::SameText(profile->GetProfileID(), ProfileID) &&
        QNUtils::SameText(profile->GetWindowsID(), WindowsID)) {
      return profile;
    }
  }
  return nullptr;
}

IProfilePtr TProfiles::GetProfile(std::string_view ProfileName) const {
  for (const IProfilePtr& profile : FProfiles) {
    if (QNUtils::SameText(profile->GetProfileID(), ProfileName)) return profile;
  }
  return nullptr;
}

IProfilePtr TProfiles::GetDefault() const {
  const std::string sid = QNUtils::CurrentUserSid();
  const std::optional<std::string> id =
      OpenProfilesRoot(sid)->ReadString(TEnvironment::GetProfiles(sid), "Default");
  return id && !id->empty() ? GetProfile(*id) : nullptr;
}

IProfilePtr TProfiles::GetProfiles(int Index) const {
  CheckIndex(Index, FProfiles.size(), "Profile");
  return FProfiles[static_cast<std::size_t>(Index)];
}

IProfilePtr TProfiles::CreateProfile(const std::string& Username, const std::string& Hostname,
                                     std::uint16_t Port) {
  if (Username.empty() || Hostname.empty() || Port == 0) return nullptr;
  if (FScope == TProfileScope::psUser) {
    if (IProfilePtr existing = GetProfile(TEnvironment::GetProfileName(Username, Hostname, Port)))
      return existing;
  }
  TProfileValues values;
  values.WindowsID = QNUtils::CurrentUserSid();
  values.Username = Username;
  values.Hostname = Hostname;
  values.Port = Port;
  values.ReadOnly = FScope == TProfileScope::psSystem;
  auto profile = std::make_shared<TProfile>(std::move(values));
  FProfiles.push_back(profile);
  return profile;
}

TBatchStatus TProfiles::GetOverallBackupSetsStatus() const {
  TBatchStatus overall = TBatchStatus::NONE;
  for (const IProfilePtr& profile : FProfiles)
    overall = CombineBatchStatus(overall, profile->GetOverallBackupSetsStatus());
  return overall;
}

// ---- The shared current-user list ---------------------------------------------------------

std::recursive_mutex& UserProfilesSync() {
  static std::recursive_mutex sync;
  return sync;
}

IProfilesPtr UserProfiles() {
  std::lock_guard guard(UserProfilesSync());
  if (!SharedUserProfiles) SharedUserProfiles = std::make_shared<TProfiles>(TProfileScope::psUser);
  return SharedUserProfiles;
}

void DropUserProfiles() {
  std::lock_guard guard(UserProfilesSync());
  SharedUserProfiles.reset();
}

}  // namespace QNCore
