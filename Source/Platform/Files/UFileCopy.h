// The file copier of local backups and restores: a copy never leaves a half-written file where
// the destination was. The data goes to a new temporary file in the destination's folder, which
// takes the destination's name only once it is complete and flushed; a copy that fails or is
// cancelled removes its temporary file, and whatever the destination held before stays.
// Safe for concurrent use (copies share nothing); the progress callback runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace QNPlatform {

// Asked after each step of a copy (and once before the first byte) with the bytes written so far
// and the expected total (the source's size, or what was written when the file grew); false
// cancels the copy.
using TFileCopyProgress = std::function<bool(std::int64_t Done, std::int64_t Total)>;

enum class TFileCopyMode : std::uint8_t {
  SourceMode,  // the copy takes the source's permission bits (less the umask)
  Private      // 0600: only the owner reads the copy
};

struct TFileCopyResult {
  enum class TStatus : std::uint8_t { Copied, Canceled, Failed };
  TStatus Status = TStatus::Copied;
  int Error = 0;            // errno of the step that failed (Failed only)
  std::string SystemText;   // the system's text of Error
  bool Succeeded() const { return Status == TStatus::Copied; }
  bool Canceled() const { return Status == TStatus::Canceled; }
};

// Copies the content of the regular file Source (links followed) to Dest, whose folder must
// exist. Dest, when it exists, is replaced as a whole (a folder there makes the copy fail with
// EISDIR). Times and owner are the caller's to set. Never raises; the callback's exceptions
// pass (the temporary file removed first).
TFileCopyResult CopyFileWithProgress(const std::string& Source, const std::string& Dest,
                                     const TFileCopyProgress& Progress,
                                     TFileCopyMode Mode = TFileCopyMode::SourceMode);

// The same copy in two steps, for a caller that must act between the complete copy and its
// taking Dest's place (the local backup moves the previous copy to its archive only then, so that
// a cancelled copy leaves it where it was). Not copyable; one thread uses it.
class TFileCopy {
 public:
  TFileCopy() = default;
  TFileCopy(const TFileCopy&) = delete;
  TFileCopy& operator=(const TFileCopy&) = delete;
  // Removes the temporary file of a copy that was not committed.
  ~TFileCopy();
  // Copies Source to a new temporary file in Dest's folder and flushes it; Dest is not touched.
  // As CopyFileWithProgress otherwise. One Copy per object.
  TFileCopyResult Copy(const std::string& Source, const std::string& Dest, const TFileCopyProgress& Progress,
                       TFileCopyMode Mode = TFileCopyMode::SourceMode);
  // Renames the copy over Dest. Without a Copy that succeeded: Failed with EINVAL.
  TFileCopyResult Commit();

 private:
  std::string FTemporaryPath;  // "" once committed or removed
  std::string FDest;
};

}  // namespace QNPlatform
