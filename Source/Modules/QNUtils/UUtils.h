// Small routines the libraries and programs share: the installation folder, the registry
// values (our settings store) read and written like INI entries, file access and metadata
// (TWin32File, TStatData), the keep-awake guard of batch runs, hexadecimal texts.
// All routines are re-entrant; TDisableSleepMode counts per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Files/UFolders.h"
#include "QNUtils/UDateUtils.h"

namespace QNUtils {

// Full path of the running program (/proc/self/exe): every program sits beside the libraries,
// so its folder is the installation folder.
std::string ModuleFileName();
// The installation folder, with a trailing "/"; base of every relative file name of the suite.
std::string ModuleBaseDir();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share of
// the home folder; "" without a home.
using QNPlatform::UserDataDir;

// The name of the account running the process. Raises EOSError when the system cannot tell.
std::string GetUserName();
namespace UUtils {
// The computer's short name (the host name up to its first ".", at most 15 characters, as a
// NetBIOS name). Raises EOSError when the system cannot tell. Unlike QNUtils::GetComputerName,
// which answers "Not detected!", this one raises: hence its own namespace.
std::string GetComputerName();
}  // namespace UUtils
// The process's current folder. Raises EOSError.
std::string GetCurrentDir();
// True when one of the program's parameters (not its name) begins with one of the characters of
// Chars (any first character when Chars is empty) and the rest equals Switch, ignoring case
// when IgnoreCase.
bool FindCmdLineSwitch(std::string_view Switch, std::string_view Chars = "-/", bool IgnoreCase = true);
// The same over Params (the parameters without the program's name).
bool FindCmdLineSwitch(const std::vector<std::string>& Params, std::string_view Switch, std::string_view Chars,
                       bool IgnoreCase);
// Moves a file or folder to the user's trash ($XDG_DATA_HOME/Trash, the desktop's trash
// format), from where it can be restored. False when it cannot be moved there (for example
// from another file system).
bool RecycleFile(const std::string& Path);

// Equal after folding A-Z to one case; other characters compare exactly (keys, names and
// words of the suite's own formats are ASCII).
bool SameText(std::string_view A, std::string_view B);

// The registry's two roots as the settings store sees them.
enum class TRootKey { LocalMachine, CurrentUser };

// Each call opens the store for one read or write. Readers never raise: a missing key or value,
// an integer that is not a decimal text, and a store that cannot be read (logged) give Default.
// Writers create the key and its parents and raise QNPlatform::ERegistryException on failure.
std::string RegReadString(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName,
                          std::string_view Default);
int RegReadInteger(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, int Default);
void RegWriteString(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, std::string_view Value);
void RegWriteInteger(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, int Value);

// Upper-case hexadecimal, two digits per byte, high half first. Count 0 gives "" (Data may then
// be null); a null Data with a positive Count fails the consistency check.
std::string BytesToAnsiHex(const void* Data, std::size_t Count);
// The bytes of S (an 8-bit text) in hexadecimal.
std::string AnsiStrToHex(std::string_view S);
// The UTF-8 bytes of S in hexadecimal (our texts are UTF-8 already).
std::string StrToUTFHex(std::string_view S);
// False for an odd length or a character other than 0-9, A-F, a-f; "" gives true and "".
bool TryHexToAnsiStr(std::string_view Hex, std::string& Bytes);
// The same, into a byte array.
bool TryHexToBytes(std::string_view Hex, std::vector<std::uint8_t>& Bytes);
// TryHexToAnsiStr, the bytes read as UTF-8 (invalid sequences become U+FFFD).
bool TryUTFHexToStr(std::string_view Hex, std::string& Text);
// Pairs of hexadecimal digits to bytes, until BufSize bytes are written or a pair is not two
// digits; returns the number of bytes written.
std::size_t WideStrHexToBin(std::string_view Hex, void* Buffer, std::size_t BufSize);
// True when S survives a conversion to the ANSI code page (Windows-1252) and back.
bool IsAnsiOnlyStr(std::string_view S);

// A file's times (FILETIME: 100 ns units since 1601-01-01 UTC), size and attribute bits.
struct TStatData {
  TFileTime CreationTime = 0;  // birth time where the file system records it, else change time
  TFileTime LastAccessTime = 0;
  TFileTime LastWriteTime = 0;
  std::int64_t FileSize = 0;  // 0 for folders
  std::uint32_t FileAttributes = 0;
};
using PStatData = TStatData*;

// The attribute bits that TStatData carries, as stored data and peers know them.
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x01;   // the owner may not write
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;     // the name begins with "."
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;     // device, socket or FIFO
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;     // alone, when no other bit is set
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link

// File descriptors stand in for handles.
using THandle = int;
inline constexpr THandle INVALID_HANDLE_VALUE = -1;

// File access by path (class methods only). Links are followed where a file's content is asked
// for (open, existence) and, unless the caller asks otherwise, not where its own metadata is
// (Stat).
class TWin32File {
 public:
  TWin32File() = delete;

