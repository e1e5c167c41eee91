// The connection facade against the test peer: handshake versions, library query, calls and
// every exception class, malformed answers, time-outs, dropped connections, the ping thread,
// the facade's lock under any mix of threads, TLS verification, every proxy kind and slow proxies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "CommLib/UFacade.h"
#include "Common/TLogWatch.h"
#include "Common/TTestChild.h"
#include "Common/TTestFolder.h"
#include "Peer/UPeerClient.h"
#include "Peer/UPeerKLX.h"
#include "Peer/UPeerRelay.h"
#include "QNCore/UKlxStatus.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

using namespace QNCore;
using namespace QNTestPeer;
using QNUtils::ResMsg;
using QNUtils::ResMsgFmt;

namespace {

constexpr int LONG = 30000;

const char* const TEST_LIBRARY = R"(<library guid="{6B1E0F3A-92C4-4D0B-8E5A-1C2D3E4F5A6B}" major-version="3" minor-version="7">
  <procedure name="Echo" return="string"><argument type="string"/></procedure>
  <procedure name="Twice"><argument type="integer"/><argument type="out integer"/></procedure>
</library>)";

bool WaitUntil(const std::function<bool()>& Condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class FacadeTest : public ::testing::Test {
 protected:
  FacadeTest() : FLibrary(TKLXXMLLibrary::TFromText(), TEST_LIBRARY) {
    FPeer = MakePeer(nullptr);
  }

  std::unique_ptr<TPeerKLXServer> MakePeer(const TPeerCertificate* Certificate) {
    auto peer = std::make_unique<TPeerKLXServer>(FLibrary, Certificate);
    peer->Handle("Echo", [](TKLXVariants& A) { return TKLXVariant(A[0].AsString()); });
    peer->Handle("Twice", [](TKLXVariants& A) {
      A[1] = 2 * A[0].AsInteger();
      return TKLXVariant();
    });
    return peer;
  }

  static std::unique_ptr<TCommFacade> MakeFacade(int ReadTimeOut = LONG, int PingDelay = 600000,
                                                 const std::string& RootCertFile = "") {
    return MakeTestFacade(ReadTimeOut, PingDelay, RootCertFile);
  }

  // Answers Procedure only after Ms.
  void Delay(const char* Procedure, int Ms) {
    TPeerFaults faults;
    faults.DelayProcedure = Procedure;
    faults.DelayMs = Ms;
    FPeer->SetFaults(faults);
  }

  // A call on a facade whose network is down raises "NetworkNotConnected" without the socket.
  void ExpectNotConnected(TCommFacade& Facade, const char* Context) {
    try {
      Echo(Facade, "x");
      ADD_FAILURE() << Context << ": the call went out";
    } catch (const EIOException& E) {
      EXPECT_EQ(E.Message(), ResMsg("NetworkNotConnected")) << Context;
    }
  }

  void Open(TCommFacade& Facade, const std::string& Host = "127.0.0.1") {
    Facade.Connect(Host, FPeer->Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  }

  std::string Echo(TCommFacade& Facade, const std::string& Text) {
    TKLXVariant text(Text);
    TKLXVariant* arguments[] = {&text};
    return Facade.Call(FLibrary.Find("Echo"), arguments, true).AsString();
  }

  QNTests::TTestFolder FFolder;
  TKLXXMLLibrary FLibrary;
  std::unique_ptr<TPeerKLXServer> FPeer;
};

TEST_F(FacadeTest, HandshakeAcceptsMajorVersionsWithMinorZero) {
  struct TRow {
    std::uint16_t Major, Minor;
    bool Accepted;
  };
  const TRow rows[] = {{1, 0, true}, {2, 0, true}, {1, 1, false}, {0, 9, false}, {0, 0, false}};
  for (const TRow& row : rows) {
    TPeerFaults faults;
    faults.Major = row.Major;
    faults.Minor = row.Minor;
    FPeer->SetFaults(faults);
    auto facade = MakeFacade();
    if (row.Accepted) {
      Open(*facade);
      EXPECT_TRUE(facade->Connected()) << row.Major << "." << row.Minor;
      EXPECT_EQ(Echo(*facade, "hi"), "hi");
    } else {
      try {
        Open(*facade);
        ADD_FAILURE() << row.Major << "." << row.Minor << " accepted";
      } catch (const EKLXSysError& E) {
        EXPECT_EQ(E.Message(), ResMsgFmt("KLXUnsupportedProtocol", row.Major, row.Minor));
      }
      EXPECT_FALSE(facade->Connected());
      EXPECT_EQ(facade->KLXClient(), nullptr);
      EXPECT_EQ(facade->InputStream(), nullptr);
    }
  }
}

TEST_F(FacadeTest, AServerThatHangsUpDuringTheHandshakeLeavesTheFacadeIdle) {
  TPeerFaults faults;
  faults.CloseAtCall = 1;
  FPeer->SetFaults(faults);
  auto facade = MakeFacade();
  EXPECT_THROW(Open(*facade), EUnexpectedEOF);
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(facade->KLXClient(), nullptr);
  EXPECT_THROW(facade->CheckConnected(), EIOException);
}

TEST_F(FacadeTest, QueryLibraryAndStoredConnectionValues) {
  auto facade = MakeFacade();
  Open(*facade, "localhost");
  EXPECT_EQ(facade->Hostname(), "localhost");
  EXPECT_EQ(facade->Port(), FPeer->Port());
  EXPECT_FALSE(facade->UseSSL());
  EXPECT_EQ(facade->ProxyMode(), TProxyMode::pmNoProxy);
  std::uint16_t major = 1, minor = 0;
  EXPECT_TRUE(facade->QueryLibrary(FLibrary.GUID(), major, minor));
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 7);
  major = 1;
  minor = 0;
  EXPECT_FALSE(facade->QueryLibrary(TGUID::FromString("{00000000-0000-0000-0000-000000000001}"), major, minor));
  EXPECT_EQ(FPeer->LastArguments("KLXQueryLibrary")[0].AsString(), "{00000000-0000-0000-0000-000000000001}");
  TKLXVariant in(21), out;
  TKLXVariant* arguments[] = {&in, &out};
  EXPECT_TRUE(facade->Call(FLibrary.Find("Twice"), arguments, false).IsEmpty());
  EXPECT_EQ(out.AsInteger(), 42);
}

TEST_F(FacadeTest, ServerExceptionsMapToTheirClassesAndKeepTheConnection) {
  struct TRow {
    const char* ServerClass;
    const char* Expected;
  };
  const TRow rows[] = {{"EKLXSysError", "EKLXSysError"},
                       {"eklxsyserror", "EKLXSysError"},
                       {"EKLXDeprecated", "EKLXDeprecated"},
                       {"EAccessViolation", "EKLXException"},
                       {"EIllegalArgument", "EKLXException"}};
  auto facade = MakeFacade();
  Open(*facade);
  for (const TRow& row : rows) {
    TPeerFaults faults;
    faults.Exceptions["Echo"] = {row.ServerClass, "server says no"};
    FPeer->SetFaults(faults);
    try {
      Echo(*facade, "x");
      ADD_FAILURE() << row.ServerClass << ": no exception";
    } catch (const EKLXSysError& E) {
      EXPECT_STREQ(E.ClassName(), row.Expected) << row.ServerClass;
      const bool own = std::string(row.Expected) != "EKLXException";
      EXPECT_EQ(E.Message(), own ? std::string("server says no") : ResMsgFmt("KLXServerException", "server says no"));
    }
    FPeer->SetFaults({});
    EXPECT_TRUE(facade->Connected());
    EXPECT_EQ(Echo(*facade, "after"), "after") << row.ServerClass;
  }
}

TEST_F(FacadeTest, MalformedAnswerIsAProtocolErrorAndTheNextCallWorks) {
  auto facade = MakeFacade();
  Open(*facade);
  TPeerFaults faults;
  faults.MalformedProcedure = "Echo";
  FPeer->SetFaults(faults);
  EXPECT_THROW(Echo(*facade, "x"), EKLXError);
  FPeer->SetFaults({});
  EXPECT_TRUE(facade->Connected());
  EXPECT_EQ(Echo(*facade, "y"), "y");
}

TEST_F(FacadeTest, TransportFailuresDropTheNetwork) {
  struct TRow {
    const char* Name;
    TPeerFaults Faults;
    const char* ClassName;
  };
  TRow rows[3];
  rows[0] = {"broken packet", {}, "EIOException"};
  rows[0].Faults.BrokenPacketProcedure = "Echo";
  rows[1] = {"closed at the second call", {}, "EUnexpectedEOF"};
  rows[1].Faults.CloseAtCall = 2;
  rows[2] = {"read time-out", {}, "EIOException"};
  rows[2].Faults.DelayProcedure = "Echo";
  rows[2].Faults.DelayMs = 1500;
  for (const TRow& row : rows) {
    FPeer->SetFaults(row.Faults);
    auto facade = MakeFacade(300);
    Open(*facade);
    try {
      Echo(*facade, "x");
      ADD_FAILURE() << row.Name << ": no error";
    } catch (const EKLXError& E) {
      ADD_FAILURE() << row.Name << ": " << E.ClassName() << " kept the connection";
    } catch (const EIOException& E) {
      EXPECT_STREQ(E.ClassName(), row.ClassName) << row.Name;
      if (row.Faults.DelayMs) {
        EXPECT_EQ(E.Message(), ResMsg("ReadTimeOut"));
      }
    }
    EXPECT_FALSE(facade->Connected()) << row.Name;
    // The proxy and the streams stay until Disconnect; no call reaches the socket.
    EXPECT_NE(facade->KLXClient(), nullptr);
    ExpectNotConnected(*facade, row.Name);
    EXPECT_NO_THROW(facade->Disconnect());
    EXPECT_EQ(facade->KLXClient(), nullptr);
    FPeer->SetFaults({});
    Open(*facade);
    EXPECT_EQ(Echo(*facade, "new connection"), "new connection") << row.Name;
  }
}

TEST_F(FacadeTest, CallsWaitingBehindAFailedCallFindTheNetworkDown) {
  // The first call times out; the late answer that follows it must never be read as the answer
  // of a call that waited for the lock meanwhile.
  Delay("Echo", 1500);
  auto facade = MakeFacade(300);
  Open(*facade);
  auto first = std::async(std::launch::async, [&] {
    try {
      Echo(*facade, "first");
    } catch (const EIOException&) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] {
    const auto log = FPeer->CallLog();
    return !log.empty() && log.back() == "Echo";
  }));
  std::vector<std::future<std::string>> waiting;
  for (int t = 0; t < 3; ++t) {
    waiting.push_back(std::async(std::launch::async, [&] {
      TKLXVariant in(21), out;
      TKLXVariant* arguments[] = {&in, &out};
      try {
        facade->Call(FLibrary.Find("Twice"), arguments, false);
        return std::string("answered ") + std::to_string(out.AsInteger());
      } catch (const QNUtils::Exception& E) {
        return std::string(E.ClassName()) + ": " + E.Message();
      }
    }));
  }
  first.get();
  for (auto& w : waiting) EXPECT_EQ(w.get(), "EIOException: " + ResMsg("NetworkNotConnected"));
  EXPECT_FALSE(facade->Connected());
}

