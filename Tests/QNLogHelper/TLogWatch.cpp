#include "QNLogHelper/TLogWatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "QNUtils/ULogger.h"
#include "QNUtils/UUtils.h"

namespace QNLogHelperTests {

namespace {

// Points the logger at a temporary data folder while it is created, before any test runs, and
// removes the folder after the last test.
class TProcessLog : public ::testing::Environment {
 public:
  TProcessLog() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qnlog-process-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    FRoot = pattern;
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("XDG_DATA_HOME", FRoot.c_str(), 1);
    QNUtils::TLogger::GetLogger();
    std::string program = QNUtils::ModuleFileName();
    program = program.substr(program.rfind('/') + 1);
    FFile = QNUtils::TLogger::GetLogDir() + "/" + program + ".00.log";
    if (saved) {
      setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  void TearDown() override {
    if (!FRoot.empty()) std::filesystem::remove_all(FRoot);
  }
  const std::string& File() const { return FFile; }

 private:
  std::string FRoot;
  std::string FFile;
};

TProcessLog* const ProcessLog = static_cast<TProcessLog*>(::testing::AddGlobalTestEnvironment(new TProcessLog));

// "YYYY-MM-DD HH:NN:SS:ZZZ LEVL [thread] message\r"
std::optional<TLogLine> ParseLine(const std::string& Line) {
  constexpr std::size_t LEVEL_AT = 24;
  const std::size_t bracket = Line.find("] ", LEVEL_AT);
  if (Line.size() < LEVEL_AT + 4 || bracket == std::string::npos) return std::nullopt;
  std::string message = Line.substr(bracket + 2);
  if (!message.empty() && message.back() == '\r') message.pop_back();
  return TLogLine{Line.substr(LEVEL_AT, 4), message};
}

std::vector<TLogLine> ReadLog() {
  std::ifstream file(ProcessLogFile(), std::ios::binary);
  std::vector<TLogLine> lines;
  for (std::string line; std::getline(file, line);) {
    if (auto parsed = ParseLine(line)) lines.push_back(std::move(*parsed));
  }
  return lines;
}

}  // namespace

std::string ProcessLogFile() { return ProcessLog->File(); }

TLogWatch::TLogWatch() {
  static std::atomic<int> count{0};
  FMark = "---- log watch " + std::to_string(++count) + " ----";
  QNUtils::TLogger::Info(std::string_view(FMark));
}

std::vector<TLogLine> TLogWatch::WaitFor(const std::string& Message) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    const std::vector<TLogLine> lines = ReadLog();
    bool marked = false;
    std::vector<TLogLine> after;
    for (const TLogLine& line : lines) {
      if (!marked) {
        marked = line.Message == FMark;
        continue;
      }
      after.push_back(line);
      if (line.Message == Message) return after;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TLogWatch::LevelOf(const std::string& Message) const {
  const std::vector<TLogLine> lines = WaitFor(Message);
  return lines.empty() ? "" : lines.back().Level;
}

}  // namespace QNLogHelperTests
