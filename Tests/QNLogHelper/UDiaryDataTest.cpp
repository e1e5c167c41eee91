#include "QNLogHelper/UDiaryData.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "QNLogHelper/TDiaryTestFolder.h"
#include "QNUtils/ULogger.h"

using namespace QNLogHelper;
using namespace QNLogHelperTests;
using namespace QNTests;
namespace fs = std::filesystem;

namespace {

// The magic "VyrL23" as it lies at the start of every diary file.
const TBytes MAGIC = {0x56, 0x79, 0x72, 0x4C, 0x32, 0x33};

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes all;
  for (const TBytes& part : Parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Id 0x0102030405060708, session 7, severity 30000, time 45000.5 (2023-03-15 12:00), source
// "Job", user "ana", message "Été" (U+00C9 't' U+00E9), data -1; worked out field by field:
const TBytes EVENT_ETE = {
    0x01,                                            // event marker
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // Id, little-endian
    0x07, 0x00, 0x00, 0x00,                          // Session
    0x30, 0x75, 0x00, 0x00,                          // Severity 30000 = 0x7530
    // 45000.5 = 1.0101111110010001b x 2^15: exponent 1038 = 0x40E, fraction 0x5F91 then zeros
    0x00, 0x00, 0x00, 0x00, 0x10, 0xF9, 0xE5, 0x40,  // Time, double 0x40E5F91000000000
    0x03, 'J', 'o', 'b',                             // Source
    0x03, 'a', 'n', 'a',                             // User
    0x05, 0xC3, 0x89, 't', 0xC3, 0xA9,               // Message, 5 bytes of UTF-8
    0xFF, 0xFF, 0xFF, 0xFF,                          // Data -1
};
// A second, plain event: id 2, session 0, severity 20000 = 0x4E20, time 1.0, empty texts, data 5.
const TBytes EVENT_PLAIN = {
    0x01, 0x02, 0, 0, 0, 0, 0, 0, 0,  //
    0x00, 0x00, 0x00, 0x00,           //
    0x20, 0x4E, 0x00, 0x00,           //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 1.0
    0x00, 0x00, 0x00,                 //
    0x05, 0x00, 0x00, 0x00,           //
};
const TBytes END = {0x00};

TDiaryEvent EteEvent() {
  TDiaryEvent event;
  event.Id = 0x0102030405060708;
  event.Session = 7;
  event.Severity = SEVERITY_WARNING;
  event.Time = QNUtils::TDateTime(45000.5);
  event.Source = "Job";
  event.User = "ana";
  event.Computer = "HOST";  // in memory only
  event.Message = "\xC3\x89t\xC3\xA9";
  event.Data = -1;
  event.Notify = true;  // in memory only
  return event;
}

TDiaryEvent EventAt(double Time, std::int64_t Id = 0) {
  TDiaryEvent event;
  event.Id = Id;
  event.Time = QNUtils::TDateTime(Time);
  event.Message = "m" + std::to_string(Id);
  return event;
}

// Whether a line with Message lies among Lines.
bool Logged(const std::vector<TLogLine>& Lines, const std::string& Message) {
  for (const TLogLine& line : Lines) {
    if (line.Message == Message) return true;
  }
  return false;
}

// The lines logged after Watch began, up to a line logged now.
std::vector<TLogLine> LinesSoFar(const TLogWatch& Watch) {
  static int count = 0;
  const std::string sentinel = "---- sentinel " + std::to_string(++count) + " ----";
  QNUtils::TLogger::Info(std::string_view(sentinel));
  return Watch.WaitFor(sentinel);
}

mode_t ModeOf(const std::string& Path) {
  struct stat info {};
  EXPECT_EQ(stat(Path.c_str(), &info), 0) << Path;
  return info.st_mode & 07777;
}

class DiaryData : public TDiaryTestFolder {
 protected:
  std::string File(const std::string& Name) { return FFolder / Name; }
};

}  // namespace

TEST_F(DiaryData, EmptyDiaryIsMagicAndEndMarker) {
  TDiaryData data(File("empty.dat"));
  data.Save();
  EXPECT_EQ(ReadBytes(data.FileName()), Concat({MAGIC, END}));
  EXPECT_EQ(ReadBytes(data.FileName()).size(), 7u);

  TDiaryData loaded(data.FileName());
  loaded.Load();
  EXPECT_TRUE(loaded.Events().empty());
  EXPECT_FALSE(loaded.Damaged());
}

TEST_F(DiaryData, OneEventWithNonAsciiTextByteForByte) {
  TDiaryData data(File("one.dat"));
  data.Append(EteEvent());
  data.Save();
  EXPECT_EQ(ReadBytes(data.FileName()), Concat({MAGIC, EVENT_ETE, END}));
}

TEST_F(DiaryData, LoadsHandWrittenFile) {
  WriteFile(File("two.dat"), Concat({MAGIC, EVENT_ETE, EVENT_PLAIN, END}));
  TDiaryData data(File("two.dat"));
  data.Load();
  ASSERT_EQ(data.Events().size(), 2u);
  const TDiaryEvent& first = data.Events()[0];
  EXPECT_EQ(first.Id, 0x0102030405060708);
  EXPECT_EQ(first.Session, 7);
  EXPECT_EQ(first.Severity, 30000);
  EXPECT_EQ(first.Time.Value, 45000.5);
  EXPECT_EQ(first.Source, "Job");
  EXPECT_EQ(first.User, "ana");
  EXPECT_EQ(first.Message, "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(first.Data, -1);
  EXPECT_EQ(first.Computer, "");
  EXPECT_FALSE(first.Notify);
  const TDiaryEvent& second = data.Events()[1];
  EXPECT_EQ(second.Id, 2);
  EXPECT_EQ(second.Severity, SEVERITY_INFORMATION);
  EXPECT_EQ(second.Time.Value, 1.0);
  EXPECT_EQ(second.Message, "");
  EXPECT_EQ(second.Data, 5);
}

TEST_F(DiaryData, StringLengthPrefixes) {
  struct TRow {
    std::size_t Length;
    TBytes Prefix;
  };
  const std::vector<TRow> rows = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}}, {16384, {0x80, 0x80, 0x01}}};
  for (const TRow& row : rows) {
    TDiaryData data(File("len.dat"));
    TDiaryEvent event;
    event.Message = std::string(row.Length, 'a');
    data.Append(event);
    data.Save();
    const TBytes bytes = ReadBytes(data.FileName());
    // magic 6, marker 1, id 8, session 4, severity 4, time 8, empty source and user 2 = offset 33
    const TBytes prefix(bytes.begin() + 33, bytes.begin() + 33 + static_cast<long>(row.Prefix.size()));
    EXPECT_EQ(prefix, row.Prefix) << "length " << row.Length;
    EXPECT_EQ(bytes.size(), 33 + row.Prefix.size() + row.Length + 4 + 1) << "length " << row.Length;
    TDiaryData loaded(data.FileName());
    loaded.Load();
    ASSERT_EQ(loaded.Events().size(), 1u);
    EXPECT_EQ(loaded.Events()[0].Message.size(), row.Length);
  }
}

