// The directory iterator on the local file system. A folder is opened once and every entry is
// read relative to that open folder (openat, fdopendir, fstatat), so a name listed is the name
// examined, never a path looked up again. What the local-folder engine sees:
// - folders and regular files only (FILE_TYPE_DIRECTORY, FILE_TYPE_REGULAR). Devices, named
//   pipes and sockets are left out (Debug log): a copy of them holds no content, and opening a
//   pipe to copy it could wait for ever;
// - a link to a regular file is listed as that file, with the target's size and times, and
//   ReparseTagWin32 = IO_REPARSE_TAG_SYMLINK;
// - a link to a folder is left out, so that a walk never goes in (no loops, no way out of the
//   chosen tree), with the Info line "Link "%s" to a folder skipped: linked folders are not
//   walked"; a link whose target cannot be reached (missing, a loop of links, no permission) is
//   left out with the Info line "Link "%s" skipped: its target cannot be reached (Error:%d)".
// Entries come in the file system's order. Names are matched exactly (Linux names are
// case-sensitive). One thread uses an iterator.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "QNCore/DirTraverse.h"

namespace QNCore {

// The reparse tag of a symbolic link, as stored entries carry it.
inline constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;

class TDirTraverseWin32 final : public TDirTraverse {
 public:
  // Opens the listing of the folder Path at once; Path is looked up through links. An empty
  // Selector lists every entry but "." and ".."; a non-empty one is the name of the one entry to
  // list (a name may hold '*' or '?' on Linux, so it is no wildcard pattern). A missing folder,
  // or a path through something that is no folder, lists nothing; any other failure raises
  // EOSError "TDirTraverseWin32.Init: FindFirstFileExW(%s, ..) --> %d : %s" (the path joined
  // with the selector, or "*.*", the errno and its text).
  TDirTraverseWin32(const std::string& Path, const std::string& Selector);
  // The same for the folder RelPath (names joined with '/') below Root. Root is looked up
  // through links, the names of RelPath never: a folder that was listed and has since been
  // replaced by a link is not entered (the Info line above) and lists nothing. Local-folder
  // factories use this form, so that no level of a walk leaves the chosen tree. A ".." in
  // RelPath fails with EINVAL.
  TDirTraverseWin32(const std::string& Root, const std::string& RelPath,
                    const std::string& Selector);
  // Closes the listing; a failure to close is logged, never raised.
  ~TDirTraverseWin32() override;

  // Raises EOSError "TDirTraverseWin32.Close: FindClose --> %d: %s" when the system refuses;
  // the listing is closed in every case.
  void Close() override;
  void Reset() override;
  // Raises EOSError "FindNextFileW --> %d: %s" when the folder cannot be read further (an entry
  // that vanished since it was listed is left out).
  bool Next(IDirEntryPtr& DirEntry) override;

 private:
  void Init();
  // The open folder to list, or -1 when it is missing.
  int OpenFolder() const;
  // Reads the entry Name of the open folder Fd into Entry; false when it is left out.
  bool ReadEntry(int Fd, const std::string& Name, IDirEntryPtr& Entry) const;
  std::string FullName(const std::string& Name) const;
  [[noreturn]] void RaiseInitError(int Error) const;

  std::string FPath;
  std::string FRelPath;
  std::string FSelector;
  // 1: FFindData holds the selected entry, unread; 0: reading the listing; -1: exhausted.
  int FIsFirstFile = -1;
  DIR* FSearchHandle = nullptr;
  IDirEntryPtr FFindData;
};

}  // namespace QNCore
