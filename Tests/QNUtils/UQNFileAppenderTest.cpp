#include "QNUtils/UQNFileAppender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Common/TTestFolder.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UUtils.h"

using namespace QNUtils;
using QNPlatform::TLogItem;
using QNPlatform::TLogLevel;

namespace {

std::string ProgramName() {
  const std::string file = ModuleFileName();
  return file.substr(file.rfind('/') + 1);  // the test program has no extension
}

// Sets a file's last-write time to a local date-time.
void SetLastWrite(const std::string& File, TDateTime Local) {
  const std::int64_t ms = DateTimeToUnixMSecs(LocalToUTC(Local));
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, File.c_str(), times, 0), 0);
}

TLogItem Item(std::string Message, TLogLevel Level = TLogLevel::Info, std::int64_t ThreadId = 0x1A2B) {
  TLogItem item;
  item.Level = Level;
  item.Message = std::move(Message);
  item.ThreadId = ThreadId;
  // 2026-03-05 07:08:09.045 local time.
  const std::int64_t ms = DateTimeToUnixMSecs(LocalToUTC(EncodeDateTime(2026, 3, 5, 7, 8, 9, 45)));
  item.TimeStamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  return item;
}

class FileAppender : public ::testing::Test {
 protected:
  FileAppender()
      : FAppender(31, 10240, FDir.Path() + "/log", {}, "%s.%2.2d.log", "%0:s %2:4.4s [%1:6x] %3:s") {
    FAppender.SetClock([this] { return FNow; });
    FAppender.Setup();
  }
  std::string Generation(int Index) const { return FAppender.GetLogFileName("", Index); }
  std::string Lines(int Index) const { return QNTests::ReadFile(Generation(Index)); }

  QNTests::TTempFolder FDir;
  TDateTime FNow = EncodeDateTime(2026, 3, 12, 0, 1);
  TQNFileAppender FAppender;
};

}  // namespace

TEST_F(FileAppender, FileNamesOfTheGenerations) {
  EXPECT_EQ(Generation(0), FDir.Path() + "/log/" + ProgramName() + ".00.log");
  EXPECT_EQ(Generation(31), FDir.Path() + "/log/" + ProgramName() + ".31.log");
  TQNFileAppender withPid(31, 10240, FDir.Path(), {TFileAppenderOption::IncludePID}, "%s.%2.2d.log", "%3:s");
  EXPECT_EQ(withPid.GetLogFileName("", 2),
            FDir.Path() + "/" + ProgramName() + Format("_pid_%6.6d", static_cast<int>(getpid())) + ".02.log");
}

TEST_F(FileAppender, LineFormatInTheAnsiCodePage) {
  FAppender.WriteLog(Item("first"));
  FAppender.WriteLog(Item("caf\xC3\xA9 100% \xE2\x82\xAC", TLogLevel::Warning, 0xABCDEF1));
  FAppender.WriteLog(Item("d", TLogLevel::Debug, 7));
  FAppender.WriteLog(Item("e", TLogLevel::Error, 7));
  FAppender.WriteLog(Item("f", TLogLevel::Fatal, 7));
  EXPECT_EQ(Lines(0),
            "2026-03-05 07:08:09:045 INFO [  1A2B] first\r\n"
            "2026-03-05 07:08:09:045 WARN [ABCDEF1] caf\xE9 100% \x80\r\n"
            "2026-03-05 07:08:09:045 DEBU [     7] d\r\n"
            "2026-03-05 07:08:09:045 ERRO [     7] e\r\n"
            "2026-03-05 07:08:09:045 FATA [     7] f\r\n");
}

TEST_F(FileAppender, AppendsToTheExistingFile) {
  FDir.Write("log/" + ProgramName() + ".00.log", "earlier line\r\n");
  SetLastWrite(Generation(0), EncodeDateTime(2026, 3, 11, 23, 59));  // yesterday
  FAppender.WriteLog(Item("x"));
  // A second writer of the same file (another instance of the program) adds after it.
  TQNFileAppender other(31, 10240, FDir.Path() + "/log", {}, "%s.%2.2d.log", "%3:s");
  other.SetClock([this] { return FNow; });
  other.WriteLog(Item("from the other instance"));
  FAppender.WriteLog(Item("y"));
  EXPECT_EQ(Lines(0),
            "earlier line\r\n2026-03-05 07:08:09:045 INFO [  1A2B] x\r\nfrom the other instance\r\n"
            "2026-03-05 07:08:09:045 INFO [  1A2B] y\r\n");
  EXPECT_FALSE(std::filesystem::exists(Generation(1)));
}

