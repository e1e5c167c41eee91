#include "QNUtils/UUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "Platform/Power/UPower.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UNTUtils.h"

using namespace QNUtils;

namespace {

// Another process that holds the file Path with the lock Lock ("flock", or a record lock
// "read|write <start> <length>"), until the holder is destroyed.
class TOtherProcessHolder {
 public:
  TOtherProcessHolder(const std::string& Path, const std::string& Lock)
      : FChild("DISABLED_UUtilsChild.HoldsALock", {"QN_TEST_FILE=" + Path, "QN_TEST_LOCK=" + Lock}) {
    EXPECT_TRUE(FChild.WaitForSignal()) << "the holder could not take its lock";
  }
  ~TOtherProcessHolder() {
    FChild.Signal();
    EXPECT_EQ(FChild.Wait(), 0);
  }

 private:
  QNTests::TTestChild FChild;
};

}  // namespace

TEST(DISABLED_UUtilsChild, HoldsALock) {
  const int fd = open(QNTests::ChildParameter("QN_TEST_FILE").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string lock = QNTests::ChildParameter("QN_TEST_LOCK");
  if (lock == "flock") {
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
  } else {
    char type[8] = {};
    long start = 0, length = 0;
    ASSERT_EQ(std::sscanf(lock.c_str(), "%7s %ld %ld", type, &start, &length), 3) << lock;
    struct flock record {};
    record.l_type = std::string(type) == "read" ? F_RDLCK : F_WRLCK;
    record.l_whence = SEEK_SET;
    record.l_start = start;
    record.l_len = length;
    ASSERT_EQ(fcntl(fd, F_SETLK, &record), 0) << lock;
  }
  QNTests::SignalParent();
  QNTests::WaitForParent();
}

namespace {

class UUtilsFiles : public ::testing::Test {
 protected:
  QNTests::TTestFolder FFolder;
};

}  // namespace

TEST(UUtilsHex, BytesToAnsiHex) {
  const unsigned char bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF};
  EXPECT_EQ(BytesToAnsiHex(bytes, sizeof bytes), "00017F80ABFF");
  EXPECT_EQ(BytesToAnsiHex(nullptr, 0), "");
  EXPECT_THROW(BytesToAnsiHex(nullptr, 1), EAssertionFailed);
  EXPECT_EQ(AnsiStrToHex(""), "");
  EXPECT_EQ(AnsiStrToHex(std::string("Az\x01\xE9", 4)), "417A01E9");
  EXPECT_EQ(StrToUTFHex("\xC3\xA9"), "C3A9");          // é
  EXPECT_EQ(StrToUTFHex("\xE2\x82\xAC"), "E282AC");    // €
}

TEST(UUtilsHex, TryHexToAnsiStrTable) {
  struct TCase {
    const char* Hex;
    bool Ok;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"", true, ""},          {"41", true, "A"},     {"4a6B", true, "Jk"}, {"00FF", true, std::string("\0\xFF", 2)},
      {"4", false, ""},        {"4G", false, ""},     {"0x", false, ""},    {" 41", false, ""},
      {"41 ", false, ""},      {"4 1 ", false, ""},   {"-1", false, ""},    {"g0", false, ""},
  };
  for (const TCase& c : cases) {
    std::string bytes = "unchanged";
    EXPECT_EQ(TryHexToAnsiStr(c.Hex, bytes), c.Ok) << '"' << c.Hex << '"';
    if (c.Ok) {
      EXPECT_EQ(bytes, c.Bytes) << '"' << c.Hex << '"';
    }
  }
}

