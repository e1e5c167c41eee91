// Profiles: one user's stored connection to one backup account (how to connect, password and
// pass-phrase hashes, backup options, schedule tasks, network shares, the last batch status of
// each backup set), the profile lists of the current user (psUser) or of every enabled user of
// the machine (psSystem), and the process's shared current-user list.
// Profiles and tasks have no lock: one thread uses one at a time. The shared list is used under
// UserProfilesSync; psSystem lists are private to their creator.
//
// Where they are stored: each user's profiles live under "\SOFTWARE\Dravik\Vyr\2.0\Profiles\"
// + WindowsID (the uid in decimal) in that user's root of the settings store, whose files only
// that user and root may read; the switches of the Users key are the machine's. A psSystem list
// reads every account's root: complete as root, and without root what the process may read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Files/UFolders.h"
#include "Platform/Settings/USettingsStore.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UNetworkConnections.h"
#include "QNCore/UQNChunkConfig.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNShellHelper/QNShellHelperIntf.h"
#include "QNUtils/UDateUtils.h"

namespace QNCore {

class TBackupSet;
class TCatalog;

using QNShellHelper::TOpenFileMode;
using QNUtils::TDateTime;

// The share descriptions a profile keeps: the same class under the name profiles give it.
using TProfileNetworkConnection = TCustomNetworkConnection;
using TNetworkConnectionList = std::vector<INetworkConnectionPtr>;

// One schedule entry of a profile: which backup set, what to do, and when (an hourly task at a
// minute of each hour; the other types at start times, minutes of the day, on the flagged days).
class IScheduleTask {
 public:
  virtual ~IScheduleTask() = default;
  virtual TScheduleAction GetAction() const = 0;
  virtual std::int64_t GetBackupSetId() const = 0;
  virtual std::string GetBackupSetName() const = 0;
  virtual std::uint16_t GetMinute() const = 0;
  virtual TScheduleTaskType GetTaskType() const = 0;
  // The deprecated actions (saBackup_old, saRestore_old, saSynchronize_old,
  // saSynchronizeFull_old) fail the check "Task action deprecated".
  virtual void SetAction(TScheduleAction Action) = 0;
  virtual void SetMinute(std::uint16_t Minute) = 0;
  virtual void SetTaskType(TScheduleTaskType TaskType) = 0;
  // The task takes the set's id and name.
  virtual void SetBackupSet(const TBackupSet& BackupSet) = 0;
  // The catalog's set of the task's id (the task then takes the set's current name); else the
  // first set whose name equals the task's ignoring letter case (the task then takes its id);
  // null when neither. A renamed set is found by its id, a set made again by its name.
  virtual TBackupSet* FindBackupSet(const TCatalog& Catalog) = 0;
  virtual int GetHoursCount() const = 0;
  virtual void AddHour(std::uint16_t Minutes) = 0;
  // Indexes out of range raise EArgumentOutOfRangeException (here and below).
  virtual void DeleteHour(int Index) = 0;
  virtual bool GetDaysOfWeek(TDayOfWeek Day) const = 0;
  virtual void SetDaysOfWeek(TDayOfWeek Day, bool Value) = 0;
  // Day 1 to 31.
  virtual bool GetDaysOfMonth(int Day) const = 0;
  virtual void SetDaysOfMonth(int Day, bool Value) = 0;
  virtual std::uint16_t GetHours(int Index) const = 0;
  virtual void SetHours(int Index, std::uint16_t Minutes) = 0;
  virtual TBackupTarget GetLocalBackupPos() const = 0;
  virtual void SetLocalBackupPos(TBackupTarget Value) = 0;
};
using IScheduleTaskPtr = std::shared_ptr<IScheduleTask>;

class IProfile {
 public:
  virtual ~IProfile() = default;
  // Writes the whole profile (one change of the store: a reader sees all of it or none). With
  // Default the user's "Default" value takes this profile's id. A read-only profile raises
  // ERuntime "ProfileReadOnly"; the store's errors (ERegistryException) reach the caller.
  virtual void Save(bool Default) = 0;
  // Deletes the profile's key with everything under it ("Default" is left as it is). Raises as
  // Save.
  virtual void Delete() = 0;
  virtual bool GetAutoConnect() const = 0;
  virtual std::string GetDefaultBackupSetID() const = 0;
  virtual TDeleteMode GetDeleteMode() const = 0;
  virtual TOpenFileMode GetOpenFileMode() const = 0;
  virtual std::string GetPatternFilters() const = 0;
  virtual std::uint16_t GetPort() const = 0;
  virtual std::string GetProxyHostname() const = 0;
  virtual TProxyMode GetProxyMode() const = 0;
  // The proxy password in clear form.
  virtual std::string GetProxyPassword() const = 0;
  virtual std::uint16_t GetProxyPort() const = 0;
  virtual std::string GetProxyUsername() const = 0;
  virtual bool GetSavePassword() const = 0;
  virtual bool GetUseSSL() const = 0;
  virtual std::string GetWindowsID() const = 0;
  virtual std::string GetHostname() const = 0;
  virtual std::string GetUsername() const = 0;
  // True when no pass-phrase hash is known.
  virtual bool GetPassPhraseRequired() const = 0;
  // "" without a pass phrase, else the level-3 hash (the form versions store).
  virtual std::string GetPassPhraseHash() const = 0;
  virtual bool GetReadOnly() const = 0;
  virtual IScheduleTaskPtr GetScheduleTasks(int Index) const = 0;
  virtual int GetScheduleTasksCount() const = 0;
  // TEnvironment::GetProfileName(user, host, port).
  virtual std::string GetProfileID() const = 0;
  // -1: never purge.
  virtual int GetDaysBeforePurgeDeletedFiles() const = 0;
  virtual bool GetClientAutoConnectNetworkShare() const = 0;
  virtual std::string GetLocalBackupPath() const = 0;
  virtual void SetAutoConnect(bool Value) = 0;
  virtual void SetDefaultBackupSetID(const std::string& Value) = 0;
  virtual void SetDeleteMode(TDeleteMode Value) = 0;
  virtual void SetFProxyUsername(const std::string& Value) = 0;
  virtual void SetOpenFileMode(TOpenFileMode Value) = 0;
  virtual void SetPatternFilters(const std::string& Value) = 0;
  virtual void SetProxyHostname(const std::string& Value) = 0;
  virtual void SetProxyMode(TProxyMode Value) = 0;
  virtual void SetProxyPassword(const std::string& Clear) = 0;
  virtual void SetSavePassword(bool Value) = 0;
  virtual void SetUseSSL(bool Value) = 0;
  // The password hash (MD5 of the UTF-8 text, hexadecimal) becomes password and scheduler password.
  virtual void SetPassword(const std::string& Clear) = 0;
  // None clears the pass-phrase hash; any text, the empty one too, sets its level-1 hash.
  virtual void SetPassPhrase(const std::optional<std::string>& Value) = 0;
  virtual void SetProxyPort(std::uint16_t Value) = 0;
  virtual void SetDaysBeforePurgeDeletedFiles(int Value) = 0;
  virtual void SetLocalBackupPath(const std::string& Value) = 0;
  virtual void SetClientAutoConnectNetworkShare(bool Value) = 0;
  // Times of day.
  virtual TDateTime GetWorkingHourFrom() const = 0;
  virtual TDateTime GetWorkingHourTo() const = 0;
  virtual void SetWorkingHourFrom(TDateTime Value) = 0;
  virtual void SetWorkingHourTo(TDateTime Value) = 0;
  virtual TOperatingRangeRestriction GetOperatingRangeRestriction() const = 0;
  virtual bool GetShutdownAfterBackup() const = 0;
  virtual void SetOperatingRangeRestriction(TOperatingRangeRestriction Value) = 0;
  virtual void SetShutdownAfterBackup(bool Value) = 0;
  // The profile's own list: callers edit it in place.
  virtual TNetworkConnectionList& GetNetworkConnexions() = 0;
  // The password hash for unattended logins: the scheduler password, else the password hash.
  virtual std::string GetSchedulerPassword() const = 0;
  // The last batch action and status recorded for a backup set. They are read from and written
  // to the store at once (read-only profiles too: the scheduler's jobs record them); failures
  // are logged, never raised, and a read failure gives Undefined or NONE.
  virtual TBatchSessionAction GetBatchAction(std::int64_t BackupSetId) const = 0;
  virtual void SetBacthAction(std::int64_t BackupSetId, TBatchSessionAction Action) = 0;
  // The combination of the statuses of the tasks' backup sets (CombineBatchStatus).
  virtual TBatchStatus GetOverallBackupSetsStatus() const = 0;
  virtual TBatchStatus GetBatchStatus(std::int64_t BackupSetId) const = 0;
  virtual void SetBatchStatus(std::int64_t BackupSetId, TBatchStatus Status) = 0;
  // The level-1 hashes, "" when unknown.
  virtual std::string GetUTFMD5HexPassPhrase() const = 0;
  virtual std::string GetUTFMD5HexPassword() const = 0;
  virtual void SetUTFMD5HexPassword(const std::string& Hash) = 0;
  // A new task (no backup set, id 0) of that type, appended.
  virtual IScheduleTaskPtr AddScheduleTask(TScheduleTaskType TaskType) = 0;
  virtual void DeleteScheduleTask(int Index) = 0;
  // Deletes, from the last task to the first, every task whose set FindBackupSet does not find.
  virtual void DeleteOrpheanTasks(const TCatalog& Catalog) = 0;
  virtual std::string GetChunkerTypeFiltersStr() const = 0;
  // Replaces the rules text; the factory is built again on its next use.
  virtual void SetChunkerTypeFiltersStr(const std::string& Value) = 0;
  // The profile's file-mask rules, built once from the rules text (invalid rules are logged
  // and skipped).
  virtual std::shared_ptr<const TQNChunkerTypeFactory> GetChunkerTypeFactory() const = 0;
};
using IProfilePtr = std::shared_ptr<IProfile>;

class IProfiles {
 public:
  virtual ~IProfiles() = default;
  // Id and Windows user id compared ignoring letter case; null when none.
  virtual IProfilePtr FindProfile(std::string_view ProfileID, std::string_view WindowsID) const = 0;
  // The profile of the current user's "Default" value (whatever the scope); null when none.
  virtual IProfilePtr GetDefault() const = 0;
  virtual IProfilePtr GetProfiles(int Index) const = 0;
  virtual int GetProfilesCount() const = 0;
  // The first profile whose id equals ProfileName ignoring letter case; null when none.
  virtual IProfilePtr GetProfile(std::string_view ProfileName) const = 0;
  // Null unless user, host and a non-zero port are given. A psUser list gives its profile of
  // that id when it has one; otherwise a new profile of the current user is appended (not saved).
  virtual IProfilePtr CreateProfile(const std::string& Username, const std::string& Hostname,
                                    std::uint16_t Port) = 0;
  virtual TBatchStatus GetOverallBackupSetsStatus() const = 0;
};
using IProfilesPtr = std::shared_ptr<IProfiles>;

// The overall status of several batch statuses: each mapped (PENDING, PAUSED -> RUNNING;
// RUNNING_WARNING -> COMPLETED_WARNING; RUNNING_ERROR, CANCELED, ABORTED -> COMPLETED_ERROR),
// the highest of NONE < RUNNING < COMPLETED < COMPLETED_WARNING < COMPLETED_ERROR kept.
TBatchStatus CombineBatchStatus(TBatchStatus Overall, TBatchStatus Status);

class TScheduleTask : public IScheduleTask {
 public:
  TScheduleTask(std::int64_t BackupSetId, std::string BackupSetName);

