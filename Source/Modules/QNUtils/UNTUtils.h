// Operating-system services beyond plain file access: the user's identity as text, machine
// shutdown, a pipe for a child's output, computer and user names. Re-entrant.
#pragma once

#include <cstddef>
#include <string>

namespace QNUtils {

// A pipe whose read end does not block (the parent polls it) and whose write end is meant for
// a child's output; both ends close on exec unless the caller hands the write end over.
// Size 0 means 4096. False on failure, with errno set.
bool CreateAsyncPipe(int& ReadPipe, int& WritePipe, std::size_t Size = 0);

// The computer name; "Not detected!" when the system cannot tell.
std::string GetComputerName();
// The name of the account running the process; empty when the system cannot tell.
std::string GetCurrentUserName();

}  // namespace QNUtils