TEST(UUtilsHex, TryUTFHexToStr) {
  std::string text;
  EXPECT_TRUE(TryUTFHexToStr("C3A9", text));
  EXPECT_EQ(text, "\xC3\xA9");
  EXPECT_TRUE(TryUTFHexToStr("41FF", text));  // not UTF-8: the replacement character
  EXPECT_EQ(text, "A\xEF\xBF\xBD");
  EXPECT_TRUE(TryUTFHexToStr("", text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(TryUTFHexToStr("C3A", text));
}

TEST(UUtilsHex, WideStrHexToBinStopsAtTheBufferOrABadPair) {
  struct TCase {
    const char* Hex;
    std::size_t BufSize, Written;
  };
  const TCase cases[] = {{"0a0B0c", 2, 2}, {"0a0B0c", 8, 3}, {"0a0Bzz0c", 8, 2},
                         {"0a0", 8, 1},    {"", 8, 0},       {"0a", 0, 0}};
  for (const TCase& c : cases) {
    unsigned char buffer[8] = {};
    EXPECT_EQ(WideStrHexToBin(c.Hex, buffer, c.BufSize), c.Written) << c.Hex << " into " << c.BufSize;
    const unsigned char expected[] = {0x0A, 0x0B, 0x0C};
    for (std::size_t i = 0; i < c.Written; ++i) EXPECT_EQ(buffer[i], expected[i]);
  }
}

TEST(UUtilsHex, IsAnsiOnlyStr) {
  EXPECT_TRUE(IsAnsiOnlyStr(""));
  EXPECT_TRUE(IsAnsiOnlyStr("abc \xC3\xA9 \xE2\x82\xAC"));  // é and € have Windows-1252 forms
  EXPECT_FALSE(IsAnsiOnlyStr("\xCE\xA9"));                   // Ω has none
}

TEST(UUtilsNames, SystemQueries) {
  EXPECT_EQ(GetCurrentDir(), std::filesystem::current_path().string());
  EXPECT_EQ(GetUserName(), GetCurrentUserName());
  const std::string computer = UUtils::GetComputerName();
  EXPECT_FALSE(computer.empty());
  EXPECT_LE(computer.size(), 15u);
  EXPECT_EQ(computer.find('.'), std::string::npos);
  EXPECT_TRUE(ModuleBaseDir().ends_with('/'));
}

TEST(UUtilsNames, FindCmdLineSwitchTable) {
  const std::vector<std::string> params = {"-Install", "/s", "plain", ""};
  struct TCase {
    const char* Switch;
    const char* Chars;
    bool IgnoreCase, Found;
  };
  const TCase cases[] = {
      {"install", "-/", true, true}, {"install", "-/", false, false}, {"Install", "-/", false, true},
      {"Install", "/", true, false}, {"S", "-/", true, true},         {"lain", "", true, true},
      {"plain", "", true, false},    {"stall", "-/", true, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FindCmdLineSwitch(params, c.Switch, c.Chars, c.IgnoreCase), c.Found)
        << c.Switch << " with '" << c.Chars << "' ignoring case " << c.IgnoreCase;
  }
  // The program's own name is never a parameter.
  EXPECT_FALSE(FindCmdLineSwitch("no-such-switch-here"));
}

TEST(UUtilsPaths, ExtendPathKeepsPosixPaths) {
  const std::string longPath = "/" + std::string(299, 'a');
  EXPECT_EQ(TWin32File::ExtendPath(longPath, 0), longPath);
  EXPECT_EQ(TWin32File::ExtendPath(longPath, 12), longPath);
  EXPECT_EQ(TWin32File::ExtendPath(std::string(300, 'r')), std::string(300, 'r'));  // relative: no error
  EXPECT_EQ(TWin32File::ExtendPath("/tmp/ends with blank "), "/tmp/ends with blank ");
}

TEST_F(UUtilsFiles, StatMapsTimesSizeAndAttributes) {
  const std::string file = FFolder.Write("file.txt", "12345");
  const timespec times[2] = {{1'000'000'000, 500}, {946'728'000, 123'456'700}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  TStatData data;
  ASSERT_TRUE(TWin32File::Stat(file, data));
  EXPECT_EQ(data.FileSize, 5);
  EXPECT_EQ(data.FileAttributes, FILE_ATTRIBUTE_NORMAL);
  // 2000-01-01 12:00:00.1234567 UTC worked out by hand: (946728000 + 11644473600) s in 100 ns.
  EXPECT_EQ(data.LastWriteTime, 125'912'016'001'234'567ull);
  EXPECT_EQ(data.LastAccessTime, (1'000'000'000ull + 11'644'473'600ull) * 10'000'000ull + 5);
  EXPECT_NE(data.CreationTime, 0u);

  TStatData emulated;
  ASSERT_TRUE(TWin32File::GetFileAttributesExEmulated(file, emulated));
  EXPECT_EQ(emulated.LastWriteTime, data.LastWriteTime);
  EXPECT_EQ(emulated.FileSize, data.FileSize);
  EXPECT_EQ(emulated.FileAttributes, data.FileAttributes);

  struct TCase {
    std::string Path;
    std::uint32_t Attributes;
  };
  std::filesystem::create_directories(FFolder / "folder/.hidden");
  FFolder.Write(".profile", "x");
  const std::string readOnly = FFolder.Write("readonly", "x");
  chmod(readOnly.c_str(), 0444);
  std::filesystem::create_symlink(FFolder / "missing", FFolder / "link");
  mkfifo((FFolder / "fifo").c_str(), 0644);
  const TCase cases[] = {
      {FFolder / "folder", FILE_ATTRIBUTE_DIRECTORY},
      {FFolder / "folder/", FILE_ATTRIBUTE_DIRECTORY},
      {FFolder / "folder/.hidden", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {FFolder / ".profile", FILE_ATTRIBUTE_HIDDEN},
      {readOnly, FILE_ATTRIBUTE_READONLY},
      {FFolder / "link", FILE_ATTRIBUTE_REPARSE_POINT},  // the link itself, not its missing target
      {FFolder / "fifo", FILE_ATTRIBUTE_SYSTEM},
  };
  for (const TCase& c : cases) {
    TStatData entry;
    ASSERT_TRUE(TWin32File::Stat(c.Path, entry)) << c.Path;
    EXPECT_EQ(entry.FileAttributes, c.Attributes) << c.Path;
  }
  TStatData folder;
  ASSERT_TRUE(TWin32File::Stat(FFolder / "folder", folder));
  EXPECT_EQ(folder.FileSize, 0);
}

TEST_F(UUtilsFiles, StatOfAMissingFileGivesFalseAndAZeroedRecord) {
  TStatData data{1, 2, 3, 4, 5};
  EXPECT_FALSE(TWin32File::Stat(FFolder / "missing", data));
  EXPECT_EQ(data.CreationTime, 0u);
  EXPECT_EQ(data.LastAccessTime, 0u);
  EXPECT_EQ(data.LastWriteTime, 0u);
  EXPECT_EQ(data.FileSize, 0);
  EXPECT_EQ(data.FileAttributes, 0u);
  EXPECT_FALSE(TWin32File::Stat("", data));
  EXPECT_FALSE(TWin32File::GetFileAttributesExEmulated(FFolder / "missing", data));
}

// Run by the test below in a process of its own.
TEST(DISABLED_UUtilsChild, StatOfAMissingFile) {
  TStatData data;
  EXPECT_FALSE(TWin32File::Stat(QNTests::ChildParameter("QN_TEST_MISSING_FILE"), data));
}

TEST_F(UUtilsFiles, StatOfAMissingFileLogsOneWarningLine) {
  // The log is complete once its process ends: the Stat runs in a fresh process with a log of
  // its own (a fork would share this process's logger).
  ASSERT_EQ(QNTests::TTestChild("DISABLED_UUtilsChild.StatOfAMissingFile",
                                 {"XDG_DATA_HOME=" + FFolder / "child", "QN_TEST_MISSING_FILE=" + FFolder / "missing"})
                .Wait(),
            0);
  std::ifstream log(FFolder / "child/bin/log/TestQNUtils.00.log");
  int warnings = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Stat failed for") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find(" WARN ["), std::string::npos) << line;
    EXPECT_NE(line.find("] Stat failed for \"" + FFolder / "missing" + "\" (Error:2)"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(UUtilsFiles, SafeFileOpenOfAnUnlockedFile) {
  const std::string file = FFolder.Write("plain", "content");
  int error = -1;
  const THandle handle = TWin32File::SafeFileOpen(file, error);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, 0);
  char buffer[8] = {};
  EXPECT_EQ(read(handle, buffer, 7), 7);
  close(handle);
  EXPECT_FALSE(TWin32File::IsFileLocked(file));

  EXPECT_EQ(TWin32File::SafeFileOpen(FFolder / "missing", error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(TWin32File::IsFileLocked(FFolder / "missing"));
}

TEST_F(UUtilsFiles, SafeFileOpenOfAFifoIsRefusedAtOnce) {
  // Without a writer, a blocking open of the FIFO would never return.
  const std::string fifo = FFolder / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int error = 0;
  EXPECT_EQ(TWin32File::SafeFileOpen(fifo, error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ENXIO);
}

TEST_F(UUtilsFiles, SafeFileOpenReadsRegularFilesOnlyAndFollowsLinks) {
  FFolder.Write("target", "target content");
  std::filesystem::create_symlink("target", FFolder / "link");
  std::filesystem::create_directory(FFolder / "folder");
  std::filesystem::create_symlink("folder", FFolder / "folder-link");
  std::filesystem::create_symlink("/dev/zero", FFolder / "device-link");
  std::filesystem::create_symlink("missing", FFolder / "dangling");
  struct TCase {
    std::string Path;
    int Error;  // 0: opened
    std::string Content;
  };
  const TCase cases[] = {
      {FFolder / "link", 0, "target content"}, {FFolder / "folder", EISDIR, ""},
      {FFolder / "folder-link", EISDIR, ""},   {"/dev/null", ENXIO, ""},
      {FFolder / "device-link", ENXIO, ""},  // its reads would never end
      {FFolder / "dangling", ENOENT, ""},
  };
  for (const TCase& c : cases) {
    int error = -1;
    const THandle handle = TWin32File::SafeFileOpen(c.Path, error);
    EXPECT_EQ(error, c.Error) << c.Path;
    EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.Error == 0) << c.Path;
    if (handle == INVALID_HANDLE_VALUE) continue;
    char buffer[32] = {};
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(read(handle, buffer, sizeof buffer))),
              c.Content)
        << c.Path;
    close(handle);
  }
}

TEST_F(UUtilsFiles, StatFollowsALinkOnlyWhenAsked) {
  const std::string target = FFolder.Write("target", "12345");
  chmod(target.c_str(), 0444);
  std::filesystem::create_symlink("target", FFolder / ".link");
  TStatData own, followed, direct;
  ASSERT_TRUE(TWin32File::Stat(FFolder / ".link", own));
  ASSERT_TRUE(TWin32File::Stat(FFolder / ".link", followed, true));
  ASSERT_TRUE(TWin32File::Stat(target, direct, true));
  EXPECT_EQ(own.FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN);
  // The target's size, times and mode; the hidden bit of the name asked for.
  EXPECT_EQ(followed.FileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(followed.FileSize, 5);
  EXPECT_EQ(followed.LastWriteTime, direct.LastWriteTime);
  EXPECT_EQ(followed.CreationTime, direct.CreationTime);
  std::filesystem::create_symlink("loop", FFolder / "loop");
  EXPECT_FALSE(TWin32File::Stat(FFolder / "loop", followed, true));
  EXPECT_EQ(followed.FileSize, 0);
}

TEST_F(UUtilsFiles, SafeFileOpenOfAnEmptyFileAWriterHoldsSucceeds) {
  const std::string file = FFolder.Write("empty", "");
  TOtherProcessHolder writer(file, "write 0 0");
  int error = -1;
  const THandle handle = TWin32File::SafeFileOpen(file, error);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  if (handle != INVALID_HANDLE_VALUE) close(handle);
}

TEST_F(UUtilsFiles, SafeFileOpenOfALockedFileFailsWithTheLockError) {
  const std::string file = FFolder.Write("locked", "some content");
  {
    // A record lock on part of the file is enough.
    TOtherProcessHolder writer(file, "write 4 2");
    int error = 0;
    EXPECT_EQ(TWin32File::SafeFileOpen(file, error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_TRUE(TWin32File::IsFileLocked(file));
  }
  {
    TOtherProcessHolder writer(file, "flock");
    int error = 0;
    EXPECT_EQ(TWin32File::SafeFileOpen(file, error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_TRUE(TWin32File::IsFileLocked(file));
  }
  {
    // Another reader does not stop us reading, but the file counts as locked.
    TOtherProcessHolder reader(file, "read 0 0");
    int error = -1;
    const THandle handle = TWin32File::SafeFileOpen(file, error);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) close(handle);
    EXPECT_TRUE(TWin32File::IsFileLocked(file));
  }
  EXPECT_FALSE(TWin32File::IsFileLocked(file));
}

TEST_F(UUtilsFiles, SetFileDateTimeInfo) {
  const std::string file = FFolder.Write("dated", "x");
  TStatData before;
  ASSERT_TRUE(TWin32File::Stat(file, before));
  const TDateTime written = EncodeDateTime(2000, 1, 1, 12, 0, 0, 500);
  TWin32File::SetFileDateTimeInfo(file, TDateTime(0), TDateTime(0), written);
  TStatData after;
  ASSERT_TRUE(TWin32File::Stat(file, after));
  EXPECT_EQ(after.LastWriteTime, 125'912'016'005'000'000ull);
  EXPECT_EQ(after.LastAccessTime, before.LastAccessTime);  // 0 keeps the time
  // Without a birth time the change time stands in, and setting times changes that.
  struct statx birth {};
  if (statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &birth) == 0 && (birth.stx_mask & STATX_BTIME)) {
    EXPECT_EQ(after.CreationTime, before.CreationTime);
  }

  TWin32File::SetDirDateTimeInfo(FFolder.Path(), TDateTime(0), written, written);
  TStatData folder;
  ASSERT_TRUE(TWin32File::Stat(FFolder.Path(), folder));
  EXPECT_EQ(folder.LastAccessTime, 125'912'016'005'000'000ull);

  TWin32File::SetFileDateTimeInfo(FFolder / "missing", TDateTime(0), written, written);  // silent
  EXPECT_THROW(TWin32File::SetFileDateTimeInfo(file, TDateTime(0), TDateTime(-200000), TDateTime(0)),
               EArgumentOutOfRangeException);
  EXPECT_THROW(TWin32File::SetFileDateTimeInfo(file, TDateTime(NAN), TDateTime(0), TDateTime(0)),
               EArgumentOutOfRangeException);
}

TEST(UUtilsTimes, ConvertDateTimeToFileTime) {
  EXPECT_EQ(TWin32File::ConvertDateTimeToFileTime(EncodeDateTime(1970, 1, 1), false),
            static_cast<TFileTime>(FileTimeUnixDelta));
  EXPECT_EQ(TWin32File::ConvertDateTimeToFileTime(EncodeDateTime(2000, 1, 1, 12), false), 125'912'016'000'000'000ull);
  EXPECT_EQ(TWin32File::ConvertDateTimeToFileTime(EncodeDateTime(1601, 1, 2), false), 864'000'000'000ull);
  EXPECT_EQ(TWin32File::ConvertDateTimeToFileTime(EncodeDateTime(1500, 1, 1), false), 0u);
  EXPECT_EQ(TWin32File::ConvertDateTimeToFileTime(TDateTime(NAN), false), 0u);
  EXPECT_EQ(TWin32File::ConvertDateTimeToFileTime(TDateTime(1e9), false), 0u);
  const TDateTime local = EncodeDateTime(2010, 6, 15, 8);
  EXPECT_EQ(TWin32File::ConvertDateTimeToFileTime(local, true),
            TWin32File::ConvertDateTimeToFileTime(LocalToUTC(local), false));
}

TEST_F(UUtilsFiles, MoveDeleteAndExistence) {
  const std::string source = FFolder.Write("source", "new");
  const std::string target = FFolder.Write("target", "old");
  EXPECT_TRUE(TWin32File::Move(source, target));
  EXPECT_EQ(QNTests::ReadFile(target), "new");
  EXPECT_FALSE(TWin32File::FileExists(source));
  EXPECT_FALSE(TWin32File::Move(source, target));

  EXPECT_TRUE(TWin32File::FileExists(target));
  EXPECT_FALSE(TWin32File::DirExists(target));
  EXPECT_TRUE(TWin32File::DirExists(FFolder.Path()));
  EXPECT_FALSE(TWin32File::FileExists(FFolder.Path()));
  EXPECT_FALSE(TWin32File::FileExists(""));
  EXPECT_FALSE(TWin32File::DirExists(""));

  EXPECT_FALSE(TWin32File::DeleteFile(FFolder.Path()));
  EXPECT_TRUE(TWin32File::DeleteFile(target));
  EXPECT_FALSE(TWin32File::DeleteFile(target));
}

TEST_F(UUtilsFiles, ClearReadOnly) {
  const std::string file = FFolder.Write("ro", "x");
  chmod(file.c_str(), 0444);
  EXPECT_TRUE(TWin32File::ClearReadOnly(file));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(TWin32File::ClearReadOnly(FFolder / "missing"));
}

TEST_F(UUtilsFiles, ForceDirectoriesAndCreateDirectory) {
  TWin32File::ForceDirectories("");
  TWin32File::ForceDirectories(FFolder / "a/b/c/");
  EXPECT_TRUE(TWin32File::DirExists(FFolder / "a/b/c"));
  TWin32File::ForceDirectories(FFolder / "a/b/c");  // exists: nothing to do
  TWin32File::CreateDirectory(FFolder / "a");       // exists: no error
  TWin32File::CreateDirectory(FFolder / "a/d");
  EXPECT_TRUE(TWin32File::DirExists(FFolder / "a/d"));

  const std::string file = FFolder.Write("file", "x");
  EXPECT_THROW(TWin32File::CreateDirectory(file), EOSError);
  EXPECT_THROW(TWin32File::ForceDirectories(file + "/below"), EOSError);
  EXPECT_THROW(TWin32File::CreateDirectory(FFolder / "no/parent"), EOSError);
}

TEST_F(UUtilsFiles, DelTreeRemovesTheTreeButNotWhatLinksPointTo) {
  TWin32File::ForceDirectories(FFolder / "tree/sub/deeper");
  FFolder.Write("tree/one", "1");
  FFolder.Write("tree/sub/deeper/two", "2");
  const std::string outside = FFolder.Write("outside/keep", "keep");
  std::filesystem::create_directory_symlink(FFolder / "outside", FFolder / "tree/sub/link");

  EXPECT_FALSE(TWin32File::DelTree(FFolder / "tree", false));  // not empty
  EXPECT_TRUE(TWin32File::DirExists(FFolder / "tree/sub"));
  EXPECT_TRUE(TWin32File::DelTree(FFolder / "tree", true));
  EXPECT_FALSE(std::filesystem::exists(FFolder / "tree"));
  EXPECT_EQ(QNTests::ReadFile(outside), "keep");

  std::filesystem::create_directory_symlink(FFolder / "outside", FFolder / "alias");
  EXPECT_FALSE(TWin32File::DelTree(FFolder / "alias", true));
  EXPECT_EQ(QNTests::ReadFile(outside), "keep");

  TWin32File::CreateDirectory(FFolder / "empty");
  EXPECT_TRUE(TWin32File::DelTree(FFolder / "empty", false));
  EXPECT_FALSE(TWin32File::DelTree(FFolder / "missing", true));
}

TEST_F(UUtilsFiles, RecycleFileMovesToTheUsersTrash) {
  const std::string file = FFolder.Write("work/my file.txt", "x");
  ASSERT_TRUE(RecycleFile(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string trash = FFolder.Folder("XDG_DATA_HOME") + "/Trash";
  EXPECT_EQ(QNTests::ReadFile(trash + "/files/my file.txt"), "x");
  const std::string info = QNTests::ReadFile(trash + "/info/my file.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + FFolder.Path() + "/work/my%20file.txt\nDeletionDate=")) << info;

  FFolder.Write("work/my file.txt", "y");
  ASSERT_TRUE(RecycleFile(file));
  EXPECT_EQ(QNTests::ReadFile(trash + "/files/my file.txt.2"), "y");
  EXPECT_FALSE(RecycleFile(file));
}

TEST(UDisableSleepMode, NestedAquireTakesTheInhibitorOnce) {
  const auto fake = std::make_shared<QNPlatform::TFakeKeepAwake>();
  QNPlatform::SetKeepAwake(fake);
  EXPECT_TRUE(TDisableSleepMode::Aquire());
  EXPECT_FALSE(TDisableSleepMode::Aquire());
  EXPECT_EQ(fake->InhibitCount(), 1);
  EXPECT_EQ(fake->HoldCount(), 1);

  // Another thread has its own counter and its own requirement.
  std::thread other([&] {
    EXPECT_TRUE(TDisableSleepMode::Aquire());
    EXPECT_EQ(fake->HoldCount(), 2);
    EXPECT_TRUE(TDisableSleepMode::Release());
  });
  other.join();
  EXPECT_EQ(fake->HoldCount(), 1);

  EXPECT_FALSE(TDisableSleepMode::Release());
  EXPECT_EQ(fake->HoldCount(), 1);
  EXPECT_TRUE(TDisableSleepMode::Release());
  EXPECT_EQ(fake->HoldCount(), 0);
  EXPECT_FALSE(TDisableSleepMode::Release());  // unpaired: nothing changes
  EXPECT_TRUE(TDisableSleepMode::Aquire());
  EXPECT_TRUE(TDisableSleepMode::Release());
  EXPECT_EQ(fake->InhibitCount(), 3);
  QNPlatform::SetKeepAwake(std::make_shared<QNPlatform::TFakeKeepAwake>(false));
}

TEST(UDisableSleepMode, WithoutAnInhibitorTheCountStillNests) {
  QNPlatform::SetKeepAwake(std::make_shared<QNPlatform::TFakeKeepAwake>(false));
  EXPECT_TRUE(TDisableSleepMode::Aquire());
  EXPECT_FALSE(TDisableSleepMode::Aquire());
  EXPECT_FALSE(TDisableSleepMode::Release());
  EXPECT_TRUE(TDisableSleepMode::Release());
}
