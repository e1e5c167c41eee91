// The tray's IPC client against the scheduler's real IPC server on a fake facade, and against
// fake servers that misbehave: each action, a stopped or restarted service, remote failures,
// a full connection queue, broken replies, and one client shared by many threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/TTestFolder.h"
#include "Platform/IPC/UIPCMessage.h"
#include "Platform/IPC/UIPCSocket.h"
#include "QNScheduler/TFakeSchedulerFacade.h"
#include "QNScheduler/UIPC.Server.h"
#include "QNTray/UIPC.Client.h"
#include "QNTray/UProbe.h"
#include "QNUtils/IPCTestSupport.h"

namespace {

using namespace std::chrono_literals;
using QNPlatform::TIPCMessage;
using QNScheduler::TSchedulerStatus;
using QNTests::Bytes;
using QNTests::Hex;
using QNTests::Join;
using QNTests::Le64;
using QNTests::TFakeSchedulerFacade;
using QNTests::TRawConnection;
using QNTests::Wide;
using QNTray::EIPCClientException;
using QNTray::EIPCClientRemoteException;
using QNTray::TCompositeStatusElt;
using QNTray::TShedulerIPCClient;

struct TStatusResult {
  TSchedulerStatus State = TSchedulerStatus::schsStopped;
  int WorkingJobs = -1;
  QNCore::TBatchStatus OverallState = QNCore::TBatchStatus::ABORTED;
  int TotalJobs = -1;
};

TStatusResult StatusOf(QNScheduler::ISchedulerFacade& Client) {
  TStatusResult r;
  Client.Status(r.State, r.WorkingJobs, r.OverallState, r.TotalJobs);
  return r;
}

// The message of what Call raises as E; "" when it raises nothing.
template <class E>
std::string RaisedBy(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const E& Error) {
    return Error.what();
  }
  return "";
}

class TrayIPCClientTest : public ::testing::Test {
 protected:
  void Serve() {
    FServer = std::make_unique<QNScheduler::TShedulerIPCServer>(FFacade, nullptr);
    FServer->Start();
  }

  QNTests::TTestFolder FFolder;
  std::shared_ptr<TFakeSchedulerFacade> FFacade = std::make_shared<TFakeSchedulerFacade>();
  std::unique_ptr<QNScheduler::TShedulerIPCServer> FServer;
};

TEST_F(TrayIPCClientTest, EachActionReachesTheService) {
  FFacade->SetStatus({TSchedulerStatus::schsPaused, 2, QNCore::TBatchStatus::COMPLETED_WARNING, 7});
  Serve();
  TShedulerIPCClient client;
  const TStatusResult status = StatusOf(client);
  EXPECT_EQ(status.State, TSchedulerStatus::schsPaused);
  EXPECT_EQ(status.WorkingJobs, 2);
  EXPECT_EQ(status.OverallState, QNCore::TBatchStatus::COMPLETED_WARNING);
  EXPECT_EQ(status.TotalJobs, 7);
  client.Pause();
  client.Resume();
  client.Cancel();
  client.BackupAll();
  EXPECT_EQ(FFacade->Pauses, 1);
  EXPECT_EQ(FFacade->Resumes, 1);
  EXPECT_EQ(FFacade->Cancels, 1);
  EXPECT_EQ(FFacade->BackupAlls, 1);
}

