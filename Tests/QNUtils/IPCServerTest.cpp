// The IPC channel's server and client on a real socket in the test's own run folder: requests
// and replies, the socket's folder and mode, bad input closing only its connection, time-outs,
// connection shares, load, a bounded stop, and the client's trust in the server's user.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "Platform/IPC/UIPCClient.h"
#include "Platform/IPC/UIPCServer.h"
#include "Platform/Process/UFileDescriptor.h"
#include "QNUtils/IPCTestSupport.h"
#include "QNUtils/ULogger.h"

namespace {

using namespace std::chrono_literals;
using QNPlatform::EIPCError;
using QNPlatform::TFileDescriptor;
using QNPlatform::TIPCClient;
using QNPlatform::TIPCMessage;
using QNPlatform::TIPCPeer;
using QNPlatform::TIPCServer;
using QNPlatform::TIPCServerOptions;
using QNTests::Bytes;
using QNTests::Le64;
using QNTests::TRawConnection;
using QNTests::TRawListener;

constexpr const char* NAME = "QNTest-1.0";
constexpr int TIMEOUT_MS = QNTests::IPC_TEST_TIMEOUT_MS;

TIPCMessage Ask(const std::string& Action) {
  TIPCMessage request;
  request.ID = "now";
  request.Data.SetString(".action", Action);
  return request;
}

// Answers ".echo" with the request's action and "uid" with the caller's user.
void Echo(const TIPCPeer& Peer, const TIPCMessage& Request, TIPCMessage& Reply) {
  if (Request.Data.ReadString(".action") == "fail") throw QNUtils::Exception("handler failed");
  Reply.Data.SetString(".echo", Request.Data.ReadString(".action"));
  Reply.Data.SetInteger("uid", static_cast<std::int32_t>(Peer.Uid));
}

// The process's open descriptors, each with what it leads to ("5 -> socket:[123]").
std::set<std::string> OpenDescriptors() {
  std::set<std::string> open;
  DIR* dir = opendir("/proc/self/fd");
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[256] = {};
    const ssize_t length = readlinkat(own, entry->d_name, target, sizeof target - 1);
    open.insert(std::string(entry->d_name) + " -> " + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?"));
  }
  closedir(dir);
  return open;
}

class IPCServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<TIPCServer> Serve(TIPCServerOptions Options = {},
                                    QNPlatform::TIPCRequestHandler Handler = Echo) {
    auto server = std::make_unique<TIPCServer>(NAME, std::move(Handler), Options);
    server->Start();
    return server;
  }
  // One request on a fresh client; the reply's ".echo".
  std::string EchoOf(const std::string& Action) {
    TIPCClient client(NAME);
    client.Connect(1000);
    TIPCMessage reply;
    if (!client.Request(Ask(Action), reply, TIMEOUT_MS)) return "<no reply>";
    return reply.Data.ReadString(".echo");
  }
  // True once a fresh client's request is answered, tried again for a while: connections the
  // server has not yet seen closed may still hold the places.
  bool AnsweredSoon(const std::string& Action) {
    for (int attempt = 0; attempt < 1500; ++attempt) {
      try {
        if (EchoOf(Action) == Action) return true;
      } catch (const EIPCError&) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  QNTests::TTestFolder Folder;
};

TEST_F(IPCServerTest, AnswersRequestsOneAfterAnotherOnOneConnection) {
  const auto server = Serve();
  TIPCClient client(NAME);
  client.Connect(1000);
  EXPECT_EQ(client.Server().Uid, geteuid());
  EXPECT_EQ(client.Server().Pid, getpid());
  for (const char* action : {"status", "pause", "status"}) {
    TIPCMessage reply;
    ASSERT_TRUE(client.Request(Ask(action), reply, TIMEOUT_MS)) << action;
    EXPECT_EQ(reply.ID, "");
    EXPECT_EQ(reply.Data.ReadString(".echo"), action);
    EXPECT_EQ(reply.Data.ReadInteger("uid"), static_cast<std::int32_t>(geteuid()));
  }
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
}

TEST_F(IPCServerTest, SocketIsOpenToEveryUserInAFolderOfTheServersUser) {
  const auto server = Serve();
  EXPECT_EQ(server->SocketPath(), Folder.Folder("QUENLAR_RUN_DIR") + "/ipc/" + NAME);
  struct stat info {};
  ASSERT_EQ(lstat(server->SocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(lstat(QNPlatform::IPCSocketFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(info.st_uid, geteuid());

  server->Stop();
  EXPECT_NE(lstat(server->SocketPath().c_str(), &info), 0) << "the socket is removed at the stop";
}

TEST_F(IPCServerTest, FolderOthersMayWriteIsRefused) {
  ASSERT_EQ(mkdir(QNPlatform::IPCSocketFolder().c_str(), 0700), 0);
  ASSERT_EQ(chmod(QNPlatform::IPCSocketFolder().c_str(), 0777), 0);
  TIPCServer server(NAME, Echo);
  try {
    server.Start();
    FAIL() << "started in a folder every user may write";
  } catch (const EIPCError& E) {
    EXPECT_EQ(E.ErrorCode(), EPERM);
  }
  EXPECT_FALSE(server.Listening());
}

TEST_F(IPCServerTest, SecondServerIsRefusedAndALeftSocketReplaced) {
  {
    const auto first = Serve();
    TIPCServer second(NAME, Echo);
    try {
      second.Start();
      FAIL() << "two servers on one socket";
    } catch (const EIPCError& E) {
      EXPECT_EQ(E.ErrorCode(), EADDRINUSE);
    }
    EXPECT_EQ(EchoOf("still"), "still");
  }
  // A socket left by a server that ended without removing it.
  { const TRawListener left(QNPlatform::IPCSocketPath(NAME), 1); }
  const auto server = Serve();
  EXPECT_EQ(EchoOf("again"), "again");
}

TEST_F(IPCServerTest, NoServerFailsTheConnectAtOnce) {
  TIPCClient client(NAME);
  try {
    client.Connect(1000);
    FAIL() << "connected to nothing";
  } catch (const EIPCError& E) {
    EXPECT_TRUE(E.ErrorCode() == ENOENT || E.ErrorCode() == ECONNREFUSED) << E.ErrorCode();
  }
}

TEST_F(IPCServerTest, BadInputClosesOnlyItsConnection) {
  const auto server = Serve();
  TIPCClient good(NAME);
  good.Connect(1000);

  struct TCase {
    const char* Name;
    Bytes Wire;
  };
  const Bytes header = Le64(0);
  const TCase cases[] = {
      {"negative ID length", Le64(-5)},
      {"odd ID length", Le64(3)},
      {"message over the cap",
       [&] {
         Bytes b = header;
         const Bytes size = Le64(70000);
         b.insert(b.end(), size.begin(), size.end());
         return b;
       }()},
      {"named value past its data",
       [&] {
         Bytes b = header;
         const Bytes size = Le64(4);
         b.insert(b.end(), size.begin(), size.end());
         b.insert(b.end(), {0x10, 0x00, 0x00, 0x00});
         return b;
       }()},
  };
  for (const TCase& c : cases) {
    TRawConnection bad(server->SocketPath());
    ASSERT_TRUE(bad.Connected()) << c.Name;
    bad.Send(c.Wire);
    EXPECT_TRUE(bad.ClosedByPeer()) << c.Name;

    TIPCMessage reply;
    ASSERT_TRUE(good.Request(Ask(c.Name), reply, TIMEOUT_MS)) << c.Name;
    EXPECT_EQ(reply.Data.ReadString(".echo"), c.Name);
  }
  // A message cut short by a client that leaves.
  {
    TRawConnection truncated(server->SocketPath());
    truncated.Send(Le64(20));
  }
  EXPECT_EQ(EchoOf("after"), "after");
}

TEST_F(IPCServerTest, FailingHandlerClosesItsConnectionOnly) {
  const auto server = Serve();
  TIPCClient client(NAME);
  client.Connect(1000);
  TIPCMessage reply;
  EXPECT_FALSE(client.Request(Ask("fail"), reply, TIMEOUT_MS));
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(EchoOf("next"), "next");
}

TEST_F(IPCServerTest, StalledMessageAndSilentConnectionAreClosed) {
  TIPCServerOptions options;
  options.MessageTimeoutMs = 200;
  options.IdleTimeoutMs = 300;
  const auto server = Serve(options);

  TRawConnection stalled(server->SocketPath());
  stalled.Send({0x02, 0x00});
  EXPECT_TRUE(stalled.ClosedByPeer());

  TRawConnection silent(server->SocketPath());
  EXPECT_TRUE(silent.ClosedByPeer());

  // A kept connection that the server closed meanwhile shows as a missing reply, for the caller
  // to connect again.
  TIPCClient client(NAME);
  client.Connect(1000);
  std::this_thread::sleep_for(1000ms);
  TIPCMessage reply;
  EXPECT_FALSE(client.Request(Ask("late"), reply, TIMEOUT_MS));
  client.Connect(1000);
  ASSERT_TRUE(client.Request(Ask("late"), reply, TIMEOUT_MS));
  EXPECT_EQ(reply.Data.ReadString(".echo"), "late");
}

TEST_F(IPCServerTest, ServerThatNeverAnswersTimesOut) {
  std::latch release(1);
  const auto server =
      Serve({}, [&](const TIPCPeer&, const TIPCMessage&, TIPCMessage&) { release.wait(); });
  TIPCClient client(NAME);
  client.Connect(1000);
  TIPCMessage reply;
  try {
    client.Request(Ask("status"), reply, 200);
    FAIL() << "a reply from a server that gives none";
  } catch (const EIPCError& E) {
    EXPECT_EQ(E.ErrorCode(), ETIMEDOUT);
  }
  EXPECT_FALSE(client.Connected());
  release.count_down();
}

TEST_F(IPCServerTest, EachUserHasAShareOfTheConnections) {
  TIPCServerOptions options;
  options.MaxConnectionsPerUser = 3;
  const auto server = Serve(options);
  std::vector<std::unique_ptr<TIPCClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TIPCClient>(NAME));
    held.back()->Connect(1000);
    TIPCMessage reply;
    ASSERT_TRUE(held.back()->Request(Ask("held"), reply, TIMEOUT_MS));
  }
  TRawConnection over(server->SocketPath());
  EXPECT_TRUE(over.ClosedByPeer());

  // A connection that ends gives its place back.
  held.pop_back();
  EXPECT_TRUE(AnsweredSoon("freed"));
}

TEST_F(IPCServerTest, HundredClientsAtOnceAreAllAnswered) {
  std::atomic<int> inHandler{0}, mostAtOnce{0};
  const auto server =
      Serve({}, [&](const TIPCPeer& Peer, const TIPCMessage& Request, TIPCMessage& Reply) {
        const int now = ++inHandler;
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --inHandler;
        Echo(Peer, Request, Reply);
      });
  constexpr int CLIENTS = 100;
  std::latch start(CLIENTS);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      TIPCClient client(NAME);
      start.arrive_and_wait();
      try {
        client.Connect(5000);
        TIPCMessage reply;
        const std::string action = "client " + std::to_string(i);
        if (client.Request(Ask(action), reply, TIMEOUT_MS) &&
            reply.Data.ReadString(".echo") == action)
          ++answered;
      } catch (const std::exception&) {
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered, CLIENTS);
  EXPECT_GT(mostAtOnce, 1) << "requests of several connections run in parallel";
}

TEST_F(IPCServerTest, BurstOfConnectionsLeavesTheServerUpAndNoDescriptorBehind) {
  TIPCServerOptions options;
  options.IdleTimeoutMs = 120000;
  const auto server = Serve(options);
  // The connections past the caps are logged: the technical log opens its file on its first
  // line, which must lie before the count.
  QNUtils::TLogger::Info("Burst of connections to come");
  QNUtils::TLogger::Flush();
  // Before any connection: the server's side of one closes after the client's.
  const std::set<std::string> baseline = OpenDescriptors();
  EXPECT_EQ(EchoOf("before"), "before");

  constexpr int BURST = 2000;
  std::vector<std::unique_ptr<TRawConnection>> burst;
  for (int i = 0; i < BURST; ++i) {
    burst.push_back(std::make_unique<TRawConnection>(server->SocketPath()));
    // Some send a message start and stop there, some the terminator, the others nothing.
    if (burst.back()->Connected() && i % 3 == 1) {
      send(burst.back()->Fd(), "\x10\x00", 2, MSG_NOSIGNAL);
    } else if (burst.back()->Connected() && i % 7 == 2) {
      send(burst.back()->Fd(), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8, MSG_NOSIGNAL);
    }
  }
  // Connections past the caps are closed at once; a well-behaved client gets its answer once
  // the held ones (the first to come) go.
  burst.erase(burst.begin(), burst.begin() + BURST / 2);
  EXPECT_TRUE(AnsweredSoon("during"));
  burst.clear();

  std::set<std::string> now = OpenDescriptors();
  for (int attempt = 0; attempt < 1500 && now != baseline; ++attempt) {
    std::this_thread::sleep_for(20ms);
    now = OpenDescriptors();
  }
  EXPECT_EQ(now, baseline);
  EXPECT_EQ(EchoOf("after"), "after");
}

TEST_F(IPCServerTest, StopDoesNotWaitForAHandlerThatHangs) {
  // Shared with the handler, which the worker still holds when the test has ended.
  struct TState {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Entered = false, Released = false, Left = false;
  };
  const auto state = std::make_shared<TState>();
  TIPCServerOptions options;
  options.StopTimeoutMs = 100;
  auto server = Serve(options, [state](const TIPCPeer&, const TIPCMessage&, TIPCMessage&) {
    std::unique_lock guard(state->Lock);
    state->Entered = true;
    state->Changed.notify_all();
    state->Changed.wait(guard, [&] { return state->Released; });
    state->Left = true;
    state->Changed.notify_all();
  });
  std::atomic<bool> clientDone{false};
  std::thread asker([&] {
    TIPCClient client(NAME);
    client.Connect(1000);
    TIPCMessage reply;
    try {
      client.Request(Ask("pause"), reply, TIMEOUT_MS);
    } catch (const EIPCError&) {
    }
    clientDone = true;
  });
  {
    std::unique_lock guard(state->Lock);
    ASSERT_TRUE(state->Changed.wait_for(guard, 30s, [&] { return state->Entered; }));
  }
  server->Stop();
  EXPECT_FALSE(server->Listening());
  asker.join();
  EXPECT_TRUE(clientDone) << "the stop closed the waiting client's connection";
  server.reset();
  std::unique_lock guard(state->Lock);
  state->Released = true;
  state->Changed.notify_all();
  EXPECT_TRUE(state->Changed.wait_for(guard, 30s, [&] { return state->Left; }));
}

TEST_F(IPCServerTest, ConnectGivesUpWhenTheServersQueueStaysFull) {
  // A listener that never accepts: its queue fills after a few connections.
  ASSERT_EQ(mkdir(QNPlatform::IPCSocketFolder().c_str(), 0755), 0);
  const TRawListener listener(QNPlatform::IPCSocketPath(NAME), 0);
  ASSERT_TRUE(listener.Listening());
  const sockaddr_un address = QNPlatform::IPCSocketAddress(QNPlatform::IPCSocketPath(NAME));
  std::vector<std::unique_ptr<TFileDescriptor>> queued;
  for (int i = 0; i < 16; ++i) {
    queued.push_back(
        std::make_unique<TFileDescriptor>(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)));
    if (connect(queued.back()->Get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0)
      break;
  }
  TIPCClient client(NAME);
  const auto began = std::chrono::steady_clock::now();
  try {
    client.Connect(1000);
    FAIL() << "connected to a full queue";
  } catch (const EIPCError& E) {
    EXPECT_EQ(E.ErrorCode(), EAGAIN);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
}

// A server run by another user in a folder that user does not own is not trusted.
TEST_F(IPCServerTest, ServerOfAnotherUserIsNotTrusted) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_FALSE(Folder.HomeOf(nobody->pw_uid, nobody->pw_gid).empty());
  // A folder of root that another user could write.
  ASSERT_EQ(mkdir(QNPlatform::IPCSocketFolder().c_str(), 0755), 0);
  ASSERT_EQ(chmod(QNPlatform::IPCSocketFolder().c_str(), 0777), 0);
  QNTests::TTestChild child("IPCServerChild.DISABLED_ListenAsChildUser",
                            {"QN_TEST_UID=" + std::to_string(nobody->pw_uid)});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForSignal());
  TIPCClient client(NAME);
  try {
    client.Connect(1000);
    FAIL() << "trusted a server of uid " << client.Server().Uid;
  } catch (const EIPCError& E) {
    EXPECT_EQ(E.ErrorCode(), EPERM);
    EXPECT_NE(std::string(E.what()).find("neither root nor the owner of its folder"),
              std::string::npos);
  }
  EXPECT_FALSE(client.Connected());
  child.Signal();
  EXPECT_EQ(child.Wait(), 0);
}

// Child: listens on the socket as the user the parent names, until the parent's word.
TEST(IPCServerChild, DISABLED_ListenAsChildUser) {
  ASSERT_TRUE(QNTests::BecomeChildUser());
  const TRawListener listener(QNPlatform::IPCSocketPath(NAME), 8);
  ASSERT_TRUE(listener.Listening());
  QNTests::SignalParent();
  QNTests::WaitForParent();
}

}  // namespace
