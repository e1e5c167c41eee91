// Starting a program as another user (the service starting its agent in each user's session).
// Only the forked child changes its user: the calling process keeps its identity, folder,
// environment and descriptors whatever fails. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Sessions/USessions.h"

namespace QNPlatform {

struct TUserAccount {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name, Home, Shell;
  std::vector<gid_t> Groups;  // supplementary groups, as initgroups would set them
};

// The account entry of Uid; nullopt when the system knows no such user.
std::optional<TUserAccount> LookupUserAccount(uid_t Uid);

// The environment of a fresh login of Account in Session, nothing taken from ours: HOME, USER,
// LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR (RuntimeBase/<uid>), XDG_SESSION_ID, XDG_SESSION_TYPE,
// DISPLAY, and WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS when their sockets exist.
std::vector<std::string> BuildUserEnvironment(const TUserAccount& Account, const TUserSession& Session,
                                              const std::string& RuntimeBase = "/run/user");

// Runs the program Exe with the argument vector Args (Args[0] is what the program sees as its
// name) as Account, with Environment, in a new process session, detached from us (no zombie is
// left; standard descriptors on /dev/null, none of ours inherited). True when the program was
// started; otherwise ErrorCode holds the errno of the step that failed. Without root (or the
// capabilities CAP_SETUID and CAP_SETGID) only the caller's own user can be started.
bool StartProcessAsUser(const TUserAccount& Account, const std::vector<std::string>& Environment,
                        const std::string& Exe, const std::vector<std::string>& Args, int& ErrorCode);

}  // namespace QNPlatform