TEST_F(FacadeTest, TimeOutsWhileConnectingAreClearErrors) {
  // A server that does not answer the handshake in time.
  Delay("KLXConnect", 1500);
  auto facade = MakeFacade(300);
  try {
    Open(*facade);
    ADD_FAILURE() << "connected without a handshake answer";
  } catch (const EIOException& E) {
    EXPECT_EQ(E.Message(), ResMsg("ReadTimeOut"));
  }
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(facade->KLXClient(), nullptr);

  // A proxy that takes the connection and never answers: its listening socket is never accepted.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  TCommFacade proxied(10485760, 10485760, 50, 300, 300, 600000, 16384, 16384, "", true);
  try {
    proxied.Connect("127.0.0.1", FPeer->Port(), false, TProxyMode::pmSOCKSv5, "127.0.0.1", ntohs(address.sin_port), "",
                    "");
    ADD_FAILURE() << "connected through a silent proxy";
  } catch (const QNPlatform::ESynapseError& E) {
    EXPECT_NE(E.Message().find("no answer in time"), std::string::npos) << E.Message();
  }
  EXPECT_FALSE(proxied.Connected());
  close(silent);
}

// Run by the test below in a process of its own, whose log holds only its own lines.
TEST(DISABLED_FacadeLogChild, ReadTimeOutAndStatusLines) {
  const QNTests::TLogWatch watch;
  TKLXXMLLibrary library(TKLXXMLLibrary::TFromText(), TEST_LIBRARY);
  TPeerKLXServer peer(library);
  peer.Handle("Echo", [](TKLXVariants& A) { return TKLXVariant(A[0].AsString()); });
  TPeerFaults faults;
  faults.DelayProcedure = "Echo";
  faults.DelayMs = 1500;
  peer.SetFaults(faults);
  auto facade = MakeTestFacade(300);
  facade->Connect("127.0.0.1", peer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  TKLXVariant text("x");
  TKLXVariant* arguments[] = {&text};
  EXPECT_THROW(facade->Call(library.Find("Echo"), arguments, false), EIOException);
  TKLXStatus::Create("TryLogin", R"({"code":3,"status":"denied","message":"bad password"})")->ToLogger();
  TKLXStatus::Create("TryLogin", R"({"code":0,"status":"ok","message":"welcome"})")->ToLogger();
  const std::string end = "---- end of the facade's lines ----";
  QNUtils::TLogger::Info(std::string_view(end));
  const std::vector<QNTests::TLogLine> lines = watch.WaitFor(end);
  ASSERT_FALSE(lines.empty()) << "the log has no end line: " << QNTests::ProcessLogFile();
  auto levelOf = [&](const std::string& Text) -> std::string {
    for (const QNTests::TLogLine& line : lines)
      if (line.Message.find(Text) != std::string::npos) return line.Level;
    return "";
  };
  EXPECT_EQ(levelOf("KLX-Call error (EIOException):" + ResMsg("ReadTimeOut")), "ERRO")
      << "no fatal line";
  EXPECT_EQ(levelOf("KLXStatus [3-denied] bad password"), "ERRO") << "no status line";
  // Success is a debug line, below the process log's level.
  EXPECT_EQ(levelOf("KLXStatus [0-ok] welcome"), "");
}

TEST_F(FacadeTest, ATransportFailureLogsTheFatalLine) {
  EXPECT_EQ(QNTests::TTestChild("DISABLED_FacadeLogChild.ReadTimeOutAndStatusLines").Wait(), 0);
}

TEST_F(FacadeTest, APeerDropsIdleClientsThatDoNotPing) {
  // A server that drops clients idle for 500 ms: with pings every 20 ms the connection outlives
  // many such periods; without them the next call finds it gone.
  TPeerFaults faults;
  faults.IdleLimitMs = 500;
  FPeer->SetFaults(faults);
  auto pinging = MakeFacade(LONG, 20);
  auto silent = MakeFacade(LONG, 600000);
  Open(*pinging);
  Open(*silent);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Echo(*pinging, "alive"), "alive");
  EXPECT_THROW(Echo(*silent, "gone"), EIOException);
  EXPECT_FALSE(silent->Connected());
  EXPECT_TRUE(pinging->Connected());
}

