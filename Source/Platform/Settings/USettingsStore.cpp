#include "Platform/Settings/USettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "Platform/Process/UFileDescriptor.h"

namespace QNPlatform {

namespace {

// Our files hold a few hundred values; anything far larger is not ours and is refused rather
// than read into memory.
constexpr off_t MaxStoreSize = 64 << 20;

[[noreturn]] void RaiseStoreError(std::string_view What, const std::string& Path, int ErrorCode) {
  throw ERegistryException(std::string(What) + " \"" + Path + "\": " + std::strerror(ErrorCode));
}

std::string FolderOf(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

// Root writing a user's store hands every file and folder it creates to that user, so that the
// user can still write them; without root nothing is given (what we create is ours already).
void GiveToOwner(int Fd, const std::optional<TStoreOwner>& Owner, const std::string& Path) {
  if (!Owner || geteuid() != 0) return;
  if (fchown(Fd, Owner->Uid, Owner->Gid) != 0) RaiseStoreError("Cannot give settings file to its user:", Path, errno);
}

// Creates Folder and its missing parents.
void EnsureFolder(const std::string& Folder, mode_t Mode, const std::optional<TStoreOwner>& Owner) {
  struct stat existing {};
  if (stat(Folder.c_str(), &existing) == 0) return;
  const std::string parent = FolderOf(Folder);
  if (parent != Folder) EnsureFolder(parent, Mode, Owner);
  if (mkdir(Folder.c_str(), Mode) != 0) {
    if (errno == EEXIST) return;
    RaiseStoreError("Cannot create settings folder", Folder, errno);
  }
  const TFileDescriptor fd(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) RaiseStoreError("Cannot open settings folder", Folder, errno);
  GiveToOwner(fd.Get(), Owner, Folder);
}

// Root writes a user's store only in a folder of that user: a folder that a link in the user's
// home leads elsewhere (to /etc) is refused.
void CheckFolderOwner(const std::string& Folder, const std::optional<TStoreOwner>& Owner) {
  if (!Owner || geteuid() != 0) return;
  struct stat info {};
  if (stat(Folder.c_str(), &info) != 0) RaiseStoreError("Cannot read settings folder", Folder, errno);
  if (info.st_uid != Owner->Uid) {
    throw ERegistryException("Settings folder \"" + Folder + "\" does not belong to user " + std::to_string(Owner->Uid));
  }
}

std::mutex NoticeLock;
std::function<void(const std::string&)> NoticeHandler;

void Notice(const std::string& Text) {
  std::lock_guard guard(NoticeLock);
  if (NoticeHandler) NoticeHandler(Text);
}

std::string OctalMode(mode_t Mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(Mode & 0777));
  return text;
}

// The file or folder open as Fd, of a private store, must belong to Owner; permissions for
// anyone else are removed. What the descriptor shows is what is read: a file swapped in by path
// meanwhile cannot pass.
void CheckPrivate(int Fd, const struct stat& Info, uid_t Owner, const char* What, const std::string& Path) {
  if (Info.st_uid != Owner) {
    throw ERegistryException(std::string(What) + " \"" + Path + "\" belongs to user " + std::to_string(Info.st_uid) +
                             ", not to user " + std::to_string(Owner) + ": not read");
  }
  if ((Info.st_mode & 077) == 0) return;
  const mode_t repaired = Info.st_mode & 0700;
  if (fchmod(Fd, repaired) != 0) RaiseStoreError("Cannot make private", Path, errno);
  Notice(std::string(What) + " \"" + Path + "\" was open to other users (mode " + OctalMode(Info.st_mode) +
         "): made private (" + OctalMode(repaired) + ")");
}

// PrivateOwner: the user of a private store, whose file and folder are checked (CheckPrivate).
TSettingsTree ReadStoreFile(const std::string& FileName, std::optional<uid_t> PrivateOwner) {
  // A link in the last place is refused: root reads users' stores, whose folders users control.
  TFileDescriptor fd(open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    RaiseStoreError("Cannot read settings file", FileName, errno);
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) RaiseStoreError("Cannot read settings file", FileName, errno);
  if (!S_ISREG(info.st_mode) || info.st_size > MaxStoreSize) {
    throw ERegistryException("Settings file \"" + FileName + "\" is not a settings file");
  }
  if (PrivateOwner) {
    CheckPrivate(fd.Get(), info, *PrivateOwner, "Settings file", FileName);
    const std::string folder = FolderOf(FileName);
    const TFileDescriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderInfo {};
    if (dir.Get() < 0 || fstat(dir.Get(), &folderInfo) != 0) RaiseStoreError("Cannot read settings folder", folder, errno);
    CheckPrivate(dir.Get(), folderInfo, *PrivateOwner, "Settings folder", folder);
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseStoreError("Cannot read settings file", FileName, errno);
    if (n == 0) break;  // shrunk meanwhile: a writer never truncates in place, so this is not ours
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return TSettingsTree::Parse(text);
}

void WriteAll(int Fd, std::string_view Text, const std::string& FileName) {
  while (!Text.empty()) {
    const ssize_t n = write(Fd, Text.data(), Text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseStoreError("Cannot write settings file", FileName, errno);
    Text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes Text to a temporary file beside FileName, makes it durable and renames it over
// FileName, then makes the rename durable.
void ReplaceStoreFile(const std::string& FileName, std::string_view Text, mode_t Mode,
                      const std::optional<TStoreOwner>& Owner) {
  const std::string folder = FolderOf(FileName);
  std::string temporary = FileName + ".XXXXXX";
  TFileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) RaiseStoreError("Cannot create settings file in", folder, errno);
  try {
    if (fchmod(fd.Get(), Mode) != 0) RaiseStoreError("Cannot set the mode of settings file", temporary, errno);
    GiveToOwner(fd.Get(), Owner, temporary);
    WriteAll(fd.Get(), Text, temporary);
    if (fsync(fd.Get()) != 0) RaiseStoreError("Cannot write settings file", temporary, errno);
    if (close(fd.Release()) != 0) RaiseStoreError("Cannot write settings file", temporary, errno);
    if (rename(temporary.c_str(), FileName.c_str()) != 0) RaiseStoreError("Cannot replace settings file", FileName, errno);
  } catch (...) {
    unlink(temporary.c_str());
    throw;
  }
  TFileDescriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) fsync(dir.Get());  // the file is in place; a lost rename only costs this write
}

std::string EnvOr(const char* Name, const std::string& Default) {
  const char* value = std::getenv(Name);
  return value && *value ? std::string(value) : Default;
}

// The account entry of Uid: its home folder and primary group.
passwd AccountOf(uid_t Uid, std::string& Buffer) {
  Buffer.assign(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(Uid, &entry, Buffer.data(), Buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    throw ERegistryException("No account for user " + std::to_string(Uid));
  }
  return entry;
}

std::string HomeOf(uid_t Uid) {
  std::string buffer;
  return AccountOf(Uid, buffer).pw_dir;
}

}  // namespace

TFileSettingsStore::TFileSettingsStore(std::string FileName, mode_t Mode, std::optional<TStoreOwner> Owner)
    : FFileName(std::move(FileName)), FMode(Mode), FOwner(Owner) {}

std::optional<uid_t> TFileSettingsStore::PrivateOwner() const {
  if ((FMode & 077) != 0) return std::nullopt;
  return FOwner ? FOwner->Uid : geteuid();
}

TSettingsTree TFileSettingsStore::Snapshot() const { return ReadStoreFile(FFileName, PrivateOwner()); }

void TFileSettingsStore::Write(const TSettingsBatch& Batch) {
  const std::string folder = FolderOf(FFileName);
  // Folders of a private store are private too; execute bits so that they can be entered.
  EnsureFolder(folder, (FMode & 0666) == 0600 ? 0700 : 0755, FOwner);
  CheckFolderOwner(folder, FOwner);
  // The lock sits in its own file: the store file itself is replaced on every write, so a lock
  // on it would not be seen by a writer that opened the new one.
  const std::string lockName = FFileName + ".lock";
  TFileDescriptor lock(open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FMode));
  if (lock.Get() < 0) RaiseStoreError("Cannot open settings lock", lockName, errno);
  GiveToOwner(lock.Get(), FOwner, lockName);
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) RaiseStoreError("Cannot lock settings file", lockName, errno);
  }
  TSettingsTree tree = ReadStoreFile(FFileName, PrivateOwner());
  tree.Apply(Batch);
  ReplaceStoreFile(FFileName, tree.Serialize(), FMode, FOwner);
  // Closing the lock file releases the lock.
}

TSettingsTree TMemorySettingsStore::Snapshot() const {
  std::lock_guard guard(FLock);
  return FTree;
}

void TMemorySettingsStore::Write(const TSettingsBatch& Batch) {
  std::lock_guard guard(FLock);
  FTree.Apply(Batch);
}

std::string MachineSettingsDir() { return EnvOr("QUENLAR_MACHINE_DIR", "/var/lib/quenlar"); }

std::string UserSettingsDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The base directory rules ignore a relative XDG_CONFIG_HOME.
  if (config && config[0] == '/') return std::string(config) + "/quenlar";
  const char* home = std::getenv("HOME");
  return UserSettingsDirOf(home && *home ? std::string(home) : HomeOf(geteuid()));
}

