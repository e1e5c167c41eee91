// The test form skinned on a real X display (Xvfb), saved as screenshots under "screenshots" in
// the build folder and checked by probes: pixel colours, non-blank areas and sizes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cstdlib>
#include <filesystem>

#include "Common/TTestChild.h"
#include "QNSkin/TSkinFixture.h"
#include "QNSkin/TSkinTestForms.h"
#include "QNUtils/UUtils.h"

extern char** environ;

namespace QNTests {
namespace {

// The Xvfb program on the PATH, or "".
std::string FindXvfb() {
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

TEST(SkinScreenshot, TheTestFormSkinnedTwiceOnARealDisplay) {
  const std::string xvfb = FindXvfb();
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  TXvfb display(xvfb);
  ASSERT_FALSE(display.Display().empty()) << "Xvfb did not start";
  TTestChild child("TSkinTest.DISABLED_ScreenshotsOfTheSkinnedForm",
                   {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.Display(),
                    "QN_SCREENSHOT_NAME=SkinScreenshot.TheTestFormSkinnedTwiceOnARealDisplay"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0);
}

// Lets the display catch up with what was painted.
void Settle() {
  QDeadlineTimer settle(300);
  while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Runs the event loop until Window is shown on the display and painted.
void WaitShown(QWidget& Window) {
  Window.show();
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired() && !(Window.windowHandle() && Window.windowHandle()->isExposed())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_TRUE(Window.windowHandle() && Window.windowHandle()->isExposed()) << "the window was never shown";
  Settle();
}

// What the display shows of Window, saved as screenshots/<test>-<Step>.png in the build folder.
QImage Screenshot(QWidget& Window, const std::string& Step) {
  const QImage shot = Window.screen()->grabWindow(Window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  const std::string folder = QNUtils::ModuleBaseDir() + "../screenshots/";
  std::filesystem::create_directories(folder);
  const char* name = std::getenv("QN_SCREENSHOT_NAME");
  const std::string file = folder + (name ? name : "SkinScreenshot") + "-" + Step + ".png";
  EXPECT_TRUE(shot.save(QString::fromStdString(file))) << file;
  return shot;
}

// Where Control is in the window's picture.
QRect AreaOf(QWidget& Window, QWidget* Control) {
  return QRect(Control->mapTo(&Window, QPoint(0, 0)), Control->size());
}

// Height of the box around the pixels close to Colour in Area: the height of coloured text.
int InkHeight(const QImage& Image, const QRect& Area, const QColor& Colour) {
  int top = -1, bottom = -1;
  for (int y = Area.top(); y <= Area.bottom(); ++y) {
    if (CountPixels(Image, QRect(Area.left(), y, Area.width(), 1), Colour) == 0) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  return top < 0 ? 0 : bottom - top + 1;
}

// Pixels darker than the window's background: text drawn in the default colour.
int DarkPixels(const QImage& Image, const QRect& Area) {
  int count = 0;
  const QRect inside = Area.intersected(Image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) count += Image.pixelColor(x, y).lightness() < 110;
  }
  return count;
}

TEST_F(TSkinTest, DISABLED_ScreenshotsOfTheSkinnedForm) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  TTestDataModule module;
  module.SkinManager->SetFileName(Skin("SkinA.skn"));
  module.SkinManager->SetActive(true);
  TTestForm form;  // finds the manager when loaded and is skinned at once
  ASSERT_NO_FATAL_FAILURE(WaitShown(form));
  const QImage a = Screenshot(form, "skin-a");
  EXPECT_EQ(a.size(), form.size() * form.devicePixelRatio());
  EXPECT_EQ(form.windowTitle(), TEST_CAPTION);  // Xvfb draws no title bars: the caption is a property
  const QRect title = AreaOf(form, form.LabTitle), button = AreaOf(form, form.BtnOk);
  const QRect infoX = AreaOf(form, form.FrameX->LabInfo), infoY = AreaOf(form, form.FrameY->LabInfo);
  EXPECT_GT(CountPixels(a, title, Qt::red), 20) << "the title in the skin font's colour";
  const int heightA = InkHeight(a, title, Qt::red);
  EXPECT_GE(heightA, 14) << "20 points at 96 dots per inch";
  EXPECT_GT(CountPixels(a, button, Qt::blue), 100) << "the glyph";
  EXPECT_EQ(form.FrameX->LabInfo->text(), "Info X");
  EXPECT_GT(DarkPixels(a, infoX), 10) << "FrameX.LabInfo.Caption drawn";
  EXPECT_EQ(DarkPixels(a, infoY), 0) << "FrameY's label has no caption";

  // A second skin re-skins the open form.
  module.SkinManager->SetFileName(Skin("SkinB.skn"));
  Settle();
  const QImage b = Screenshot(form, "skin-b");
  EXPECT_EQ(form.windowTitle(), "Skin B");
  // The smaller title moved the controls below it.
  const QRect titleB = AreaOf(form, form.LabTitle), buttonB = AreaOf(form, form.BtnOk);
  EXPECT_GT(CountPixels(b, titleB, QColor(0, 128, 0)), 20) << "the title in the new colour";
  EXPECT_EQ(CountPixels(b, titleB, Qt::red), 0);
  EXPECT_LT(InkHeight(b, titleB, QColor(0, 128, 0)), heightA) << "12 points is smaller than 20";
  EXPECT_GT(CountPixels(b, buttonB, Qt::red), 100) << "the new glyph";
  EXPECT_LT(CountPixels(b, buttonB, Qt::blue), 10);
  EXPECT_EQ(form.FrameX->LabInfo->text(), "Info B");
  EXPECT_GT(DarkPixels(b, infoX), 10);
}

}  // namespace
}  // namespace QNTests
