#include "Platform/Files/UFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "QNUtils/UExceptions.h"

namespace QNPlatform {

std::string WithoutTrailingSlash(std::string_view Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.remove_suffix(1);
  return std::string(Path);
}

std::string FolderOf(std::string_view Path) {
  const std::string path = WithoutTrailingSlash(Path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : WithoutTrailingSlash(std::string_view(path).substr(0, slash));
}

std::string NameOf(std::string_view Path) {
  const std::string path = WithoutTrailingSlash(Path);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || path == "/" ? path : path.substr(slash + 1);
}

std::string EnvOr(const char* Name, std::string_view Default) {
  const char* value = std::getenv(Name);
  return value && *value ? std::string(value) : std::string(Default);
}

std::string EnvFolder(const char* Name) {
  const char* value = std::getenv(Name);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

int FindAccount(uid_t Uid, TAccount& Account) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = getpwuid_r(Uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) return error;
  if (!found) return ENOENT;
  Account.Name = found->pw_name ? found->pw_name : "";
  Account.Home = found->pw_dir ? found->pw_dir : "";
  Account.Uid = found->pw_uid;
  Account.Gid = found->pw_gid;
  return 0;
}

std::vector<TAccount> ListAccounts() {
  // The database's iteration position is one per process.
  static std::mutex iteration;
  std::lock_guard guard(iteration);
  std::vector<TAccount> accounts;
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
    if (found->pw_dir && seen.insert(found->pw_uid).second) accounts.push_back({found->pw_name ? found->pw_name : "", found->pw_dir, found->pw_uid, found->pw_gid});
  }
  endpwent();
  return accounts;
}

std::string HomeDir() {
  if (std::string home = EnvFolder("HOME"); !home.empty()) return home;
  TAccount account;
  if (FindAccount(geteuid(), account) != 0 || account.Home.empty() || account.Home[0] != '/') return {};
  return account.Home;
}

std::string MachineDataDir() { return EnvOr("QUENLAR_MACHINE_DIR", "/var/lib/quenlar"); }

std::string RunDir() { return EnvOr("QUENLAR_RUN_DIR", "/run/quenlar"); }

namespace {

// $Variable, else the folder Relative under the home; "" without a home.
std::string XdgFolder(const char* Variable, const char* Relative) {
  if (std::string folder = EnvFolder(Variable); !folder.empty()) return folder;
  const std::string home = HomeDir();
  return home.empty() ? std::string() : WithoutTrailingSlash(home) + Relative;
}

}  // namespace

std::string UserDataDir() { return XdgFolder("XDG_DATA_HOME", "/.local/share"); }

std::string UserConfigDir() { return XdgFolder("XDG_CONFIG_HOME", "/.config"); }

std::string UserCacheDir() { return XdgFolder("XDG_CACHE_HOME", "/.cache"); }

std::string RuntimeDir() { return EnvFolder("XDG_RUNTIME_DIR"); }

std::string TempDir() {
  const std::string folder = EnvFolder("TMPDIR");
  return folder.empty() ? "/tmp" : folder;
}

TFileDescriptor OpenFolder(const std::string& Dir, const TFolderRules& Rules) {
  const std::string dir = WithoutTrailingSlash(Dir.empty() ? "." : Dir);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (Rules.NoFollow ? O_NOFOLLOW : 0);
  TFileDescriptor folder(open(dir.c_str(), flags));
  if (!folder.IsOpen() && errno == ENOENT) {
    const std::string parentName = FolderOf(dir);
    if (parentName == dir) QNUtils::RaiseLastOSError(ENOENT);
    TFolderRules parentRules = Rules;
    parentRules.NoFollow = false;
    const TFileDescriptor parent = OpenFolder(parentName, parentRules);
    if (Rules.BeforeCreatingIn) Rules.BeforeCreatingIn(parent.Get(), parentName);
    // Created relative to the parent just opened, and opened without following a link: what
    // another process puts in the new name's place between the two calls is not taken for it.
    const std::string name = NameOf(dir);
    const bool created = mkdirat(parent.Get(), name.c_str(), Rules.Mode) == 0;
    if (!created && errno != EEXIST) QNUtils::RaiseLastOSError(errno);
    folder.Reset(openat(parent.Get(), name.c_str(), flags | (created ? O_NOFOLLOW : 0)));
    if (folder.IsOpen() && created && Rules.Created) Rules.Created(folder.Get(), dir);
  }
  if (!folder.IsOpen()) {
    int error = errno;
    // With O_DIRECTORY the kernel calls a refused link "no folder"; it is told as the link it is.
    struct stat info {};
    if (error == ENOTDIR && Rules.NoFollow && lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) error = ELOOP;
    QNUtils::RaiseLastOSError(error);
  }
  return TFileDescriptor(folder.Release());
}

void ForceFolders(const std::string& Dir, mode_t Mode) {
  if (Dir.empty()) return;
  TFolderRules rules;
  rules.Mode = Mode;
  OpenFolder(Dir, rules);
}

void MakeSharedFolder(const std::string& Dir, mode_t Mode) {
  TFolderRules rules;
  rules.Mode = 0755;
  const std::string dir = WithoutTrailingSlash(Dir);
  rules.Created = [&](int Fd, const std::string& Path) {
    if (Path == dir && fchmod(Fd, Mode) != 0) QNUtils::RaiseLastOSError(errno);
  };
  OpenFolder(dir, rules);
}

void CheckPrivateFolder(int Fd, const std::string& Path) {
  struct stat info {};
  if (fstat(Fd, &info) != 0) QNUtils::RaiseLastOSError(errno);
  const bool owned = info.st_uid == geteuid() || info.st_uid == 0;
  if (!S_ISDIR(info.st_mode) || !owned || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw QNUtils::EOSError("The folder \"" + Path + "\" may be written by other users", EPERM);
  }
}

}  // namespace QNPlatform