std::string UserSettingsDirOf(const std::string& Home) { return Home + "/.config/quenlar"; }

std::unique_ptr<ISettingsStore> OpenMachineSettings() {
  return std::make_unique<TFileSettingsStore>(MachineSettingsDir() + "/" + SETTINGS_FILE_NAME, 0644);
}

std::unique_ptr<ISettingsStore> OpenUserSettings() {
  return std::make_unique<TFileSettingsStore>(UserSettingsDir() + "/" + SETTINGS_FILE_NAME, 0600);
}

std::unique_ptr<ISettingsStore> OpenUserSettingsOf(uid_t Uid, const std::string& Home) {
  std::string buffer;
  const passwd account = AccountOf(Uid, buffer);
  const std::string home = Home.empty() ? std::string(account.pw_dir) : Home;
  return std::make_unique<TFileSettingsStore>(UserSettingsDirOf(home) + "/" + SETTINGS_FILE_NAME, 0600,
                                              TStoreOwner{Uid, account.pw_gid});
}

void SetSettingsNoticeHandler(std::function<void(const std::string&)> Handler) {
  std::lock_guard guard(NoticeLock);
  NoticeHandler = std::move(Handler);
}

std::vector<TUserAccount> ListUserAccounts() {
  // The database's iteration position is one per process.
  static std::mutex iteration;
  std::lock_guard guard(iteration);
  std::vector<TUserAccount> accounts;
  std::set<uid_t> seen;
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  setpwent();
  for (;;) {
    const int result = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    // An entry larger than the buffer is read again into a larger one.
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || !found) break;
    if (found->pw_dir && seen.insert(found->pw_uid).second) accounts.push_back({found->pw_uid, found->pw_dir});
  }
  endpwent();
  return accounts;
}

}  // namespace QNPlatform
