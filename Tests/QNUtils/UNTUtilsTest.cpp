#include "QNUtils/UNTUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "Platform/Power/UPower.h"

using namespace QNUtils;

TEST(UNTUtils, CurrentUserSidIsTheUidText) {
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(CurrentUserSid(), uid);

  char buffer[32] = "unchanged";
  std::size_t size = uid.size();  // no room for the terminating zero
  EXPECT_FALSE(GetCurrentUserSid(buffer, size));
  EXPECT_EQ(size, uid.size());
  EXPECT_STREQ(buffer, "unchanged");
  size = uid.size() + 1;
  EXPECT_TRUE(GetCurrentUserSid(buffer, size));
  EXPECT_EQ(size, uid.size() + 1);
  EXPECT_EQ(std::string(buffer), uid);
  size = sizeof buffer;
  EXPECT_FALSE(GetCurrentUserSid(nullptr, size));
}

TEST(UNTUtils, ShutDownGoesThroughThePowerSeam) {
  const auto fake = std::make_shared<QNPlatform::TFakePowerControl>();
  QNPlatform::SetPowerControl(fake);
  EXPECT_TRUE(ShutDown("", "Backup done", 60, true, false));
  EXPECT_TRUE(ShutDown("localhost", "", 0, false, true));
  EXPECT_FALSE(ShutDown("some-other-machine", "", 0, false, false));  // only this machine
  fake->Result = false;
  EXPECT_FALSE(ShutDown(GetComputerName(), "", 0, false, false));

  const auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Message, "Backup done");
  EXPECT_EQ(requests[0].TimeoutSeconds, 60u);
  EXPECT_TRUE(requests[0].Force);
  EXPECT_FALSE(requests[0].Reboot);
  EXPECT_TRUE(requests[1].Reboot);
  EXPECT_FALSE(requests[1].Force);
  QNPlatform::SetPowerControl(std::make_shared<QNPlatform::TFakePowerControl>());
}

TEST(UNTUtils, ShutdownCommandTable) {
  using QNPlatform::ShutdownCommand;
  using QNPlatform::TShutdownRequest;
  using TArgs = std::vector<std::string>;
  struct TCase {
    TShutdownRequest Request;
    const char *Systemctl, *Shutdown;
    TArgs Expected;
  };
  const TCase cases[] = {
      {{"", 0, false, false}, "/usr/bin/systemctl", "/usr/sbin/shutdown", TArgs{"/usr/bin/systemctl", "poweroff"}},
      {{"Bye", 0, true, true}, "/usr/bin/systemctl", "", TArgs{"/usr/bin/systemctl", "reboot", "-i", "--message=Bye"}},
      {{"-h now", 90, false, false}, "/usr/bin/systemctl", "/usr/sbin/shutdown",
       TArgs{"/usr/sbin/shutdown", "-P", "+2", "-h now"}},
      {{"", 60, true, true}, "", "/sbin/shutdown", TArgs{"/sbin/shutdown", "-r", "+1"}},
      {{"", 0, false, true}, "", "/sbin/shutdown", TArgs{"/sbin/shutdown", "-r", "now"}},
      {{"", 30, false, false}, "/usr/bin/systemctl", "", TArgs{}},
      {{"", 0, false, false}, "", "", TArgs{}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ShutdownCommand(c.Request, c.Systemctl, c.Shutdown), c.Expected)
        << "timeout " << c.Request.TimeoutSeconds << " systemctl '" << c.Systemctl << "'";
  }
}

TEST(UNTUtils, CreateAsyncPipeGivesANonBlockingReadEnd) {
  int readPipe = -1, writePipe = -1;
  ASSERT_TRUE(CreateAsyncPipe(readPipe, writePipe));
  EXPECT_TRUE(fcntl(readPipe, F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(fcntl(writePipe, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(readPipe, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(writePipe, F_GETFD) & FD_CLOEXEC);
  char byte = 0;
  EXPECT_EQ(read(readPipe, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(write(writePipe, "x", 1), 1);
  EXPECT_EQ(read(readPipe, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(readPipe);
  close(writePipe);
}

TEST(UNTUtils, Names) {
  EXPECT_FALSE(GetComputerName().empty());
  EXPECT_FALSE(GetCurrentUserName().empty());
}