  TScheduleAction GetAction() const override { return FAction; }
  std::int64_t GetBackupSetId() const override { return FBackupSetId; }
  std::string GetBackupSetName() const override { return FBackupSetName; }
  std::uint16_t GetMinute() const override { return FMinute; }
  TScheduleTaskType GetTaskType() const override { return FTaskType; }
  void SetAction(TScheduleAction Action) override;
  void SetMinute(std::uint16_t Minute) override { FMinute = Minute; }
  void SetTaskType(TScheduleTaskType TaskType) override { FTaskType = TaskType; }
  void SetBackupSet(const TBackupSet& BackupSet) override;
  TBackupSet* FindBackupSet(const TCatalog& Catalog) override;
  int GetHoursCount() const override { return static_cast<int>(FHours.size()); }
  void AddHour(std::uint16_t Minutes) override { FHours.push_back({Minutes}); }
  void DeleteHour(int Index) override;
  bool GetDaysOfWeek(TDayOfWeek Day) const override;
  void SetDaysOfWeek(TDayOfWeek Day, bool Value) override;
  bool GetDaysOfMonth(int Day) const override;
  void SetDaysOfMonth(int Day, bool Value) override;
  std::uint16_t GetHours(int Index) const override;
  void SetHours(int Index, std::uint16_t Minutes) override;
  TBackupTarget GetLocalBackupPos() const override { return FLocalBackupPos; }
  void SetLocalBackupPos(TBackupTarget Value) override { FLocalBackupPos = Value; }

