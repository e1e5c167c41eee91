// The diary file "Diary/Diary.dat" (magic "VyrL23") and the in-memory event list that loads and
// saves it whole. No locking of its own: every load and save runs while the caller holds the
// diary lock, and one object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UExceptions.h"

namespace QNLogHelper {

// A diary file that ends inside an event or before its end marker, or holds a length that does
// not fit in what is left of it.
// (The macro needs the parent's unqualified name.)
using QNUtils::EInOutError;
QN_DECLARE_EXCEPTION(EReadError, EInOutError);

struct TDiaryHeader {
  std::array<char, 6> Magic{};
};

// Six single-byte characters (Windows-1252, here plain ASCII).
inline constexpr char DIARY_FILE_MAGIC[] = "VyrL23";

// Loading keeps at most this many events in memory, cutting the oldest ones in blocks.
inline constexpr std::size_t DIARY_LOAD_CAP = 200000;
inline constexpr std::size_t DIARY_LOAD_CUT = 20000;

// The longest texts of an event, in bytes of UTF-8: a save cuts longer ones (at a character
// boundary), and a file that announces a longer one is damaged. They bound what a load takes
// per event, whatever length a file claims.
inline constexpr std::size_t DIARY_MAX_NAME_SIZE = 1024;      // Source and User
inline constexpr std::size_t DIARY_MAX_MESSAGE_SIZE = 16384;  // Message
// An unreadable file that cannot be moved aside (another user's) is copied aside up to this.
inline constexpr off_t DIARY_ASIDE_LIMIT = 64 << 20;

class TDiaryData {
 public:
  // FileName is the diary file (GetDiaryFileName for the shared diary).
  explicit TDiaryData(std::string FileName);
  TDiaryData(const TDiaryData&) = delete;
  TDiaryData& operator=(const TDiaryData&) = delete;

  bool Exists() const;
  // Loads the file into the list; a missing file leaves the list unchanged. When the file is
  // missing, ends early or starts with another magic, its backup ("<file>.bak", left by a save
  // that did not complete) is loaded instead when it holds more events. Raises EReadError when
  // the file ends early and no better backup exists; the events read before the error stay in
  // the list. A wrong magic raises nothing and leaves the list empty. Either damage marks the
  // data Damaged, so that the next Save keeps the file aside instead of overwriting it.
  void Load();
  // Reads FileName into the list (cleared first); raises EReadError as Load does.
  void InternalLoad(const std::string& FileName);
  // Writes the list to the file atomically: a temporary file, flushed to disk, renamed over the
  // file, so that a crash at any point leaves the old or the new file whole. The previous file
  // is linked to "<file>.bak" during the save and that link removed after it. A Damaged file is
  // first renamed to "<file>.<time>.bad". Creates the folder when missing: open to every user,
  // with the sticky bit. There a file of another user cannot be replaced: it is written over
  // instead, while the new content lies whole in "<file>.bak" (which a load cut short by a crash
  // then takes), and a Damaged one is copied aside rather than moved. Raises QNUtils::EOSError
  // when the file cannot be written; the previous file then stays, or, when writing over it
  // failed part-way, the backup holds the new content.
  void Save();
  // Writes the list to FileName (created or truncated) and flushes it to disk.
  void InternalSave(const std::string& FileName);

  static bool CheckMagic(const TDiaryHeader& Header);
  static void SetMagic(TDiaryHeader& Header);

  const std::string& FileName() const { return FFileName; }
  std::vector<TDiaryEvent>& Events() { return FEvents; }
  const std::vector<TDiaryEvent>& Events() const { return FEvents; }
  bool Damaged() const { return FDamaged; }

  void Append(const TDiaryEvent& Event) { FEvents.push_back(Event); }
  void Clear() { FEvents.clear(); }
  // The purge rule: removes every event older than CutOff (or whose Time is not a number), then,
  // when MaxLines > 0, the oldest ones beyond MaxLines. Returns how many were removed.
  int DeleteBefore(QNUtils::TDateTime CutOff, int MaxLines);

 private:
  bool LoadBetterBackup();
  // The steps of Save after the temporary file is written.
  void PutInPlace(const std::string& Temporary);
  void KeepAside();
  void RewriteInPlace(const std::string& Temporary, const std::string& BackupName);

  std::string FFileName;
  std::vector<TDiaryEvent> FEvents;
  bool FDamaged = false;
};

}  // namespace QNLogHelper
