// The scheduler's IPC server on a fake facade: the bytes of a status exchange worked out by hand,
// the five actions, the error values, actions it does not know, parallel callers, and control
// refused to users the control check does not admit.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "Platform/IPC/UIPCClient.h"
#include "QNScheduler/TFakeSchedulerFacade.h"
#include "QNScheduler/UIPC.BackEnd.h"
#include "QNScheduler/UIPC.Server.h"
#include "QNUtils/IPCTestSupport.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"

namespace {

using namespace std::chrono_literals;
using QNPlatform::TIPCClient;
using QNPlatform::TIPCMessage;
using QNScheduler::TSchedulerStatus;
using QNScheduler::TShedulerIPCServer;
using QNTests::Bytes;
using QNTests::Hex;
using QNTests::Join;
using QNTests::TFakeSchedulerFacade;
using QNTests::Wide;

const std::string SERVER_NAME(QNScheduler::SCHEDULER_SERVER_NAME);

TIPCMessage Ask(const std::string& Action) {
  TIPCMessage request;
  request.ID = "2026-12-27 10:00:00";
  if (!Action.empty()) request.Data.SetString(".action", Action);
  return request;
}

class SchedulerIPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override { QNUtils::LoadModuleMessages("Scheduler"); }

  void Serve(QNScheduler::TControlAccess Access = {}, QNPlatform::TIPCServerOptions Options = {}) {
    FServer = std::make_unique<TShedulerIPCServer>(FFacade, std::move(Access), Options);
    FServer->Start();
  }
  // The reply to Action on the kept client, which must come.
  TIPCMessage Request(const std::string& Action) {
    if (!FClient.Connected()) FClient.Connect(1000);
    TIPCMessage reply;
    EXPECT_TRUE(FClient.Request(Ask(Action), reply, QNTests::IPC_TEST_TIMEOUT_MS)) << Action;
    return reply;
  }

  QNTests::TTestFolder FFolder;
  std::shared_ptr<TFakeSchedulerFacade> FFacade = std::make_shared<TFakeSchedulerFacade>();
  std::unique_ptr<TShedulerIPCServer> FServer;
  TIPCClient FClient{SERVER_NAME};
};

TEST_F(SchedulerIPCServerTest, StatusExchangeIsTheBytesWorkedOutByHand) {
  FFacade->SetStatus({TSchedulerStatus::schsRunning, 1, QNCore::TBatchStatus::COMPLETED, 3});
  Serve();
  QNTests::TRawConnection raw(QNPlatform::IPCSocketPath(SERVER_NAME));
  ASSERT_TRUE(raw.Connected());

  raw.Send(QNTests::STATUS_REQUEST);
  EXPECT_EQ(raw.Receive(QNTests::STATUS_REPLY.size()), QNTests::STATUS_REPLY);

  // "Status" is no action: the error values, on the same connection.
  raw.Send(Join({Hex("00 00 00 00 00 00 00 00"), Hex("26 00 00 00 00 00 00 00"), Hex("0E 00 00 00"),
                 Wide(".action"), Hex("0C 00 00 00 00 00 00 00"), Wide("Status")}));
  const Bytes errorReply =
      Join({Hex("00 00 00 00 00 00 00 00"), Hex("7A 00 00 00 00 00 00 00"),  //
            Hex("14 00 00 00"), Wide(".exception"), Hex("1C 00 00 00 00 00 00 00"),
            Wide("Item not found"), Hex("1E 00 00 00"), Wide(".exceptionClass"),
            Hex("14 00 00 00 00 00 00 00"), Wide("EListError")});
  EXPECT_EQ(raw.Receive(errorReply.size()), errorReply);

  // The terminator ends the connection.
  raw.Send(Hex("FF FF FF FF FF FF FF FF"));
  EXPECT_TRUE(raw.ClosedByPeer());
  EXPECT_EQ(FFacade->Statuses, 1);
}

TEST_F(SchedulerIPCServerTest, FiveActionsCallTheirOperation) {
  Serve();
  struct TCase {
    const char* Action;
    std::atomic<int>& Calls;
  };
  const TCase cases[] = {{"status", FFacade->Statuses},
                         {"resmue", FFacade->Resumes},
                         {"pause", FFacade->Pauses},
                         {"cancel", FFacade->Cancels},
                         {"backupall", FFacade->BackupAlls}};
  for (const TCase& c : cases) {
    const TIPCMessage reply = Request(c.Action);
    EXPECT_EQ(reply.Data.ReadString(".exceptionClass"), "") << c.Action;
    EXPECT_EQ(c.Calls, 1) << c.Action;
    // Only "status" has values.
    EXPECT_EQ(reply.Data.Exists(".result"), std::string(c.Action) == "status") << c.Action;
  }
  EXPECT_EQ(FFacade->Statuses + FFacade->Resumes + FFacade->Pauses + FFacade->Cancels +
                FFacade->BackupAlls,
            5);
}