 private:
  friend class TProfile;
  // The task stored under Key of Tree (the tolerant reading of stored values).
  static std::shared_ptr<TScheduleTask> Load(const QNPlatform::TSettingsTree& Tree,
                                             std::string_view Key);
  // Adds the writes of the task's values under Key to Batch.
  void Save(QNPlatform::TSettingsBatch& Batch, std::string_view Key) const;

  std::int64_t FBackupSetId;
  std::string FBackupSetName;
  TScheduleTaskType FTaskType = TScheduleTaskType::sttNone;
  TScheduleAction FAction = TScheduleAction::saNone;
  TBackupTarget FLocalBackupPos = TBackupTarget::Default;
  std::vector<THour> FHours;
  std::array<bool, 7> FDaysOfWeek{};
  std::array<bool, 31> FDaysOfMonth{};
  std::uint16_t FMinute = 0;
};

// What a profile is created with; the defaults are those of a new profile (CreateProfile).
struct TProfileValues {
  std::string WindowsID;
  std::string Username;
  std::string Hostname;
  bool UseSSL = false;
  std::string UTFMD5HexPassword;    // "" when unknown
  std::string UTFMD5HexPassPhrase;  // "" when unknown
  std::uint16_t Port = 0;
  bool AutoConnect = false;
  bool SavePassword = false;
  bool ReadOnly = false;
  std::string PatternFilters;
  TDeleteMode DeleteMode = TDeleteMode::dmDelete;
  TOpenFileMode OpenFileMode = TOpenFileMode::ofmVSSAlways;
  TProxyMode ProxyMode = TProxyMode::pmNoProxy;
  std::string ProxyHostname;
  std::uint16_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;  // clear
  std::string DefaultBackupSetID;
  int DaysBeforePurgeDeletedFiles = -1;  // 0 is taken as -1: never purge
  TDateTime WorkingHourFrom = DEFAULT_WORKING_HOUR_FROM;
  TDateTime WorkingHourTo = DEFAULT_WORKING_HOUR_TO;
  TOperatingRangeRestriction OperatingRangeRestriction = TOperatingRangeRestriction::None;
  bool ShutdownAfterBackup = false;
  std::string LocalBackupPath;
  bool ClientAutoConnectNetworkShare = true;
  std::string ChunkerTypeFilters;
};

class TProfile : public IProfile {
 public:
  // Empty task and connection lists; no scheduler password.
  explicit TProfile(TProfileValues Values);
  // The profile ProfileID of WindowsID as stored; null when its key holds no user name, host
  // name or non-zero port. Store and decryption errors reach the caller.
  static std::shared_ptr<TProfile> Load(std::string_view WindowsID, std::string_view ProfileID,
                                        bool ReadOnly);
  // The same from a snapshot of WindowsID's root.
  static std::shared_ptr<TProfile> Load(const QNPlatform::TSettingsTree& Tree,
                                        std::string_view WindowsID, std::string_view ProfileID,
                                        bool ReadOnly);
  // The profile's key: TEnvironment::GetProfiles(WindowsID) + "\" + the id.
  std::string GetKey() const;

