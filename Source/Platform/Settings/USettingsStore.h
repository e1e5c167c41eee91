// The settings store that stands in for the registry: one file per root (the machine's, each
// user's), whose sections are key paths and whose values are texts. Readers never lock and never
// see a half-written file; writers serialise on a lock file and replace the file by a rename.
// Stores are safe for concurrent use from several threads and processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Settings/USettingsTree.h"
#include "QNUtils/UExceptions.h"

namespace QNPlatform {

// A store that cannot be read or written (permissions, a full disk, a file too large to be ours).
QN_DECLARE_EXCEPTION(ERegistryException, QNUtils::Exception);

class ISettingsStore {
 public:
  ISettingsStore() = default;
  ISettingsStore(const ISettingsStore&) = delete;
  ISettingsStore& operator=(const ISettingsStore&) = delete;
  virtual ~ISettingsStore() = default;

  // The whole content as it is now. A store that does not exist yet is empty.
  // Raises ERegistryException when the store exists but cannot be read.
  virtual TSettingsTree Snapshot() const = 0;
  // Applies the batch under the store's write lock: concurrent writers lose no change, and
  // readers see the content before or after the whole batch. Raises ERegistryException.
  virtual void Write(const TSettingsBatch& Batch) = 0;

  // One-call conveniences over Snapshot and Write (each reads or rewrites the store once).
  std::optional<std::string> ReadString(std::string_view KeyPath, std::string_view Name) const {
    return Snapshot().ReadString(KeyPath, Name);
  }
  bool ValueExists(std::string_view KeyPath, std::string_view Name) const {
    return Snapshot().ValueExists(KeyPath, Name);
  }
  bool KeyExists(std::string_view KeyPath) const { return Snapshot().KeyExists(KeyPath); }
  std::vector<std::string> GetKeyNames(std::string_view KeyPath) const { return Snapshot().GetKeyNames(KeyPath); }
  std::vector<std::string> GetValueNames(std::string_view KeyPath) const {
    return Snapshot().GetValueNames(KeyPath);
  }
  void WriteString(std::string_view KeyPath, std::string_view Name, std::string_view Value) {
    Write(TSettingsBatch().WriteString(KeyPath, Name, Value));
  }
  void DeleteValue(std::string_view KeyPath, std::string_view Name) {
    Write(TSettingsBatch().DeleteValue(KeyPath, Name));
  }
  void DeleteKey(std::string_view KeyPath) { Write(TSettingsBatch().DeleteKey(KeyPath)); }
};

// The user whose files a store holds (a user's root opened by the scheduler, which runs as root).
struct TStoreOwner {
  uid_t Uid;
  gid_t Gid;
};

// A store in one file. Mode is applied to every file the store writes (0600 for a user's
// settings, which only that user and root may read). A write opens the store's folder once and
// locks, reads, creates and renames relative to it. With an Owner, a process running as root
// writes only when that folder is no link and belongs to Owner, creates a missing folder only
// inside one of Owner's (a link in a user's home cannot lead the write elsewhere, not even when
// swapped in during the write), and gives every file and folder it creates to Owner, so that
// the user can still write them. The store file itself is never read through a link.
// A private store (Mode without group or other bits) holds secrets: every read (writes read
// first) checks the file it opened and its folder. Both must belong to the store's user (Owner,
// else the process's user), or the read raises ERegistryException; group or other permissions
// on them are removed (file 0600, folder 0700) with a notice (SetSettingsNoticeHandler).
class TFileSettingsStore : public ISettingsStore {
 public:
  explicit TFileSettingsStore(std::string FileName, mode_t Mode = 0644, std::optional<TStoreOwner> Owner = {});
  TSettingsTree Snapshot() const override;
  void Write(const TSettingsBatch& Batch) override;
  const std::string& FileName() const { return FFileName; }

 private:
  // The user whose file a private store must be; none for a store others may read.
  std::optional<uid_t> PrivateOwner() const;

  std::string FFileName;
  mode_t FMode;
  std::optional<TStoreOwner> FOwner;
};

// The fake for tests of code above the store: the same semantics, in memory.
class TMemorySettingsStore : public ISettingsStore {
 public:
  TSettingsTree Snapshot() const override;
  void Write(const TSettingsBatch& Batch) override;

 private:
  mutable std::mutex FLock;
  TSettingsTree FTree;
};

// Receives the stores' notices (a private file or folder made private again); without a handler
// they are dropped. The layer has no log of its own: the modules route them to theirs.
// Safe for concurrent use.
void SetSettingsNoticeHandler(std::function<void(const std::string&)> Handler);

// The name of a root's store file in its folder.
inline constexpr const char* SETTINGS_FILE_NAME = "settings.ini";

// Machine root: $QUENLAR_MACHINE_DIR, default "/var/lib/quenlar".
std::string MachineSettingsDir();
// Current user's root: $XDG_CONFIG_HOME/quenlar, default ~/.config/quenlar.
std::string UserSettingsDir();
// Another user's root, from that user's home folder (its default configuration folder).
std::string UserSettingsDirOf(const std::string& Home);

std::unique_ptr<ISettingsStore> OpenMachineSettings();
std::unique_ptr<ISettingsStore> OpenUserSettings();
// The root of the user Uid (the scheduler reads and writes every user's settings), owned by
// that user; Home empty means the home folder of the user's account entry. Raises
// ERegistryException for an unknown uid.
std::unique_ptr<ISettingsStore> OpenUserSettingsOf(uid_t Uid, const std::string& Home = {});

}  // namespace QNPlatform