TEST_F(FacadeTest, PingKeepsAnIdleConnectionAlive) {
  auto facade = MakeFacade(LONG, 20);
  Open(*facade);
  ASSERT_TRUE(WaitUntil([&] { return FPeer->PingCount() >= 3; }));
  EXPECT_TRUE(facade->Connected());
  EXPECT_EQ(Echo(*facade, "still here"), "still here");
  EXPECT_GE(facade->PingCount(), 3);
}

TEST_F(FacadeTest, AFailedPingDropsTheConnectionSoItsLateAnswerIsNeverRead) {
  Delay("KLXPing", 1500);
  auto facade = MakeFacade(300, 20);
  Open(*facade);
  ASSERT_TRUE(WaitUntil([&] { return !facade->Connected(); }));
  ExpectNotConnected(*facade, "after the failed ping");
  EXPECT_NO_THROW(facade->Disconnect());
}

TEST_F(FacadeTest, AServerExceptionAnswerToAPingKeepsTheConnection) {
  // A complete exception answer leaves the wire in step, as for any call; an answer that breaks
  // the protocol or the stream does not.
  struct TRow {
    const char* Name;
    TPeerFaults Faults;
    bool Kept;
  };
  TRow rows[4];
  rows[0] = {"system error", {}, true};
  rows[0].Faults.Exceptions["KLXPing"] = {"EKLXSysError", "no pings today"};
  rows[1] = {"other exception", {}, true};
  rows[1].Faults.Exceptions["KLXPing"] = {"EAccessViolation", "oops"};
  rows[2] = {"malformed answer", {}, false};
  rows[2].Faults.MalformedProcedure = "KLXPing";
  rows[3] = {"broken packet", {}, false};
  rows[3].Faults.BrokenPacketProcedure = "KLXPing";
  for (const TRow& row : rows) {
    auto peer = MakePeer(nullptr);
    peer->SetFaults(row.Faults);
    auto facade = MakeFacade(LONG, 20);
    facade->Connect("127.0.0.1", peer->Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
    // The ping holds the facade's lock until its answer is read, so the call below comes after it.
    ASSERT_TRUE(WaitUntil([&] {
      const auto log = peer->CallLog();
      return std::find(log.begin(), log.end(), "KLXPing") != log.end();
    })) << row.Name;
    if (row.Kept) {
      try {
        EXPECT_EQ(Echo(*facade, "after the ping"), "after the ping") << row.Name;
      } catch (const QNUtils::Exception& E) {
        ADD_FAILURE() << row.Name << ": " << E.ClassName() << ": " << E.Message();
      }
      EXPECT_TRUE(facade->Connected()) << row.Name;
    } else {
      ExpectNotConnected(*facade, row.Name);
    }
  }
}

TEST_F(FacadeTest, DisconnectEndsTheSessionPolitely) {
  auto facade = MakeFacade();
  Open(*facade);
  facade->Disconnect();
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(FPeer->DisconnectCount(), 1);
  EXPECT_EQ(facade->InputStream(), nullptr);
  EXPECT_NO_THROW(facade->Disconnect());
  EXPECT_THROW(facade->CheckConnected(), EIOException);
}

TEST_F(FacadeTest, AFailedDisconnectCallStillFreesEverything) {
  auto facade = MakeFacade();
  Open(*facade);
  TPeerFaults faults;
  faults.Exceptions["KLXDisconnect"] = {"EKLXSysError", "not now"};
  FPeer->SetFaults(faults);
  EXPECT_THROW(facade->Disconnect(), EKLXSysError);
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(facade->KLXClient(), nullptr);
  EXPECT_EQ(facade->InputStream(), nullptr);
  FPeer->SetFaults({});
  Open(*facade);
  EXPECT_EQ(Echo(*facade, "again"), "again");
}

TEST_F(FacadeTest, QueryLibraryTransportFailureDisconnectsFully) {
  auto facade = MakeFacade();
  Open(*facade);
  TPeerFaults faults;
  faults.BrokenPacketProcedure = "KLXQueryLibrary";
  FPeer->SetFaults(faults);
  std::uint16_t major = 1, minor = 0;
  EXPECT_THROW(facade->QueryLibrary(FLibrary.GUID(), major, minor), EIOException);
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(facade->KLXClient(), nullptr);
  faults.BrokenPacketProcedure.clear();
  faults.Exceptions["KLXQueryLibrary"] = {"EKLXDeprecated", "old"};
  FPeer->SetFaults(faults);
  Open(*facade);
  EXPECT_THROW(facade->QueryLibrary(FLibrary.GUID(), major, minor), EKLXDeprecated);
  EXPECT_TRUE(facade->Connected()) << "a KLX error keeps the connection";
}

TEST_F(FacadeTest, ATimedOutQueryEndsWithoutAPoliteDisconnect) {
  // The late answer is still on its way: a "KLXDisconnect" on that stream would only wait for a
  // second time-out.
  Delay("KLXQueryLibrary", 1500);
  auto facade = MakeFacade(300);
  Open(*facade);
  std::uint16_t major = 1, minor = 0;
  try {
    facade->QueryLibrary(FLibrary.GUID(), major, minor);
    ADD_FAILURE() << "answered";
  } catch (const EIOException& E) {
    EXPECT_EQ(E.Message(), ResMsg("ReadTimeOut"));
  }
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(facade->KLXClient(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return FPeer->EndedCount() == 1; }));
  EXPECT_EQ(FPeer->DisconnectCount(), 0);
  EXPECT_EQ(FPeer->CallLog().back(), "KLXQueryLibrary");
}

