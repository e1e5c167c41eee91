// TBackupSetJson: the backup-set descriptor, the text the server keeps as a set's name. A plain
// name means target RemoteOnly and local mode Version; otherwise a JSON object
// {"name":...,"target":"<TBackupTarget>"}, with ,"local":{"mode":"<TLocalBackupMode>"} for the
// targets LocalAndRemote and LocalOnly. Stateless.
#pragma once

#include <string>

namespace QNCore {

class TBackupSet;

class TBackupSetJson {
 public:
  TBackupSetJson() = delete;
  // Sets the set's name, target and local mode from Text. A text beginning with "{" is read as
  // JSON: "name" (default empty), "target" (default, and for a word that names no target,
  // RemoteOnly), "mode" (default, and for an unknown word, Version). A text that is no valid
  // JSON (written by clients that did not escape names) is read the tolerant way: each value
  // runs from the double quote right after its key's colon to the next double quote. Both must
  // be given.
  static void Parse(TBackupSet* BackupSet, const std::string& Text);
  // The bare name for target RemoteOnly (unless the name begins with "{", which would read back
  // as JSON), else the JSON object with the name escaped, so that no name can change the target
  // or the mode it is read back with.
  static std::string ToString(const TBackupSet& BackupSet);
};

}  // namespace QNCore
