#include "QNShellHelper/UUTCHelper.h"

#include <gtest/gtest.h>

#include "Common/TTestFolder.h"
#include "QNShellHelper/UVolumeInfo.h"
#include "QNUtils/UExceptions.h"
#include "TestSupport.h"

using namespace QNShellHelper;
using QNUtils::TDateTime;

namespace {

constexpr std::int64_t Second = 1000;
constexpr std::int64_t Minute = 60 * Second;
constexpr std::int64_t Hour = 60 * Minute;

TDateTime Base() { return QNUtils::EncodeDateTime(2024, 3, 31, 1, 30, 0); }
TDateTime Plus(std::int64_t MSecs) { return QNUtils::MSecsToDateTime(QNUtils::DateTimeToMSecs(Base()) + MSecs); }

// Volumes of each file system in a temporary tree, as the mount table would show them.
class FileTimeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string table = QNShellHelperTest::MountLine(1, "/", "ext4", "/dev/vda");
    int id = 2;
    for (const char* kernel : {"ntfs3", "ntfs", "vfat", "msdos", "exfat", "ext4", "btrfs"}) {
      const std::string folder = FTemp / kernel;
      QNTests::WriteFile(folder + "/file.txt", "x");
      table += QNShellHelperTest::MountLine(id, folder, kernel, "/dev/sd" + std::string(1, static_cast<char>('a' + id)));
      ++id;
    }
    TVolumeInfo::SetMountInfoSource([table] { return table; });
  }
  void TearDown() override { TVolumeInfo::SetMountInfoSource(nullptr); }

  QNTests::TTestFolder FTemp;
};

}  // namespace

TEST_F(FileTimeTable, ComparisonPerFileSystem) {
  struct TRow {
    const char* Kernel;
    const char* FileSystem;
    std::int64_t Difference;
    bool Same;
  };
  const TRow rows[] = {
      // NTFS and the native-UTC file systems: only the 1.728 s margin.
      {"ntfs3", "NTFS", 0, true},
      {"ntfs3", "NTFS", 1 * Second, true},
      {"ntfs3", "NTFS", 1728, true},
      {"ntfs3", "NTFS", 1729, false},
      {"ntfs", "NTFS", 2 * Second, false},
      {"ntfs", "NTFS", Hour, false},
      {"ext4", "ext4", 1 * Second, true},
      {"ext4", "ext4", 2 * Second, false},
      {"btrfs", "btrfs", Hour, false},
      // FAT family: 2 s steps and the daylight-saving hour.
      {"vfat", "FAT32", 2 * Second, true},
      {"vfat", "FAT32", 2 * Second + 1, false},
      {"vfat", "FAT32", 59 * Minute, false},
      {"vfat", "FAT32", Hour - 1, false},
      {"vfat", "FAT32", Hour, true},
      {"vfat", "FAT32", Hour + 3 * Second, true},
      {"vfat", "FAT32", Hour + 2 * Second + 1728, true},
      {"vfat", "FAT32", Hour + 2 * Second + 1729, false},
      {"vfat", "FAT32", 2 * Hour, false},
      {"msdos", "FAT", Hour, true},
      {"msdos", "FAT", 2 * Second, true},
      {"exfat", "exFAT", Hour + 1 * Second, true},
      {"exfat", "exFAT", 3 * Second, false},
  };
  for (const TRow& row : rows) {
    const std::string path = FTemp / (std::string(row.Kernel) + "/file.txt");
    const std::string fileSystem = TVolumeInfo::GetFileSystemName(path);
    ASSERT_EQ(fileSystem, row.FileSystem) << row.Kernel;
    const auto params = TUTCHelper::GetCompareFileTimeFunction(fileSystem);
    for (const std::int64_t sign : {1, -1}) {
      const TDateTime other = Plus(sign * row.Difference);
      const TTimeResult result = TUTCHelper::CompareFileTime(Base(), other, params.get());
      const TTimeResult expected = row.Same ? TTimeResult::Egal
                                   : sign > 0 ? TTimeResult::RigthNewer
                                              : TTimeResult::LeftNewer;
      EXPECT_EQ(result, expected) << row.Kernel << " difference " << sign * row.Difference << " ms";
    }
  }
}

TEST_F(FileTimeTable, UtcFormatOfPaths) {
  EXPECT_FALSE(TVolumeInfo::IsFileTimeUTCFormat(FTemp / "vfat/file.txt"));
  EXPECT_FALSE(TVolumeInfo::IsFileTimeUTCFormat(FTemp / "exfat"));
  EXPECT_TRUE(TVolumeInfo::IsFileTimeUTCFormat(FTemp / "ntfs3/file.txt"));
  EXPECT_TRUE(TVolumeInfo::IsFileTimeUTCFormat(FTemp / "ext4/file.txt"));
  // A missing path has no file system and counts as UTC.
  EXPECT_EQ(TVolumeInfo::GetFileSystemName(FTemp / "vfat/missing.txt"), "");
  EXPECT_TRUE(TVolumeInfo::IsFileTimeUTCFormat(FTemp / "vfat/missing.txt"));
}

