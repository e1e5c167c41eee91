// Operating-system services beyond plain file access: the user's identity as text, machine
// shutdown, a pipe for a child's output, computer and user names. Re-entrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QNUtils {

// The identity of the account running the process, where other systems give a SID: its uid in
// decimal ("1000"). Copies it with its terminating zero into Buffer when Size (in characters) is
// at least its length plus one, and then sets Size to that; otherwise false, Size unchanged.
bool GetCurrentUserSid(char* Buffer, std::size_t& Size);
// The same as text.
std::string CurrentUserSid();

// Asks the system to power the machine off (or restart it when Reboot) after Timeout seconds,
// showing Message to logged-in users; Force goes on although applications inhibit it. Only the
// local machine can be shut down: a MachineName other than empty, "localhost" or our own name
// gives false. False when the system refuses (no right to shut down, no tool).
bool ShutDown(std::string_view MachineName, std::string_view Message, unsigned Timeout, bool Force, bool Reboot);

// A pipe whose read end does not block (the parent polls it) and whose write end is meant for
// a child's output; both ends close on exec unless the caller hands the write end over.
// Size 0 means 4096. False on failure, with errno set.
bool CreateAsyncPipe(int& ReadPipe, int& WritePipe, std::size_t Size = 0);

// The computer name; "Not detected!" when the system cannot tell.
std::string GetComputerName();
// The name of the account running the process; empty when the system cannot tell.
std::string GetCurrentUserName();

}  // namespace QNUtils
