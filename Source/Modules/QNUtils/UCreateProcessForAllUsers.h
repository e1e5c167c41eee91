// Starting a program once in every interactive user session of the machine: the scheduler
// service starts its tray agent so. Thread-safe; only the started children change user.
#pragma once

#include <string>
#include <vector>

#include "Platform/Sessions/USessions.h"

namespace QNUtils {

// Starts Exe with the arguments Params (an argument vector, never a shell line) as the user of
// every session that is active or online (logged in, not in the foreground), of class "user"
// (greeters, lock screens and background sessions have no one to show it to) and with a user.
// Returns how many processes were started; never raises. Without root (or the capabilities to
// change user and groups) only the sessions of the caller's own user can be served; the others
// are skipped with a Warning line.
int CreateProcessForAllUsers(const std::string& Exe, const std::vector<std::string>& Params = {});
// The same over the sessions of Sessions.
int CreateProcessForAllUsers(const std::string& Exe, const std::vector<std::string>& Params,
                             const QNPlatform::ISessionSource& Sessions);

// Whether CreateProcessForAllUsers serves Session.
bool IsInteractiveUserSession(const QNPlatform::TUserSession& Session);

}  // namespace QNUtils
