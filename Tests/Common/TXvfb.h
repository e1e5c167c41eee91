// For GUI tests that need real windows: an Xvfb display of the test's own, a child of the test
// program that runs a disabled test on it, and the screenshots such a child saves under
// "screenshots" in the build folder, which its probes then check (pixel colours, sizes).
// UI thread only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Common/TTestChild.h"
#include "QNUtils/UUtils.h"

extern char** environ;

namespace QNTests {

// The Xvfb program on the PATH, or "".
inline std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

// A display of the test's own: Xvfb on the first free number, which it reports (-displayfd);
// ended with the object.
class TXvfb {
 public:
  explicit TXvfb(const std::string& Program) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);  // the copy loses O_CLOEXEC
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = Program;
    std::vector<std::string> args = {program, "-displayfd", "3", "-screen", "0", "640x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    // The number comes as a line once the server listens.
    std::string number;
    pollfd wait{report[0], POLLIN, 0};
    char c;
    while (FPid > 0 && poll(&wait, 1, 30000) == 1 && read(report[0], &c, 1) == 1 && c != '\n') number += c;
    close(report[0]);
    if (!number.empty()) FDisplay = ":" + number;
  }
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  ~TXvfb() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // ":N", or "" when the server did not start.
  const std::string& Display() const { return FDisplay; }

 private:
  pid_t FPid = -1;
  std::string FDisplay;
};

// The body of a test that runs ChildTest ("Suite.DISABLED_Name") on an Xvfb of its own, with
// its screenshots named after ScreenshotName; skipped when Xvfb is not installed.
#define QN_RUN_ON_XVFB(ChildTest, ScreenshotName)                                              \
  do {                                                                                       \
    const std::string xvfb = ::QNTests::FindXvfb();                                          \
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";                               \
    ::QNTests::TXvfb display(xvfb);                                                          \
    ASSERT_FALSE(display.Display().empty()) << "Xvfb did not start";                         \
    ::QNTests::TTestChild child(ChildTest, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.Display(), \
                                            std::string("QN_SCREENSHOT_NAME=") + ScreenshotName}); \
    ASSERT_TRUE(child.Started());                                                            \
    EXPECT_EQ(child.Wait(), 0);                                                              \
  } while (false)

// Lets the display catch up with what was painted.
inline void Settle() {
  QDeadlineTimer settle(300);
  while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Runs the event loop until Window is shown on the display and painted.
inline void WaitShown(QWidget& Window) {
  Window.show();
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired() && !(Window.windowHandle() && Window.windowHandle()->isExposed())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_TRUE(Window.windowHandle() && Window.windowHandle()->isExposed()) << "the window was never shown";
  Settle();
}

// What the display shows of Window, saved as screenshots/<name>-<Step>.png in the build folder
// (the name from QN_SCREENSHOT_NAME, else DefaultName).
inline QImage Screenshot(QWidget& Window, const std::string& Step, const char* DefaultName = "Screenshot") {
  const QImage shot = Window.screen()->grabWindow(Window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  const std::string folder = QNUtils::ModuleBaseDir() + "../screenshots/";
  std::filesystem::create_directories(folder);
  const char* name = std::getenv("QN_SCREENSHOT_NAME");
  const std::string file = folder + (name ? name : DefaultName) + "-" + Step + ".png";
  EXPECT_TRUE(shot.save(QString::fromStdString(file))) << file;
  return shot;
}

// Where Control is in the window's picture.
inline QRect AreaOf(QWidget& Window, QWidget* Control) {
  return QRect(Control->mapTo(&Window, QPoint(0, 0)), Control->size());
}

}  // namespace QNTests