TEST_F(FacadeTest, DisconnectAfterDisconnectNetworkFreesWithoutRaising) {
  auto facade = MakeFacade();
  Open(*facade);
  facade->DisconnectNetwork();
  EXPECT_FALSE(facade->Connected());
  ExpectNotConnected(*facade, "after DisconnectNetwork");
  EXPECT_NO_THROW(facade->Disconnect());
  EXPECT_EQ(FPeer->DisconnectCount(), 0);
}

TEST_F(FacadeTest, DisconnectWaitsForTheCallThatHoldsTheLock) {
  Delay("Echo", 500);
  auto facade = MakeFacade(LONG, 10);
  Open(*facade);
  auto call = std::async(std::launch::async, [&] { return Echo(*facade, "whole"); });
  ASSERT_TRUE(WaitUntil([&] {
    const auto log = FPeer->CallLog();
    return !log.empty() && log.back() == "Echo";
  }));
  facade->Disconnect();
  EXPECT_EQ(call.get(), "whole");
  EXPECT_EQ(FPeer->DisconnectCount(), 1);
}

TEST_F(FacadeTest, CallsFromSeveralThreadsNeverInterleave) {
  auto facade = MakeFacade(LONG, 5);
  Open(*facade);
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < 25; ++i) {
        const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i) + std::string(200, 'z');
        good += Echo(*facade, text) == text;
      }
      return good;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), 25);
}

