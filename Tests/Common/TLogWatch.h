// Reads the technical log of the test program. The log of the whole program goes to a folder of
// its own, chosen before the first test (the logger keeps its folder for the life of the
// process, whatever a test sets later), so every process, a child started by a test too, writes
// a log of its own. The logger writes on its own thread: a watch waits for lines with a bounded
// poll and looks only at lines written after the watch began. A watch is used by one thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QNUtils/ULogger.h"
#include "QNUtils/UUtils.h"

namespace QNTests {

struct TLogLine {
  std::string Level;    // the level cut to 4 letters: "DEBU", "INFO", "WARN", "ERRO"
  std::string Message;  // as written (Windows-1252), without the end of line
};

// Points the logger at a data folder of the process while it is created, before the first
// test. The logger writes its closing line after the last test, at the end of the process, and
// so makes the folder again after any removal here: each process removes instead the folders
// left by processes that have ended.
class TProcessLog : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("quenlar-test-logs-" + std::to_string(geteuid()));
    RemoveEnded(base);
    std::error_code failed;
    std::filesystem::create_directories(base, failed);
    FRoot = (base / std::to_string(getpid())).string();
    std::filesystem::remove_all(FRoot, failed);  // an ended process of the same number
    if (!std::filesystem::create_directory(FRoot, failed)) return;
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("XDG_DATA_HOME", FRoot.c_str(), 1);
    // The time zone is read once, here, before any thread of ours: the C library guards its
    // first reading with a lock of its own that the thread sanitizer cannot see.
    tzset();
    QNUtils::TLogger::GetLogger();
    const std::string program = QNUtils::ModuleFileName();
    FFile =
        QNUtils::TLogger::GetLogDir() + "/" + program.substr(program.rfind('/') + 1) + ".00.log";
    // The writer's thread reads the environment while it opens the file, and tests change the
    // environment: it must have opened it before the first test.
    QNUtils::TLogger::Info("test program log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code missing;
    while (std::filesystem::file_size(FFile, missing) == 0 || missing) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (saved) {
      setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  const std::string& File() const { return FFile; }

 private:
  // The folders under Base named after a process that no longer runs.
  static void RemoveEnded(const std::filesystem::path& Base) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(Base, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.size() > 9 ||
          name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      if (kill(static_cast<pid_t>(std::stol(name)), 0) != 0 && errno == ESRCH) {
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
  }

  std::string FRoot;
  std::string FFile;
};

inline TProcessLog* const ProcessLog =
    static_cast<TProcessLog*>(::testing::AddGlobalTestEnvironment(new TProcessLog));

// The current log file of the test program.
inline std::string ProcessLogFile() {
  return ProcessLog->File();
}

// A line "YYYY-MM-DD HH:NN:SS:ZZZ LEVL [thread] message\r"; nothing when it has not that form.
inline std::optional<TLogLine> ParseLogLine(const std::string& Line) {
  constexpr std::size_t LEVEL_AT = 24;
  const std::size_t bracket = Line.find("] ", LEVEL_AT);
  if (Line.size() < LEVEL_AT + 4 || bracket == std::string::npos) return std::nullopt;
  std::string message = Line.substr(bracket + 2);
  if (!message.empty() && message.back() == '\r') message.pop_back();
  return TLogLine{Line.substr(LEVEL_AT, 4), message};
}

class TLogWatch {
 public:
  // Writes a mark line of its own; later lines of any thread follow it in the file.
  TLogWatch() {
    static std::atomic<int> count{0};
    FMark = "---- log watch " + std::to_string(++count) + " ----";
    QNUtils::TLogger::Info(std::string_view(FMark));
  }

  // Waits (at most 30 s) for a line after the mark whose message is Message, and returns the
  // lines from the mark up to that one, that one last; empty when it did not come.
  std::vector<TLogLine> WaitFor(const std::string& Message) const {
    std::vector<TLogLine> found;
    Poll([&](const std::vector<TLogLine>& Lines) {
      for (std::size_t i = 0; i < Lines.size(); ++i) {
        if (Lines[i].Message == Message) {
          found.assign(Lines.begin(), Lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The level of the first line after the mark whose message is Message, waited for as above;
  // "" when it did not come.
  std::string LevelOf(const std::string& Message) const {
    const std::vector<TLogLine> lines = WaitFor(Message);
    return lines.empty() ? "" : lines.back().Level;
  }

  // The lines after the mark at Level ("WARN", "ERRO" ...) whose message ends with Message, once
  // at least Count of them are there or after 30 s.
  std::vector<TLogLine> Lines(const std::string& Level, const std::string& Message,
                              std::size_t Count = 1) const {
    std::vector<TLogLine> found;
    Poll([&](const std::vector<TLogLine>& Lines) {
      found.clear();
      for (const TLogLine& line : Lines) {
        if (line.Level == Level && line.Message.ends_with(Message)) found.push_back(line);
      }
      return found.size() >= Count;
    });
    return found;
  }

 private:
  // Reads the lines after the mark until Done takes them or the time is up.
  template <class F>
  void Poll(F Done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Done(SinceMark()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<TLogLine> SinceMark() const {
    std::ifstream file(ProcessLogFile(), std::ios::binary);
    std::vector<TLogLine> lines;
    bool marked = false;
    for (std::string text; std::getline(file, text);) {
      const std::optional<TLogLine> line = ParseLogLine(text);
      if (!line) continue;
      if (marked) {
        lines.push_back(*line);
      } else {
        marked = line->Message == FMark;
      }
    }
    return lines;
  }

  std::string FMark;
};

}  // namespace QNTests
