// Runs a console program with an argument vector (no shell), reads its standard output and error
// line by line through non-blocking pipes, and stops it when it stays silent too long or, when
// asked, runs too long: the program and the processes it started are then killed and reaped.
// What it leaves running in its process group when it ends is killed too. Execute blocks the
// calling thread; one thread uses an object.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace QNShellHelper {

using TConsoleEvent = std::function<void(const std::string& OutputLine)>;

class TConsoleApp {
 public:
  // What Execute returns when the program was stopped by the time-out.
  static constexpr int STILL_ACTIVE = 259;
  static constexpr int DefaultTimeoutMs = 180000;
  // Longer lines are cut: a program's output must not grow memory without bound.
  static constexpr std::size_t MaxLineLength = 64 * 1024;

  TConsoleApp(std::string ApplicationPathName, std::vector<std::string> Parameters);
  TConsoleApp(const TConsoleApp&) = delete;
  TConsoleApp& operator=(const TConsoleApp&) = delete;

  // Called with each line, without its line end (carriage returns are dropped).
  TConsoleEvent OnStdOutLine;
  TConsoleEvent OnStdErrLine;
  // Optional lists that collect the lines.
  void SetAppStdOut(std::vector<std::string>* List) { FAppStdOut = List; }
  void SetAppStdErr(std::vector<std::string>* List) { FAppStdErr = List; }
  // The longest time without output nor end of the program.
  void SetTimeoutMs(int Value) { FTimeoutMs = Value; }
  // The longest time the program may run at all, output or not; 0 (the default) for no limit.
  void SetTotalTimeoutMs(int Value) { FTotalTimeoutMs = Value; }

  // Runs the program and returns its exit code (128 + signal when a signal ended it), or
  // STILL_ACTIVE after a time-out (logged at Warning). What the program wrote until its end is
  // read. Raises EOSError when the program cannot be started or waited for; neither the program
  // nor what it left in its process group outlives the call.
  int Execute();

 private:
  struct TStream;
  void Emit(TStream& Stream);
  void Take(TStream& Stream, const char* Data, std::size_t Size);

  std::string FApplicationPathName;
  std::vector<std::string> FParameters;
  std::vector<std::string>* FAppStdOut = nullptr;
  std::vector<std::string>* FAppStdErr = nullptr;
  int FTimeoutMs = DefaultTimeoutMs;
  int FTotalTimeoutMs = 0;
};

}  // namespace QNShellHelper
