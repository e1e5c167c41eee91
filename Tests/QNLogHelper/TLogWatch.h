// Reads the technical log of the test program. The log of the whole program goes to a folder of
// its own, chosen before the first line (the logger keeps its folder for the life of the process,
// whatever a test sets later). The logger writes on its own thread: a watch waits for a line
// with a bounded poll and looks only at lines written after the watch began.
#pragma once

#include <string>
#include <vector>

namespace QNLogHelperTests {

struct TLogLine {
  std::string Level;    // the level cut to 4 letters: "DEBU", "INFO", "WARN", "ERRO"
  std::string Message;  // as written (Windows-1252), without the end of line
};

// The current log file of the test program.
std::string ProcessLogFile();

class TLogWatch {
 public:
  // Writes a mark line of its own; later lines of any thread follow it in the file.
  TLogWatch();
  // Waits (at most 30 s) for a line after the mark whose message is Message, and returns the
  // lines from the mark up to that one, that one last; empty when it did not come.
  std::vector<TLogLine> WaitFor(const std::string& Message) const;
  // The level of the first line after the mark whose message is Message, waited for as above;
  // "" when it did not come.
  std::string LevelOf(const std::string& Message) const;

 private:
  std::string FMark;
};

}  // namespace QNLogHelperTests