TEST(UTCHelper, ParametersByName) {
  struct TRow {
    const char* Name;
    int Tolerance, Shift;
  };
  const TRow rows[] = {{"FAT", 2, 1}, {"FAT32", 2, 1}, {"exFAT", 2, 1}, {"fat32", 0, 0},
                       {"EXFAT", 0, 0}, {"NTFS", 0, 0}, {"", 0, 0}, {"ext4", 0, 0}};
  for (const TRow& row : rows) {
    const auto params = TUTCHelper::GetCompareFileTimeFunction(row.Name);
    EXPECT_EQ(params->GetTolerance(), row.Tolerance) << row.Name;
    EXPECT_EQ(params->GetOptShiftHours(), row.Shift) << row.Name;
  }
}

TEST(UTCHelper, CompareInvalidAndEqual) {
  const TDateTime zero;
  EXPECT_EQ(TUTCHelper::CompareFileTime(zero, zero, 0, 0), TTimeResult::Egal);
  EXPECT_EQ(TUTCHelper::CompareFileTime(zero, Base(), 0, 0), TTimeResult::LeftInvalid);
  EXPECT_EQ(TUTCHelper::CompareFileTime(Base(), zero, 0, 0), TTimeResult::RightInvalid);
  EXPECT_EQ(TUTCHelper::CompareFileTime(TDateTime(-1), Base(), 0, 0), TTimeResult::LeftInvalid);
  // A negative tolerance makes any two times the same.
  EXPECT_EQ(TUTCHelper::CompareFileTime(Base(), Plus(100 * Hour), -1, 0), TTimeResult::Egal);
  EXPECT_THROW(TUTCHelper::CompareFileTime(Base(), Base(), nullptr), QNUtils::EAssertionFailed);
}

TEST(UTCHelper, Conversions) {
  // 1970-01-01 00:00:00 UTC is 116444736000000000 in 100 ns units since 1601.
  constexpr TFileTime epoch = 116'444'736'000'000'000ull;
  EXPECT_EQ(TUTCHelper::SafeFileTimeToUnix(epoch), 0);
  EXPECT_EQ(TUTCHelper::SafeFileTimeToUnix(0), 0);
  EXPECT_EQ(TUTCHelper::SafeFileTimeToUnix(epoch + 15'000'000), 1);  // 1.5 s truncates
  EXPECT_EQ(TUTCHelper::SafeUnixToFileTime(0), 0u);
  EXPECT_EQ(TUTCHelper::SafeUnixToFileTime(1), epoch + 10'000'000);
  EXPECT_EQ(TUTCHelper::SafeUnixToFileTime(-11'644'473'601), 0u);  // before 1601
  // 2020-01-15 00:00:00 UTC = 1579046400 = day 43845 since 1899-12-30.
  EXPECT_EQ(TUTCHelper::SafeUnixToDateTime(1'579'046'400).Value, 43845.0);
  EXPECT_EQ(TUTCHelper::SafeDateTimeToUnix(TDateTime(43845.0)), 1'579'046'400);
  // The fraction of a second is cut off, as from a FILETIME.
  const TDateTime lateInTheSecond = QNUtils::EncodeDateTime(2020, 1, 15, 0, 0, 0, 600);
  EXPECT_EQ(TUTCHelper::SafeDateTimeToUnix(lateInTheSecond), 1'579'046'400);
  EXPECT_EQ(TUTCHelper::SafeDateTimeToUnix(lateInTheSecond),
            TUTCHelper::SafeFileTimeToUnix(QNUtils::DateTimeToFileTime(lateInTheSecond)));
  const TDateTime before1970 = QNUtils::EncodeDateTime(1969, 12, 31, 23, 59, 58, 400);
  EXPECT_EQ(TUTCHelper::SafeDateTimeToUnix(before1970), -2);
  EXPECT_EQ(TUTCHelper::SafeFileTimeToUnix(QNUtils::DateTimeToFileTime(before1970)), -2);
  EXPECT_EQ(TUTCHelper::SafeUnixToDateTime(0).Value, 0.0);
  EXPECT_EQ(TUTCHelper::SafeDateTimeToUnix(TDateTime()), 0);
  EXPECT_EQ(TUTCHelper::SafeFileTimeToDateTime(0).Value, 0.0);
  // The FILETIME of the Unix epoch is a real time (day 25569), not "no time".
  EXPECT_EQ(TUTCHelper::SafeFileTimeToDateTime(epoch).Value, 25569.0);
  EXPECT_EQ(TUTCHelper::SafeFileTimeToDateTime(~0ull).Value, 0.0);
  EXPECT_EQ(TUTCHelper::SafeDateTimeToStr(TDateTime()), "");
  EXPECT_EQ(TUTCHelper::SafeUTCDateTimeToLocalStr(TDateTime()), "");
  EXPECT_EQ(TUTCHelper::SafeDateTimeToStr(QNUtils::EncodeDateTime(2020, 1, 15, 13, 4, 5)),
            QNUtils::FormatDateTime("ddddd tt", QNUtils::EncodeDateTime(2020, 1, 15, 13, 4, 5)));
  EXPECT_FALSE(TUTCHelper::SafeUTCDateTimeToLocalStr(TDateTime(43845.5)).empty());
}
