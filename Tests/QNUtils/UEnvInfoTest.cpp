#include "QNUtils/UEnvInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "QNUtils/CEVersionInfo.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

using namespace QNUtils;

TEST(EnvInfo, DescribesTheRunningProgram) {
  const std::string program = ModuleFileName();
  EXPECT_EQ(TEnvInfo::Application(), "TestQNUtils");
  EXPECT_EQ(TEnvInfo::Path() + "/" + TEnvInfo::Application(), program);
  EXPECT_EQ(TEnvInfo::Version(), TCEVersionInfo().FileVersion());
  EXPECT_EQ(TEnvInfo::LegalCopyRight(), TCEVersionInfo().LegalCopyright());
  EXPECT_EQ(TEnvInfo::Host(), GetComputerName());
  EXPECT_EQ(TEnvInfo::User(), GetCurrentUserName());
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(TEnvInfo::Architecture(), std::string(system.machine));
  EXPECT_NE(TEnvInfo::OS().find(system.release), std::string::npos) << TEnvInfo::OS();
}

TEST(EnvInfo, DescribeOS) {
  EXPECT_EQ(TEnvInfo::DescribeOS(ParseOSVersion(
                "6.1.0-18-amd64", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n")),
            "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
  EXPECT_EQ(TEnvInfo::DescribeOS(ParseOSVersion("6.1", "PRETTY_NAME=Plain\n")), "Plain 6.1");
  EXPECT_EQ(TEnvInfo::DescribeOS(ParseOSVersion("6.1", "")), "Linux 6.1");
  EXPECT_EQ(TEnvInfo::DescribeOS(ParseOSVersion("", "")), "Linux");
}
