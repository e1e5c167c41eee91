#include "QNShellHelper/UVolumeInfo.h"

#include <gtest/gtest.h>

#include "Common/TTestFolder.h"
#include "TestSupport.h"

using namespace QNShellHelper;

TEST(VolumeInfo, ParsesTheKernelForm) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 8:2 / /mnt/my\\040disk rw master:2 shared:3 - vfat /dev/sdb1 rw,fmask=0022\n"
      "not a mount line\n"
      "24 22 0:5 / /short rw\n"
      "25 22 0:6 / relative rw - tmpfs tmpfs rw\n"
      "26 22 0:7 / /media/stick/ rw - exfat /dev/sdc1\n";
  const std::vector<TMountEntry> mounts = TVolumeInfo::ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].MountPoint, "/");
  EXPECT_EQ(mounts[0].FileSystem, "ext4");
  EXPECT_EQ(mounts[0].Source, "/dev/sda1");
  EXPECT_EQ(mounts[1].MountPoint, "/mnt/my disk");
  EXPECT_EQ(mounts[1].FileSystem, "vfat");
  EXPECT_EQ(mounts[2].MountPoint, "/media/stick");
  EXPECT_EQ(mounts[2].Source, "/dev/sdc1");
}

TEST(VolumeInfo, MapsFileSystemNames) {
  const std::pair<const char*, const char*> rows[] = {{"vfat", "FAT32"}, {"msdos", "FAT"},   {"exfat", "exFAT"},
                                                      {"ntfs", "NTFS"},  {"ntfs3", "NTFS"},  {"ext4", "ext4"},
                                                      {"fuseblk", "fuseblk"}, {"", ""}};
  for (const auto& [kernel, name] : rows) EXPECT_EQ(TVolumeInfo::MapFileSystemName(kernel), name) << kernel;
}

TEST(VolumeInfo, LongestAndLatestMountWins) {
  const std::string text = QNShellHelperTest::MountLine(1, "/", "ext4", "/dev/a") +
                           QNShellHelperTest::MountLine(2, "/data", "xfs", "/dev/b") +
                           QNShellHelperTest::MountLine(3, "/data/usb", "vfat", "/dev/c") +
                           QNShellHelperTest::MountLine(4, "/data", "btrfs", "/dev/d");
  const std::vector<TMountEntry> mounts = TVolumeInfo::ParseMountInfo(text);
  TMountEntry mount;
  ASSERT_TRUE(TVolumeInfo::FindMountIn(mounts, "/data/usb/x.txt", mount));
  EXPECT_EQ(mount.MountPoint, "/data/usb");
  ASSERT_TRUE(TVolumeInfo::FindMountIn(mounts, "/data/file", mount));
  EXPECT_EQ(mount.FileSystem, "btrfs");  // mounted over the xfs one
  ASSERT_TRUE(TVolumeInfo::FindMountIn(mounts, "/database/file", mount));
  EXPECT_EQ(mount.MountPoint, "/");  // "/data" is no prefix at a name boundary
  EXPECT_FALSE(TVolumeInfo::FindMountIn(mounts, "relative/path", mount));
}

TEST(VolumeInfo, VolumePathNameOfInjectedMounts) {
  QNTests::TTestFolder temp;
  QNTests::WriteFile(temp / "usb/a/b.txt", "x");
  const std::string text =
      QNShellHelperTest::MountLine(1, "/", "ext4", "/dev/a") + QNShellHelperTest::MountLine(2, temp / "usb", "vfat", "/dev/b");
  TVolumeInfo::SetMountInfoSource([text] { return text; });
  std::string volume;
  EXPECT_TRUE(TVolumeInfo::GetVolumePathName(temp / "usb/a/b.txt", volume));
  EXPECT_EQ(volume, temp / "usb/");
  EXPECT_TRUE(TVolumeInfo::GetVolumePathName(temp / "usb/not/there", volume));
  EXPECT_EQ(volume, temp / "usb/");
  EXPECT_TRUE(TVolumeInfo::GetVolumePathName(temp.Path(), volume));
  EXPECT_EQ(volume, "/");
  EXPECT_FALSE(TVolumeInfo::GetVolumePathName("relative", volume));
  EXPECT_EQ(volume, "");
  EXPECT_EQ(TVolumeInfo::GetFileSystemName(temp / "usb/a"), "FAT32");
  TVolumeInfo::SetMountInfoSource([] { return std::string(); });
  EXPECT_FALSE(TVolumeInfo::GetVolumePathName(temp / "usb/a", volume));
  EXPECT_EQ(volume, "/");
  EXPECT_EQ(TVolumeInfo::GetFileSystemName(temp / "usb/a"), "");
  TVolumeInfo::SetMountInfoSource(nullptr);
}

TEST(VolumeInfo, SystemMountTableHasTheRoot) {
  std::string volume;
  EXPECT_TRUE(TVolumeInfo::GetVolumePathName("/", volume));
  EXPECT_EQ(volume, "/");
}