TEST_F(DiaryData, TruncatedFileRaisesAndKeepsTheEventsBeforeTheCut) {
  const TBytes whole = Concat({MAGIC, EVENT_ETE, EVENT_PLAIN, END});
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    WriteFile(File("cut.dat"), TBytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    TDiaryData data(File("cut.dat"));
    std::size_t expected = 0;
    if (cut >= MAGIC.size() + EVENT_ETE.size()) expected = 1;
    if (cut >= MAGIC.size() + EVENT_ETE.size() + EVENT_PLAIN.size()) expected = 2;
    EXPECT_THROW(data.Load(), EReadError) << "cut at " << cut;
    EXPECT_EQ(data.Events().size(), expected) << "cut at " << cut;
    EXPECT_TRUE(data.Damaged()) << "cut at " << cut;
  }
}

TEST_F(DiaryData, ImpossibleLengthsRaiseWithoutHugeAllocation) {
  const TBytes head = {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<TBytes> sources = {
      {0xFF, 0xFF, 0xFF, 0xFF, 0x07},        // 2^31 - 1 bytes announced, none there
      {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},        // beyond 32 bits
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // six length bytes
      {0x10, 'a', 'b'},                      // 16 announced, 2 there
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    WriteFile(File("bad.dat"), Concat({MAGIC, EVENT_ETE, head, sources[i]}));
    TDiaryData data(File("bad.dat"));
    EXPECT_THROW(data.Load(), EReadError) << "row " << i;
    EXPECT_EQ(data.Events().size(), 1u) << "row " << i;
  }
}

TEST_F(DiaryData, WrongMagicLoadsEmptyAndIsKeptAsideAtTheNextSave) {
  const TBytes newer = Concat({{0x56, 0x79, 0x72, 0x4C, 0x32, 0x34}, EVENT_ETE, END});  // "VyrL24"
  const std::string file = File("Diary/Diary.dat");
  fs::create_directories(File("Diary"));
  WriteFile(file, newer);
  TDiaryData data(file);
  const TLogWatch watch;
  EXPECT_NO_THROW(data.Load());
  EXPECT_EQ(watch.LevelOf("Magic number mismatch, create a new diary file"), "WARN");
  EXPECT_TRUE(data.Events().empty());
  EXPECT_TRUE(data.Damaged());
  data.Append(EteEvent());
  data.Save();
  EXPECT_EQ(ReadBytes(file), Concat({MAGIC, EVENT_ETE, END}));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(File("Diary"))) {
    if (entry.path().extension() == ".bad") aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadBytes(aside[0]), newer);
  EXPECT_FALSE(fs::exists(file + ".bak"));
}