TEST_F(FileAppender, FileOfTheDayBeforeYesterdayRotatesBeforeTheLine) {
  FDir.Write("log/" + ProgramName() + ".00.log", "old\r\n");
  SetLastWrite(Generation(0), EncodeDateTime(2026, 3, 10, 23, 59));
  FAppender.WriteLog(Item("today"));
  EXPECT_EQ(Lines(1), "old\r\n#[ROTATE LOG 2026-03-12 00:01:00:000]\r\n");
  EXPECT_EQ(Lines(0), "#[START LOG 2026-03-12 00:01:00:000]\r\n2026-03-05 07:08:09:045 INFO [  1A2B] today\r\n");
}

TEST_F(FileAppender, DayDifferenceOfOneOrNegativeDoesNotRotate) {
  for (const TDateTime lastWrite : {EncodeDateTime(2026, 3, 11, 0, 0), EncodeDateTime(2026, 3, 12, 0, 0),
                                    EncodeDateTime(2026, 3, 20, 12, 0)}) {
    FDir.Write("log/" + ProgramName() + ".00.log", "old\r\n");
    SetLastWrite(Generation(0), lastWrite);
    TQNFileAppender appender(31, 10240, FDir.Path() + "/log", {}, "%s.%2.2d.log", "%3:s");
    appender.SetClock([this] { return FNow; });
    appender.WriteLog(Item("line"));
    EXPECT_EQ(Lines(0), "old\r\nline\r\n");
    EXPECT_FALSE(std::filesystem::exists(Generation(1)));
  }
}

TEST_F(FileAppender, LinePastTheSizeLimitEndsTheOldGeneration) {
  const std::string line = "2026-03-05 07:08:09:045 INFO [  1A2B] big\r\n";
  const off_t limit = 10240 * 1024;
  // A file that the line brings exactly to the limit is not rotated ...
  FDir.Write("log/" + ProgramName() + ".00.log", "");
  ASSERT_EQ(truncate(Generation(0).c_str(), limit - static_cast<off_t>(line.size())), 0);
  FAppender.WriteLog(Item("big"));
  EXPECT_EQ(std::filesystem::file_size(Generation(0)), static_cast<std::uintmax_t>(limit));
  EXPECT_FALSE(std::filesystem::exists(Generation(1)));
  // ... the next line takes it past the limit and ends it, followed by the marker.
  FAppender.WriteLog(Item("big"));
  const std::string marker = "#[ROTATE LOG 2026-03-12 00:01:00:000]\r\n";
  EXPECT_EQ(std::filesystem::file_size(Generation(1)), limit + line.size() + marker.size());
  const std::string old = Lines(1);
  EXPECT_EQ(old.substr(old.size() - line.size() - marker.size()), line + marker);
  EXPECT_EQ(Lines(0), "#[START LOG 2026-03-12 00:01:00:000]\r\n");
}

TEST_F(FileAppender, RotationShiftsThirtyOneGenerations) {
  for (int n = 0; n <= 31; ++n) FDir.Write("log/" + Format("%s.%2.2d.log", ProgramName(), n), Format("gen %d\r\n", n));
  SetLastWrite(Generation(0), EncodeDateTime(2026, 3, 1));
  FAppender.WriteLog(Item("new"));
  EXPECT_EQ(Lines(1), "gen 0\r\n#[ROTATE LOG 2026-03-12 00:01:00:000]\r\n");
  for (int n = 2; n <= 31; ++n) EXPECT_EQ(Lines(n), Format("gen %d\r\n", n - 1)) << n;
  EXPECT_FALSE(std::filesystem::exists(Generation(32)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir.Path() + "/log"), {}), 32);
}

TEST_F(FileAppender, FailedRotationLeavesTheWriterClosed) {
  TQNFileAppender appender(2, 10240, FDir.Path() + "/log", {}, "%s.%2.2d.log", "%3:s");
  appender.SetClock([this] { return FNow; });
  FDir.Write("log/" + ProgramName() + ".00.log", "old\r\n");
  SetLastWrite(Generation(0), EncodeDateTime(2026, 3, 1));
  // Generation 2, the oldest, cannot be deleted: it is a folder with content.
  std::filesystem::create_directories(Generation(2) + "/blocked");
  EXPECT_THROW(appender.WriteLog(Item("lost")), EInOutError);
  // The next line opens the current file again (now counted from the ROTATE line's write).
  appender.WriteLog(Item("next"));
  EXPECT_EQ(Lines(0), "old\r\n#[ROTATE LOG 2026-03-12 00:01:00:000]\r\nnext\r\n");
}

