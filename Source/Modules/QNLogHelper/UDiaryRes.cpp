#include "QNLogHelper/UDiaryRes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "QNUtils/UUtils.h"

namespace QNLogHelper {

using QNUtils::TRootKey;

namespace {

std::mutex SettingsGuard;
std::optional<TDiarySettings> CurrentSettings;

bool IsWritableFolder(const std::string& Dir) {
  struct stat info {};
  return stat(Dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(Dir.c_str(), W_OK | X_OK) == 0;
}

// The machine value is the default of the user value, so the user's wins when present.
int ReadMachineThenUser(const char* Name, int Default) {
  const int machine = QNUtils::RegReadInteger(TRootKey::LocalMachine, DIARY_KEY, Name, Default);
  return QNUtils::RegReadInteger(TRootKey::CurrentUser, DIARY_KEY, Name, machine);
}

TDiarySettings& Current() {
  if (!CurrentSettings) CurrentSettings = ReadDiarySettings();
  return *CurrentSettings;
}

}  // namespace

std::string DefaultDiaryFileName() {
  const std::string base = QNUtils::ModuleBaseDir();
  struct stat info {};
  const bool besidePrograms =
      stat((base + "Diary").c_str(), &info) == 0 ? IsWritableFolder(base + "Diary") : IsWritableFolder(base);
  if (besidePrograms) return base + "Diary/Diary.dat";
  const char* machine = std::getenv("QUENLAR_MACHINE_DIR");
  return std::string(machine && *machine ? machine : "/var/lib/quenlar") + "/Diary/Diary.dat";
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
  result.HistoryDays = ReadMachineThenUser("HistoryDays", result.HistoryDays);
  result.MaxLines = QNUtils::RegReadInteger(TRootKey::LocalMachine, DIARY_KEY, "MaxLines", result.MaxLines);
  return result;
}

TDiarySettings DiarySettings() {
  std::lock_guard guard(SettingsGuard);
  return Current();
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