TEST_F(DiaryData, TruncatedFileSavedAgainKeepsWhatWasReadAndTheOriginal) {
  const std::string file = File("Diary.dat");
  const TBytes damaged = Concat({MAGIC, EVENT_ETE, TBytes(EVENT_PLAIN.begin(), EVENT_PLAIN.begin() + 10)});
  WriteFile(file, damaged);
  TDiaryData data(file);
  EXPECT_THROW(data.Load(), EReadError);
  data.Append(EventAt(2.0, 9));
  data.Save();
  TDiaryData reloaded(file);
  reloaded.Load();
  ASSERT_EQ(reloaded.Events().size(), 2u);
  EXPECT_EQ(reloaded.Events()[0].Id, 0x0102030405060708);
  EXPECT_EQ(reloaded.Events()[1].Id, 9);
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(FFolder.Path())) {
    if (entry.path().extension() == ".bad") {
      ++kept;
      EXPECT_EQ(ReadBytes(entry.path().string()), damaged);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(DiaryData, BackupIsLoadedWhenTheFileIsMissingOrWorse) {
  const std::string file = File("Diary.dat");
  const TBytes good = Concat({MAGIC, EVENT_ETE, EVENT_PLAIN, END});
  // Left by a save that stopped between moving the file away and writing the new one.
  WriteFile(file + ".bak", good);
  {
    TDiaryData data(file);
    data.Load();
    EXPECT_EQ(data.Events().size(), 2u);
    data.Save();
    EXPECT_EQ(ReadBytes(file), good);
    EXPECT_FALSE(fs::exists(file + ".bak"));
  }
  // A file cut inside its second event, beside a whole backup.
  WriteFile(file, Concat({MAGIC, EVENT_ETE, TBytes(EVENT_PLAIN.begin(), EVENT_PLAIN.begin() + 5)}));
  WriteFile(file + ".bak", good);
  TDiaryData data(file);
  EXPECT_NO_THROW(data.Load());
  EXPECT_EQ(data.Events().size(), 2u);
  EXPECT_TRUE(data.Damaged());
}

TEST_F(DiaryData, FailedSaveLeavesThePreviousFile) {
  const std::string file = File("Diary.dat");
  TDiaryData data(file);
  data.Append(EteEvent());
  data.Save();
  const TBytes before = ReadBytes(file);
  // The temporary file cannot be created where a folder has its name.
  fs::create_directories(file + ".tmp/blocker");
  data.Append(EventAt(3.0, 3));
  EXPECT_THROW(data.Save(), QNUtils::EOSError);
  EXPECT_EQ(ReadBytes(file), before);
}

TEST_F(DiaryData, SaveLeavesNoBackupOrTemporaryFile) {
  const std::string file = File("Diary.dat");
  TDiaryData data(file);
  data.Append(EteEvent());
  data.Save();
  data.Append(EventAt(3.0, 3));
  data.Save();
  EXPECT_FALSE(fs::exists(file + ".bak"));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0666));
}

