#include "Platform/Settings/USettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/Files/UFolders.h"
#include "Platform/Process/UFileDescriptor.h"

namespace QNPlatform {

namespace {

// Our files hold a few hundred values; anything far larger is not ours and is refused rather
// than read into memory.
constexpr off_t MaxStoreSize = 64 << 20;

[[noreturn]] void RaiseStoreError(std::string_view What, const std::string& Path, int ErrorCode) {
  throw ERegistryException(std::string(What) + " \"" + Path + "\": " + std::strerror(ErrorCode));
}

// Root writing a user's store: the folders and files are the user's to choose, and to keep.
bool WritesForOwner(const std::optional<TStoreOwner>& Owner) { return Owner && geteuid() == 0; }

// Root writing a user's store hands every file and folder it creates to that user, so that the
// user can still write them; without root nothing is given (what we create is ours already).
void GiveToOwner(int Fd, const std::optional<TStoreOwner>& Owner, const std::string& Path) {
  if (!WritesForOwner(Owner)) return;
  if (fchown(Fd, Owner->Uid, Owner->Gid) != 0) RaiseStoreError("Cannot give settings file to its user:", Path, errno);
}

// Root writes a user's store only in a folder of that user, and creates a missing folder only
// inside one: a folder that a link in the user's home leads elsewhere (to /etc) is refused.
void CheckFolderOwner(int Fd, const std::optional<TStoreOwner>& Owner, const std::string& Folder) {
  if (!WritesForOwner(Owner)) return;
  struct stat info {};
  if (fstat(Fd, &info) != 0) RaiseStoreError("Cannot read settings folder", Folder, errno);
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

// Opens the store's folder once, creating it and its missing parents; every later check and
// write goes through this descriptor, so that a folder swapped for a link meanwhile cannot lead
// a write elsewhere. For a user's store written by root, a link in the folder's own place is
// refused (a store's own user or the administrator may well keep it behind one).
TFileDescriptor OpenStoreFolder(const std::string& Folder, mode_t Mode, const std::optional<TStoreOwner>& Owner) {
  TFolderRules rules;
  rules.Mode = Mode;
  rules.NoFollow = WritesForOwner(Owner);
  rules.BeforeCreatingIn = [&](int Fd, const std::string& Path) { CheckFolderOwner(Fd, Owner, Path); };
  rules.Created = [&](int Fd, const std::string& Path) { GiveToOwner(Fd, Owner, Path); };
  try {
    TFileDescriptor folder = OpenFolder(Folder, rules);
    CheckFolderOwner(folder.Get(), Owner, Folder);
    return TFileDescriptor(folder.Release());
  } catch (const QNUtils::EOSError& E) {
    RaiseStoreError("Cannot open settings folder", Folder, E.ErrorCode());
  }
}

// Reads the store file Name of the folder DirFd (AT_FDCWD: a path); FileName names it in errors.
// PrivateOwner: the user of a private store, whose file and folder are checked (CheckPrivate).
TSettingsTree ReadStoreFile(int DirFd, const std::string& Name, const std::string& FileName,
                            std::optional<uid_t> PrivateOwner) {
  // A link in the last place is refused: root reads users' stores, whose folders users control.
  TFileDescriptor fd(openat(DirFd, Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
    // The folder already open for a write is the one checked; a read by path opens it.
    const std::string folder = FolderOf(FileName);
    TFileDescriptor opened;
    if (DirFd == AT_FDCWD) opened.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int dir = DirFd == AT_FDCWD ? opened.Get() : DirFd;
    struct stat folderInfo {};
    if (dir < 0 || fstat(dir, &folderInfo) != 0) RaiseStoreError("Cannot read settings folder", folder, errno);
    CheckPrivate(dir, folderInfo, *PrivateOwner, "Settings folder", folder);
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

// A name for a temporary file beside Name, unlikely to be taken (O_EXCL settles the rest).
std::string TemporaryName(const std::string& Name) {
  static std::atomic<unsigned> counter{0};
  const auto clock = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%d.%x.%llx", static_cast<int>(getpid()), counter++, clock);
  return Name + suffix;
}

// Writes Text to a temporary file in the folder DirFd beside Name, makes it durable and
// renames it over Name, then makes the rename durable. FileName names the store in errors.
void ReplaceStoreFile(int DirFd, const std::string& Name, const std::string& FileName, std::string_view Text,
                      mode_t Mode, const std::optional<TStoreOwner>& Owner) {
  std::string temporary;
  TFileDescriptor fd;
  for (int attempt = 0; attempt < 100 && !fd.IsOpen(); ++attempt) {
    temporary = TemporaryName(Name);
    fd.Reset(openat(DirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen() && errno != EEXIST) break;
  }
  if (!fd.IsOpen()) RaiseStoreError("Cannot create settings file in", FolderOf(FileName), errno);
  try {
    if (fchmod(fd.Get(), Mode) != 0) RaiseStoreError("Cannot set the mode of settings file", FileName, errno);
    GiveToOwner(fd.Get(), Owner, FileName);
    WriteAll(fd.Get(), Text, FileName);
    if (fsync(fd.Get()) != 0) RaiseStoreError("Cannot write settings file", FileName, errno);
    if (close(fd.Release()) != 0) RaiseStoreError("Cannot write settings file", FileName, errno);
    if (renameat(DirFd, temporary.c_str(), DirFd, Name.c_str()) != 0) {
      RaiseStoreError("Cannot replace settings file", FileName, errno);
    }
  } catch (...) {
    unlinkat(DirFd, temporary.c_str(), 0);
    throw;
  }
  fsync(DirFd);  // the file is in place; a lost rename only costs this write
}

// The account entry of Uid: its home folder and primary group.
TAccount AccountOf(uid_t Uid) {
  TAccount account;
  if (FindAccount(Uid, account) != 0 || account.Home.empty()) {
    throw ERegistryException("No account for user " + std::to_string(Uid));
  }
  return account;
}

}  // namespace

TFileSettingsStore::TFileSettingsStore(std::string FileName, mode_t Mode, std::optional<TStoreOwner> Owner)
    : FFileName(std::move(FileName)), FMode(Mode), FOwner(Owner) {}

std::optional<uid_t> TFileSettingsStore::PrivateOwner() const {
  if ((FMode & 077) != 0) return std::nullopt;
  return FOwner ? FOwner->Uid : geteuid();
}

TSettingsTree TFileSettingsStore::Snapshot() const {
  return ReadStoreFile(AT_FDCWD, FFileName, FFileName, PrivateOwner());
}

void TFileSettingsStore::Write(const TSettingsBatch& Batch) {
  const std::string name = NameOf(FFileName);
  // Folders of a private store are private too; execute bits so that they can be entered.
  const TFileDescriptor folder = OpenStoreFolder(FolderOf(FFileName), (FMode & 0666) == 0600 ? 0700 : 0755, FOwner);
  // The lock sits in its own file: the store file itself is replaced on every write, so a lock
  // on it would not be seen by a writer that opened the new one.
  const std::string lockName = FFileName + ".lock";
  TFileDescriptor lock(openat(folder.Get(), NameOf(lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FMode));
  if (lock.Get() < 0) RaiseStoreError("Cannot open settings lock", lockName, errno);
  GiveToOwner(lock.Get(), FOwner, lockName);
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) RaiseStoreError("Cannot lock settings file", lockName, errno);
  }
  TSettingsTree tree = ReadStoreFile(folder.Get(), name, FFileName, PrivateOwner());
  tree.Apply(Batch);
  ReplaceStoreFile(folder.Get(), name, FFileName, tree.Serialize(), FMode, FOwner);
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

std::string MachineSettingsDir() { return MachineDataDir(); }

std::string UserSettingsDir() {
  const std::string config = UserConfigDir();
  if (config.empty()) throw ERegistryException("No home folder for user " + std::to_string(geteuid()));
  return config + "/quenlar";
}

std::string UserSettingsDirOf(const std::string& Home) { return Home + "/.config/quenlar"; }

std::unique_ptr<ISettingsStore> OpenMachineSettings() {
  return std::make_unique<TFileSettingsStore>(MachineSettingsDir() + "/" + SETTINGS_FILE_NAME, 0644);
}

std::unique_ptr<ISettingsStore> OpenUserSettings() {
  return std::make_unique<TFileSettingsStore>(UserSettingsDir() + "/" + SETTINGS_FILE_NAME, 0600);
}

std::unique_ptr<ISettingsStore> OpenUserSettingsOf(uid_t Uid, const std::string& Home) {
  const TAccount account = AccountOf(Uid);
  const std::string home = Home.empty() ? account.Home : Home;
  return std::make_unique<TFileSettingsStore>(UserSettingsDirOf(home) + "/" + SETTINGS_FILE_NAME, 0600,
                                              TStoreOwner{Uid, account.Gid});
}

void SetSettingsNoticeHandler(std::function<void(const std::string&)> Handler) {
  std::lock_guard guard(NoticeLock);
  NoticeHandler = std::move(Handler);
}

}  // namespace QNPlatform
