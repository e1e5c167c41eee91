#include "QNUtils/UUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Platform/Files/UFileOpen.h"
#include "Platform/Process/UFileDescriptor.h"
#include "Platform/Settings/USettingsStore.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UNTImport.h"
#include "QNUtils/UTextCodec.h"

namespace QNUtils {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::unique_ptr<QNPlatform::ISettingsStore> OpenRoot(TRootKey RootKey) {
  return RootKey == TRootKey::LocalMachine ? QNPlatform::OpenMachineSettings() : QNPlatform::OpenUserSettings();
}

using QNPlatform::FolderOf;
using QNPlatform::NameOf;
using QNPlatform::WithoutTrailingSlash;

TFileTime ToFileTime(const statx_timestamp& Time) {
  // Counted from seconds: nanoseconds since 1970 overflow in 2262, FILETIME only in 30828.
  constexpr std::int64_t UnixDeltaSeconds = FileTimeUnixDelta / 10'000'000;
  constexpr std::int64_t LastSeconds = INT64_MAX / 10'000'000 - UnixDeltaSeconds - 1;
  const std::int64_t seconds = Time.tv_sec;
  if (seconds < -UnixDeltaSeconds || seconds > LastSeconds) return 0;  // no FILETIME for it
  return static_cast<TFileTime>((seconds + UnixDeltaSeconds) * 10'000'000 + Time.tv_nsec / 100);
}

// The metadata of Path relative to DirFd, a final link followed only with FollowLink; Name
// decides the hidden bit.
bool StatAt(int DirFd, const char* Path, const std::string& Name, TStatData& Data,
            bool FollowLink = false) {
  struct statx info {};
  const int flags = (FollowLink ? 0 : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT;
  if (statx(DirFd, Path, flags, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return false;
  }
  const mode_t mode = info.stx_mode;
  Data.CreationTime = ToFileTime((info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime);
  Data.LastAccessTime = ToFileTime(info.stx_atime);
  Data.LastWriteTime = ToFileTime(info.stx_mtime);
  Data.FileSize = S_ISDIR(mode) ? 0 : static_cast<std::int64_t>(info.stx_size);
  std::uint32_t attributes = 0;
  if (S_ISDIR(mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) attributes |= FILE_ATTRIBUTE_SYSTEM;
  if ((mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (Name.size() > 1 && Name.front() == '.' && Name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  Data.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return true;
}

// The error of a lock of Type over [0, Length) (0: to the end) that another holder's record
// lock or flock would refuse; 0 when none would. Our own descriptor takes no lock.
int LockConflict(int Fd, short Type, off_t Length) {
  struct flock record {};
  record.l_type = Type;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = Length;
  if (fcntl(Fd, F_OFD_GETLK, &record) == 0 && record.l_type != F_UNLCK) return EAGAIN;
  if (flock(Fd, (Type == F_RDLCK ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) return errno;
  flock(Fd, LOCK_UN);
  return 0;
}

bool SetDateTimes(const std::string& Path, TDateTime CreationTime, TDateTime LastAccessTime,
                  TDateTime LastWriteTime) {
  timespec times[2];
  const TDateTime sources[2] = {LastAccessTime, LastWriteTime};
  for (int i = 0; i < 2; ++i) {
    times[i].tv_sec = 0;
    times[i].tv_nsec = UTIME_OMIT;
    if (sources[i].Value == 0) continue;
    const TFileTime fileTime = TWin32File::ConvertDateTimeToFileTime(sources[i], false);
    if (fileTime == 0) {
      throw EArgumentOutOfRangeException("Date-time " + std::to_string(sources[i].Value) + " has no file time");
    }
    const std::int64_t nsecs = FileTimeToUnixNSecs(fileTime);
    times[i].tv_sec = static_cast<time_t>(nsecs / 1'000'000'000 - (nsecs % 1'000'000'000 < 0 ? 1 : 0));
    times[i].tv_nsec = static_cast<long>(nsecs - static_cast<std::int64_t>(times[i].tv_sec) * 1'000'000'000);
  }
  if (CreationTime.Value != 0 && TWin32File::ConvertDateTimeToFileTime(CreationTime, false) == 0) {
    throw EArgumentOutOfRangeException("Date-time " + std::to_string(CreationTime.Value) + " has no file time");
  }
  return utimensat(AT_FDCWD, Path.c_str(), times, 0) == 0;
}

// Removes everything inside the open folder DirFd; true when all of it went.
bool RemoveContent(int DirFd) {
  std::vector<std::string> names;
  {
    DIR* folder = fdopendir(dup(DirFd));
    if (!folder) return false;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
  }
  bool removed = true;
  for (const std::string& name : names) {
    struct stat info {};
    if (fstatat(DirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      removed = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      QNPlatform::TFileDescriptor child(openat(DirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.Get() < 0 || !RemoveContent(child.Get()) || unlinkat(DirFd, name.c_str(), AT_REMOVEDIR) != 0) {
        removed = false;
      }
    } else if (unlinkat(DirFd, name.c_str(), 0) != 0) {
      removed = false;
    }
  }
  return removed;
}

std::string UrlEncodePath(std::string_view Path) {
  std::string result;
  for (const char c : Path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("/-_.~").find(c) != std::string_view::npos) {
      result += c;
    } else {
      result += '%';
      result += HexDigits[byte >> 4];
      result += HexDigits[byte & 15];
    }
  }
  return result;
}

}  // namespace

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    if (UpperAscii(A[i]) != UpperAscii(B[i])) return false;
  }
  return true;
}

std::string ModuleFileName() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length < 0) RaiseLastOSError(errno);
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string ModuleBaseDir() {
  const std::string file = ModuleFileName();
  return file.substr(0, file.rfind('/') + 1);
}

std::string GetUserName() {
  QNPlatform::TAccount account;
  if (const int error = QNPlatform::FindAccount(geteuid(), account); error != 0) RaiseLastOSError(error);
  return account.Name;
}

namespace UUtils {
std::string GetComputerName() {
  constexpr std::size_t NetBIOSLength = 15;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) RaiseLastOSError(errno);
  std::string text(name);
  return text.substr(0, std::min(text.find('.'), NetBIOSLength));
}
}  // namespace UUtils

std::string GetCurrentDir() {
  std::vector<char> buffer(260);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) RaiseLastOSError(errno);
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool FindCmdLineSwitch(const std::vector<std::string>& Params, std::string_view Switch, std::string_view Chars,
                       bool IgnoreCase) {
  for (const std::string& param : Params) {
    if (param.empty()) continue;
    if (!Chars.empty() && Chars.find(param.front()) == std::string_view::npos) continue;
    const std::string_view rest = std::string_view(param).substr(1);
    if (IgnoreCase ? SameText(rest, Switch) : rest == Switch) return true;
  }
  return false;
}

bool FindCmdLineSwitch(std::string_view Switch, std::string_view Chars, bool IgnoreCase) {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> params;
  for (std::string param; std::getline(file, param, '\0');) params.push_back(param);
  if (!params.empty()) params.erase(params.begin());  // the program's name
  return FindCmdLineSwitch(params, Switch, Chars, IgnoreCase);
}

bool RecycleFile(const std::string& Path) {
  const std::string data = UserDataDir();
  if (data.empty() || Path.empty()) return false;
  const std::string trash = data + "/Trash";
  std::string absolute = WithoutTrailingSlash(Path);
  if (!absolute.starts_with('/')) absolute = GetCurrentDir() + "/" + absolute;
  struct stat info {};
  if (lstat(absolute.c_str(), &info) != 0) return false;
  try {
    TWin32File::ForceDirectories(trash + "/files");
    TWin32File::ForceDirectories(trash + "/info");
  } catch (const EOSError&) {
    return false;
  }
  // The info file is created first and exclusively: it reserves the name in the trash.
  const std::string name = NameOf(absolute);
  for (int attempt = 1; attempt < 10000; ++attempt) {
    const std::string trashName = attempt == 1 ? name : name + "." + std::to_string(attempt);
    const std::string infoName = trash + "/info/" + trashName + ".trashinfo";
    QNPlatform::TFileDescriptor info(open(infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (info.Get() < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    const std::string text = "[Trash Info]\nPath=" + UrlEncodePath(absolute) +
                             "\nDeletionDate=" + FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", Now()) + "\n";
    const bool written = write(info.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (written && rename(absolute.c_str(), (trash + "/files/" + trashName).c_str()) == 0) return true;
    unlink(infoName.c_str());
    return false;
  }
  return false;
}

std::string RegReadString(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName,
                          std::string_view Default) {
  try {
    if (const auto value = OpenRoot(RootKey)->ReadString(KeyPath, ValueName)) return *value;
  } catch (const QNPlatform::ERegistryException& e) {
    TLogger::Warn("Cannot read \"%s\" of \"%s\": %s", ValueName, KeyPath, e.Message());
  }
  return std::string(Default);
}

int RegReadInteger(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, int Default) {
  const std::string text = RegReadString(RootKey, KeyPath, ValueName, {});
  int value = 0;
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') ++begin;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return Default;
  return value;
}

void RegWriteString(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, std::string_view Value) {
  OpenRoot(RootKey)->WriteString(KeyPath, ValueName, Value);
}

void RegWriteInteger(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, int Value) {
  RegWriteString(RootKey, KeyPath, ValueName, std::to_string(Value));
}

std::string BytesToAnsiHex(const void* Data, std::size_t Count) {
  if (Count == 0) return {};
  QNAssert(Data != nullptr, "UUtils: BytesToAnsiHex of a missing buffer");
  const auto* bytes = static_cast<const unsigned char*>(Data);
  std::string text(Count * 2, '0');
  for (std::size_t i = 0; i < Count; ++i) {
    text[2 * i] = HexDigits[bytes[i] >> 4];
    text[2 * i + 1] = HexDigits[bytes[i] & 15];
  }
  return text;
}

std::string AnsiStrToHex(std::string_view S) { return BytesToAnsiHex(S.data(), S.size()); }

std::string StrToUTFHex(std::string_view S) { return AnsiStrToHex(S); }

namespace {

// Pairs of hex digits (either case) to bytes; false on an odd length or a non-hex character.
template <class TBuffer>
bool DecodeHex(std::string_view Hex, TBuffer& Bytes) {
  if (Hex.size() % 2 != 0) return false;
  TBuffer result(Hex.size() / 2, 0);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const int high = HexValue(Hex[2 * i]);
    const int low = HexValue(Hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    result[i] = static_cast<typename TBuffer::value_type>(high * 16 + low);
  }
  Bytes = std::move(result);
  return true;
}

}  // namespace

bool TryHexToAnsiStr(std::string_view Hex, std::string& Bytes) { return DecodeHex(Hex, Bytes); }

bool TryHexToBytes(std::string_view Hex, std::vector<std::uint8_t>& Bytes) { return DecodeHex(Hex, Bytes); }

bool TryUTFHexToStr(std::string_view Hex, std::string& Text) {
  std::string bytes;
  if (!TryHexToAnsiStr(Hex, bytes)) return false;
  Text = IsValidUtf8(bytes) ? std::move(bytes) : Utf16ToUtf8(Utf8ToUtf16(bytes));
  return true;
}

std::size_t WideStrHexToBin(std::string_view Hex, void* Buffer, std::size_t BufSize) {
  auto* bytes = static_cast<unsigned char*>(Buffer);
  std::size_t written = 0;
  while (written < BufSize && 2 * written + 1 < Hex.size()) {
    const int high = HexValue(Hex[2 * written]);
    const int low = HexValue(Hex[2 * written + 1]);
    if (high < 0 || low < 0) break;
    bytes[written++] = static_cast<unsigned char>(high * 16 + low);
  }
  return written;
}

bool IsAnsiOnlyStr(std::string_view S) { return AnsiToUtf8(Utf8ToAnsi(S)) == S; }

std::string TWin32File::ExtendPath(std::string_view Path, int) { return std::string(Path); }

THandle TWin32File::SafeFileOpen(const std::string& Path, int& ErrorCode) {
  QNPlatform::TFileDescriptor fd;
  struct stat info {};
  ErrorCode = QNPlatform::OpenRegularFileForRead(Path, fd, info);
  if (ErrorCode != 0) return INVALID_HANDLE_VALUE;
  // An empty file has no content to be stable or not.
  if (info.st_size == 0) return fd.Release();
  if (const int conflict = LockConflict(fd.Get(), F_RDLCK, info.st_size); conflict != 0) {
    ErrorCode = conflict;
    return INVALID_HANDLE_VALUE;
  }
  return fd.Release();
}

bool TWin32File::IsFileLocked(const std::string& FilePath) {
  QNPlatform::TFileDescriptor fd(open(FilePath.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.Get() >= 0 && LockConflict(fd.Get(), F_WRLCK, 0) != 0;
}

bool TWin32File::Stat(const std::string& FileName, TStatData& StatData, bool FollowLink) {
  StatData = {};
  const std::string path = WithoutTrailingSlash(FileName);
  if (!path.empty() && StatAt(AT_FDCWD, path.c_str(), NameOf(path), StatData, FollowLink))
    return true;
  const int error = path.empty() ? ENOENT : errno;
  StatData = {};
  TLogger::Warn("Stat failed for \"%s\" (Error:%d)", FileName, error);
  return false;
}

bool TWin32File::StatInFolder(int DirFd, const std::string& Name, TStatData& StatData, bool FollowLink) {
  StatData = {};
  return StatAt(DirFd, Name.c_str(), Name, StatData, FollowLink);
}

bool TWin32File::GetFileAttributesExEmulated(const std::string& FileName, TStatData& Info) {
  const std::string path = WithoutTrailingSlash(FileName);
  const std::string name = NameOf(path);
  if (path == "/") return StatAt(AT_FDCWD, "/", name, Info);
  if (name.empty() || name == "." || name == "..") return false;
  const std::string folder = FolderOf(path);
  DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
  if (!listing) return false;
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    if (name == entry->d_name) {
      found = StatAt(dirfd(listing), entry->d_name, name, Info);
      break;
    }
  }
  closedir(listing);
  return found;
}

void TWin32File::SetFileDateTimeInfo(const std::string& Path, TDateTime CreationTime, TDateTime LastAccessTime,
                                     TDateTime LastWriteTime) {
  SetDateTimes(Path, CreationTime, LastAccessTime, LastWriteTime);
}

void TWin32File::SetDirDateTimeInfo(const std::string& Path, TDateTime CreationTime, TDateTime LastAccessTime,
                                    TDateTime LastWriteTime) {
  SetDateTimes(Path, CreationTime, LastAccessTime, LastWriteTime);
}

TFileTime TWin32File::ConvertDateTimeToFileTime(TDateTime DateTime, bool IsLocal) {
  // 1601-01-01 and the day after 9999-12-31, the last day a date-time holds.
  constexpr double FirstDay = -109205, EndDay = 2958466;
  if (!std::isfinite(DateTime.Value) || DateTime.Value < FirstDay || DateTime.Value >= EndDay) return 0;
  const TDateTime utc = IsLocal ? LocalToUTC(DateTime) : DateTime;
  if (utc.Value < FirstDay) return 0;
  return DateTimeToFileTime(utc);
}

bool TWin32File::Move(const std::string& Source, const std::string& Target) {
  if (rename(Source.c_str(), Target.c_str()) != 0) return false;
  const std::string folder = FolderOf(WithoutTrailingSlash(Target));
  QNPlatform::TFileDescriptor dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.Get() >= 0 && fsync(dir.Get()) == 0;
}

bool TWin32File::DeleteFile(const std::string& Path) { return unlink(Path.c_str()) == 0; }

bool TWin32File::DelTree(const std::string& Path, bool Recursive) {
  if (Recursive) {
    // A link in Path's place is refused: what it points to is not ours to empty.
    QNPlatform::TFileDescriptor folder(open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0 || !RemoveContent(folder.Get())) return false;
  }
  return rmdir(Path.c_str()) == 0;
}

bool TWin32File::DirExists(const std::string& Path) {
  struct stat info {};
  return !Path.empty() && stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool TWin32File::FileExists(const std::string& Path) {
  struct stat info {};
  return !Path.empty() && stat(Path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool TWin32File::ClearReadOnly(const std::string& FileName) {
  struct stat info {};
  return stat(FileName.c_str(), &info) == 0 && chmod(FileName.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0;
}

void TWin32File::CreateDirectory(const std::string& Path) {
  if (mkdir(Path.c_str(), 0777) == 0) return;
  const int error = errno;
  if (error == EEXIST && DirExists(Path)) return;
  RaiseLastOSError(error);
}

void TWin32File::ForceDirectories(const std::string& Dir) { QNPlatform::ForceFolders(Dir); }

namespace {
// The keep-awake state belongs to the thread that asked for it.
thread_local int SleepModeCount = 0;
}  // namespace

bool TDisableSleepMode::Aquire() {
  if (++SleepModeCount != 1) return false;
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  TLogger::Debug("Sleep mode disabled");
  return true;
}

bool TDisableSleepMode::Release() {
  if (SleepModeCount == 0) return false;
  if (--SleepModeCount != 0) return false;
  TLogger::Debug("Sleep mode restaured");
  SetThreadExecutionState(ES_CONTINUOUS);
  return true;
}

}  // namespace QNUtils
