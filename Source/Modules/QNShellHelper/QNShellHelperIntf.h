// The interfaces of the shell view: one tree of the local file system (desktop, the computer
// with its one drive "/", folders and files) with file filters, and the helper that opens source
// files directly or through a snapshot. Every node is a counted object; a node does not keep its
// parent alive, so callers keep the shell helper (the root) while they use nodes.
// A link is listed as what it leads to (a file or a folder), paths are looked up through links,
// and a linked file reads as its target; links whose target cannot be reached are left out.
// Recursive walks do not go down into linked folders (IShellDirectory::Get_IsLink).
// Not thread-safe: each user creates its own shell helper on the thread that uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QNUtils/UDateUtils.h"
#include "QNUtils/UUtils.h"

namespace QNShellHelper {

using QNUtils::TDateTime;

enum class TRefreshMode { rmAll, rmDirectories, rmFiles };

// ofmVSSAsRequired_old is read as ofmVSSAlways by the profiles; it opens every file directly.
enum class TOpenFileMode { ofmSystem, ofmVSSAsRequired_old, ofmVSSAlways };

// Files and folders carry the attribute bits of TWin32File::Stat.
using QNUtils::FILE_ATTRIBUTE_DIRECTORY;
using QNUtils::FILE_ATTRIBUTE_HIDDEN;
using QNUtils::FILE_ATTRIBUTE_NORMAL;
using QNUtils::FILE_ATTRIBUTE_READONLY;

// No icon yet: icons and type texts are the GUI's.
constexpr int NO_ICON = -1;

class IShellDirectory;
class IShellFile;
class IShellComputer;
class IShellDesktop;
class IFileFilter;
class IOpenFileHelper;
using IShellDirectoryPtr = std::shared_ptr<IShellDirectory>;
using IShellFilePtr = std::shared_ptr<IShellFile>;
using IShellComputerPtr = std::shared_ptr<IShellComputer>;
using IShellDesktopPtr = std::shared_ptr<IShellDesktop>;
using IFileFilterPtr = std::shared_ptr<IFileFilter>;
using IOpenFileHelperPtr = std::shared_ptr<IOpenFileHelper>;

// Dates are UTC date-times (0: no date); the Local getters give the same instant in local time.
class IShellFile {
 public:
  virtual ~IShellFile() = default;
  virtual std::string Get_DisplayName() = 0;
  virtual std::string Get_Path() = 0;
  virtual int Icon(bool Small) = 0;
  virtual TDateTime Get_CreationDate() = 0;
  virtual TDateTime Get_LastWriteDate() = 0;
  virtual TDateTime Get_LastAccessDate() = 0;
  virtual std::uint32_t Get_Attributes() = 0;
  // Null when the folder node is gone.
  virtual IShellDirectoryPtr Get_Directory() = 0;
  virtual std::string Get_DisplayType() = 0;
  // False when the file no longer exists; it then leaves its folder's list. Cached data is read
  // again on next use.
  virtual bool Refresh() = 0;
  virtual std::string Get_FileName() = 0;
  virtual std::int64_t Get_Size() = 0;
  virtual TDateTime Get_LocalCreationDate() = 0;
  virtual TDateTime Get_LocalLastWriteDate() = 0;
  virtual TDateTime Get_LocalLastAccessDate() = 0;
  // True when a filter of the shell helper rejects the file.
  virtual bool Get_Filtered() = 0;
};

// A file opened for reading; the handle (a file descriptor) closes with the last reference.
class IShellOpenFile : public IShellFile {
 public:
  virtual int Get_Handle() = 0;
  // The path the handle was opened from (a snapshot's path when translated).
  virtual std::string Get_TranslatedPath() = 0;
};

class IShellDirectory {
 public:
  virtual ~IShellDirectory() = default;
  // Sub-folders and files are listed on first use and kept until Refresh.
  virtual IShellDirectoryPtr Get_SubDirs(int Index) = 0;
  virtual int Get_SubDirsCount() = 0;
  virtual std::string Get_DisplayName() = 0;
  // With a trailing "/".
  virtual std::string Get_Path() = 0;
  virtual void Refresh(TRefreshMode Mode) = 0;
  // Sorted by file name (byte order).
  virtual IShellFilePtr Get_Files(int Index) = 0;
  virtual int Get_FilesCount() = 0;
  virtual bool Get_HasSubFolders() = 0;
  virtual int Icon(bool Closed, bool Small) = 0;
  // Null for a drive (its parent is the computer) and when the parent is gone.
  virtual IShellDirectoryPtr Get_Parent() = 0;
  virtual std::string Get_DisplayType() = 0;
  virtual TDateTime Get_LocalCreationDate() = 0;
  virtual TDateTime Get_LocalLastWriteDate() = 0;
  virtual TDateTime Get_CreationDate() = 0;
  virtual bool Get_IsDrive() = 0;
  // True for a folder listed through a link. A recursive walk does not go down into it (see
  // CanWalkInto), so that it neither loops nor leaves the tree it was given.
  virtual bool Get_IsLink() = 0;
  // Bytes; -1 when unknown (every folder that is not a drive).
  virtual std::int64_t Get_TotalSpace() = 0;
  virtual std::int64_t Get_FreeSpace() = 0;
  // Exact names; null when none.
  virtual IShellDirectoryPtr DirByName(const std::string& Name) = 0;
  virtual IShellFilePtr FileByName(const std::string& Name) = 0;
  virtual std::string Get_DirName() = 0;
  virtual void ClearSubDirs() = 0;
};

class IShellDesktop : public IShellDirectory {
 public:
  virtual IShellComputerPtr Get_MyComputer() = 0;
};

class IShellComputer {
 public:
  virtual ~IShellComputer() = default;
  virtual IShellDirectoryPtr Get_Drives(int Index) = 0;
  virtual int Get_DrivesCount() = 0;
  virtual std::string Get_DisplayName() = 0;
  virtual int Icon(bool Small) = 0;
  virtual std::string Get_DisplayType() = 0;
  // The drive of an absolute path ("/"); null for any other path.
  virtual IShellDirectoryPtr DriveByPath(const std::string& Path) = 0;
  virtual void Refresh() = 0;
};

class IFileFilter {
 public:
  virtual ~IFileFilter() = default;
  // False when the filter excludes File. May raise (a bad mask): the caller then keeps the file.
  virtual bool Accept(IShellFile& File) = 0;
};

class IPatternFilter : public IFileFilter {
 public:
  virtual std::string Get_Pattern() = 0;
  virtual void Set_Pattern(const std::string& Value) = 0;
};

class IDateMinFilter : public IFileFilter {
 public:
  virtual TDateTime Get_Date() = 0;
  // A date of 0 is an internal consistency failure.
  virtual void Set_Date(TDateTime Value) = 0;
};

class IOpenFileHelper {
 public:
  virtual ~IOpenFileHelper() = default;
  virtual TOpenFileMode Get_OpenFileMode() = 0;
  // An IShellOpenFile, or File itself unopened (a file that cannot be opened on a volume without
  // snapshot in the snapshot modes). Raises "FileOpeningFailure" otherwise.
  virtual IShellFilePtr OpenFile(const IShellFilePtr& File, bool& Translated) = 0;
  // Declares the volume of Path for the coming snapshot (ofmVSSAlways, before NeedSnapshot).
  virtual void PreCheckPath(const std::string& Path) = 0;
  virtual std::string TranslatePath(const std::string& Path, bool& Translated) = 0;
  virtual std::string TranslatePath(const std::string& Path) = 0;
  virtual bool NeedsPreCheck() = 0;
  // Takes the snapshot of the declared volumes once; its error ("SnapshotError") passes, and no
  // second attempt is made.
  virtual void NeedSnapshot() = 0;
  virtual IShellFilePtr OpenPath(const std::string& Path, bool& Translated) = 0;
};

class IShellHelper {
 public:
  virtual ~IShellHelper() = default;
  virtual IShellDesktopPtr Get_Desktop() = 0;
  // The GUI's image lists; 0 (none) here.
  virtual std::intptr_t Get_SysLargeImageList() = 0;
  virtual std::intptr_t Get_SysSmallImageList() = 0;
  // Path is absolute and split at "/" only; names compare exactly. True when a folder (Directory)
  // or a file (File, Directory then null) is found.
  virtual bool Lookup(const std::string& Path, IShellDirectoryPtr& Directory, IShellFilePtr& File) = 0;
  virtual IFileFilterPtr Get_Filters(int Index) = 0;
  virtual void AddFilter(const IFileFilterPtr& Filter) = 0;
  virtual void DeleteFilter(int Index) = 0;
  virtual int Get_FiltersCount() = 0;
  // Replaces the filters by those of the filter text (masks and ":DMIN:" entries separated by "|").
  virtual void SetPatternFilters(const std::string& Patterns) = 0;
  virtual void ClearFilters() = 0;
  // Raises "UnavailableOpenFileHelperMode" when the mode is not available.
  virtual IOpenFileHelperPtr CreateOpenFileHelper(TOpenFileMode Mode) = 0;
  virtual bool IsOpenFileModeAvailable(TOpenFileMode Mode) = 0;
  virtual bool IsVssAvailable() = 0;
  // Drops the tree; the next Get_Desktop builds a fresh one.
  virtual void Refresh() = 0;
};

}  // namespace QNShellHelper