  void Save(bool Default) override;
  void Delete() override;
  bool GetAutoConnect() const override { return FValues.AutoConnect; }
  std::string GetDefaultBackupSetID() const override { return FValues.DefaultBackupSetID; }
  TDeleteMode GetDeleteMode() const override { return FValues.DeleteMode; }
  TOpenFileMode GetOpenFileMode() const override { return FValues.OpenFileMode; }
  std::string GetPatternFilters() const override { return FValues.PatternFilters; }
  std::uint16_t GetPort() const override { return FValues.Port; }
  std::string GetProxyHostname() const override { return FValues.ProxyHostname; }
  TProxyMode GetProxyMode() const override { return FValues.ProxyMode; }
  std::string GetProxyPassword() const override { return FValues.ProxyPassword; }
  std::uint16_t GetProxyPort() const override { return FValues.ProxyPort; }
  std::string GetProxyUsername() const override { return FValues.ProxyUsername; }
  bool GetSavePassword() const override { return FValues.SavePassword; }
  bool GetUseSSL() const override { return FValues.UseSSL; }
  std::string GetWindowsID() const override { return FValues.WindowsID; }
  std::string GetHostname() const override { return FValues.Hostname; }
  std::string GetUsername() const override { return FValues.Username; }
  bool GetPassPhraseRequired() const override { return FValues.UTFMD5HexPassPhrase.empty(); }
  std::string GetPassPhraseHash() const override;
  bool GetReadOnly() const override { return FValues.ReadOnly; }
  IScheduleTaskPtr GetScheduleTasks(int Index) const override;
  int GetScheduleTasksCount() const override { return static_cast<int>(FScheduleTasks.size()); }
  std::string GetProfileID() const override;
  int GetDaysBeforePurgeDeletedFiles() const override {
    return FValues.DaysBeforePurgeDeletedFiles;
  }
  bool GetClientAutoConnectNetworkShare() const override {
    return FValues.ClientAutoConnectNetworkShare;
  }
  std::string GetLocalBackupPath() const override { return FValues.LocalBackupPath; }
  void SetAutoConnect(bool Value) override { FValues.AutoConnect = Value; }
  void SetDefaultBackupSetID(const std::string& Value) override {
    FValues.DefaultBackupSetID = Value;
  }
  void SetDeleteMode(TDeleteMode Value) override { FValues.DeleteMode = Value; }
  void SetFProxyUsername(const std::string& Value) override { FValues.ProxyUsername = Value; }
  void SetOpenFileMode(TOpenFileMode Value) override { FValues.OpenFileMode = Value; }
  void SetPatternFilters(const std::string& Value) override { FValues.PatternFilters = Value; }
  void SetProxyHostname(const std::string& Value) override { FValues.ProxyHostname = Value; }
  void SetProxyMode(TProxyMode Value) override { FValues.ProxyMode = Value; }
  void SetProxyPassword(const std::string& Clear) override { FValues.ProxyPassword = Clear; }
  void SetSavePassword(bool Value) override { FValues.SavePassword = Value; }
  void SetUseSSL(bool Value) override { FValues.UseSSL = Value; }
  void SetPassword(const std::string& Clear) override;
  void SetPassPhrase(const std::optional<std::string>& Value) override;
  void SetProxyPort(std::uint16_t Value) override { FValues.ProxyPort = Value; }
  void SetDaysBeforePurgeDeletedFiles(int Value) override {
    FValues.DaysBeforePurgeDeletedFiles = Value;
  }
  void SetLocalBackupPath(const std::string& Value) override { FValues.LocalBackupPath = Value; }
  void SetClientAutoConnectNetworkShare(bool Value) override {
    FValues.ClientAutoConnectNetworkShare = Value;
  }
  TDateTime GetWorkingHourFrom() const override { return FValues.WorkingHourFrom; }
  TDateTime GetWorkingHourTo() const override { return FValues.WorkingHourTo; }
  void SetWorkingHourFrom(TDateTime Value) override { FValues.WorkingHourFrom = Value; }
  void SetWorkingHourTo(TDateTime Value) override { FValues.WorkingHourTo = Value; }
  TOperatingRangeRestriction GetOperatingRangeRestriction() const override {
    return FValues.OperatingRangeRestriction;
  }
  bool GetShutdownAfterBackup() const override { return FValues.ShutdownAfterBackup; }
  void SetOperatingRangeRestriction(TOperatingRangeRestriction Value) override {
    FValues.OperatingRangeRestriction = Value;
  }
  void SetShutdownAfterBackup(bool Value) override { FValues.ShutdownAfterBackup = Value; }
  TNetworkConnectionList& GetNetworkConnexions() override { return FNetworkConnexions; }
  std::string GetSchedulerPassword() const override;
  TBatchSessionAction GetBatchAction(std::int64_t BackupSetId) const override;
  void SetBacthAction(std::int64_t BackupSetId, TBatchSessionAction Action) override;
  TBatchStatus GetOverallBackupSetsStatus() const override;
  TBatchStatus GetBatchStatus(std::int64_t BackupSetId) const override;
  void SetBatchStatus(std::int64_t BackupSetId, TBatchStatus Status) override;
  std::string GetUTFMD5HexPassPhrase() const override { return FValues.UTFMD5HexPassPhrase; }
  std::string GetUTFMD5HexPassword() const override { return FValues.UTFMD5HexPassword; }
  void SetUTFMD5HexPassword(const std::string& Hash) override { FValues.UTFMD5HexPassword = Hash; }
  IScheduleTaskPtr AddScheduleTask(TScheduleTaskType TaskType) override;
  void DeleteScheduleTask(int Index) override;
  void DeleteOrpheanTasks(const TCatalog& Catalog) override;
  std::string GetChunkerTypeFiltersStr() const override { return FValues.ChunkerTypeFilters; }
  void SetChunkerTypeFiltersStr(const std::string& Value) override;
  std::shared_ptr<const TQNChunkerTypeFactory> GetChunkerTypeFactory() const override;

