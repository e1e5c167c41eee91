// Small routines the libraries and programs share: the installation folder, the registry
// values (our settings store) read and written like INI entries, long-path file access.
// All routines are re-entrant.
#pragma once

#include <string>
#include <string_view>

namespace QNUtils {

// Full path of the running program (/proc/self/exe): every program sits beside the libraries,
// so its folder is the installation folder.
std::string ModuleFileName();
// The installation folder, with a trailing "/"; base of every relative file name of the suite.
std::string ModuleBaseDir();

// The registry's two roots as the settings store sees them.
enum class TRootKey { LocalMachine, CurrentUser };

// Each call opens the store for one read or write. Readers never raise for a missing key or
// value: they return Default (and an integer that is not a decimal text gives Default too).
// Writers create the key and its parents.
std::string RegReadString(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName,
                          std::string_view Default);
int RegReadInteger(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, int Default);
void RegWriteString(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, std::string_view Value);
void RegWriteInteger(TRootKey RootKey, std::string_view KeyPath, std::string_view ValueName, int Value);

}  // namespace QNUtils
