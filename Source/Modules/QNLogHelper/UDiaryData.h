// The diary file "Diary/Diary.dat" (magic "VyrL23") and the in-memory event list that loads and
// saves it whole. No locking of its own: every load and save runs while the caller holds the
// diary lock, and one object is used by one thread at a time.
#pragma once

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
  // first renamed to "<file>.<time>.bad". Creates the folder when missing. Raises
  // QNUtils::EOSError when the file cannot be written; the previous file then stays.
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

  std::string FFileName;
  std::vector<TDiaryEvent> FEvents;
  bool FDamaged = false;
};

}  // namespace QNLogHelper