TEST(FileAppenderFolder, UnwritableFolderGivesAClearError) {
  QNTests::TTempFolder dir;
  const std::string blocker = dir.Write("file", "not a folder");
  TQNFileAppender appender(31, 10240, blocker + "/log", {}, "%s.%2.2d.log", "%3:s");
  EXPECT_THROW(appender.Setup(), EInOutError);
  try {
    appender.WriteLog(Item("lost"));
    FAIL() << "no error";
  } catch (const EInOutError& E) {
    EXPECT_NE(E.Message().find(blocker), std::string::npos) << E.Message();
  }
}

TEST(FileAppenderFolder, NeverWritesWhereAnotherUserCouldLeadTheLines) {
  namespace fs = std::filesystem;
  struct TCase {
    const char* What;
    std::function<void(const QNTests::TTempFolder& Dir)> Prepare;
  };
  const auto folderWithMode = [](mode_t Mode) {
    return [Mode](const QNTests::TTempFolder& Dir) {
      fs::create_directories(Dir / "log");
      ASSERT_EQ(chmod((Dir / "log").c_str(), Mode), 0);
    };
  };
  const TCase cases[] = {
      {"folder open to every user", folderWithMode(0777)},
      {"folder open to every user, sticky as /tmp", folderWithMode(01777)},
      {"folder writable by its group", folderWithMode(0775)},
      {"folder is a link",
       [](const QNTests::TTempFolder& Dir) {
         fs::create_directories(Dir / "elsewhere");
         fs::create_directory_symlink(Dir / "elsewhere", Dir / "log");
       }},
      {"current file is a link",
       [](const QNTests::TTempFolder& Dir) {
         fs::create_directories(Dir / "log");
         fs::create_symlink(Dir / "target", Dir / ("log/" + ProgramName() + ".00.log"));
       }},
  };
  for (const TCase& c : cases) {
    QNTests::TTempFolder dir;
    dir.Write("target", "untouched");
    c.Prepare(dir);
    TQNFileAppender appender(31, 10240, dir / "log", {}, "%s.%2.2d.log", "%3:s");
    EXPECT_THROW(appender.WriteLog(Item("lost")), EInOutError) << c.What;
    EXPECT_EQ(QNTests::ReadFile(dir / "target"), "untouched") << c.What;
    EXPECT_FALSE(fs::exists(dir / "log/" + ProgramName() + ".00.log") && !fs::is_symlink(dir / "log/" + ProgramName() + ".00.log"))
        << c.What;
  }
}

TEST_F(FileAppender, FolderRemovedWhileRunningIsMadeAgainByTheNextLine) {
  FAppender.WriteLog(Item("first"));
  FAppender.TearDown();
  std::filesystem::remove_all(FDir.Path() + "/log");
  FAppender.WriteLog(Item("second"));
  EXPECT_EQ(Lines(0), "2026-03-05 07:08:09:045 INFO [  1A2B] second\r\n");
}

TEST_F(FileAppender, AnotherInstancesRotationIsFollowedNotRepeated) {
  // Two instances of one program, with a limit of 1 KB: the first one's rotation leaves the
  // second writing into generation 1, which it must not rotate once more.
  TQNFileAppender first(31, 1, FDir.Path() + "/log", {}, "%s.%2.2d.log", "%3:s");
  TQNFileAppender second(31, 1, FDir.Path() + "/log", {}, "%s.%2.2d.log", "%3:s");
  first.SetClock([this] { return FNow; });
  second.SetClock([this] { return FNow; });
  second.WriteLog(Item("second starts"));
  first.WriteLog(Item(std::string(1100, 'x')));
  second.WriteLog(Item("second goes on"));
  EXPECT_EQ(Lines(0), "#[START LOG 2026-03-12 00:01:00:000]\r\nsecond goes on\r\n");
  EXPECT_EQ(Lines(1).substr(0, 15), "second starts\r\n");
  EXPECT_FALSE(std::filesystem::exists(Generation(2)));
}
