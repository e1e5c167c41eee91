#include "QNLogHelper/UDiaryRes.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "Platform/Files/UFolders.h"
#include "QNUtils/UUtils.h"

namespace QNLogHelper {

using QNUtils::TRootKey;

namespace {

std::mutex SettingsGuard;
std::optional<TDiarySettings> CurrentSettings;

bool WritableByAll(const std::string& Dir) {
  struct stat info {};
  return stat(Dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_IWOTH) != 0 &&
         (info.st_mode & S_IXOTH) != 0;
}

// The machine value is the default of the user value, so the user's wins when present.
int ReadMachineThenUser(const char* Name, int Default) {
  const int machine = QNUtils::RegReadInteger(TRootKey::LocalMachine, DIARY_KEY, Name, Default);
  return QNUtils::RegReadInteger(TRootKey::CurrentUser, DIARY_KEY, Name, machine);
}

// The two limits of the writer's purge, with the values of Settings as defaults.
void ReadLimits(TDiarySettings& Settings) {
  Settings.HistoryDays = ReadMachineThenUser("HistoryDays", Settings.HistoryDays);
  Settings.MaxLines = QNUtils::RegReadInteger(TRootKey::LocalMachine, DIARY_KEY, "MaxLines", Settings.MaxLines);
}

TDiarySettings& Current() {
  if (!CurrentSettings) CurrentSettings = ReadDiarySettings();
  return *CurrentSettings;
}

}  // namespace

std::string DefaultDiaryFileName() { return DefaultDiaryFileName(QNUtils::ModuleBaseDir()); }

std::string DefaultDiaryFileName(const std::string& BaseDir) {
  // Whether the caller itself could write there does not count: the service may write where a
  // user's viewer may not, and the two would then keep two diaries.
  const std::string diaryDir = BaseDir + "Diary";
  struct stat info {};
  const bool besidePrograms = stat(diaryDir.c_str(), &info) == 0 ? WritableByAll(diaryDir) : WritableByAll(BaseDir);
  if (besidePrograms) return diaryDir + "/Diary.dat";
  return QNPlatform::MachineDataDir() + "/Diary/Diary.dat";
}

TDiarySettings ReadDiarySettings() {
  TDiarySettings result;
  const std::string file = QNUtils::RegReadString(TRootKey::LocalMachine, DIARY_KEY, "File", DefaultDiaryFileName());
  result.File = QNUtils::RegReadString(TRootKey::CurrentUser, DIARY_KEY, "File", file);
  result.LockTimeOut = std::max(ReadMachineThenUser("LockTimeOut", result.LockTimeOut), 0);
  // A period of 0 would make the writer spin.
  result.AutoFlush = std::max(ReadMachineThenUser("AutoFlush", result.AutoFlush), 1000);
  result.DiaryMaxSessionDuration = ReadMachineThenUser("DiaryMaxSessionDuration", result.DiaryMaxSessionDuration);
  result.DiaryMaxSessionBreak = ReadMachineThenUser("DiaryMaxSessionBreak", result.DiaryMaxSessionBreak);
  ReadLimits(result);
  return result;
}

TDiarySettings DiarySettings() {
  std::lock_guard guard(SettingsGuard);
  return Current();
}

TDiarySettings ReadWriterSettings() {
  TDiarySettings result = DiarySettings();
  ReadLimits(result);
  return result;
}

void SetDiarySettings(const TDiarySettings& Settings) {
  std::lock_guard guard(SettingsGuard);
  CurrentSettings = Settings;
  CurrentSettings->LockTimeOut = std::max(Settings.LockTimeOut, 0);
  CurrentSettings->AutoFlush = std::max(Settings.AutoFlush, 1000);
}

void WriteDiaryHistoryDays(int Value) {
  QNUtils::RegWriteInteger(TRootKey::CurrentUser, DIARY_KEY, "HistoryDays", Value);
  std::lock_guard guard(SettingsGuard);
  Current().HistoryDays = Value;
}

std::string GetDiaryFileName() { return DiarySettings().File; }
int GetDiaryLockTimeOut() { return DiarySettings().LockTimeOut; }
int GetDiaryAutoFlush() { return DiarySettings().AutoFlush; }
int GetDiaryMaxSessionDuration() { return DiarySettings().DiaryMaxSessionDuration; }
int GetDiaryMaxSessionBreak() { return DiarySettings().DiaryMaxSessionBreak; }

}  // namespace QNLogHelper