  // POSIX paths need no prefix to pass the length limits of other systems (PATH_MAX is 4096 and
  // a trailing blank is kept as it is), so the path is returned unchanged.
  static std::string ExtendPath(std::string_view Path, int ResevedLength = 0);
  // A descriptor for sequential reading, or INVALID_HANDLE_VALUE with ErrorCode (errno). A
  // link is followed: reading a linked file reads its target. A non-empty file on which another
  // holder keeps a lock (fcntl record lock over any part, or an exclusive flock) is refused with
  // the lock's error (EAGAIN / EWOULDBLOCK): a writer that locks is in the middle of a change.
  // Only regular files are opened: a folder is refused with EISDIR, a FIFO, device or socket
  // with ENXIO (their reads could wait or never end). Never raises, never waits.
  static THandle SafeFileOpen(const std::string& Path, int& ErrorCode);
  // True when another holder keeps any lock (record lock or flock) on the file.
  static bool IsFileLocked(const std::string& FilePath);
  // The file's metadata: of a final link itself, or with FollowLink of what it leads to (the
  // hidden bit still comes from FileName's own name). On failure: false, a zeroed record and the
  // Warning "Stat failed for "%s" (Error:%d)". Never raises.
  static bool Stat(const std::string& FileName, TStatData& StatData, bool FollowLink = false);
  // The same metadata of the entry Name (one name, without '/' or NUL) of the open folder DirFd,
  // read relative to it: no path is looked up again. On failure: false with errno set, a zeroed
  // record, nothing logged. Never raises.
  static bool StatInFolder(int DirFd, const std::string& Name, TStatData& StatData, bool FollowLink = false);
  // The same metadata, read through the folder that lists the entry. False when not found.
  static bool GetFileAttributesExEmulated(const std::string& FileName, TStatData& Info);
  // Sets the times that are not 0 (UTC date-times). Linux keeps no settable creation time, so
  // CreationTime is accepted and not applied. Failures are silent; a time that has no FILETIME
  // raises EArgumentOutOfRangeException.
  static void SetFileDateTimeInfo(const std::string& Path, TDateTime CreationTime, TDateTime LastAccessTime,
                                  TDateTime LastWriteTime);
  static void SetDirDateTimeInfo(const std::string& Path, TDateTime CreationTime, TDateTime LastAccessTime,
                                 TDateTime LastWriteTime);
  // The FILETIME of DateTime (converted from local time first when IsLocal); 0 for a date-time
  // before 1601 or beyond the FILETIME range.
  static TFileTime ConvertDateTimeToFileTime(TDateTime DateTime, bool IsLocal);
  // Renames Source to Target, replacing it, and makes the change durable. False on failure
  // (also across file systems).
  static bool Move(const std::string& Source, const std::string& Target);
  // Deletes a file (not a folder).
  static bool DeleteFile(const std::string& Path);
  // Deletes an empty folder, or with Recursive its whole content first. Links inside are
  // removed, never followed.
  static bool DelTree(const std::string& Path, bool Recursive);
  static bool DirExists(const std::string& Path);
  // True for an existing entry that is not a folder.
  static bool FileExists(const std::string& Path);
  // Gives the owner the write permission; true when the mode could be read and written.
  static bool ClearReadOnly(const std::string& FileName);
  // Creates one folder; an existing folder is no error, any other failure raises EOSError.
  static void CreateDirectory(const std::string& Path);
  // Creates Dir with its missing parents; "" does nothing.
  static void ForceDirectories(const std::string& Dir);
};

// Keeps the machine awake around batch runs. Nested use on one thread takes the system's
// inhibitor once; Aquire and Release must be paired on the same thread.
class TDisableSleepMode {
 public:
  TDisableSleepMode() = delete;
  // True when this call was the thread's first (the machine is now kept awake).
  static bool Aquire();
  // True when this call was the thread's last (the machine may sleep again). A Release without
  // an Aquire changes nothing and gives false.
  static bool Release();
};

}  // namespace QNUtils