TEST_F(FacadeTest, ConnectCallAndDisconnectFromManyThreadsInAnyMix) {
  auto facade = MakeFacade(LONG, 5);
  Open(*facade);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < 8; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
        try {
          switch (random() % 20) {
            case 0: Open(*facade); break;
            case 1: facade->Disconnect(); break;
            default: {
              const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
              if (Echo(*facade, text) != text) return "thread " + std::to_string(t) + ": a wrong answer";
            }
          }
        } catch (const QNUtils::Exception& E) {
          // The only failure allowed: a call that finds the facade disconnected by another thread.
          if (std::string(E.ClassName()) != "EIOException" || E.Message() != ResMsg("NetworkNotConnected")) {
            return "thread " + std::to_string(t) + ": " + E.ClassName() + ": " + E.Message();
          }
        }
      }
      return std::string();
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), "");
  Open(*facade);
  EXPECT_EQ(Echo(*facade, "usable"), "usable");
  facade->Disconnect();
  EXPECT_FALSE(facade->Connected());
  EXPECT_TRUE(WaitUntil([&] { return FPeer->EndedCount() == FPeer->ConnectionCount(); })) << "a connection left open";
}

TEST_F(FacadeTest, RefusedConnectLeavesTheFacadeIdle) {
  auto facade = MakeFacade();
  const std::uint16_t port = FPeer->Port();
  FPeer->Stop();
  EXPECT_THROW(facade->Connect("127.0.0.1", port, false, TProxyMode::pmNoProxy, "", 0, "", ""),
               QNPlatform::ESynapseError);
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(facade->KLXClient(), nullptr);
}