 private:
  void CheckWritable() const;
  std::string StatusKey(std::int64_t BackupSetId) const;
  // One value of a backup set's status key, converted by From; a failure of the store or of
  // From logs "Can't read <Name> in registry" and gives Failure.
  template <class T, class TFrom>
  T ReadStatusValue(std::int64_t BackupSetId, std::string_view Name, TFrom From, T Failure) const;
  // A failure logs "Can't write <Name> in registry".
  void WriteStatusValue(std::int64_t BackupSetId, std::string_view Name, std::string_view Value);

  TProfileValues FValues;
  std::string FSchedulerPassword;
  std::vector<std::shared_ptr<TScheduleTask>> FScheduleTasks;
  TNetworkConnectionList FNetworkConnexions;
  // Built on first use, dropped when the rules text changes.
  mutable std::shared_ptr<const TQNChunkerTypeFactory> FChunkerTypeFactory;
};

class TProfiles : public IProfiles {
 public:
  // psUser: the current user's profiles, writable (their key is created when missing); store
  // and decryption errors reach the caller. psSystem: the profiles of every account whose
  // value in the Users key is not false, read-only; a user whose root or profile cannot be
  // read (no right, a root of another owner, damaged values) is logged and left out, so that
  // one user's store never keeps the others' tasks from running.
  explicit TProfiles(TProfileScope Scope);

