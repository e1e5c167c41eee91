// Where the suite's folders lie and how they are made: the folder roots that the environment
// names (machine data, run, user data and configuration, temporary), the home folder, path
// splitting, and the making and opening of folders. One piece for every unit, so that the diary,
// the locks, the settings store and the logs agree on each folder and on its modes.
// All functions are safe for concurrent use; the environment is read at each call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Process/UFileDescriptor.h"

namespace QNPlatform {

// Path without its trailing slashes; "/" stays "/".
std::string WithoutTrailingSlash(std::string_view Path);
// The folder of Path, trailing slashes ignored: "/a/b" and "/a/b/" give "/a", "/a" gives "/",
// a bare name gives ".".
std::string FolderOf(std::string_view Path);
// The last name of Path, trailing slashes ignored: "/a/b/" gives "b", "/" gives "/".
std::string NameOf(std::string_view Path);

// The variable Name when it is set and not empty, else Default.
std::string EnvOr(const char* Name, std::string_view Default);
// The variable Name when it holds an absolute path, else "": the base directory rules ignore a
// relative one.
std::string EnvFolder(const char* Name);

// An account of the user database.
struct TAccount {
  std::string Name;
  std::string Home;
  uid_t Uid = 0;
  gid_t Gid = 0;
};
// The account of Uid (getpwuid_r): 0, or the error (ENOENT when there is none).
int FindAccount(uid_t Uid, TAccount& Account);
// Every account of the user database, each uid once, in the database's order (the scheduler
// reads every user's settings root). Safe for concurrent use.
std::vector<TAccount> ListAccounts();

// The home folder: $HOME when it is an absolute path, else the account's home from the user
// database (a program started without an environment still finds its own folders, never a
// shared one); "" when neither tells.
std::string HomeDir();
// The machine's data folder: $QUENLAR_MACHINE_DIR, default "/var/lib/quenlar".
std::string MachineDataDir();
// The machine-wide run folder: $QUENLAR_RUN_DIR, default "/run/quenlar".
std::string RunDir();
// The user's data folder: $XDG_DATA_HOME, else "<home>/.local/share"; "" without a home.
std::string UserDataDir();
// The user's configuration folder: $XDG_CONFIG_HOME, else "<home>/.config"; "" without a home.
std::string UserConfigDir();
// The user's folder of data that can be made again: $XDG_CACHE_HOME, else "<home>/.cache"; ""
// without a home.
std::string UserCacheDir();
// The session's runtime folder: $XDG_RUNTIME_DIR; "" when the session has none.
std::string RuntimeDir();
// The temporary folder: $TMPDIR, default "/tmp".
std::string TempDir();

// How OpenFolder makes and opens a folder.
struct TFolderRules {
  // Mode of every folder created, less the umask.
  mode_t Mode = 0777;
  // A link in the folder's own place is refused (ELOOP); links above it are followed.
  bool NoFollow = false;
  // Called with each folder (descriptor and path) in which a missing folder is about to be
  // created; may raise to refuse it.
  std::function<void(int Fd, const std::string& Path)> BeforeCreatingIn;
  // Called with each folder this call created.
  std::function<void(int Fd, const std::string& Path)> Created;
};

// Opens the folder Dir for use with the *at calls, creating it and its missing parents first.
// Raises QNUtils::EOSError (with the errno) when a folder cannot be made or opened, or when Dir
// or a parent is no folder.
TFileDescriptor OpenFolder(const std::string& Dir, const TFolderRules& Rules = {});
// Creates Dir and its missing parents (Mode less the umask); an existing folder is no error.
// Raises QNUtils::EOSError as OpenFolder.
void ForceFolders(const std::string& Dir, mode_t Mode = 0777);
// A folder that several users share: missing parents are created with 0755 (less the umask),
// Dir itself, when missing, with exactly Mode (for example 01777), whatever the umask, which
// would otherwise keep other users out. An existing Dir is left as it is. Raises QNUtils::EOSError.
void MakeSharedFolder(const std::string& Dir, mode_t Mode);
// Checks that the open folder Fd (at Path, for the message) is one that no other user may
// write: it belongs to the calling user or to root, and neither its group nor others may write
// it. Raises QNUtils::EOSError (EPERM) naming the folder otherwise.
void CheckPrivateFolder(int Fd, const std::string& Path);

}  // namespace QNPlatform