TEST_F(SchedulerIPCServerTest, StatusBeforeTheProfilesAreLoadedHasOverallStateNone) {
  FFacade->SetStatus({TSchedulerStatus::schsStarting, 0, QNCore::TBatchStatus::NONE, 0});
  Serve();
  const TIPCMessage reply = Request("status");
  EXPECT_EQ(reply.Data.ReadInteger(".result"), 1);
  EXPECT_EQ(reply.Data.ReadInteger("wk"), 0);
  EXPECT_EQ(reply.Data.ReadInteger("wj"), 0);
  EXPECT_TRUE(reply.Data.Exists("ws"));
  EXPECT_EQ(reply.Data.ReadInteger("ws"), 0);
}

TEST_F(SchedulerIPCServerTest, UnknownActionsGetTheNotFoundErrorAndTheConnectionGoesOn) {
  Serve();
  for (const char* action : {"Status", "resume", "", "PAUSE"}) {
    const TIPCMessage reply = Request(action);
    EXPECT_EQ(reply.Data.ReadString(".exceptionClass"), "EListError") << action;
    EXPECT_EQ(reply.Data.ReadString(".exception"), "Item not found") << action;
    EXPECT_TRUE(FClient.Connected());
    EXPECT_EQ(Request("status").Data.ReadInteger(".result"), 2) << "after " << action;
  }
  EXPECT_EQ(FFacade->Resumes + FFacade->Pauses, 0);
}

TEST_F(SchedulerIPCServerTest, FailuresAreAnsweredWithTheErrorValues) {
  Serve();
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    const char* Message;
    const char* ClassName;
  };
  const TCase cases[] = {
      {"own class", [] { throw QNScheduler::EIPCException("busy"); }, "busy", "EIPCException"},
      {"library class", [] { throw std::runtime_error("broken"); }, "broken", "std::runtime_error"},
      {"no message", [] { throw QNUtils::Exception(""); }, "Unexcepted error", "Unknown"},
      {"no exception", [] { throw 42; }, "Unexcepted error", "Unknown"},
  };
  for (const TCase& c : cases) {
    FFacade->SetAction([&](const char* Operation) {
      if (std::string(Operation) == "Pause") c.Raise();
    });
    const TIPCMessage reply = Request("pause");
    EXPECT_EQ(reply.Data.ReadString(".exception"), c.Message) << c.Name;
    EXPECT_EQ(reply.Data.ReadString(".exceptionClass"), c.ClassName) << c.Name;
    EXPECT_EQ(Request("status").Data.ReadString(".exceptionClass"), "") << "after " << c.Name;
  }
}

TEST_F(SchedulerIPCServerTest, TwoTrayAgentsAskingAtOnceAreBothAnswered) {
  // Each status waits until both are inside: only parallel answers get through.
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  FFacade->SetAction([&](const char*) {
    std::unique_lock guard(lock);
    ++inside;
    changed.notify_all();
    changed.wait_for(guard, 30s, [&] { return inside >= 2; });
  });
  Serve();
  std::atomic<int> answered{0};
  auto ask = [&] {
    TIPCClient client(SERVER_NAME);
    client.Connect(1000);
    TIPCMessage reply;
    if (client.Request(Ask("status"), reply, QNTests::IPC_TEST_TIMEOUT_MS) &&
        reply.Data.ReadInteger(".result") == 2)
      ++answered;
  };
  std::thread first(ask), second(ask);
  first.join();
  second.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(inside, 2);
}

TEST_F(SchedulerIPCServerTest, ControlActionsAreLoggedWithTheCallersUidAndPid) {
  Serve();
  const QNTests::TLogWatch watch;
  EXPECT_EQ(Request("cancel").Data.ReadString(".exceptionClass"), "");
  EXPECT_FALSE(watch
                   .WaitFor(QNUtils::Format(
                       "TShedulerIPCServer: \"cancel\" asked by uid %d (pid %d).",
                       static_cast<std::int64_t>(geteuid()), static_cast<std::int64_t>(getpid())))
                   .empty());
}

TEST_F(SchedulerIPCServerTest, ConnectionPastTheUsersShareIsClosedAndLogged) {
  QNPlatform::TIPCServerOptions options;
  options.MaxConnectionsPerUser = 1;
  Serve({}, options);
  EXPECT_EQ(Request("status").Data.ReadInteger(".result"), 2);
  const QNTests::TLogWatch watch;
  QNTests::TRawConnection over(QNPlatform::IPCSocketPath(SERVER_NAME));
  EXPECT_TRUE(over.ClosedByPeer());
  const auto refused = watch.Lines("WARN", "refused since the last such line)");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].Message.find(
                QNUtils::Format("connection of uid %d", static_cast<std::int64_t>(geteuid()))),
            std::string::npos);
  EXPECT_NE(refused[0].Message.find("the user's connection limit is reached"), std::string::npos);
  // The one admitted goes on.
  EXPECT_EQ(Request("status").Data.ReadInteger(".result"), 2);
}

