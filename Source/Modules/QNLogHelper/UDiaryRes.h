// The diary settings: read from the machine key "\SOFTWARE\Dravik\Vyr\2.0\Diary" and then from
// the same key of the user, whose values win (MaxLines from the machine key only). They are read
// once, on first use, and may be replaced as a whole (tests point the diary at a folder of
// their own so). Thread-safe.
#pragma once

#include <string>

namespace QNLogHelper {

inline constexpr char DIARY_KEY[] = "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Diary";

struct TDiarySettings {
  std::string File;                              // the diary file
  int LockTimeOut = 30000;                       // ms; negative values count as 0
  int AutoFlush = 120000;                        // ms between writer passes; at least 1000
  int DiaryMaxSessionDuration = 604800000;       // ms (7 days), for the viewer
  int DiaryMaxSessionBreak = 86400000;           // ms (1 day), for the viewer
  int HistoryDays = 30;                          // age limit of events; 0 or less: none
  int MaxLines = 20000;                          // count limit of events; 0 or less: none
};

// Beside the programs, "<ModuleBaseDir>Diary/Diary.dat", when every local user may write the
// diary there: the folder "Diary" there is writable by all, or, while it does not exist, the
// installation folder is. Otherwise under the machine data folder,
// "$QUENLAR_MACHINE_DIR/Diary/Diary.dat" (default /var/lib/quenlar). The rule looks at the
// folders' modes, not at who asks, so the service and every user's programs pick one file.
std::string DefaultDiaryFileName();
// The same rule for the installation folder BaseDir (with its trailing "/").
std::string DefaultDiaryFileName(const std::string& BaseDir);
// Reads the settings store now.
TDiarySettings ReadDiarySettings();
// The settings in use: read from the store at the first call, unless SetDiarySettings came first.
TDiarySettings DiarySettings();
// The settings in use with HistoryDays and MaxLines read from the store again, as each new
// writer takes them (values absent from the store keep those in use).
TDiarySettings ReadWriterSettings();
void SetDiarySettings(const TDiarySettings& Settings);
// Writes HistoryDays to the user's key and to the settings in use.
void WriteDiaryHistoryDays(int Value);

std::string GetDiaryFileName();
int GetDiaryLockTimeOut();
int GetDiaryAutoFlush();
int GetDiaryMaxSessionDuration();
int GetDiaryMaxSessionBreak();

}  // namespace QNLogHelper