TEST_F(DiaryData, OnlyTheDiaryFolderItselfIsOpenToEveryUserAndEachKeepsHisFiles) {
  // As under a machine data folder that does not exist yet.
  TDiaryData data(File("machine/lib/Diary/Diary.dat"));
  data.Save();
  // Every user may write into it (the sticky bit keeps anyone from removing or replacing a file
  // of another user there).
  EXPECT_EQ(ModeOf(File("machine/lib/Diary")), 01777u);
  for (const char* parent : {"machine", "machine/lib"}) {
    const fs::perms mode = fs::status(File(parent)).permissions();
    EXPECT_EQ(mode & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << parent;
  }
  // A shared folder made without the sticky bit gets it.
  fs::create_directories(File("old/Diary"));
  chmod(File("old/Diary").c_str(), 0777);
  TDiaryData old(File("old/Diary/Diary.dat"));
  old.Save();
  EXPECT_EQ(ModeOf(File("old/Diary")), 01777u);
}

TEST_F(DiaryData, TextsAreBoundedWhenReadAndCutAtACharacterWhenSaved) {
  // An event of id 0, session 0, severity 0, time 0, with Source, User and Message of the given
  // lengths in bytes, data 0.
  const auto file = [](std::size_t Source, std::size_t User, std::size_t Message) {
    const auto text = [](std::size_t Length, char Fill) {
      TBytes bytes;
      for (std::size_t n = Length; n >= 0x80; n >>= 7) bytes.push_back(static_cast<std::uint8_t>((n & 0x7F) | 0x80));
      bytes.push_back(static_cast<std::uint8_t>(Length >> (7 * bytes.size())));
      bytes.insert(bytes.end(), Length, static_cast<std::uint8_t>(Fill));
      return bytes;
    };
    return Concat({MAGIC, TBytes(1, 0x01), TBytes(24, 0x00), text(Source, 's'), text(User, 'u'),
                   text(Message, 'm'), TBytes(4, 0x00), END});
  };
  struct TRow {
    std::size_t Source, User, Message;
    bool Loads;
  };
  const TRow rows[] = {{1024, 1024, 16384, true}, {1025, 0, 0, false}, {0, 1025, 0, false}, {0, 0, 16385, false}};
  for (const TRow& row : rows) {
    WriteFile(File("bound.dat"), file(row.Source, row.User, row.Message));
    TDiaryData data(File("bound.dat"));
    if (row.Loads) {
      EXPECT_NO_THROW(data.Load());
      EXPECT_EQ(data.Events().size(), 1u);
    } else {
      EXPECT_THROW(data.Load(), EReadError) << row.Source << " " << row.User << " " << row.Message;
      EXPECT_TRUE(data.Damaged());
    }
  }
  // A save cuts what a load would refuse, never inside a character: the last "\xC3\xA9" and
  // euro sign "\xE2\x82\xAC" would end past the limits, and go whole.
  TDiaryData data(File("cut.dat"));
  TDiaryEvent event;
  event.Source = std::string(1025, 's');
  event.User = std::string(1023, 'u') + "\xC3\xA9";
  event.Message = std::string(16382, 'm') + "\xE2\x82\xAC";
  data.Append(event);
  data.Save();
  EXPECT_EQ(ReadBytes(data.FileName()), file(1024, 1023, 16382));
}

// The child of the test below: loads the diary QN_TEST_DIARY in a process of its own, whose
// memory use tells what the load took.
TEST(DISABLED_DiaryDataChild, LoadsAHugeText) {
  TDiaryData data(ChildParameter("QN_TEST_DIARY"));
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  const long before = resident * sysconf(_SC_PAGESIZE);
  EXPECT_THROW(data.Load(), EReadError);
  EXPECT_TRUE(data.Damaged());
  EXPECT_EQ(data.Events().size(), 1u);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long peak = usage.ru_maxrss * 1024L;
  EXPECT_LT(peak - before, 64L << 20) << "a load of a few kilobytes took " << (peak - before) << " bytes";
}

TEST_F(DiaryData, HugeTextOfASparseFileLoadsAsDamagedAtASmallCost) {
  // After one event, a second whose message claims 600,000,000 bytes (0x80 0x8C 0x8D 0x9E 0x02),
  // all of them a hole of the file, then its data and the end marker, zeros too: a few blocks on
  // disk, and a whole file by the bytes it holds.
  const TBytes head = {
      0x01, 0x02, 0, 0, 0, 0, 0, 0, 0,                 // marker, Id 2
      0x00, 0x00, 0x00, 0x00, 0x20, 0x4E, 0x00, 0x00,  // Session, Severity
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // Time 1.0
      0x00, 0x00, 0x80, 0x8C, 0x8D, 0x9E, 0x02,        // Source, User, the Message's length
  };
  const std::string file = WriteFile(File("sparse.dat"), Concat({MAGIC, EVENT_ETE, head}));
  fs::resize_file(file, fs::file_size(file) + 600'000'000 + 4 + 1);
  EXPECT_EQ(TTestChild("DISABLED_DiaryDataChild.LoadsAHugeText", {"QN_TEST_DIARY=" + file}).Wait(), 0);
}

// Another user's process of the test below: loads the diary QN_TEST_DIARY, appends an event of
// id 77 at time 5.0 and saves it.
TEST(DISABLED_DiaryDataChild, SavesAsAnotherUser) {
  const passwd* entry = getpwuid(static_cast<uid_t>(std::stoul(ChildParameter("QN_TEST_UID"))));
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(setgid(entry->pw_gid), 0);
  ASSERT_EQ(setuid(entry->pw_uid), 0);
  TDiaryData data(ChildParameter("QN_TEST_DIARY"));
  data.Load();
  data.Append(EventAt(5.0, 77));
  data.Save();
}

TEST_F(DiaryData, AnotherUsersFileIsWrittenOverNotReplaced) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs a second user";
  }
  constexpr uid_t User = 65534;  // "nobody" on Debian
  if (!getpwuid(User)) {
    GTEST_SKIP() << "no account " << User;
  }
  chmod(FFolder.Path().c_str(), 0755);  // the user must reach the diary folder
  const std::string file = File("Diary/Diary.dat");
  const auto saveAsTheUser = [&] {
    return TTestChild("DISABLED_DiaryDataChild.SavesAsAnotherUser",
                      {"QN_TEST_DIARY=" + file, "QN_TEST_UID=" + std::to_string(User)})
        .Wait();
  };
  const auto ownerOf = [](const std::string& Path) {
    struct stat info {};
    EXPECT_EQ(stat(Path.c_str(), &info), 0) << Path;
    return info.st_uid;
  };
  const TBytes event77 = {
      0x01, 0x4D, 0, 0, 0, 0, 0, 0, 0,                 // marker, Id 77
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Session, Severity
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x40,  // Time 5.0 = 0x4014000000000000
      0x00, 0x00, 0x03, 'm', '7', '7',                 // Source, User, Message
      0x00, 0x00, 0x00, 0x00,                          // Data
  };
  TDiaryData data(file);
  data.Append(EteEvent());
  data.Save();
  ASSERT_EQ(ownerOf(file), 0u);
  ASSERT_EQ(saveAsTheUser(), 0);
  EXPECT_EQ(ReadBytes(file), Concat({MAGIC, EVENT_ETE, event77, END}));
  EXPECT_EQ(ownerOf(file), 0u);
  EXPECT_FALSE(fs::exists(file + ".bak"));
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  // A file of root's in a newer format: the user keeps a copy of it aside.
  const TBytes newer = Concat({{0x56, 0x79, 0x72, 0x4C, 0x32, 0x34}, EVENT_ETE, END});  // "VyrL24"
  WriteFile(file, newer);
  ASSERT_EQ(saveAsTheUser(), 0);
  EXPECT_EQ(ReadBytes(file), Concat({MAGIC, event77, END}));
  EXPECT_EQ(ownerOf(file), 0u);
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(File("Diary"))) {
    if (entry.path().extension() == ".bad") aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadBytes(aside[0]), newer);
}

