// The readiness notice to the service manager: a datagram to the socket $NOTIFY_SOCKET names, a
// path or an abstract name after "@"; nothing without the variable; a name of neither form is
// not sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "Common/TTestFolder.h"
#include "Platform/ServiceHost/UServiceHost.h"

namespace {

// A datagram socket bound to Name ("@..." abstract); what it received, once.
class TNoticeSocket {
 public:
  explicit TNoticeSocket(const std::string& Name)
      : FFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, Name.data(), Name.size());
    if (Name[0] == '@') address.sun_path[0] = '\0';
    FBound = bind(FFd, reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name.size())) == 0;
  }
  ~TNoticeSocket() { close(FFd); }
  TNoticeSocket(const TNoticeSocket&) = delete;
  TNoticeSocket& operator=(const TNoticeSocket&) = delete;

  bool Bound() const { return FBound; }
  std::optional<std::string> Received() const {
    pollfd entry{FFd, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1) return std::nullopt;
    char text[64];
    const ssize_t got = recv(FFd, text, sizeof text, 0);
    return got < 0 ? std::nullopt
                   : std::optional<std::string>(std::string(text, static_cast<std::size_t>(got)));
  }

 private:
  int FFd;
  bool FBound = false;
};

// Sets NOTIFY_SOCKET while it lives.
struct TNotifyVariable {
  explicit TNotifyVariable(const std::string& Value) { setenv("NOTIFY_SOCKET", Value.c_str(), 1); }
  ~TNotifyVariable() { unsetenv("NOTIFY_SOCKET"); }
};

}  // namespace

TEST(ServiceNotifyTest, TheNoticeReachesAPathAndAnAbstractName) {
  const QNTests::TTempFolder folder;
  for (const std::string& name :
       {folder / "notify", "@quenlar-notify-" + std::to_string(getpid())}) {
    const TNoticeSocket socket(name);
    ASSERT_TRUE(socket.Bound()) << name;
    const TNotifyVariable variable(name);
    EXPECT_TRUE(QNPlatform::NotifyServiceManager("READY=1")) << name;
    EXPECT_EQ(socket.Received(), "READY=1") << name;
  }
}

TEST(ServiceNotifyTest, WithoutAManagerNothingIsSentAndABadNameFails) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(QNPlatform::NotifyServiceManager("READY=1"));
  for (const std::string& name : {std::string("relative/notify"), std::string(200, '/')}) {
    const TNotifyVariable variable(name);
    EXPECT_FALSE(QNPlatform::NotifyServiceManager("READY=1")) << name;
  }
}