TEST_F(TrayIPCClientTest, StoppedServiceGivesUnknownAndNotRunningAtOnce) {
  TShedulerIPCClient client;
  const TStatusResult status = StatusOf(client);
  EXPECT_EQ(status.State, TSchedulerStatus::schsUnknown);
  EXPECT_EQ(status.WorkingJobs, 0);
  EXPECT_EQ(status.OverallState, QNCore::TBatchStatus::NONE);
  EXPECT_EQ(status.TotalJobs, 0);
  EXPECT_EQ(RaisedBy<EIPCClientException>([&] { client.Pause(); }),
            "IPC Error (2): " + QNUtils::SysErrorMessage(ENOENT));

  auto shared = std::make_shared<TShedulerIPCClient>();
  std::atomic<int> changes{0};
  QNTray::TCompositeStatus shown;
  {
    QNTray::TProbeStatusThread probe(shared, 60000);
    probe.SetOnChange([&](QNTray::TProbeStatusThread& Sender) {
      shown = Sender.CompositeStatus();
      ++changes;
    });
    probe.Start();
    for (int i = 0; i < 1500 && changes == 0; ++i) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(shown, QNTray::TCompositeStatus{TCompositeStatusElt::csNotRunning});
}

TEST_F(TrayIPCClientTest, ServiceRestartBetweenTwoProbesCostsOneReconnectAndNoError) {
  Serve();
  TShedulerIPCClient client;
  EXPECT_EQ(StatusOf(client).State, TSchedulerStatus::schsRunning);
  FServer.reset();
  Serve();
  EXPECT_EQ(StatusOf(client).State, TSchedulerStatus::schsRunning);
  FServer.reset();
  Serve();
  EXPECT_NO_THROW(client.Pause());
  EXPECT_EQ(FFacade->Pauses, 1);
}

TEST_F(TrayIPCClientTest, RemoteFailureRaisesTheRemoteException) {
  FFacade->SetAction([](const char* Operation) {
    if (std::string(Operation) == "Pause") throw QNScheduler::EIPCException("already paused");
  });
  Serve();
  TShedulerIPCClient client;
  const std::string text = RaisedBy<EIPCClientRemoteException>([&] { client.Pause(); });
  EXPECT_TRUE(text.starts_with("Sheduler error (")) << text;
  EXPECT_EQ(text, "Sheduler error (EIPCException) : already paused");
  // The connection stays.
  EXPECT_EQ(StatusOf(client).State, TSchedulerStatus::schsRunning);
}

TEST_F(TrayIPCClientTest, FullConnectionQueueGivesUpAfterTheConnectTimeOut) {
  ASSERT_EQ(mkdir(QNPlatform::IPCSocketFolder().c_str(), 0755), 0);
  const std::string path = QNPlatform::IPCSocketPath(QNScheduler::SCHEDULER_SERVER_NAME);
  const QNTests::TRawListener listener(path, 0);
  ASSERT_TRUE(listener.Listening());
  // Blocking connects would wait for room: the queue is full once a non-blocking one is refused.
  const sockaddr_un address = QNPlatform::IPCSocketAddress(path);
  std::vector<std::unique_ptr<QNPlatform::TFileDescriptor>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(std::make_unique<QNPlatform::TFileDescriptor>(
        socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)));
    if (connect(waiting.back()->Get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0)
      break;
  }
  TShedulerIPCClient client;
  const auto began = std::chrono::steady_clock::now();
  const std::string text = RaisedBy<EIPCClientException>([&] { client.BackupAll(); });
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
  EXPECT_EQ(text, "IPC Error (11): " + QNUtils::SysErrorMessage(EAGAIN));
  EXPECT_EQ(StatusOf(client).State, TSchedulerStatus::schsUnknown);
}

// A server of the test's own, one connection at a time, that reads each request and answers
// with what Script writes; the connection goes on while Script returns true.
class TScriptedServer {
 public:
  using TScript = std::function<bool(TRawConnection& Connection)>;
  explicit TScriptedServer(TScript Script)
      : FPath(QNPlatform::IPCSocketPath(QNScheduler::SCHEDULER_SERVER_NAME)),
        FListener(FPath, 16),
        FScript(std::move(Script)),
        FThread([this] { Run(); }) {}
  // REQUIRES: the clients have gone.
  ~TScriptedServer() {
    FStop = true;
    { const TRawConnection wake(FPath); }
    FThread.join();
    unlink(FPath.c_str());
  }
  bool Listening() const { return FListener.Listening(); }

 private:
  void Run() {
    while (!FStop) {
      TRawConnection connection(FListener.Accept());
      if (FStop || !connection.Connected()) return;
      bool goesOn = true;
      while (goesOn) {
        QNPlatform::TIPCMessageReader reader;
        while (reader.State() == QNPlatform::TIPCMessageReader::TState::NeedMore) {
          const Bytes part = connection.Receive(reader.Wanted());
          if (part.empty()) break;
          reader.Feed(part);
        }
        goesOn =
            reader.State() == QNPlatform::TIPCMessageReader::TState::Message && FScript(connection);
      }
    }
  }