TEST(FacadeProxyTest, ProxySettingsForEachMode) {
  using QNPlatform::TSocketProxyKind;
  const auto none = ProxySettingsFor(TProxyMode::pmNoProxy, "p", 1, "u", "pw");
  EXPECT_EQ(none.Kind, TSocketProxyKind::None);
  EXPECT_EQ(none.Host, "");
  EXPECT_EQ(none.Username, "");
  const auto http = ProxySettingsFor(TProxyMode::pmHTTP, "p", 8080, "u", "pw");
  EXPECT_EQ(http.Kind, TSocketProxyKind::HTTP);
  EXPECT_EQ(http.Password, "pw");
  const auto socks4 = ProxySettingsFor(TProxyMode::pmSOCKSv4, "p", 1080, "u", "pw");
  EXPECT_EQ(socks4.Kind, TSocketProxyKind::SOCKS4);
  EXPECT_EQ(socks4.Username, "u");
  EXPECT_EQ(socks4.Password, "");
  const auto socks5 = ProxySettingsFor(TProxyMode::pmSOCKSv5, "p", 1080, "u", "pw");
  EXPECT_EQ(socks5.Kind, TSocketProxyKind::SOCKS5);
  EXPECT_EQ(socks5.Password, "pw");
}

TEST_F(FacadeTest, ThroughEachProxyKind) {
  struct TRow {
    TRelayKind Relay;
    TProxyMode Mode;
    const char* User;
    const char* Password;
  };
  const TRow rows[] = {{TRelayKind::HTTP, TProxyMode::pmHTTP, "bob", "pw"},
                       {TRelayKind::SOCKS4, TProxyMode::pmSOCKSv4, "bob", ""},
                       {TRelayKind::SOCKS5, TProxyMode::pmSOCKSv5, "bob", "pw"},
                       {TRelayKind::SOCKS5, TProxyMode::pmSOCKSv5, "", ""}};
  for (const TRow& row : rows) {
    TPeerRelay relay(row.Relay, row.User, row.Password);
    auto facade = MakeFacade();
    // SOCKS4 has no password: the one given must not reach the proxy.
    facade->Connect("127.0.0.1", FPeer->Port(), false, row.Mode, "127.0.0.1", relay.Port(), row.User, "pw");
    EXPECT_EQ(facade->ProxyMode(), row.Mode);
    EXPECT_EQ(facade->ProxyPort(), relay.Port());
    EXPECT_EQ(Echo(*facade, "proxied"), "proxied");
    EXPECT_EQ(relay.LastRequest().Username, row.User);
    EXPECT_EQ(relay.LastRequest().Password, row.Mode == TProxyMode::pmSOCKSv4 ? "" : row.Password);
    facade->Disconnect();
  }
}

