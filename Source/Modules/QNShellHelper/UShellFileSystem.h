// The few file-system calls the shell view makes (listing, stat, existence, free space, opening
// for reading), in one place so that links are never followed and errors are reported alike.
// Re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QNUtils/UDateUtils.h"

namespace QNShellHelper {

enum class TEntryKind { ekDirectory, ekFile };

struct TDirEntry {
  std::string Name;
  TEntryKind Kind = TEntryKind::ekFile;
  // For folders: false only when the link count says it has no sub-folder.
  bool MayHaveSubDirs = true;
};

// The folders and regular files of Path (links, devices, pipes and sockets are left out, links
// are not followed, Path itself included). False, with an empty list, when the folder cannot be
// read.
bool ListDirectory(const std::string& Path, std::vector<TDirEntry>& Entries);

struct TShellStat {
  QNUtils::TFileTime CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0;
  std::int64_t FileSize = 0;
  std::uint32_t FileAttributes = 0;
};
// Times as FILETIME (the creation time is the birth time where the file system keeps one, else
// the last-write time); the Windows attribute bits that the mode and name give (read-only,
// hidden for a dot name, directory or archive). False on failure, with a zeroed record and the
// Warning line "Stat failed for "%s" (Error:%d)".
bool ShellStat(const std::string& Path, TShellStat& Data);

// True when Path names something (a link itself counts).
bool PathExists(const std::string& Path);
// True when the absolute Path is a folder (a link to a folder counts).
bool IsFolder(const std::string& Path);

// Total and free bytes of the file system of Path; false when the query fails.
bool DiskSpace(const std::string& Path, std::int64_t& Total, std::int64_t& Free);

// A read-only descriptor of the regular file Path (closed on exec; a link, pipe or device is
// refused without blocking); -1 with ErrorCode (errno) on failure.
int OpenForRead(const std::string& Path, int& ErrorCode);

}  // namespace QNShellHelper