  std::string FPath;
  QNTests::TRawListener FListener;
  TScript FScript;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

Bytes Reply(const Bytes& Data) {
  return Join({Le64(0), Le64(static_cast<std::int64_t>(Data.size())), Data});
}

Bytes IntegerValue(const std::string& Name, const Bytes& Value) {
  const Bytes name = Wide(Name);
  return Join({Bytes{static_cast<std::uint8_t>(name.size()), 0, 0, 0}, name,
               Le64(static_cast<std::int64_t>(Value.size())), Value});
}

TEST_F(TrayIPCClientTest, BrokenRepliesGiveAClearErrorOrUnknownNeverAHang) {
  ASSERT_EQ(mkdir(QNPlatform::IPCSocketFolder().c_str(), 0755), 0);
  const Bytes validStatus = Reply(
      Join({IntegerValue(".result", Hex("02 00 00 00")), IntegerValue("ws", Hex("06 00 00 00"))}));
  struct TCase {
    const char* Name;
    TScriptedServer::TScript Script;
    const char* PauseError;  // "" when "pause" succeeds
  };
  const TCase cases[] = {
      {"truncated reply",
       [&](TRawConnection& C) {
         C.Send(Bytes(validStatus.begin(), validStatus.begin() + 12));
         return false;
       },
       "Invalid IPC response."},
      {"oversized length",
       [](TRawConnection& C) {
         C.Send(Join({Le64(0), Le64(std::int64_t{1} << 40)}));
         return true;
       },
       "Invalid IPC response."},
      {"negative ID length",
       [](TRawConnection& C) {
         C.Send(Le64(-8));
         return true;
       },
       "Invalid IPC response."},
      {"2-byte integer",
       [](TRawConnection& C) {
         C.Send(Reply(IntegerValue(".result", Hex("02 00"))));
         return true;
       },
       ""},
      {".result 99",
       [](TRawConnection& C) {
         C.Send(Reply(IntegerValue(".result", Hex("63 00 00 00"))));
         return true;
       },
       ""},
      {"ws 99",
       [](TRawConnection& C) {
         C.Send(Reply(Join({IntegerValue(".result", Hex("02 00 00 00")),
                            IntegerValue("ws", Hex("63 00 00 00"))})));
         return true;
       },
       ""},
      {"nothing", [](TRawConnection&) { return true; }, "IPC Error (110): "},
  };
  for (const TCase& c : cases) {
    const TScriptedServer server(c.Script);
    ASSERT_TRUE(server.Listening()) << c.Name;
    TShedulerIPCClient client({1000, 300, 300});
    EXPECT_EQ(StatusOf(client).State, TSchedulerStatus::schsUnknown) << c.Name;
    const std::string error = RaisedBy<EIPCClientException>([&] { client.Pause(); });
    if (std::string(c.PauseError).empty()) {
      EXPECT_EQ(error, "") << c.Name;
    } else {
      EXPECT_TRUE(error.starts_with(c.PauseError)) << c.Name << ": " << error;
    }
  }
  // The same server answering well gives the status.
  const TScriptedServer server([&](TRawConnection& C) {
    C.Send(validStatus);
    return true;
  });
  TShedulerIPCClient client({1000, 300, 300});
  const TStatusResult status = StatusOf(client);
  EXPECT_EQ(status.State, TSchedulerStatus::schsRunning);
  EXPECT_EQ(status.OverallState, QNCore::TBatchStatus::COMPLETED);
}

TEST_F(TrayIPCClientTest, OneClientSharedByTheProbeAndEightThreadsSerialisesItsRequests) {
  Serve();
  auto client = std::make_shared<TShedulerIPCClient>();
  std::atomic<int> probes{0};
  QNTray::TProbeStatusThread probe(client, 1);
  probe.SetOnChange([&](QNTray::TProbeStatusThread&) { ++probes; });
  probe.Start();
  constexpr int THREADS = 8, REQUESTS = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < REQUESTS; ++i) {
        try {
          if ((t + i) % 2 == 0) {
            client->Pause();
          } else if (StatusOf(*client).State != TSchedulerStatus::schsRunning) {
            ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(FFacade->Pauses, THREADS * REQUESTS / 2);
  EXPECT_GE(probes, 1);
}

}  // namespace
