// The few file-system calls the shell view makes besides TWin32File's (listing a folder,
// existence of a folder, free space), in one place so that links are treated alike everywhere:
// a link is listed as what it leads to, and marked as a link. Re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QNShellHelper {

enum class TEntryKind { ekDirectory, ekFile };

struct TDirEntry {
  std::string Name;
  // The entry is a link to a folder or to a regular file.
  bool IsLink = false;
  // For folders: false only when the link count says it has no sub-folder.
  bool MayHaveSubDirs = true;
};

// The entries of Path of one Kind (folders or regular files), a link counting as what it leads
// to (IsLink set). Devices, pipes and sockets are left out; so are links whose target cannot be
// reached (missing, a loop of links, no permission), which the listing of files reports, each
// with the Info line "Link "%s" skipped: its target cannot be reached (Error:%d)". Path itself
// is opened through a final link only with FollowLink: a folder that was listed as a real
// folder and has since been replaced by a link is not followed. False, with an empty list, when
// the folder cannot be read.
bool ListDirectory(const std::string& Path, TEntryKind Kind, bool FollowLink,
                   std::vector<TDirEntry>& Entries);

// True when the absolute Path is a folder (a link to a folder counts).
bool IsFolder(const std::string& Path);

// Total and free bytes of the file system of Path; false when the query fails.
bool DiskSpace(const std::string& Path, std::int64_t& Total, std::int64_t& Free);

}  // namespace QNShellHelper