  IProfilePtr FindProfile(std::string_view ProfileID, std::string_view WindowsID) const override;
  IProfilePtr GetDefault() const override;
  IProfilePtr GetProfiles(int Index) const override;
  int GetProfilesCount() const override { return static_cast<int>(FProfiles.size()); }
  IProfilePtr GetProfile(std::string_view ProfileName) const override;
  IProfilePtr CreateProfile(const std::string& Username, const std::string& Hostname,
                            std::uint16_t Port) override;
  TBatchStatus GetOverallBackupSetsStatus() const override;

 private:
  void LoadUser();
  void LoadSystem();

  std::vector<IProfilePtr> FProfiles;
  TProfileScope FScope;
};

// The process's psUser list, read from the store on first use (callers hold UserProfilesSync).
IProfilesPtr UserProfiles();
// Forgets the shared list: its next use reads the store again.
void DropUserProfiles();
// Held by every user of the shared list. Re-entrant.
std::recursive_mutex& UserProfilesSync();

// The root of the settings store that holds WindowsID's profiles: the process's own user root
// for its own uid, else that user's root. Raises ERegistryException for a WindowsID that names
// no account.
std::unique_ptr<QNPlatform::ISettingsStore> OpenProfilesRoot(std::string_view WindowsID);

// The accounts a psSystem list reads, and the homes other users' roots are found from: the
// machine's account database by default. Tests set their own list, so that they never read
// real homes; an empty function restores the default. Set it before lists are made.
using TProfileAccounts = std::function<std::vector<QNPlatform::TAccount>()>;
void SetProfileAccounts(TProfileAccounts Accounts);

}  // namespace QNCore