TEST_F(FacadeTest, AProxyThatTricklesItsAnswerFailsTheConnect) {
  // A byte every 250 ms would keep each read short of the 1000 ms limit until the whole answer
  // is in; the limit holds for the whole answer.
  const std::pair<TRelayKind, TProxyMode> rows[] = {{TRelayKind::HTTP, TProxyMode::pmHTTP},
                                                    {TRelayKind::SOCKS4, TProxyMode::pmSOCKSv4},
                                                    {TRelayKind::SOCKS5, TProxyMode::pmSOCKSv5}};
  for (const auto& [kind, mode] : rows) {
    TPeerRelay relay(kind);
    relay.SetTrickle(250);
    TCommFacade facade(10485760, 10485760, 50, 1000, LONG, 600000, 16384, 16384, "", true);
    try {
      facade.Connect("127.0.0.1", FPeer->Port(), false, mode, "127.0.0.1", relay.Port(), "", "");
      ADD_FAILURE() << static_cast<int>(mode) << ": connected through the slow proxy";
    } catch (const QNPlatform::ESynapseError& E) {
      EXPECT_NE(E.Message().find("no answer in time"), std::string::npos) << E.Message();
    }
    EXPECT_FALSE(facade.Connected());
  }
}

class FacadeTlsTest : public FacadeTest {
 protected:
  FacadeTlsTest() : FPKI(FFolder.Path()) {}
  TPeerPKI FPKI;
};

TEST_F(FacadeTlsTest, GoodCertificateThenEachBadOne) {
  struct TRow {
    const char* Name;
    const TPeerCertificate* Certificate;
    bool Accepted;
    bool WithRootFile = true;
  };
  const TRow rows[] = {{"good", &FPKI.Good(), true},
                       {"wrong host", &FPKI.WrongHost(), false},
                       {"unknown root", &FPKI.UnknownCA(), false},
                       {"expired", &FPKI.Expired(), false},
                       // No root file: the system's trust store, which does not know the test root.
                       {"no root file", &FPKI.Good(), false, false}};
  for (const TRow& row : rows) {
    auto peer = MakePeer(row.Certificate);
    auto facade = MakeFacade(LONG, 600000, row.WithRootFile ? FPKI.CAFile() : "");
    if (row.Accepted) {
      facade->Connect("localhost", peer->Port(), true, TProxyMode::pmNoProxy, "", 0, "", "");
      EXPECT_TRUE(facade->UseSSL());
      EXPECT_EQ(Echo(*facade, std::string(60000, 's')), std::string(60000, 's'));
      continue;
    }
    try {
      facade->Connect("localhost", peer->Port(), true, TProxyMode::pmNoProxy, "", 0, "", "");
      ADD_FAILURE() << row.Name << ": accepted";
    } catch (const EIOException& E) {
      EXPECT_EQ(E.Message().rfind(ResMsg("SSLConnectError"), 0), 0u) << row.Name << ": " << E.Message();
    }
    EXPECT_FALSE(facade->Connected()) << row.Name;
  }
}

TEST_F(FacadeTlsTest, TlsThroughAnHttpProxy) {
  auto peer = MakePeer(&FPKI.Good());
  TPeerRelay relay(TRelayKind::HTTP);
  auto facade = MakeFacade(LONG, 600000, FPKI.CAFile());
  facade->Connect("localhost", peer->Port(), true, TProxyMode::pmHTTP, "127.0.0.1", relay.Port(), "", "");
  EXPECT_EQ(Echo(*facade, "tunnelled"), "tunnelled");
}

}  // namespace