TEST_F(DiaryData, LoadCapCutsTheOldestInBlocks) {
  struct TRow {
    std::size_t Written, Loaded;
    std::int64_t FirstId;
    int Purged;
  };
  const std::vector<TRow> rows = {{200000, 200000, 0, 0}, {200001, 180001, 20000, 20000}, {250000, 190000, 60000, 60000}};
  for (const TRow& row : rows) {
    TDiaryData data(File("big.dat"));
    for (std::size_t i = 0; i < row.Written; ++i) data.Append(EventAt(1.0, static_cast<std::int64_t>(i)));
    data.Save();
    TDiaryData loaded(File("big.dat"));
    const TLogWatch watch;
    loaded.Load();
    const std::vector<TLogLine> lines = LinesSoFar(watch);
    for (const TLogLine& line : lines) {
      if (line.Message.starts_with("Diary purged")) {
        EXPECT_EQ(line.Message, "Diary purged of " + std::to_string(row.Purged) + " lines") << row.Written;
        EXPECT_EQ(line.Level, "WARN") << row.Written;
      }
    }
    EXPECT_EQ(Logged(lines, "Diary purged of " + std::to_string(row.Purged) + " lines"), row.Purged > 0)
        << row.Written;
    ASSERT_EQ(loaded.Events().size(), row.Loaded) << row.Written;
    EXPECT_EQ(loaded.Events().front().Id, row.FirstId) << row.Written;
    EXPECT_EQ(loaded.Events().back().Id, static_cast<std::int64_t>(row.Written - 1)) << row.Written;
  }
}

