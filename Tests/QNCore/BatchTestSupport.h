// What the batch runner and engine suites share: an appender that records the diary lines of a
// batch as the context hands them out (any thread).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/UMessages.h"

namespace QNCoreTest {

struct TDiaryLine {
  QNLogHelper::TSeverity Severity;
  std::string Message;
  bool Notify;
  bool operator==(const TDiaryLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& Out, const TDiaryLine& Line) {
  return Out << "{" << Line.Severity << ", \"" << Line.Message << "\", " << (Line.Notify ? "notify" : "-") << "}";
}

class TRecordingAppender final : public QNLogHelper::IAppender {
 public:
  void Append(QNLogHelper::TSeverity Severity, const std::string& Message, std::int32_t, bool Notify) override {
    std::lock_guard guard(FLock);
    FLines.push_back({Severity, Message, Notify});
  }
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}

  std::vector<TDiaryLine> Lines() const {
    std::lock_guard guard(FLock);
    return FLines;
  }
  // Lines whose message is Message exactly.
  int Count(const std::string& Message) const {
    std::lock_guard guard(FLock);
    return static_cast<int>(std::count_if(FLines.begin(), FLines.end(),
                                          [&](const TDiaryLine& Line) { return Line.Message == Message; }));
  }
  // The position of the first line whose message is Message; -1 when none.
  int IndexOf(const std::string& Message) const {
    std::lock_guard guard(FLock);
    for (std::size_t i = 0; i < FLines.size(); ++i)
      if (FLines[i].Message == Message) return static_cast<int>(i);
    return -1;
  }

 private:
  mutable std::mutex FLock;
  std::vector<TDiaryLine> FLines;
};

}  // namespace QNCoreTest