// The control check refuses every user: as root, a child dropped to nobody asks; otherwise the
// test's own user (root itself is always admitted).
TEST_F(SchedulerIPCServerTest, ControlIsRefusedToUsersTheCheckDoesNotAdmit) {
  std::atomic<int> checks{0};
  Serve([&](uid_t) {
    ++checks;
    return false;
  });
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    ASSERT_FALSE(FFolder.HomeOf(nobody->pw_uid, nobody->pw_gid).empty());
    QNTests::TTestChild child(
        "SchedulerIPCServerChild.DISABLED_AskPauseAndStatus",
        {"QN_TEST_UID=" + std::to_string(nobody->pw_uid), "QN_TEST_REFUSED=1",
         "QN_TEST_REFUSAL=" + QNUtils::ResMsg("Scheduler.IPC.ControlRefused")});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0);
  } else {
    for (const char* action : {"pause", "resmue", "cancel", "backupall"}) {
      const TIPCMessage reply = Request(action);
      EXPECT_EQ(reply.Data.ReadString(".exceptionClass"), "EIPCAccessDenied") << action;
      EXPECT_EQ(reply.Data.ReadString(".exception"),
                QNUtils::ResMsg("Scheduler.IPC.ControlRefused"));
    }
    EXPECT_EQ(Request("status").Data.ReadString(".exceptionClass"), "");
  }
  EXPECT_GT(checks, 0);
  EXPECT_EQ(FFacade->Pauses + FFacade->Resumes + FFacade->Cancels + FFacade->BackupAlls, 0);
  EXPECT_EQ(FFacade->Statuses, 1);
}

TEST_F(SchedulerIPCServerTest, ControlIsAnsweredToUsersTheCheckAdmits) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  std::atomic<uid_t> asked{0};
  Serve([&, admitted = nobody->pw_uid](uid_t Uid) {
    asked = Uid;
    return Uid == admitted;
  });
  ASSERT_FALSE(FFolder.HomeOf(nobody->pw_uid, nobody->pw_gid).empty());
  QNTests::TTestChild child("SchedulerIPCServerChild.DISABLED_AskPauseAndStatus",
                            {"QN_TEST_UID=" + std::to_string(nobody->pw_uid), "QN_TEST_REFUSED=0"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(asked, nobody->pw_uid);
  EXPECT_EQ(FFacade->Pauses, 1);
}

// Child: as the user the parent names, asks "pause" (refused or not, as the parent says) and
// "status" (always answered).
TEST(SchedulerIPCServerChild, DISABLED_AskPauseAndStatus) {
  ASSERT_TRUE(QNTests::BecomeChildUser());
  TIPCClient client(SERVER_NAME);
  client.Connect(1000);
  TIPCMessage reply;
  ASSERT_TRUE(client.Request(Ask("pause"), reply, QNTests::IPC_TEST_TIMEOUT_MS));
  if (QNTests::ChildParameter("QN_TEST_REFUSED") == "1") {
    EXPECT_EQ(reply.Data.ReadString(".exceptionClass"), "EIPCAccessDenied");
    EXPECT_EQ(reply.Data.ReadString(".exception"), QNTests::ChildParameter("QN_TEST_REFUSAL"));
  } else {
    EXPECT_EQ(reply.Data.ReadString(".exceptionClass"), "");
  }
  ASSERT_TRUE(client.Request(Ask("status"), reply, QNTests::IPC_TEST_TIMEOUT_MS));
  EXPECT_EQ(reply.Data.ReadString(".exceptionClass"), "");
  EXPECT_EQ(reply.Data.ReadInteger(".result"), 2);
}

TEST(SchedulerIPCBackEndTest, EachOperationIsTheManagersOwn) {
  TFakeSchedulerFacade manager;
  manager.SetStatus({TSchedulerStatus::schsPaused, 2, QNCore::TBatchStatus::CANCELED, 5});
  QNScheduler::TIPCBackEnd backEnd([&]() -> QNScheduler::ISchedulerFacade& { return manager; });
  TSchedulerStatus state{};
  int working = 0, total = 0;
  QNCore::TBatchStatus overall{};
  backEnd.Status(state, working, overall, total);
  EXPECT_EQ(state, TSchedulerStatus::schsPaused);
  EXPECT_EQ(working, 2);
  EXPECT_EQ(overall, QNCore::TBatchStatus::CANCELED);
  EXPECT_EQ(total, 5);
  backEnd.Cancel();
  backEnd.Pause();
  backEnd.Resume();
  backEnd.BackupAll();
  EXPECT_EQ(manager.Cancels + manager.Pauses + manager.Resumes + manager.BackupAlls, 4);
  EXPECT_EQ(manager.Pauses, 1);
}

}  // namespace
