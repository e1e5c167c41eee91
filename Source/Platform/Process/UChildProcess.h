// Running the system's own tools (shutdown, sleep inhibitor, service manager) as child processes
// with an argument vector, never through a shell. Safe for concurrent use: children are started
// with posix_spawn, every descriptor of ours is close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace QNPlatform {

// The full path of the program Name in the system's program folders (/usr/bin, /bin, /usr/sbin,
// /sbin), empty when none holds it. PATH is not searched: a daemon running as root must not run
// whatever a changed PATH puts first.
std::string FindSystemProgram(std::string_view Name);

// Starts Argv[0] (a full path) with Argv and the caller's environment, the child's signal mask
// and handlers reset. StdIn >= 0 becomes the child's standard input, else /dev/null; Output >= 0
// becomes its standard output and error, else it shares the caller's.
// Returns the child's pid, or -1 with errno set.
pid_t SpawnProgram(const std::vector<std::string>& Argv, int StdIn = -1, int Output = -1);
// Starts the program that the open descriptor ProgramFd holds, as SpawnProgram does (Argv[0] is
// only the name the program is given), through /proc/self/fd: what was checked through the
// descriptor is what runs, whatever its path names by then. The descriptor stays open in the
// child, where the interpreter of a script reads the script through it. REQUIRES: nobody has the
// file open for writing (the start fails with ETXTBSY otherwise). Returns the child's pid, or -1
// with errno set.
pid_t SpawnOpenProgram(int ProgramFd, const std::vector<std::string>& Argv);
// Waits for the child; its exit code, or -1 when it was killed or cannot be waited for.
int WaitProgram(pid_t Pid);
// Runs Argv as SpawnProgram does, with its standard output and error both into Output, and
// waits for its end: its exit code, or -1 when it could not be started (errno set) or did not end
// normally (errno 0). REQUIRES: the program leaves no child behind that keeps its output open
// (the call would wait for that one).
int RunProgram(const std::vector<std::string>& Argv, std::string& Output);

}  // namespace QNPlatform
