// The application's last-chance exception hook: an exception that no code handled is written to
// the technical log, with a symbolised stack, before the user sees it. Every program that links
// the core library gets the hook when the library loads.
// There is no application object on Linux, so this unit keeps the application's exception
// handler itself, and the hook reaches the two places where unhandled exceptions end up:
//  - a program's top-level catch and the GUI's event-loop handler call
//    ApplicationHandleException, which runs the handler in the application's slot (the hook,
//    unless the program replaced it);
//  - an exception that escapes a thread ends the process through std::terminate; the hook's
//    terminate handler logs it, with the stack of the throw (nothing was unwound), and then
//    hands over to the terminate handler installed before it, which shows it and aborts.
// Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace QNCore {

// A handler of the exceptions that no code handled.
using TExceptionEvent = std::function<void(void* Sender, const std::exception& E)>;

// The handler in the application's slot (empty when none).
TExceptionEvent GetApplicationOnException();
// A handler set after the hook replaces it: the hook then no longer logs.
void SetApplicationOnException(TExceptionEvent Handler);
// For an exception that no code handled: the handler in the application's slot, or the
// standard display when the slot is empty. The silent abort only ends what raised it: ignored.
void ApplicationHandleException(void* Sender, const std::exception& E);
// The standard display: "<class name>: <message>" on the standard error.
void ShowException(const std::exception& E);

// The stack of the calling thread, innermost frame first (the caller of StackTrace is frame 0,
// Skip frames are left out before it), at most 64 frames, one text per frame:
// "<function>+0x<offset> (<module>)" with the function demangled, or "?? (<module>+0x<offset>)"
// with the offset in the module when the module exports no name there (a program's own
// functions, unless it exports them: link programs with ENABLE_EXPORTS for their names).
std::vector<std::string> StackTrace(int Skip = 0);

class TLogExceptionHelper {
 public:
  TLogExceptionHelper() = delete;
  // Writes E to the technical log (the exception block, then "Stack trace:" and the frames of
  // the calling thread) and waits until the log has it; then calls the handler that was in the
  // application's slot when the hook was installed, or, without one, shows E the standard way.
  static void LogThenShowException(void* Sender, const std::exception& E);
};

// The library's load and unload: InstallExceptionHook saves the application's handler and the
// terminate handler and puts the hook's in their places (nothing when installed already);
// UninstallExceptionHook puts the saved ones back (the terminate handler only when the hook's
// is still the current one), nothing when not installed. Programs need not call them.
void InstallExceptionHook();
void UninstallExceptionHook();

}  // namespace QNCore