TEST_F(DiaryData, PurgeRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct TRow {
    double CutOff;
    int MaxLines;
    std::vector<std::int64_t> Kept;
  };
  // Events 1..5 at times 8, NaN, 10, 11, 12.
  const std::vector<TRow> rows = {
      {10.0, 0, {3, 4, 5}},   // exactly at the cut-off stays; NaN goes
      {10.0, -1, {3, 4, 5}},  // no count limit
      {10.0, 2, {4, 5}},      // the oldest beyond the count go
      {-std::numeric_limits<double>::infinity(), 0, {1, 3, 4, 5}},
      {-std::numeric_limits<double>::infinity(), 3, {3, 4, 5}},
      {13.0, 0, {}},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    TDiaryData data(File("p.dat"));
    for (const auto& [time, id] : std::vector<std::pair<double, int>>{{8, 1}, {nan, 2}, {10, 3}, {11, 4}, {12, 5}}) {
      data.Append(EventAt(time, id));
    }
    const TLogWatch watch;
    const int removed = data.DeleteBefore(QNUtils::TDateTime(rows[r].CutOff), rows[r].MaxLines);
    const std::vector<TLogLine> lines = LinesSoFar(watch);
    const std::string purged = "Diary purged of " + std::to_string(removed) + " lines";
    EXPECT_EQ(Logged(lines, purged), removed > 0) << "row " << r;
    for (const TLogLine& line : lines) {
      if (line.Message == purged) {
        EXPECT_EQ(line.Level, "INFO") << "row " << r;
      }
    }
    std::vector<std::int64_t> kept;
    for (const TDiaryEvent& event : data.Events()) kept.push_back(event.Id);
    EXPECT_EQ(kept, rows[r].Kept) << "row " << r;
    EXPECT_EQ(removed, 5 - static_cast<int>(rows[r].Kept.size())) << "row " << r;
  }
}

TEST(DiaryMagic, CheckAndSet) {
  TDiaryHeader header;
  EXPECT_FALSE(TDiaryData::CheckMagic(header));
  TDiaryData::SetMagic(header);
  EXPECT_TRUE(TDiaryData::CheckMagic(header));
  EXPECT_EQ(std::string(header.Magic.begin(), header.Magic.end()), "VyrL23");
}
