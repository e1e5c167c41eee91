// The program itself, run as its callers run it: what it writes on standard error and its exit
// code. Only command lines that change nothing on the machine are run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "Common/TTestFolder.h"
#include "Platform/Process/UChildProcess.h"
#include "QNControl/UControl.h"
#include "QNUtils/UEnvInfo.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UUtils.h"

namespace {

class QNControlProgramTest : public ::testing::Test {
 protected:
  // Runs the program beside the tests with Params, after Prefix (a program that runs it); its
  // exit code, its output in Output.
  int Run(const std::vector<std::string>& Params, std::string& Output,
          std::vector<std::string> Prefix = {}) {
    std::vector<std::string> argv = std::move(Prefix);
    argv.push_back(QNUtils::ModuleBaseDir() + "QNControl");
    argv.insert(argv.end(), Params.begin(), Params.end());
    return QNPlatform::RunProgram(argv, Output);
  }

  QNTests::TTestFolder FFolder;
};

TEST_F(QNControlProgramTest, AnInvalidCommandLineShowsTheUsageBoxUnlessSilent) {
  std::string output;
  EXPECT_EQ(Run({}, output), 1);
  // The program and its tests carry the same copyright text.
  EXPECT_EQ(output, std::string(QNControl::MESSAGE_CAPTION) + " (warning)\n" +
                        QNControl::UsageText(QNUtils::TEnvInfo::LegalCopyRight()) + "\n");
  EXPECT_NE(output.find("Copyright (C) 2026 Dravik.\n\r"), std::string::npos);

  EXPECT_EQ(Run({"/SILENT"}, output), 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(Run({"-start", "/STOP", "/silent"}, output), 1);
  EXPECT_EQ(output, "");
}

TEST_F(QNControlProgramTest, WithoutRootItEndsWithTheSystemError) {
  // Root runs it as nobody.
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    const std::string setpriv = QNPlatform::FindSystemProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "runs as root, and without setpriv";
    prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  std::string output;
  EXPECT_EQ(Run({"\"" + QNUtils::ModuleBaseDir() + "QNControl\"", "/START"}, output, prefix), 2);
  EXPECT_EQ(output, std::string(QNControl::MESSAGE_CAPTION) + " (error)\n" +
                        QNUtils::SysErrorMessage(EACCES) + "\n");
}

}  // namespace
